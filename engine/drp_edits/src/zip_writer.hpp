// Writing a new ZIP archive through minizip, member by member under given entry records.
#pragma once

#include "drp_edits/zip_reader.hpp"

#include "file_io.hpp"

#include "core/handles.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace drp_edits::detail {

// A member's data as the writer stores it: compressed by its record's method (the
// default deflate level), with the CRC and size of the data.
struct EncodedMember {
    std::string stored;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

// Takes a record and the member's bytes; returns them encoded for write_encoded. Safe on
// any thread, so members can be compressed while others are written. Raises RuntimeError
// when compression fails.
EncodedMember encode_member(const ZipEntry& entry, std::string_view data);

// A new archive written into an empty file. The writer's defaults apply: ZIP64 records
// only where sizes or offsets need them, sizes and CRC in the local header (no data
// descriptors). Until finish() succeeds the file holds no usable archive.
class ZipWriter {
public:
    // Takes the open descriptor of an empty file at `path`. Raises OSError kinds.
    ZipWriter(core::UniqueFd fd, std::filesystem::path path);
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    // An unfinished archive is abandoned: nothing more is written to the file.
    ~ZipWriter();

    // Writes `data` as a new member under `entry`'s record (name bytes, DOS date and time,
    // method, comment, central extra field, attributes, version made by, the UTF-8 flag)
    // with `local_extra` in its local header, compressed by the record's method at the
    // default level. Raises ValueError for a record that cannot be written (NUL in the name
    // or comment, a method other than stored or deflate), OSError kinds for write failures.
    void write_member(const ZipEntry& entry, std::string_view local_extra, std::string_view data);
    // The same with the data encoded by encode_member for this record.
    void write_encoded(const ZipEntry& entry, std::string_view local_extra,
                       const EncodedMember& encoded);
    // How a copied member's data is checked on the way.
    enum class CopyCheck {
        decode,   // decoded and checked as it passes (the reader's member failures pass)
        verified, // copied as stored: the caller decoded and checked it already
    };
    // Copies entry `index` of `source` under its own record with its stored data unchanged.
    void copy_member(ZipReader& source, std::size_t index, CopyCheck check = CopyCheck::decode);
    // Writes the central directory and the end record with `comment`, then flushes the file
    // to stable storage and closes it. Raises ValueError or OSError kinds.
    void finish(std::string_view comment);

private:
    // Starts a member whose data follows as stored bytes.
    void open_member(const ZipEntry& entry, std::string_view local_extra, bool keep_deflate_options,
                     std::uint64_t size_hint);
    [[noreturn]] void fail(int result, const std::string& what);

    std::filesystem::path m_path;
    core::UniqueFd m_fd;
    ZipStream m_stream;
    void* m_handle = nullptr;
};

// The extra field without its ZIP64 blocks (the writer adds its own where needed); a field
// that does not parse as blocks is kept as it is.
std::string without_zip64_blocks(std::string_view extra);

} // namespace drp_edits::detail
