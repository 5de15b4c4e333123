// Sections: entry names; member decoding (Decoder); ZipReader; ZipMemberStream; comparison.
#include "drp_edits/zip_reader.hpp"

#include "file_io.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

namespace drp_edits {

namespace {

// Size of the buffers for stored input, discarded output and comparison, and the least that
// ZipReader::read guesses for a member before its declared size caps the guess.
constexpr std::size_t CHUNK_BYTES = 65536;

// Code page 437, bytes 0x80 to 0xFF: how ZIP readers decode names without the UTF-8 flag.
constexpr std::array<char16_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Returns UTF-8. Bytes below 0x80 pass through unchanged, the others index the table from 0x80:
// byte 0x81 takes CP437_HIGH[1], which is 0x00FC. The table covers all 128 high bytes, so every
// input has a result.
std::string cp437_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            text.push_back(byte);
        } else {
            core::append_utf8(text, CP437_HIGH[code - 0x80u]);
        }
    }
    return text;
}

// A member name as a quoted literal for messages, whatever its bytes.
std::string quote_name(const std::string& name) {
    return core::py_repr_text(core::is_valid_utf8(name) ? name : cp437_text(name));
}

// minizip cannot open an archive whose end record starts the file (no members at all);
// such a file is still a ZIP archive. Returns its comment when `fd` holds exactly that.
std::optional<std::string> empty_archive_comment(int fd, std::uint64_t file_size) {
    constexpr std::size_t END_RECORD = 22;
    // An end record is 22 fixed bytes and a comment whose length is a 16-bit field, so only files
    // of 22 to 65557 bytes can qualify. The test also bounds the buffer allocated next.
    if (file_size < END_RECORD || file_size > END_RECORD + 0xFFFF) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(file_size), '\0');
    // A failed or short read only means "not an empty archive" here; the caller then raises its
    // general error.
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const std::size_t comment_size = byte(20) | (std::size_t{byte(21)} << 8);
    // The record must begin at byte 0 and its comment must end exactly at the end of the file: a
    // comment length of 5 requires a file of 27 bytes.
    if (bytes.compare(0, 4, "PK\x05\x06") != 0 || END_RECORD + comment_size != bytes.size()) {
        return std::nullopt;
    }
    // These bytes hold the disk numbers, entry counts, and the directory's size and offset. A
    // nonzero value would speak of members, so the file is not an empty archive.
    for (std::size_t at = 4; at < 20; ++at) {
        if (byte(at) != 0) {
            return std::nullopt;
        }
    }
    return bytes.substr(END_RECORD);
}

using UnzipHandle = core::UniqueHandle<unzFile, unzClose>;

// Forgets what earlier calls on the stream recorded, so that a failure is read from the
// calls made for one member alone: a reader serves many members in turn, and an end of
// file found for one must not change the failure reported for the next.
void begin_member_calls(detail::ZipStream& stream) noexcept {
    stream.error = 0;
    stream.short_read = false;
}

// Raises the failure that a minizip result stands for: the errno that our I/O recorded,
// a file that ended early, or damaged archive structure.
[[noreturn]] void throw_unzip_failure(const detail::ZipStream& stream,
                                      const std::filesystem::path& path, const std::string& what) {
    // The order decides what the caller sees: an I/O error first, then a file that ended early,
    // and the archive's structure is blamed only when neither was recorded.
    if (stream.error != 0) {
        core::throw_os_error(stream.error, path);
    }
    if (stream.short_read) {
        throw core::EOFError(what + ": unexpected end of archive data");
    }
    throw core::BadZipFile(what);
}

