// The header of a GGUF model file, read and checked before a file the user chose is taken
// into the model store.
//
// Entry points:
//   read_gguf_header()   checks the header of a file on disk
//   parse_gguf_header()  the same over bytes in memory
//
// The file is untrusted: every count and length is weighed against the file's size (in
// 64-bit arithmetic, overflow counted as "beyond the end") before anything is read or
// allocated for it, string values are skipped rather than copied, and the work is one
// forward pass over the header. Tensor data is never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace model_host {

// What a well-formed header says.
struct GgufHeader {
    std::uint32_t version = 0;      // 2 or 3
    std::uint64_t tensor_count = 0; // at least 1
    std::uint64_t kv_count = 0;
    std::string architecture;      // general.architecture, never empty
    std::uint64_t alignment = 32;  // general.alignment, else 32
    std::uint64_t data_offset = 0; // where the tensor data begins
    std::uint64_t data_end = 0;    // the end of the last byte of tensor data
};

// Checks the file at `path`: the magic "GGUF", version 2 or 3, tensor and key/value counts
// that fit the file, every header length inside the file, known value and tensor types,
// general.architecture present, and every tensor's data inside the file. Raises ValueError
// with a sentence naming what is wrong, and the OSError kinds of opening and reading.
GgufHeader read_gguf_header(const std::filesystem::path& path);

// The same checks over `bytes`, the whole file. Raises ValueError only.
GgufHeader parse_gguf_header(std::string_view bytes);

} // namespace model_host
