// Sections: the refusals; the byte sources; the forward reader; the header walk.
#include "model_host/gguf.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace model_host {

namespace {

// ---------------------------------------------------------------------------------------
// The refusals

[[noreturn]] void refuse(const char* sentence) {
    // The constant sentences below all leave through here, so callers meet damaged content as a
    // ValueError and failed system calls as an OS error.
    throw core::ValueError(sentence);
}

constexpr const char* NOT_GGUF = "Файл не является моделью GGUF: в его начале нет подписи GGUF.";
constexpr const char* HEADER_CUT =
    "Файл GGUF обрезан или повреждён: его заголовок выходит за конец файла.";
constexpr const char* COUNTS_LIE = "Заголовок GGUF неверен: в нём записано больше тензоров или "
                                   "параметров, чем помещается в файл.";
constexpr const char* BAD_TYPE = "Файл GGUF повреждён: в заголовке значение неизвестного типа.";
constexpr const char* NO_ARCHITECTURE =
    "В заголовке GGUF нет general.architecture: это не файл модели.";
constexpr const char* BAD_ALIGNMENT =
    "Файл GGUF повреждён: неверное выравнивание данных (general.alignment).";
constexpr const char* NO_TENSORS = "Файл GGUF не содержит тензоров: это не файл модели.";
constexpr const char* BAD_TENSOR = "Файл GGUF повреждён: описание тензора неверно.";
constexpr const char* DATA_CUT = "Файл GGUF обрезан: данные тензоров выходят за конец файла.";

// ---------------------------------------------------------------------------------------
// The byte sources

class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const noexcept = 0;
    // Copies up to `count` bytes at `offset` into `out`; returns how many it copied.
    virtual std::size_t read_at(std::uint64_t offset, char* out, std::size_t count) = 0;
};

// Holds a view and copies nothing up front, so the bytes must outlive the source.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : m_bytes(bytes) {}
    std::uint64_t size() const noexcept override { return m_bytes.size(); }
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t count) override {
        // Besides ending the data, this keeps the subtraction below from wrapping round for an
        // offset past the end.
        if (offset >= m_bytes.size()) {
            return 0;
        }
        const std::size_t take = std::min<std::size_t>(count, m_bytes.size() - offset);
        std::memcpy(out, m_bytes.data() + offset, take);
        return take;
    }

private:
    std::string_view m_bytes;
};