// Decodes one member's stored data and enforces what its entry declares.
class Decoder {
public:
    // Negative window bits select raw deflate data without a zlib header, the form ZIP stores. If
    // the initialisation fails the constructor throws, so the destructor never runs inflateEnd on
    // a stream that was not set up. The entry is kept by reference and must outlive the decoder.
    explicit Decoder(const ZipEntry& entry) : m_entry(entry) {
        if (m_entry.method == 8 && inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
        m_crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    }
    // A copy would share zlib's internal state, and both destructors would release it.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (m_entry.method == 8) {
            inflateEnd(&m_stream);
        }
    }

    // The data is borrowed, not copied, and replaces whatever input was still pending. The caller
    // keeps it in place until input_empty() is true.
    void set_input(const char* data, std::size_t size) {
        m_input = data;
        m_input_left = size;
    }
    bool input_empty() const noexcept { return m_input_left == 0; }
    bool stream_ended() const noexcept { return m_stream_ended; }

    // Decodes pending input into `out`; returns the bytes produced (0 when it needs input
    // or the stream has ended).
    std::size_t decode(char* out, std::size_t capacity) {
        std::size_t produced = 0;
        if (m_entry.method == 0) {
            // Stored members are copied as they are. The result is 0 only when no input is left or
            // the output has no room.
            produced = std::min(capacity, m_input_left);
            std::copy_n(m_input, produced, out);
            m_input += produced;
            m_input_left -= produced;
        } else {
            if (m_stream_ended) {
                // Bytes after the end of the deflate stream are not part of the member.
                m_input_left = 0;
                return 0;
            }
            // One byte beyond the declared size is enough to see an overrun.
            const std::uint64_t room =
                m_entry.uncompressed_size - std::min(m_produced, m_entry.uncompressed_size) + 1;
            // With 100 bytes declared and 90 produced, room is 11, so inflate can write one byte
            // too many and the size check below sees 101. The inner minimum keeps the subtraction
            // from wrapping. The cap of 0x40000000 keeps both counts within zlib's uInt.
            const std::size_t limit =
                static_cast<std::size_t>(std::min<std::uint64_t>({capacity, room, 0x40000000u}));
            const std::size_t input =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_input_left, 0x40000000u));
            m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m_input));
            m_stream.avail_in = static_cast<uInt>(input);
            m_stream.next_out = reinterpret_cast<Bytef*>(out);
            m_stream.avail_out = static_cast<uInt>(limit);
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            // inflate lowers avail_in and avail_out to what it left unused, so the differences are
            // the bytes consumed and the bytes produced.
            const std::size_t consumed = input - m_stream.avail_in;
            m_input += consumed;
            m_input_left -= consumed;
            produced = limit - m_stream.avail_out;
            // Z_BUF_ERROR only says that this call could make no progress, for example for lack of
            // input, so it is let through. The callers tell a need for more input from a stuck
            // stream by looking at input_empty().
            if (result == Z_STREAM_END) {
                m_stream_ended = true;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                throw core::BadZipFile("Error " + std::to_string(result) +
                                       " while decompressing data: " +
                                       (m_stream.msg != nullptr ? m_stream.msg : "invalid data") +
                                       " (" + quote_name(m_entry.name) + ")");
            }
        }
        m_produced += produced;
        // The excess bytes are already in `out` when this throws, so a caller must not use the
        // buffer after an exception.
        if (m_produced > m_entry.uncompressed_size) {
            throw core::BadZipFile("ZIP member " + quote_name(m_entry.name) +
                                   " is longer than its declared size");
        }
        // crc32 takes its length as a uInt, so a large output goes through in pieces. The running
        // value is carried along, which gives the same result as a single call.
        std::size_t done = 0;
        while (done < produced) {
            const std::size_t piece = std::min<std::size_t>(produced - done, 0x40000000u);
            m_crc = static_cast<std::uint32_t>(
                crc32(m_crc, reinterpret_cast<const Bytef*>(out + done), static_cast<uInt>(piece)));
            done += piece;
        }
        return produced;
    }

    // Checks the whole member once all stored data went through.
    void finish() const {
        // The missing end marker is tested first, so a truncated deflate stream is reported as an
        // early end and not as a wrong size or CRC. Stored members have no end marker; for them
        // only size and CRC count.
        if (m_entry.method == 8 && !m_stream_ended) {
            throw core::EOFError("Compressed file ended before the end-of-stream marker was "
                                 "reached (" +
                                 quote_name(m_entry.name) + ")");
        }
        if (m_produced != m_entry.uncompressed_size) {
            throw core::BadZipFile("ZIP member " + quote_name(m_entry.name) +
                                   " is shorter than its declared size");
        }
        if (m_crc != m_entry.crc) {
            throw core::BadZipFile("Bad CRC-32 for file " + quote_name(m_entry.name));
        }
    }

private:
    const ZipEntry& m_entry;
    z_stream m_stream{};
    const char* m_input = nullptr;
    std::size_t m_input_left = 0;
    std::uint64_t m_produced = 0;
    std::uint32_t m_crc = 0;
    bool m_stream_ended = false;
};

