/*
 * Checks the GGUF header reader against files built in memory by the fixture. Well-formed files
 * are parsed and their fields compared, once through a file on disk as well. The refusal table
 * then damages such a file, either through a changed GgufSpec or by patching bytes at offsets
 * worked out from the GGUF layout, and compares the whole text of the ValueError. A last test cuts
 * a good file at each length below the end of its data. The patched offsets hold only while the
 * fixture keeps its key names, tensor names and field order.
 */
#include "model_host/gguf.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "gguf_fixture.hpp"
#include "model_host_fixture.hpp"

#include <gmock/gmock.h>

#include <functional>

namespace {

using test_support::GgufSpec;
using test_support::GgufTensor;
using test_support::PrintTo;
using testing::HasSubstr;

// Little-endian 64-bit value written over `bytes` at `at`.
void overwrite_u64(std::string& bytes, std::size_t at, std::uint64_t value) {
    // Lowest byte first: 1ULL << 61 becomes seven zero bytes and then 0x20. The string is never
    // grown, so eight bytes must already exist from `at` on.
    for (int i = 0; i < 8; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The two tensors take 32 and 8 four-byte values, so the data must end 160 bytes after
// data_offset. These numbers mirror the fixture's default spec and have to change along with it.
TEST(GgufHeader, AWellFormedFileSaysWhatItHolds) {
    const std::string bytes = test_support::gguf_bytes();
    const model_host::GgufHeader header = model_host::parse_gguf_header(bytes);
    EXPECT_EQ(header.version, 3u);
    EXPECT_EQ(header.tensor_count, 2u);
    EXPECT_EQ(header.kv_count, 6u);
    EXPECT_EQ(header.architecture, "llama");
    EXPECT_EQ(header.alignment, 32u);
    EXPECT_EQ(header.data_offset % 32, 0u);
    // The last tensor's data ends at the end of the file; padding after it is optional.
    EXPECT_EQ(header.data_end, header.data_offset + 32 * 4 + 8 * 4);
    EXPECT_LE(header.data_end, bytes.size());
}

// An alignment of 64 shows that the value is read from the file, not taken as the usual 32. Here
// the data must end exactly at the last byte.
TEST(GgufHeader, VersionTwoQuantisedTensorsAndAnAlignmentOfItsOwn) {
    const std::string bytes = test_support::gguf_bytes(test_support::quantised_gguf_spec());
    const model_host::GgufHeader header = model_host::parse_gguf_header(bytes);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.alignment, 64u);
    EXPECT_EQ(header.data_offset % 64, 0u);
    EXPECT_EQ(header.data_end, bytes.size());
}

// The same bytes must give the same data_end by either way in. A missing file has an error type of
// its own, so callers can tell it from a damaged model.
TEST(GgufHeader, ReadFromDiskAsFromMemory) {
    const test_support::TempDir folder;
    const std::string bytes = test_support::gguf_bytes();
    model_host_test::write_file(folder / "model.gguf", bytes);
    EXPECT_EQ(model_host::read_gguf_header(folder / "model.gguf").data_end,
              model_host::parse_gguf_header(bytes).data_end);
    EXPECT_THROW(model_host::read_gguf_header(folder / "missing.gguf"), core::FileNotFoundError);
}

// One damaged file and the exact sentence it must be refused with. The bytes come from a function,
// so they are built inside the test that uses them.
struct RefusalCase {
    const char* name;
    std::function<std::string()> bytes;
    const char* sentence;
};

class GgufRefusals : public testing::TestWithParam<RefusalCase> {};

// Only ValueError is caught: another exception type escapes and fails the test. The name field
// also becomes the test's name, so it must be unique and made of letters, digits and underscores.
TEST_P(GgufRefusals, NameWhatIsWrong) {
    const std::string bytes = GetParam().bytes();
    try {
        model_host::parse_gguf_header(bytes);
        ADD_FAILURE() << "accepted";
    } catch (const core::ValueError& refusal) {
        EXPECT_STREQ(refusal.what(), GetParam().sentence);
    }
}

// CUT is expected when the header itself runs past the end of the file, DATA_CUT when the header
// is whole but the tensor data does not fit.
const char* const CUT = "Файл GGUF обрезан или повреждён: его заголовок выходит за конец файла.";
const char* const DATA_CUT = "Файл GGUF обрезан: данные тензоров выходят за конец файла.";
const char* const COUNTS =
    "Заголовок GGUF неверен: в нём записано больше тензоров или параметров, чем помещается в "
    "файл.";

// Builds a file from the default spec with one change applied, so a case differs from a good file
// only in what it names.
std::string with(const std::function<void(GgufSpec&)>& change) {
    GgufSpec spec;
    change(spec);
    return test_support::gguf_bytes(spec);
}

// Neighbouring cases pin which check answers first. An empty file lacks the signature, while
// "GGU", a true beginning of it, counts as cut. The big-endian case is version 3 with its bytes
// reversed: 0x03000000 is the 50331648 quoted in the sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, GgufRefusals,
    testing::Values(
        RefusalCase{"empty", [] { return std::string(); },
                    "Файл не является моделью GGUF: в его начале нет подписи GGUF."},
        RefusalCase{"text", [] { return std::string("hello, this is no model"); },
                    "Файл не является моделью GGUF: в его начале нет подписи GGUF."},
        RefusalCase{"magic_only", [] { return std::string("GGU"); }, CUT},
        RefusalCase{"version_one", [] { return with([](GgufSpec& s) { s.version = 1; }); },
                    "Версия формата GGUF 1 не поддерживается: нужна версия 2 или 3."},
        RefusalCase{"big_endian", [] { return with([](GgufSpec& s) { s.version = 0x03000000; }); },
                    "Версия формата GGUF 50331648 не поддерживается: нужна версия 2 или 3."},
        RefusalCase{"tensor_count_lies",
                    [] { return with([](GgufSpec& s) { s.tensor_count = 1ULL << 40; }); }, COUNTS},
        RefusalCase{"tensor_count_overflows",
                    [] { return with([](GgufSpec& s) { s.tensor_count = ~0ULL; }); }, COUNTS},
        RefusalCase{"kv_count_lies",
                    [] { return with([](GgufSpec& s) { s.kv_count = 1ULL << 62; }); }, COUNTS},
        RefusalCase{"no_tensors", [] { return with([](GgufSpec& s) { s.tensors.clear(); }); },
                    "Файл GGUF не содержит тензоров: это не файл модели."},
        RefusalCase{"no_architecture",
                    [] { return with([](GgufSpec& s) { s.architecture.reset(); }); },
                    "В заголовке GGUF нет general.architecture: это не файл модели."},
        RefusalCase{"empty_architecture",
                    [] { return with([](GgufSpec& s) { s.architecture = ""; }); },
                    "В заголовке GGUF нет general.architecture: это не файл модели."},
        RefusalCase{"alignment_not_a_power_of_two",
                    [] { return with([](GgufSpec& s) { s.alignment = 48; }); },
                    "Файл GGUF повреждён: неверное выравнивание данных (general.alignment)."},
        RefusalCase{"string_length_beyond_the_file",
                    [] {
                        // The length of the architecture's key ("general.architecture").
                        std::string bytes = test_support::gguf_bytes();
                        // Offset 24 follows the signature (4), the version (4) and two 8-byte
                        // counts. The length written is 2^64 - 4: added to position 32, where the
                        // key's text starts, it would wrap round to 28 and look as if it fitted.
                        overwrite_u64(bytes, 24, ~0ULL - 3);
                        return bytes;
                    },
                    CUT},
        RefusalCase{"array_count_beyond_the_file",
                    [] {
                        std::string bytes = test_support::gguf_bytes();
                        const std::size_t key = bytes.find("tokenizer.ggml.tokens");
                        // The key has 21 letters, followed by the value type (4 bytes) and the
                        // element type (4 bytes), and then the count. With at least 8 bytes per
                        // string, 2^61 elements come to 2^64 bytes, which wraps to 0 in 64 bits.
                        overwrite_u64(bytes, key + 21 + 4 + 4, 1ULL << 61);
                        return bytes;
                    },
                    CUT},
        RefusalCase{"unknown_value_type",
                    [] {
                        std::string bytes = test_support::gguf_bytes();
                        const std::size_t key = bytes.find("llama.block_count");
                        // The 17 letters of the key are followed by its value type. Changing the
                        // low byte to 42 gives a type the format does not define.
                        bytes[key + 17] = 42;
                        return bytes;
                    },
                    "Файл GGUF повреждён: в заголовке значение неизвестного типа."},
        RefusalCase{"unknown_tensor_type",
                    [] {
                        std::string bytes = test_support::gguf_bytes();
                        // The type lies 18 + 4 + 8 = 30 bytes past the start of the name: the 18
                        // letters, the 4-byte number of dimensions and one 8-byte dimension.
                        const std::size_t name = bytes.find("output_norm.weight");
                        // name, one dimension, then the type.
                        bytes[name + 18 + 4 + 8] = 4;
                        return bytes;
                    },
                    "Файл GGUF повреждён: описание тензора неверно."},
        RefusalCase{"five_dimensions",
                    [] {
                        return with([](GgufSpec& s) {
                            // Each dimension is 1, so the size is harmless and only the number of
                            // dimensions can cause the refusal.
                            s.tensors = {GgufTensor{"w", {1, 1, 1, 1, 1}, 0}};
                        });
                    },
                    "Файл GGUF повреждён: описание тензора неверно."},
        RefusalCase{"row_not_a_whole_block",
                    [] {
                        // Type 8 packs 32 values into a block, so a row of 33 leaves one value
                        // over.
                        return with([](GgufSpec& s) { s.tensors = {GgufTensor{"w", {33}, 8}}; });
                    },
                    "Файл GGUF повреждён: описание тензора неверно."},
        RefusalCase{"tensor_beyond_the_file",
                    [] { return with([](GgufSpec& s) { s.last_offset_shift = 4096; }); }, DATA_CUT},
        RefusalCase{"tensor_size_overflows",
                    [] {
                        return with([](GgufSpec& s) {
                            // 2^40 times 2^40 is 2^80, which is 0 in 64-bit arithmetic. The
                            // product must be caught as too large, not taken for an empty tensor
                            // that fits.
                            s.tensors = {GgufTensor{"w", {1ULL << 40, 1ULL << 40}, 0}};
                        });
                    },
                    DATA_CUT},
        RefusalCase{"data_cut_off",
                    [] {
                        // The 160 bytes of data are a multiple of 32 and need no padding, so the
                        // byte removed belongs to the last tensor.
                        const std::string bytes = test_support::gguf_bytes();
                        return bytes.substr(0, bytes.size() - 1);
                    },
                    DATA_CUT}),
    [](const auto& row) { return std::string(row.param.name); });

// However the file is cut short, the answer is a refusal; only the whole file is a model.
TEST(GgufHeader, EveryShorterCutIsRefused) {
    GgufSpec spec;
    spec.tensors = {GgufTensor{"blk.0.attn_q.weight", {256, 2}, 12}, GgufTensor{"norm", {8}, 0}};
    const std::string bytes = test_support::gguf_bytes(spec);
    const model_host::GgufHeader whole = model_host::parse_gguf_header(bytes);
    // The loop stops before data_end because a cut at or after it could only lose optional padding
    // and would still be a model. A failure prints the length that was accepted.
    for (std::size_t length = 0; length < whole.data_end; ++length) {
        EXPECT_THROW(model_host::parse_gguf_header(bytes.substr(0, length)), core::ValueError)
            << length;
    }
}

} // namespace
