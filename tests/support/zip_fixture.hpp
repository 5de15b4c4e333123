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
    // Sizes in ZIP64 extra blocks (placed before local_extra and central_extra) and
    // 0xFFFFFFFF in the header fields, as some writers do for any size.
    bool zip64 = false;

    // Damage, for refusal tests.
    std::optional<std::uint32_t> recorded_crc;      // CRC written instead of the true one
    std::optional<std::string> compressed_override; // bytes written instead of the compressed data
    std::optional<std::uint64_t> recorded_size; // uncompressed size written instead of the true one
    // A directory entry only: no local header or data of its own, its record points at
    // the local header and data of the earlier member with this index (its name, flags and
    // recorded sizes are its own).
    std::optional<std::size_t> shares_data_of;
};

// The archive's bytes: members in order, then the central directory and end record.
std::string build_zip(const std::vector<ZipMember>& members, std::string_view comment = {});
// Writes build_zip's bytes to `path` (replacing it); raises std::runtime_error.
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               std::string_view comment = {});

// One entry as an archive's bytes hold it: the central record and its local header, read
// by hand so tests can check a writer without the reader under test.
struct ZipRecord {
    std::string name;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::string central_extra;
    std::string comment;
    std::uint64_t local_offset = 0;
    // The local header.
    std::string local_name;
    std::uint16_t local_flags = 0;
    std::uint16_t local_method = 0;
    std::uint16_t local_dos_time = 0;
    std::uint16_t local_dos_date = 0;
    std::uint32_t local_crc = 0;
    std::uint32_t local_compressed_size = 0;
    std::uint32_t local_uncompressed_size = 0;
    std::string local_extra;
    std::string stored_data; // the member's data bytes as stored
};

// The records of an archive without a ZIP64 end record, and its comment; raises std::runtime_error
// when the bytes do not hold one.
std::vector<ZipRecord> read_zip_records(std::string_view archive, std::string* comment = nullptr);

// Raw deflate (no zlib header) of `data` at `level`.
std::string raw_deflate(std::string_view data, int level = 6);
// Inflates raw deflate data (no header); raises std::runtime_error unless it is one
// complete stream.
std::string raw_inflate(std::string_view compressed);
// CRC-32 of `data` as ZIP records it.
std::uint32_t zip_crc32(std::string_view data);
// An extra-field block: id, length, then `payload`.
std::string extra_block(std::uint16_t id, std::string_view payload);

// Writes `bytes` to `path` (replacing it); raises std::runtime_error.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; raises std::runtime_error.
std::string read_bytes(const std::filesystem::path& path);

} // namespace test_support