// This minizip does not take ZIP64 sizes from the central directory on 64-bit systems (it
// compares them with an all-ones long); take them, and a ZIP64 local header offset, from
// the entry's ZIP64 block here.
void apply_zip64_sizes(ZipEntry& entry, std::uint64_t& local_offset) {
    constexpr std::uint64_t MARK = 0xFFFFFFFFu;
    // A 32-bit field holding 0xFFFFFFFF says that the real value is in the ZIP64 block. Without
    // such a field the extra data is not parsed at all, so damage in it raises nothing here.
    if (entry.uncompressed_size != MARK && entry.compressed_size != MARK && local_offset != MARK) {
        return;
    }
    const std::string_view extra = entry.extra;
    const auto byte = [&](std::size_t at) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(extra[at]));
    };
    std::size_t at = 0;
    // Each block has a 2-byte id, a 2-byte length and then that many bytes, all little-endian. One
    // to three bytes left at the end are ignored. If no ZIP64 block turns up, the values keep
    // their marks.
    while (at + 4 <= extra.size()) {
        const std::uint64_t id = byte(at) | (byte(at + 1) << 8);
        const std::size_t length = static_cast<std::size_t>(byte(at + 2) | (byte(at + 3) << 8));
        // The loop condition guarantees the four header bytes, so this subtraction cannot wrap,
        // whatever length the block claims.
        if (extra.size() - at - 4 < length) {
            throw core::BadZipFile("Corrupt extra field of " + quote_name(entry.name));
        }
        if (id == 0x0001) {
            std::size_t field = at + 4;
            // Reads the next 8 bytes of the block as a little-endian number and moves on. A block
            // of 8 bytes with two marked fields serves the first and raises at the second, instead
            // of reading into the following block.
            const auto take = [&](std::uint64_t& value) {
                if (field + 8 > at + 4 + length) {
                    throw core::BadZipFile("Corrupt ZIP64 extra field of " +
                                           quote_name(entry.name));
                }
                value = 0;
                for (std::size_t i = 0; i < 8; ++i) {
                    value |= byte(field + i) << (8 * i);
                }
                field += 8;
            };
            // The block holds only the marked values, in a fixed order: uncompressed size,
            // compressed size, local offset. The calls must keep that order. If only the
            // compressed size is marked, it takes the first 8 bytes.
            if (entry.uncompressed_size == MARK) {
                take(entry.uncompressed_size);
            }
            if (entry.compressed_size == MARK) {
                take(entry.compressed_size);
            }
            if (local_offset == MARK) {
                take(local_offset);
            }
            // The first ZIP64 block decides; later blocks are not looked at.
            return;
        }
        at += 4 + length;
    }
}

// The part of the file one entry occupies at least: its local header's fixed fields and
// name, then its stored data (the local extra field may make it longer).
struct Extent {
    std::uint64_t offset;
    std::uint64_t name_size;
    std::uint64_t compressed_size;
};

// Starts from the last byte so that the first ends up lowest: the bytes 0x34 0x12 give 0x1234.
// Empty input gives 0, and more than eight bytes would push the high ones out.
std::uint64_t little_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
    }
    return value;
}

// The local header offset that the central record at `position` gives (0xFFFFFFFF for one
// in its ZIP64 block), read through the directory cache; nothing when the record is not
// where minizip counts it, as in an archive behind other data.
std::optional<std::uint64_t> central_local_offset(detail::ZipStream& stream, std::uint64_t position,
                                                  const std::string& name) {
    // A central record has 46 fixed bytes followed directly by the name; the local header offset
    // is at bytes 42 to 45.
    constexpr std::size_t FIXED = 46;
    zlib_filefunc64_def functions = detail::zip_stream_functions();
    // minizip reads through the same stream object, so its position is put back after this detour.
    // short_read is cleared as well, because a record that is not found here is an expected
    // outcome and must not colour a later failure.
    const std::uint64_t saved = stream.position;
    std::string record(FIXED + name.size(), '\0');
    stream.position = position;
    const uLong got =
        functions.zread_file(nullptr, &stream, record.data(), static_cast<uLong>(record.size()));
    stream.position = saved;
    stream.short_read = false;
    // The signature alone could match some other record, so the name must match too before the
    // offset is believed.
    if (got != record.size() || record.compare(0, 4, "PK\x01\x02") != 0 ||
        record.compare(FIXED, name.size(), name) != 0) {
        return std::nullopt;
    }
    return little_endian(std::string_view(record).substr(42, 4));
}