// Reads at explicit offsets from a descriptor it owns. The size is taken once on opening, and
// later bounds checks rely on that figure even if the file changes.
class FileSource final : public Source {
public:
    explicit FileSource(const std::filesystem::path& path) : m_path(path) {
        m_fd = core::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_fd) {
            core::throw_os_error(errno, path);
        }
        struct stat info {};
        if (::fstat(m_fd.get(), &info) != 0) {
            core::throw_os_error(errno, path);
        }
        // A folder can be opened for reading too, so the kind is checked on the open descriptor;
        // the answer then belongs to the very file that is read.
        if (!S_ISREG(info.st_mode)) {
            refuse(NOT_GGUF);
        }
        m_size = static_cast<std::uint64_t>(info.st_size);
    }
    std::uint64_t size() const noexcept override { return m_size; }
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t count) override {
        std::size_t done = 0;
        // pread may deliver less than asked, so the loop goes on until the count is met or the
        // file ends. An interrupted call is repeated, and a short result means the end was
        // reached.
        while (done < count) {
            const ssize_t got =
                ::pread(m_fd.get(), out + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                core::throw_os_error(errno, m_path);
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    // Kept only so that a later read error can name the file.
    std::filesystem::path m_path;
    core::UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

// ---------------------------------------------------------------------------------------
// The forward reader

// One pass from the start: small fields through a buffer of one block, everything else
// skipped by moving the position. Every step is weighed against the size first.
class Reader {
public:
    // The buffer is as large as the source, but at least 1 byte and at most 1048576. Its size is
    // computed from m_size, which works because m_size is declared before it.
    explicit Reader(Source& source)
        : m_source(source), m_size(source.size()),
          m_buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(m_size, 1, 1048576)), '\0') {}

    std::uint64_t position() const noexcept { return m_position; }
    // Cannot wrap: the position moves only after a check against this value, so it never passes
    // the size.
    std::uint64_t left() const noexcept { return m_size - m_position; }
    std::uint64_t size() const noexcept { return m_size; }

    // Moves on by `count` bytes; refuses when they are not in the file.
    void skip(std::uint64_t count) {
        // Comparing with what is left, instead of adding to the position, keeps a huge count from
        // the file from overflowing.
        if (count > left()) {
            refuse(HEADER_CUT);
        }
        m_position += count;
    }

    // Copies exactly `count` bytes or refuses. A request may cross the end of the buffer, in which
    // case it is served in pieces with a refill between them.
    void take(char* out, std::size_t count) {
        if (count > left()) {
            refuse(HEADER_CUT);
        }
        std::size_t done = 0;
        while (done < count) {
            // skip() moves the position without touching the buffer, so the position may lie
            // beyond the buffered window. The window starts out empty, which makes the first call
            // fill it.
            if (m_position < m_buffer_start || m_position >= m_buffer_start + m_buffer_size) {
                fill();
            }
            const std::size_t offset = static_cast<std::size_t>(m_position - m_buffer_start);
            const std::size_t piece = std::min(count - done, m_buffer_size - offset);
            std::memcpy(out + done, m_buffer.data() + offset, piece);
            done += piece;
            m_position += piece;
        }
    }

    std::uint32_t u32() { return little_endian<std::uint32_t>(); }
    std::uint64_t u64() { return little_endian<std::uint64_t>(); }

    // A GGUF string: its length, then its bytes. Returns the bytes when there are at most
    // `keep` of them, else skips them and returns nothing.
    std::optional<std::string> string(std::size_t keep) {
        const std::uint64_t length = u64();
        // Checked before anything is allocated or skipped, since the length comes straight from
        // the file.
        if (length > left()) {
            refuse(HEADER_CUT);
        }
        // Memory use is bounded by `keep`, however long the string claims to be. With `keep` at 0
        // this skips every string but an empty one, which comes back as empty text.
        if (length > keep) {
            skip(length);
            return std::nullopt;
        }
        std::string text(static_cast<std::size_t>(length), '\0');
        take(text.data(), text.size());
        return text;
    }

private:
    // Builds the value byte by byte, lowest first, so the result does not depend on the host's
    // byte order: 03 00 00 00 gives 3.
    template <typename Value> Value little_endian() {
        std::array<unsigned char, sizeof(Value)> bytes{};
        take(reinterpret_cast<char*>(bytes.data()), bytes.size());
        Value value = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            value |= static_cast<Value>(bytes[i]) << (8 * i);
        }
        return value;
    }

    // Drops the old window and starts a new one at the current position. It may get fewer bytes
    // than wanted, which take() handles by calling it again.
    void fill() {
        m_buffer_start = m_position;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size(), m_size - m_position));
        m_buffer_size = m_source.read_at(m_position, m_buffer.data(), want);
        if (m_buffer_size == 0) {
            // The file grew shorter than it said while it was read.
            refuse(HEADER_CUT);
        }
    }

    Source& m_source;
    std::uint64_t m_size;
    std::uint64_t m_position = 0;
    std::string m_buffer;
    std::uint64_t m_buffer_start = 0;
    std::size_t m_buffer_size = 0;
};

// ---------------------------------------------------------------------------------------
// The header walk

enum ValueType : std::uint32_t {
    UINT8 = 0,
    INT8 = 1,
    UINT16 = 2,
    INT16 = 3,
    UINT32 = 4,
    INT32 = 5,
    FLOAT32 = 6,
    BOOL = 7,
    STRING = 8,
    ARRAY = 9,
    UINT64 = 10,
    INT64 = 11,
    FLOAT64 = 12,
};

// The size of a fixed-size value, or 0 for strings, arrays and unknown types.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
    case UINT8:
    case INT8:
    case BOOL:
        return 1;
    case UINT16:
    case INT16:
        return 2;
    case UINT32:
    case INT32:
    case FLOAT32:
        return 4;
    case UINT64:
    case INT64:
    case FLOAT64:
        return 8;
    default:
        return 0;
    }
}

// These are lower bounds, 13 bytes for a parameter and 24 for a tensor entry. They let walk()
// reject impossible counts before it loops over them.
constexpr std::uint64_t MIN_KV_BYTES = 8 + 4 + 1;         // key length, type, one byte
constexpr std::uint64_t MIN_TENSOR_BYTES = 8 + 4 + 4 + 8; // name length, dims, type, offset
// string() returns nothing for a longer key, and nothing compares unequal to every key name, so
// its value is simply skipped.
constexpr std::size_t KEY_KEPT = 256;                     // longer keys are none we read
constexpr std::size_t ARCHITECTURE_KEPT = 256;
constexpr std::uint32_t MAX_DIMS = 4;

