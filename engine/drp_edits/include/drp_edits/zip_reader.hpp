// Reading a ZIP archive: minizip reads the central directory (every field of each entry
// record as stored) and checks local headers; the stored data is read and decoded here, in
// bounded memory, with the declared size, the deflate stream and the CRC enforced. A
// damaged member fails on its own; the archive stays usable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drp_edits {

// One entry record of the central directory, every field as the archive stores it.
struct ZipEntry {
    std::string name; // raw name bytes
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dos_datetime = 0; // DOS date in the high half, DOS time in the low half
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::string extra; // central-directory extra field
    std::string comment;

    // The name as text the way ZIP readers decode it: UTF-8 when flag bit 11 is set
    // (raises UnicodeDecodeError when it is not valid UTF-8), else code page 437.
    std::string name_text() const;
    // The name as a quoted literal for messages (code page 437 when not UTF-8).
    std::string printable_name() const;
    bool encrypted() const noexcept { return (flags & 0x0001) != 0; }
    bool has_data_descriptor() const noexcept { return (flags & 0x0008) != 0; }
};

class ZipMemberStream;

// An archive open for reading. One member can be open at a time.
class ZipReader {
public:
    // Opens `path` and reads its central directory. Raises the OSError kind of a failed
    // open (FileNotFoundError, IsADirectoryError, ...) and BadZipFile when the file is not
    // a ZIP archive or its directory is damaged.
    explicit ZipReader(const std::filesystem::path& path);
    // Another reader of the same open file (its descriptor duplicated), for another thread:
    // the same entries, whatever became of the path since. Raises as the constructor.
    ZipReader reopen() const;
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // Entries in central-directory order.
    const std::vector<ZipEntry>& entries() const noexcept;
    // The archive comment, raw bytes.
    const std::string& comment() const noexcept;
    const std::filesystem::path& path() const noexcept;

    // The uncompressed bytes of entry `index`. Raises ValueError when its declared size is
    // above `max_bytes` (nothing is read then), and the member failures of open().
    std::string read(std::size_t index, std::uint64_t max_bytes);
    // Opens entry `index` for reading in pieces. Raises RuntimeError for an encrypted
    // entry, NotImplementedError for a method other than stored and deflate, BadZipFile
    // for a damaged local header, OSError kinds for read failures.
    ZipMemberStream open(std::size_t index);
    // The local header's extra field of entry `index`. Raises the failures of open().
    std::string local_extra(std::size_t index);
    // Decodes every member and checks its size and CRC; the index of the first member
    // that fails, or nothing. Failures other than damaged data pass unchanged.
    std::optional<std::size_t> first_bad_member();

private:
    friend class ZipMemberStream;
    struct State;
    ZipReader();
    // Reads the central directory of the open file (the constructor's work after open).
    void read_directory();
    std::unique_ptr<State> m_state;
};

// One entry being read. Pieces come decoded (read) or as stored (read_raw); either way the
// member is decoded and checked as it passes: more bytes than its declared size, a
// damaged deflate stream or a CRC mismatch raise BadZipFile, data that ends early raises
// EOFError. The final checks run when the end is reached.
class ZipMemberStream {
public:
    ZipMemberStream(ZipMemberStream&&) noexcept;
    ZipMemberStream& operator=(ZipMemberStream&&) = delete;
    ~ZipMemberStream();

    // Fills up to buffer.size() decoded bytes; returns how many, 0 only at the end.
    std::size_t read(std::span<char> buffer);
    // The next piece of the stored (compressed) data; empty only at the end.
    std::string_view read_raw();
    // The next piece of the stored data as it is, nothing decoded or checked, for data
    // that is proven some other way; empty only at the end.
    std::string_view read_stored();
    // The local header's extra field of this entry.
    const std::string& local_extra() const noexcept;
    const ZipEntry& entry() const noexcept;

private:
    friend class ZipReader;
    struct State;
    explicit ZipMemberStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// True when entry `index_a` of `a` and entry `index_b` of `b` hold the same uncompressed
// bytes; both are read as streams and checked. Raises the member failures of open().
bool members_equal(ZipReader& a, std::size_t index_a, ZipReader& b, std::size_t index_b);

} // namespace drp_edits
