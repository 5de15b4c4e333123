/*
 * Builds a model file in memory as one string. The key/value pairs, tensor descriptions and tensor
 * data grow in separate buffers, because the header in front of them needs the pair count, and
 * they are joined only at the end. Numbers are written low byte first by shifting, whatever the
 * byte order of the host. Tensor sizes come from gguf_tensor_bytes, so a spec can hold only the
 * types it knows.
 */
#include "gguf_fixture.hpp"

#include <stdexcept>

namespace test_support {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// An eight-byte length in front and no terminating zero.
void put_string(std::string& out, const std::string& text) {
    put_u64(out, text.size());
    out += text;
}

// Value types of the format.
constexpr std::uint32_t UINT32 = 4;
constexpr std::uint32_t FLOAT32 = 6;
constexpr std::uint32_t BOOL = 7;
constexpr std::uint32_t STRING = 8;
constexpr std::uint32_t ARRAY = 9;

} // namespace

// Block types divide before they multiply, so the count must be a multiple of 32 or 256: 768
// elements of type 12 are 3 blocks of 144, or 432 bytes.
std::uint64_t gguf_tensor_bytes(std::uint32_t type, std::uint64_t elements) {
    switch (type) {
    case 0:
        return elements * 4;
    case 1:
        return elements * 2;
    case 8:
        return elements / 32 * 34;
    case 12:
        return elements / 256 * 144;
    default:
        throw std::invalid_argument("gguf fixture: no size for this tensor type");
    }
}

GgufSpec quantised_gguf_spec() {
    GgufSpec spec;
    spec.version = 2;
    spec.alignment = 64;
    // The tensors take 432, 136 and 256 bytes, so padding to 64 puts them at offsets 0, 448 and
    // 640.
    spec.tensors = {GgufTensor{"blk.0.attn_q.weight", {256, 3}, 12},
                    GgufTensor{"blk.0.ffn_up.weight", {64, 2}, 8},
                    GgufTensor{"output.weight", {16, 2, 2, 2}, 1}};
    return spec;
}

std::string gguf_bytes(const GgufSpec& spec) {
    std::string pairs;
    std::uint64_t kv = 0;
    if (spec.architecture) {
        put_string(pairs, "general.architecture");
        put_u32(pairs, STRING);
        put_string(pairs, *spec.architecture);
        ++kv;
    }
    put_string(pairs, "general.name");
    put_u32(pairs, STRING);
    put_string(pairs, "Ondrivel test model");
    put_string(pairs, "llama.block_count");
    put_u32(pairs, UINT32);
    put_u32(pairs, 2);
    put_string(pairs, "llama.rope.freq_base");
    put_u32(pairs, FLOAT32);
    put_u32(pairs, 0x461C4000); // 10000.0
    put_string(pairs, "tokenizer.ggml.add_bos_token");
    put_u32(pairs, BOOL);
    pairs.push_back('\x01');
    kv += 4;
    put_string(pairs, "tokenizer.ggml.tokens");
    put_u32(pairs, ARRAY);
    put_u32(pairs, STRING);
    put_u64(pairs, spec.vocabulary.size());
    for (const std::string& token : spec.vocabulary) {
        put_string(pairs, token);
    }
    ++kv;
    if (spec.alignment != 32) {
        put_string(pairs, "general.alignment");
        put_u32(pairs, UINT32);
        put_u32(pairs, spec.alignment);
        ++kv;
    }

    std::string infos;
    std::uint64_t offset = 0;
    std::string data;
    for (std::size_t i = 0; i < spec.tensors.size(); ++i) {
        const GgufTensor& tensor = spec.tensors[i];
        std::uint64_t elements = 1;
        for (const std::uint64_t dimension : tensor.shape) {
            elements *= dimension;
        }
        const std::uint64_t bytes = gguf_tensor_bytes(tensor.type, elements);
        put_string(infos, tensor.name);
        put_u32(infos, static_cast<std::uint32_t>(tensor.shape.size()));
        for (const std::uint64_t dimension : tensor.shape) {
            put_u64(infos, dimension);
        }
        put_u32(infos, tensor.type);
        const bool last = i + 1 == spec.tensors.size();
        // Only the written offset is shifted; the data stays in place.
        put_u64(infos, offset + (last ? spec.last_offset_shift : 0));
        for (std::uint64_t b = 0; b < bytes; ++b) {
            data.push_back(static_cast<char>((b * 31 + i) & 0xFF));
        }
        offset += bytes;
        // Offsets count from the start of the data region, so offset and data.size() must grow
        // together.
        while (offset % spec.alignment != 0) {
            ++offset;
            data.push_back('\0');
        }
    }

    std::string file = "GGUF";
    put_u32(file, spec.version);
    put_u64(file, spec.tensor_count.value_or(spec.tensors.size()));
    put_u64(file, spec.kv_count.value_or(kv));
    file += pairs;
    file += infos;
    // The data region itself has to start on an aligned file position, or the offsets above would
    // miss their tensors.
    while (file.size() % spec.alignment != 0) {
        file.push_back('\0');
    }
    file += data;
    return file;
}

} // namespace test_support