// Expects the type code to be read already and leaves the reader just after the value. Getting
// this distance wrong would make every later field be read from the wrong place.
void skip_value(Reader& reader, std::uint32_t type) {
    if (const std::uint64_t size = fixed_size(type)) {
        reader.skip(size);
        return;
    }
    if (type == STRING) {
        reader.string(0);
        return;
    }
    if (type != ARRAY) {
        refuse(BAD_TYPE);
    }
    // An array stores its element type, then its count, then the elements without a type of their
    // own.
    const std::uint32_t element = reader.u32();
    const std::uint64_t count = reader.u64();
    if (const std::uint64_t size = fixed_size(element)) {
        // Dividing keeps the product below from overflowing: with 100 bytes left and 4-byte
        // elements, at most 25 are accepted.
        if (count > reader.left() / size) {
            refuse(HEADER_CUT);
        }
        reader.skip(count * size);
        return;
    }
    if (element != STRING) {
        // Arrays of arrays are no GGUF a llama.cpp server loads.
        refuse(BAD_TYPE);
    }
    // Each string takes at least the 8 bytes of its length, so this bounds the loop by the file's
    // size before it begins.
    if (count > reader.left() / 8) {
        refuse(HEADER_CUT);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        reader.string(0);
    }
}

// Elements per block and bytes per block of a ggml tensor type; {0, 0} for a type that no
// current file holds.
struct BlockLayout {
    std::uint64_t elements = 0;
    std::uint64_t bytes = 0;
};

BlockLayout block_layout(std::uint32_t type) {
    // The index is the type code from the file, so the removed types keep their empty places;
    // taking one out would shift the layout of every type after it.
    static constexpr std::array<BlockLayout, 40> layouts = {{
        {1, 4},     // F32
        {1, 2},     // F16
        {32, 18},   // Q4_0
        {32, 20},   // Q4_1
        {0, 0},     // (removed)
        {0, 0},     // (removed)
        {32, 22},   // Q5_0
        {32, 24},   // Q5_1
        {32, 34},   // Q8_0
        {32, 36},   // Q8_1
        {256, 84},  // Q2_K
        {256, 110}, // Q3_K
        {256, 144}, // Q4_K
        {256, 176}, // Q5_K
        {256, 210}, // Q6_K
        {256, 292}, // Q8_K
        {256, 66},  // IQ2_XXS
        {256, 74},  // IQ2_XS
        {256, 98},  // IQ3_XXS
        {256, 50},  // IQ1_S
        {32, 18},   // IQ4_NL
        {256, 110}, // IQ3_S
        {256, 82},  // IQ2_S
        {256, 136}, // IQ4_XS
        {1, 1},     // I8
        {1, 2},     // I16
        {1, 4},     // I32
        {1, 8},     // I64
        {1, 8},     // F64
        {256, 56},  // IQ1_M
        {1, 2},     // BF16
        {0, 0},     // (removed)
        {0, 0},     // (removed)
        {0, 0},     // (removed)
        {256, 54},  // TQ1_0
        {256, 66},  // TQ2_0
        {0, 0},     // (removed)
        {0, 0},     // (removed)
        {0, 0},     // (removed)
        {32, 17},   // MXFP4
    }};
    // A code past the table gets the same empty layout as a removed type, and tensor_end() refuses
    // both.
    return type < layouts.size() ? layouts[type] : BlockLayout{};
}

// a × b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> times(std::uint64_t a, std::uint64_t b) {
    // The test for zero comes first because `a` is the divisor.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::nullopt;
    }
    return a * b;
}

