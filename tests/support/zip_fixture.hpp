// A ZIP writer of its own for test archives, written from the ZIP format alone: local
// headers, optional data descriptors, central directory and end record, stored and
// deflated members, extra fields, comments and attributes. It also writes damaged
// archives on purpose (wrong CRC, broken deflate data, wrong declared sizes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATED = 8;

// One member as the fixture writes it. Every field lands in the archive unchanged.
struct ZipMember {
    std::string name; // raw name bytes
    std::string data; // uncompressed content
    std::uint16_t method = ZIP_DEFLATED;
    int level = 6;                          // deflate level
    std::uint16_t dos_date = 0x5A95;        // 2025-04-21
    std::uint16_t dos_time = 0x6C2E;        // 13:33:28
    std::uint16_t flags = 0;                // bit 3 is set by `data_descriptor`
    std::uint16_t version_made_by = 0x031E; // UNIX, 3.0
    std::uint16_t version_needed = 20;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0100644u << 16;
    std::string local_extra;
    std::string central_extra;
    std::string comment;
    bool data_descriptor = false;     // sizes and CRC after the data, zeros in the local header
    bool descriptor_signature = true; // with the optional PK\7\8 signature

    // Damage, for refusal tests.
    std::optional<std::uint32_t> recorded_crc;      // CRC written instead of the true one
    std::optional<std::string> compressed_override; // bytes written instead of the compressed data
    std::optional<std::uint64_t> recorded_size; // uncompressed size written instead of the true one
};

// The archive's bytes: members in order, then the central directory and end record.
std::string build_zip(const std::vector<ZipMember> &members, std::string_view comment = {});
// Writes build_zip's bytes to `path` (replacing it); raises std::runtime_error.
void write_zip(const std::filesystem::path &path, const std::vector<ZipMember> &members,
               std::string_view comment = {});

// Raw deflate (no zlib header) of `data` at `level`.
std::string raw_deflate(std::string_view data, int level = 6);
// CRC-32 of `data` as ZIP records it.
std::uint32_t zip_crc32(std::string_view data);
// An extra-field block: id, length, then `payload`.
std::string extra_block(std::uint16_t id, std::string_view payload);

// Writes `bytes` to `path` (replacing it); raises std::runtime_error.
void write_bytes(const std::filesystem::path &path, std::string_view bytes);
// Reads a whole file; raises std::runtime_error.
std::string read_bytes(const std::filesystem::path &path);

} // namespace test_support