// Two entries whose data overlap make one stored stream count as many members: the
// archive is damaged (or built to multiply the work of reading it).
void refuse_overlapping_entries(const std::vector<std::optional<Extent>>& extents,
                                const std::vector<ZipEntry>& entries) {
    // Indices are sorted rather than the extents themselves, so the names can still be looked up
    // in `entries` afterwards.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        if (!extents[i]) {
            return; // offsets not known for every entry: nothing can be compared
        }
        order.push_back(i);
    }
    // Entries at one offset keep their directory order, so the message names the first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return extents[a]->offset < extents[b]->offset;
    });
    constexpr std::uint64_t LOCAL_HEADER = 30;
    // With the offsets sorted, comparing neighbours is enough: if each entry ends before the next
    // begins, no two can overlap. Starting at 1 leaves nothing to compare for one entry.
    for (std::size_t k = 1; k < order.size(); ++k) {
        const Extent& previous = *extents[order[k - 1]];
        // An entry at offset 0 with a 5-byte name and 100 stored bytes ends at 135: a next entry
        // at 135 passes, one at 134 is refused. Two entries at the same offset always collide, as
        // each takes at least 30 bytes. The clamp keeps a huge compressed size from wrapping the
        // sum by itself.
        const std::uint64_t end = previous.offset + LOCAL_HEADER + previous.name_size +
                                  std::min<std::uint64_t>(previous.compressed_size, 1ull << 62);
        if (extents[order[k]]->offset < end) {
            throw core::BadZipFile("Overlapping ZIP entries " +
                                   quote_name(entries[order[k - 1]].name) + " and " +
                                   quote_name(entries[order[k]].name));
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Entry names

std::string ZipEntry::name_text() const {
    // Flag bit 11 declares the name to be UTF-8, so it is checked and returned as it is. Without
    // the bit the bytes are read as code page 437.
    if ((flags & 0x0800) != 0) {
        core::require_utf8(name);
        return name;
    }
    return cp437_text(name);
}

// Goes by the bytes and not by the UTF-8 flag, so it can differ from name_text(): an unflagged
// name whose bytes happen to be valid UTF-8 appears here as UTF-8, there as code page 437.
std::string ZipEntry::printable_name() const {
    return quote_name(name);
}

// ---------------------------------------------------------------------------------------
// ZipReader

struct ZipReader::State {
    // The state lives on the heap because minizip is given the address of `stream` and open member
    // streams hold references into it. Moving a ZipReader moves only the pointer, so those
    // addresses stay good.
    std::filesystem::path path;
    std::uint64_t file_size = 0;
    core::UniqueFd fd;
    detail::ZipStream stream;
    // Declared after `fd` and `stream` on purpose: members are destroyed in reverse order, so
    // minizip closes its handle while both still exist.
    UnzipHandle handle;
    std::vector<ZipEntry> entries;
    // Parallel to `entries`: positions[i] is the directory position of entries[i], which open()
    // seeks to.
    std::vector<unz64_file_pos> positions;
    std::string comment;
    // Set while a ZipMemberStream exists for this reader and cleared by its close(). A minizip
    // handle has a single current member, so open() refuses a second one.
    bool member_open = false;
};

ZipReader::ZipReader(const std::filesystem::path& path) : m_state(std::make_unique<State>()) {
    State& state = *m_state;
    state.path = path;
    state.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!state.fd) {
        core::throw_os_error(errno, path);
    }
    read_directory();
}

// Duplicates the descriptor instead of opening the path again, so the new reader sees the same
// file even if the path has since been renamed or replaced. It parses the directory afresh and has
// its own handle, so each of the two readers can have a member open at the same time.
ZipReader ZipReader::reopen() const {
    ZipReader other;
    other.m_state = std::make_unique<State>();
    other.m_state->path = m_state->path;
    other.m_state->fd.reset(::fcntl(m_state->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!other.m_state->fd) {
        core::throw_os_error(errno, m_state->path);
    }
    other.read_directory();
    return other;
}

// Expects a fresh State whose path and descriptor are set; it appends to the entry lists without
// clearing them. A failure throws out of the constructor or reopen(), so no half-read reader
// reaches a caller.
void ZipReader::read_directory() {
    State& state = *m_state;
    const std::filesystem::path& path = state.path;
    struct stat info {};
    if (::fstat(state.fd.get(), &info) != 0) {
        core::throw_os_error(errno, path);
    }
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) {
        core::throw_os_error(EISDIR, path);
    }
    // The descriptor must be in place before minizip opens the archive, since that call already
    // reads through the stream. The stream's address is passed where minizip expects a file name.
    state.stream.fd = state.fd.get();
    zlib_filefunc64_def functions = detail::zip_stream_functions();
    state.handle.reset(unzOpen2_64(&state.stream, &functions));
    // A recorded I/O error comes first, because the file's contents cannot be judged then. Next
    // comes the archive without members, and only what remains is called no ZIP file.
    if (!state.handle) {
        if (state.stream.error != 0) {
            core::throw_os_error(state.stream.error, path);
        }
        if (auto comment =
                empty_archive_comment(state.fd.get(), static_cast<std::uint64_t>(info.st_size))) {
            state.comment = std::move(*comment);
            return;
        }
        throw core::BadZipFile("File is not a zip file");
    }
    state.file_size = static_cast<std::uint64_t>(info.st_size);
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(state.handle.get(), &global) != UNZ_OK) {
        throw_unzip_failure(state.stream, path, "Bad ZIP directory");
    }
    if (global.size_comment > 0) {
        // The extra byte is room for the terminating zero that minizip writes; the resize below
        // drops it again.
        std::string comment(global.size_comment + 1, '\0');
        const int got = unzGetGlobalComment(state.handle.get(), comment.data(),
                                            static_cast<uLong>(comment.size()));
        if (got < 0 || static_cast<uLong>(got) != global.size_comment) {
            throw_unzip_failure(state.stream, path, "Bad ZIP archive comment");
        }
        comment.resize(global.size_comment);
        state.comment = std::move(comment);
    }
    if (global.number_entry == 0) {
        return;
    }
    std::vector<std::optional<Extent>> extents;
    int result = unzGoToFirstFile(state.handle.get());
    while (result == UNZ_OK) {
        unz_file_info64 record{};
        // This first call passes no buffers and only learns the lengths; the second call below
        // fills buffers of that size. Name and comment get one byte more for minizip's terminating
        // zero, the extra field does not.
        if (unzGetCurrentFileInfo64(state.handle.get(), &record, nullptr, 0, nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            throw_unzip_failure(state.stream, path, "Bad ZIP directory entry");
        }
        ZipEntry entry;
        std::string name(record.size_filename + 1, '\0');
        std::string extra(record.size_file_extra, '\0');
        std::string comment(record.size_file_comment + 1, '\0');
        if (unzGetCurrentFileInfo64(state.handle.get(), &record, name.data(),
                                    static_cast<uLong>(name.size()), extra.data(),
                                    static_cast<uLong>(extra.size()), comment.data(),
                                    static_cast<uLong>(comment.size())) != UNZ_OK) {
            throw_unzip_failure(state.stream, path, "Bad ZIP directory entry");
        }
        name.resize(record.size_filename);
        comment.resize(record.size_file_comment);
        entry.name = std::move(name);
        entry.extra = std::move(extra);
        entry.comment = std::move(comment);
        // The casts lose nothing, because the central record stores these fields in 16 or 32 bits.
        // The two sizes stay 64 bits wide and may still hold the ZIP64 mark until
        // apply_zip64_sizes has run.
        entry.version_made_by = static_cast<std::uint16_t>(record.version);
        entry.version_needed = static_cast<std::uint16_t>(record.version_needed);
        entry.flags = static_cast<std::uint16_t>(record.flag);
        entry.method = static_cast<std::uint16_t>(record.compression_method);
        entry.dos_datetime = static_cast<std::uint32_t>(record.dosDate);
        entry.crc = static_cast<std::uint32_t>(record.crc);
        entry.compressed_size = record.compressed_size;
        entry.uncompressed_size = record.uncompressed_size;
        entry.internal_attributes = static_cast<std::uint16_t>(record.internal_fa);
        entry.external_attributes = static_cast<std::uint32_t>(record.external_fa);
        unz64_file_pos position{};
        if (unzGetFilePos64(state.handle.get(), &position) != UNZ_OK) {
            throw_unzip_failure(state.stream, path, "Bad ZIP directory entry");
        }
        std::optional<std::uint64_t> local_offset =
            central_local_offset(state.stream, position.pos_in_zip_directory, entry.name);
        if (local_offset) {
            apply_zip64_sizes(entry, *local_offset);
        } else {
            // The sizes are still resolved when the offset is unknown. Zero is not the ZIP64 mark,
            // so no offset is taken from the block.
            std::uint64_t unknown = 0;
            apply_zip64_sizes(entry, unknown);
        }
        // Built before the entry is moved into the list, as it needs the name's length, and after
        // the ZIP64 sizes are applied. A single entry without an offset turns off the overlap
        // check for the whole archive.
        extents.push_back(local_offset
                              ? std::optional<Extent>(
                                    Extent{*local_offset, entry.name.size(), entry.compressed_size})
                              : std::nullopt);
        state.entries.push_back(std::move(entry));
        state.positions.push_back(position);
        result = unzGoToNextFile(state.handle.get());
    }
    // Only the end-of-list result is a normal end of the walk. Anything else means that the
    // directory broke off, and the entries gathered so far must not pass for the whole list.
    if (result != UNZ_END_OF_LIST_OF_FILE) {
        throw_unzip_failure(state.stream, path, "Bad ZIP directory");
    }
    refuse_overlapping_entries(extents, state.entries);
}

// Leaves the reader without a state; reopen() uses it and fills the state in. The special members
// are defined here because destroying the unique_ptr needs the complete State type.
ZipReader::ZipReader() = default;
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// The reference lives as long as the reader's state. A reader that was moved from has no state, so
// this and the other accessors must not be called on it.
const std::vector<ZipEntry>& ZipReader::entries() const noexcept {
    return m_state->entries;
}
const std::string& ZipReader::comment() const noexcept {
    return m_state->comment;
}
const std::filesystem::path& ZipReader::path() const noexcept {
    return m_state->path;
}

// The limit is tested against the declared size before anything is opened. That is enough to bound
// the result, because the decoder raises as soon as a member produces more than it declared. An
// index out of range throws from at().
std::string ZipReader::read(std::size_t index, std::uint64_t max_bytes) {
    const ZipEntry& entry = m_state->entries.at(index);
    if (entry.uncompressed_size > max_bytes) {
        throw core::ValueError("ZIP member " + quote_name(entry.name) + " exceeds " +
                               std::to_string(max_bytes) + " bytes");
    }
    ZipMemberStream stream = open(index);
    // The buffer grows with the data that arrives, up to the declared size: a member that
    // only claims to be large costs what it holds. Deflated XML rarely grows more than a
    // few times, so the first guess usually holds it whole.
    const std::uint64_t declared = entry.uncompressed_size;
    // With 100,000 bytes stored and 1,000,000 declared, the buffer starts at 400,000 and grows to
    // 800,000 and then 1,000,000.
    const std::uint64_t guess = std::max<std::uint64_t>(
        CHUNK_BYTES, std::min<std::uint64_t>(entry.compressed_size, declared) * 4);
    std::string data(static_cast<std::size_t>(std::min(declared, guess)), '\0');
    std::size_t filled = 0;
    char spare = 0;
    for (;;) {
        // Doubling always makes progress: the buffer is empty only for a declared size of 0, and
        // then this condition is false.
        if (filled == data.size() && data.size() < declared) {
            data.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(declared, std::uint64_t{data.size()} * 2)));
        }
        // The last byte of room is a spare: a member that goes on past its size fails in
        // the decoder before it is ever stored.
        std::span<char> room = filled < data.size()
                                   ? std::span<char>(data.data() + filled, data.size() - filled)
                                   : std::span<char>(&spare, 1);
        // The call after the last byte matters too: it takes the decoder to its end and runs
        // finish(), so size and CRC are checked before the data is returned.
        const std::size_t got = stream.read(room);
        if (got == 0) {
            break;
        }
        filled += got;
    }
    data.resize(filled);
    return data;
}

