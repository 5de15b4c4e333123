// Small GGUF model files for tests, written from the GGUF format description alone: the
// little-endian header (magic, version, counts), key/value pairs of several types, tensor
// descriptions and an aligned data region. A spec can make the header lie on purpose (a
// count that does not fit, a tensor beyond the file) and the bytes can be cut anywhere.
// Only the standard library is used, so the fuzz build can write its seeds with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct GgufTensor {
    std::string name;
    std::vector<std::uint64_t> shape; // at most four dimensions, the first the row length
    std::uint32_t type = 0;           // 0 F32, 1 F16, 8 Q8_0, 12 Q4_K, ...
};

struct GgufSpec {
    std::uint32_t version = 3;
    std::optional<std::string> architecture = std::string("llama");
    std::vector<GgufTensor> tensors = {{"token_embd.weight", {8, 4}, 0},
                                       {"output_norm.weight", {8}, 0}};
    // Written as tokenizer.ggml.tokens, an array of strings.
    std::vector<std::string> vocabulary = {"<s>", "</s>", "а", "б", "в"};
    std::uint32_t alignment = 32; // written as general.alignment when it is not 32
    // Written in place of the real counts.
    std::optional<std::uint64_t> tensor_count{};
    std::optional<std::uint64_t> kv_count{};
    // Added to the last tensor's offset, so its data lies beyond the end of the file.
    std::uint64_t last_offset_shift = 0;
};

// The whole file.
std::string gguf_bytes(const GgufSpec& spec = {});

// A version 2 file of quantised tensors (Q4_K, Q8_0, F16) aligned to 64 bytes.
GgufSpec quantised_gguf_spec();

// The bytes of ggml type `type` for `elements` values (F32, F16, Q8_0 and Q4_K only).
std::uint64_t gguf_tensor_bytes(std::uint32_t type, std::uint64_t elements);

} // namespace test_support