// The end of one tensor's data relative to the data region, or nothing when it cannot lie
// inside any file.
std::optional<std::uint64_t> tensor_end(Reader& reader, std::uint64_t alignment) {
    // Reads one tensor entry in file order: name, number of dimensions, the dimensions, type,
    // offset. The name is not needed, so it is skipped.
    reader.string(0);
    const std::uint32_t dims = reader.u32();
    if (dims > MAX_DIMS) {
        refuse(BAD_TENSOR);
    }
    // Dimensions the file leaves out count as 1 and do not change the product.
    std::array<std::uint64_t, MAX_DIMS> shape = {1, 1, 1, 1};
    for (std::uint32_t i = 0; i < dims; ++i) {
        shape[i] = reader.u64();
        // Refuses lengths that would turn negative when held as signed 64-bit numbers.
        if (shape[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            refuse(BAD_TENSOR);
        }
    }
    const BlockLayout layout = block_layout(reader.u32());
    const std::uint64_t offset = reader.u64();
    // The empty layout is tested first, as its zero would otherwise be a divisor. The first
    // dimension must fill whole blocks, and the data must start on the alignment, which walk() has
    // checked to be non-zero if the file set it.
    if (layout.elements == 0 || shape[0] % layout.elements != 0 || offset % alignment != 0) {
        refuse(BAD_TENSOR);
    }
    // A Q4_0 tensor of 4096 by 32000 has 4096 / 32 = 128 blocks of 18 bytes in a row, so 2304
    // bytes, and 73728000 in all.
    std::optional<std::uint64_t> bytes = times(shape[0] / layout.elements, layout.bytes);
    for (std::size_t i = 1; i < shape.size() && bytes; ++i) {
        bytes = times(*bytes, shape[i]);
    }
    // Covers an overflow in the product as well as one in the sum below; the caller reports either
    // as data past the end of the file.
    if (!bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - offset) {
        return std::nullopt;
    }
    return offset + *bytes;
}

// Checks the header in file order and returns only when every tensor's data fits inside the
// source. Any doubt ends in an exception, so no partly filled header reaches the caller.
GgufHeader walk(Source& source) {
    Reader reader(source);
    char magic[4] = {};
    // Read straight from the source so that a very short file gets the right sentence: a lone "GG"
    // is a cut GGUF file, while other bytes or an empty file are no GGUF at all.
    const std::size_t got = source.read_at(0, magic, std::min<std::uint64_t>(4, source.size()));
    if (got == 0 || std::memcmp(magic, "GGUF", got) != 0) {
        refuse(NOT_GGUF);
    }
    if (got < 4) {
        refuse(HEADER_CUT);
    }
    // The signature was read past the reader, whose position is still 0.
    reader.skip(4);
    GgufHeader header;
    header.version = reader.u32();
    // A file written in big-endian order is refused here too, as its version 3 reads as 50331648.
    if (header.version != 2 && header.version != 3) {
        throw core::ValueError("Версия формата GGUF " + std::to_string(header.version) +
                               " не поддерживается: нужна версия 2 или 3.");
    }
    header.tensor_count = reader.u64();
    header.kv_count = reader.u64();
    // The parameters are checked first, so the product in the second test can neither overflow nor
    // exceed what is left. With 1000 bytes left and 10 parameters, 870 remain, enough for at most
    // 36 tensors.
    if (header.kv_count > reader.left() / MIN_KV_BYTES ||
        header.tensor_count > (reader.left() - header.kv_count * MIN_KV_BYTES) / MIN_TENSOR_BYTES) {
        refuse(COUNTS_LIE);
    }
    if (header.tensor_count == 0) {
        refuse(NO_TENSORS);
    }

    // Only two keys are kept, and the rest are stepped over. A repeated key is accepted and its
    // last value stands.
    for (std::uint64_t i = 0; i < header.kv_count; ++i) {
        const std::optional<std::string> key = reader.string(KEY_KEPT);
        const std::uint32_t type = reader.u32();
        if (key == "general.architecture") {
            if (type != STRING) {
                refuse(NO_ARCHITECTURE);
            }
            std::optional<std::string> value = reader.string(ARCHITECTURE_KEPT);
            header.architecture = value.value_or(std::string());
            // A name longer than the limit comes back as nothing and is refused like an empty one.
            if (!value || value->empty()) {
                refuse(NO_ARCHITECTURE);
            }
        } else if (key == "general.alignment") {
            if (type != UINT32) {
                refuse(BAD_ALIGNMENT);
            }
            header.alignment = reader.u32();
            // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47
            // is 32 and is refused.
            if (header.alignment == 0 || (header.alignment & (header.alignment - 1)) != 0) {
                refuse(BAD_ALIGNMENT);
            }
        } else {
            skip_value(reader, type);
        }
    }
    // Still empty only if the key never appeared, since an empty value was refused inside the
    // loop.
    if (header.architecture.empty()) {
        refuse(NO_ARCHITECTURE);
    }

    // The tensor entries follow all parameters, so the alignment is final by now. The furthest end
    // is kept because tensors need not be listed in the order of their data.
    std::uint64_t data_length = 0;
    for (std::uint64_t i = 0; i < header.tensor_count; ++i) {
        const std::optional<std::uint64_t> end = tensor_end(reader, header.alignment);
        if (!end) {
            refuse(DATA_CUT);
        }
        data_length = std::max(data_length, *end);
    }
    // At position 1000 with alignment 32 the remainder is 8, so 24 bytes lead to 1024. The outer
    // remainder turns a full 32 into 0 when the position is already aligned.
    const std::uint64_t padding =
        (header.alignment - reader.position() % header.alignment) % header.alignment;
    // The padding is tested first so that the subtraction cannot wrap round.
    if (padding > reader.left() || data_length > reader.left() - padding) {
        refuse(DATA_CUT);
    }
    // The check above keeps both sums within the source's size. The offsets in the tensor entries
    // count from this start.
    header.data_offset = reader.position() + padding;
    header.data_end = header.data_offset + data_length;
    return header;
}

} // namespace

// Tensor data is never interpreted; only its extent is compared with the file size, so a large
// model costs little more than its header.
GgufHeader read_gguf_header(const std::filesystem::path& path) {
    FileSource source(path);
    return walk(source);
}

// Works on bytes already in memory under the same rules. The view must hold the whole file, since
// a header alone is refused as cut when its tensors have data.
GgufHeader parse_gguf_header(std::string_view bytes) {
    MemorySource source(bytes);
    return walk(source);
}

} // namespace model_host