// Refuses what cannot be decoded before minizip is touched, then positions minizip on the member
// and wraps it in a stream. The stream refers to this reader's state and must be destroyed before
// the reader is.
ZipMemberStream ZipReader::open(std::size_t index) {
    State& state = *m_state;
    const ZipEntry& entry = state.entries.at(index);
    if (state.member_open) {
        throw std::logic_error("ZipReader: one member at a time");
    }
    if (entry.encrypted()) {
        throw core::RuntimeError("File " + quote_name(entry.name) +
                                 " is encrypted, password required for extraction");
    }
    if (entry.method != 0 && entry.method != 8) {
        throw core::NotImplementedError("That compression method is not supported");
    }
    // Stored data is not transformed, so the two sizes must agree. Testing it here also covers
    // read_stored(), which does not go through the decoder.
    if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size) {
        throw core::BadZipFile("Stored ZIP member " + quote_name(entry.name) +
                               " has different stored and declared sizes");
    }
    begin_member_calls(state.stream);
    if (unzGoToFilePos64(state.handle.get(), &state.positions[index]) != UNZ_OK) {
        throw_unzip_failure(state.stream, state.path, "Bad ZIP directory entry");
    }
    int method = 0;
    int level = 0;
    // The final 1 asks for raw mode: minizip checks the local header and finds the data, while
    // inflating and checking the contents are left to Decoder.
    if (unzOpenCurrentFile2(state.handle.get(), &method, &level, 1) != UNZ_OK) {
        throw_unzip_failure(state.stream, state.path,
                            "Bad local file header of " + quote_name(entry.name));
    }
    auto stream = std::make_unique<ZipMemberStream::State>(state, entry);
    return ZipMemberStream(std::move(stream));
}

// The temporary stream lives until the end of the statement, so the string is copied out before
// the member is closed.
std::string ZipReader::local_extra(std::size_t index) {
    return open(index).local_extra();
}

// Decodes every member to its end, in directory order, until one proves damaged. Only BadZipFile
// and EOFError count as damage; other kinds, such as a failed read or an encrypted member, pass on
// to the caller. Each stream is destroyed within its round, which lets the next open() succeed.
std::optional<std::size_t> ZipReader::first_bad_member() {
    std::vector<char> buffer(CHUNK_BYTES);
    for (std::size_t index = 0; index < m_state->entries.size(); ++index) {
        try {
            ZipMemberStream stream = open(index);
            while (stream.read(buffer) != 0) {
            }
        } catch (const core::BadZipFile&) {
            return index;
        } catch (const core::EOFError&) {
            return index;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// ZipMemberStream

struct ZipMemberStream::State {
    State(ZipReader::State& owner, const ZipEntry& member)
        : reader(owner), entry(member), decoder(member), input(CHUNK_BYTES) {
        // Set before anything can fail, so that close() works. If this constructor throws, ~State
        // does not run, so the failure paths below call close() themselves; otherwise the reader
        // would refuse every later member.
        reader.member_open = true;
        // Without a buffer the call returns the length of the local extra field. Zero or a
        // negative result leaves local_extra empty.
        const int size = unzGetLocalExtrafield(reader.handle.get(), nullptr, 0);
        if (size > 0) {
            local_extra.resize(static_cast<std::size_t>(size));
            if (unzGetLocalExtrafield(reader.handle.get(), local_extra.data(),
                                      static_cast<unsigned>(size)) != size) {
                close();
                throw_unzip_failure(reader.stream, reader.path,
                                    "Bad local extra field of " + quote_name(entry.name));
            }
        }
        // Stored data that would run past the end of the file ends early: found before any
        // buffer is sized by the entry's claims.
        if (data_offset > reader.file_size ||
            entry.compressed_size > reader.file_size - data_offset) {
            // Comparing the offset first keeps the subtraction from wrapping. In a file of 1000
            // bytes with data at offset 900, at most 100 stored bytes are accepted.
            close();
            throw core::EOFError("ZIP member " + quote_name(entry.name) + " ends early");
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { close(); }

    void close() noexcept {
        // May be called more than once; the flag makes later calls do nothing. minizip's result is
        // ignored, because Decoder::finish() is what checks the member.
        if (reader.member_open) {
            unzCloseCurrentFile(reader.handle.get());
            reader.member_open = false;
        }
    }

    // Reads the next piece of stored data into `input`; false at its end.
    bool fill() {
        if (raw_ended) {
            return false;
        }
        // The entry's own compressed size bounds the stored data, not minizip's idea of it.
        if (raw_left == 0) {
            // The end is noticed only by the call after the last piece, so a reader has to ask
            // once more before raw_ended becomes true.
            raw_ended = true;
            return false;
        }
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), raw_left));
        // minizip checked the local header; the stored data is read here, at the offset it
        // found, so the bound above holds whatever minizip recorded.
        ssize_t got = 0;
        do {
            got = ::pread(reader.fd.get(), input.data(), wanted,
                          static_cast<off_t>(data_offset + raw_read));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            core::throw_os_error(errno, reader.path);
        }
        // The constructor checked the range against the file size, so an end of file here means
        // that the file has become shorter since that size was taken.
        if (got == 0) {
            throw core::EOFError("ZIP member " + quote_name(entry.name) + " ends early");
        }
        // A short read is fine: the next call goes on at data_offset + raw_read. The two counters
        // always add up to the entry's compressed size.
        raw_read += static_cast<std::uint64_t>(got);
        raw_left -= static_cast<std::uint64_t>(got);
        input_size = static_cast<std::size_t>(got);
        // The decoder points into `input`, which the next fill() overwrites, so pending input has
        // to be used up first or it is lost.
        decoder.set_input(input.data(), input_size);
        return true;
    }

    ZipReader::State& reader;
    // Refers to an element of the reader's entry list, which does not change once the directory
    // has been read.
    const ZipEntry& entry;
    Decoder decoder;
    std::string local_extra;
    std::vector<char> input;
    std::size_t input_size = 0;
    std::vector<char> scratch;
    // These initialisers use `reader` and `entry` and so depend on being declared after them. The
    // position is valid because open() has already made the member current in minizip.
    std::uint64_t data_offset = unzGetCurrentFileZStreamPos64(reader.handle.get());
    std::uint64_t raw_read = 0;
    std::uint64_t raw_left = entry.compressed_size;
    bool raw_ended = false;
    bool finished = false;
};

ZipMemberStream::ZipMemberStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Moving hands over the pointer only, so the decoder's pointer into the input buffer stays valid.
ZipMemberStream::ZipMemberStream(ZipMemberStream&&) noexcept = default;
ZipMemberStream::~ZipMemberStream() = default;

const std::string& ZipMemberStream::local_extra() const noexcept {
    return m_state->local_extra;
}
const ZipEntry& ZipMemberStream::entry() const noexcept {
    return m_state->entry;
}

// Returns as soon as some bytes are decoded, so a result smaller than the buffer does not mean the
// end. A 0 for a nonempty buffer does, and it comes only after finish() has passed. An empty
// buffer also gives 0, without telling anything about the end.
std::size_t ZipMemberStream::read(std::span<char> buffer) {
    State& state = *m_state;
    if (state.finished || buffer.empty()) {
        return 0;
    }
    for (;;) {
        if (state.decoder.input_empty() && !state.decoder.stream_ended()) {
            state.fill();
        }
        // Called even when fill() brought nothing, because inflate may still hold output that did
        // not fit into an earlier buffer.
        const std::size_t got = state.decoder.decode(buffer.data(), buffer.size());
        if (got > 0) {
            return got;
        }
        if (state.decoder.stream_ended() || (state.raw_ended && state.decoder.input_empty())) {
            // Stored data after the end of a deflate stream is read and dropped, so the
            // member is consumed whole.
            while (state.fill()) {
            }
            // `finished` is set only after the checks pass. If they throw, a repeated call runs
            // them again and fails again instead of reporting a normal end.
            state.decoder.finish();
            state.finished = true;
            return 0;
        }
        // No output, input left and no end of stream: another round would repeat the same step
        // without end. With the input used up, the loop goes round to fetch more.
        if (!state.decoder.input_empty()) {
            throw core::BadZipFile("ZIP member " + quote_name(state.entry.name) +
                                   " cannot be decoded");
        }
    }
}

// Hands out the stored bytes without decoding them, so neither size nor CRC of the contents is
// checked. The view points into the input buffer and holds until the next call. Use one reading
// method per stream, since all three advance the same position.
std::string_view ZipMemberStream::read_stored() {
    State& state = *m_state;
    if (state.finished || !state.fill()) {
        state.finished = true;
        return {};
    }
    return {state.input.data(), state.input_size};
}

// Returns the stored bytes like read_stored() but also decodes them into a scratch buffer to check
// them. The verdict comes last: pieces already handed out are confirmed only when a call returns
// an empty view without throwing.
std::string_view ZipMemberStream::read_raw() {
    State& state = *m_state;
    if (state.finished) {
        return {};
    }
    if (!state.fill()) {
        if (state.scratch.empty()) {
            state.scratch.resize(CHUNK_BYTES);
        }
        // Pending output of the decoder (its window) comes out without more input.
        while (state.decoder.decode(state.scratch.data(), state.scratch.size()) != 0) {
        }
        state.decoder.finish();
        state.finished = true;
        return {};
    }
    if (state.scratch.empty()) {
        state.scratch.resize(CHUNK_BYTES);
    }
    // The whole piece is decoded before it is returned, because the next fill() reuses the buffer.
    // After the end of a deflate stream, decode() drops the remaining input, which also ends this
    // loop.
    while (!state.decoder.input_empty()) {
        if (state.decoder.decode(state.scratch.data(), state.scratch.size()) == 0 &&
            !state.decoder.input_empty() && !state.decoder.stream_ended()) {
            throw core::BadZipFile("ZIP member " + quote_name(state.entry.name) +
                                   " cannot be decoded");
        }
    }
    return {state.input.data(), state.input_size};
}

// ---------------------------------------------------------------------------------------
// Comparison

bool members_equal(ZipReader& a, std::size_t index_a, ZipReader& b, std::size_t index_b) {
    // Both members are open at once, so `a` and `b` must be different readers; the same reader
    // twice makes the second open() throw. reopen() provides a second reader on one file.
    ZipMemberStream left = a.open(index_a);
    ZipMemberStream right = b.open(index_b);
    std::vector<char> left_buffer(CHUNK_BYTES);
    std::vector<char> right_buffer(CHUNK_BYTES);
    // Fills a whole buffer (or up to the end) so both sides compare the same ranges.
    const auto fill = [](ZipMemberStream& stream, std::vector<char>& buffer) {
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            const std::size_t got =
                stream.read(std::span<char>(buffer.data() + filled, buffer.size() - filled));
            if (got == 0) {
                break;
            }
            filled += got;
        }
        return filled;
    };
    // A difference in declared size does not return at once: the first block of each side is still
    // read, so damage found there raises instead of yielding false.
    bool equal =
        a.entries().at(index_a).uncompressed_size == b.entries().at(index_b).uncompressed_size;
    for (;;) {
        const std::size_t left_size = fill(left, left_buffer);
        const std::size_t right_size = fill(right, right_buffer);
        if (left_size != right_size ||
            !std::equal(left_buffer.begin(),
                        left_buffer.begin() + static_cast<std::ptrdiff_t>(left_size),
                        right_buffer.begin())) {
            equal = false;
        }
        // Both sides gave 0 bytes, so both passed finish(): a result of true means equal contents
        // with size and CRC verified. Members of exactly 65536 bytes need a second round to get
        // here.
        if (left_size == 0 && right_size == 0) {
            return equal;
        }
        // Stops at the first difference, so the rest of both members is neither read nor checked.
        if (!equal) {
            return false;
        }
    }
}

} // namespace drp_edits
