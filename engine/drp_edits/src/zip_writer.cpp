/*
 * Writes a ZIP archive through minizip, with each member handed over as bytes that are already in
 * their stored form. Data arrives either through encode_member, which compresses it and takes its
 * CRC, or as stored bytes read from another archive. Both paths start in open_member, which checks
 * the record and writes its header, and end in a raw close that supplies the size and CRC. The
 * minizip handle and m_stream are shared by the methods, and m_stream.error keeps the system error
 * behind a failed write. Members go in one after another, and finish must come last.
 */
#include "zip_writer.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>
#include <zip.h>

namespace drp_edits::detail {

namespace {

// Bounds each length passed to zlib or minizip, whose length parameters are narrower than size_t
// on 64-bit platforms.
constexpr std::size_t WRITE_PIECE = 1u << 20;
constexpr std::size_t COMPRESS_PIECE = 1u << 16;
// Above this many bytes a member gets ZIP64 records: deflate may grow incompressible data
// a little, and the plain headers end at 4 GiB.
constexpr std::uint64_t ZIP64_THRESHOLD = 0xF0000000u;
// Flags that describe the member itself rather than how this writer stores it: the name
// encoding, and (for data copied as stored) the deflate option bits.
constexpr std::uint16_t UTF8_FLAG = 0x0800;
constexpr std::uint16_t DEFLATE_OPTION_FLAGS = 0x0006;

// Reads a little-endian value; the caller ensures that at + 1 is in range. Without the unsigned
// char casts, bytes from 0x80 up could sign-extend and spoil the result.
std::uint16_t read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

} // namespace

// Walks blocks made of a two-byte id, a two-byte length and the payload. A block 01 00 08 00 with
// 8 payload bytes is dropped whole, 12 bytes in all. If a later block is malformed, the input
// comes back unchanged, including ZIP64 blocks already passed over.
std::string without_zip64_blocks(std::string_view extra) {
    std::string kept;
    std::size_t at = 0;
    while (at < extra.size()) {
        if (extra.size() - at < 4) {
            return std::string(extra);
        }
        const std::uint16_t id = read16(extra, at);
        const std::size_t length = read16(extra, at + 2);
        // The check above guarantees four header bytes, so this subtraction cannot wrap, while
        // adding length to at first would need its own overflow check.
        if (extra.size() - at - 4 < length) {
            return std::string(extra);
        }
        if (id != 0x0001) {
            kept.append(extra.substr(at, 4 + length));
        }
        at += 4 + length;
    }
    return kept;
}

ZipWriter::ZipWriter(core::UniqueFd fd, std::filesystem::path path)
    : m_path(std::move(path)), m_fd(std::move(fd)) {
    m_stream.fd = m_fd.get();
    zlib_filefunc64_def functions = zip_stream_functions();
    // The address of m_stream stands where minizip takes a file name, so the callbacks work on
    // this object. It has to stay in place as long as the handle lives.
    m_handle = zipOpen2_64(&m_stream, APPEND_STATUS_CREATE, nullptr, &functions);
    if (m_handle == nullptr) {
        if (m_stream.error != 0) {
            core::throw_os_error(m_stream.error, m_path);
        }
        throw core::RuntimeError("Cannot start a ZIP archive: " + m_path.string());
    }
}

ZipWriter::~ZipWriter() {
    if (m_handle != nullptr) {
        // minizip frees its state only in zipClose, which writes the directory: let those
        // writes go nowhere.
        m_stream.discard = true;
        zipClose(m_handle, nullptr);
    }
}

// The system error goes first because it is the cause, while minizip's result is just a
// consequence. It also covers callers that arrive with ZIP_OK but a recorded stream error.
void ZipWriter::fail(int result, const std::string& what) {
    if (m_stream.error != 0) {
        core::throw_os_error(m_stream.error, m_path);
    }
    if (result == ZIP_PARAMERROR) {
        throw core::ValueError(what);
    }
    throw core::RuntimeError(what + " (minizip " + std::to_string(result) + ")");
}

// Validates the record before minizip writes anything for it. Name and comment are passed as C
// strings, so a NUL inside would silently cut them short.
void ZipWriter::open_member(const ZipEntry& entry, std::string_view local_extra,
                            bool keep_deflate_options, std::uint64_t size_hint) {
    const std::string name_text = entry.printable_name();
    if (entry.name.find('\0') != std::string::npos) {
        throw core::ValueError("ZIP member name holds NUL: " + name_text);
    }
    if (entry.comment.find('\0') != std::string::npos) {
        throw core::ValueError("ZIP member comment holds NUL: " + name_text);
    }
    if (entry.method != 0 && entry.method != 8) {
        throw core::ValueError("Cannot write ZIP member with compression method " +
                               std::to_string(entry.method) + ": " + name_text);
    }
    const std::string local = without_zip64_blocks(local_extra);
    const std::string central = without_zip64_blocks(entry.extra);
    zip_fileinfo info{};
    info.dosDate = entry.dos_datetime;
    if (info.dosDate == 0) {
        // minizip treats 0 as "use tmz_date"; this date converts back to 0.
        info.tmz_date.tm_mon = UINT_MAX;
    }
    info.internal_fa = entry.internal_attributes;
    info.external_fa = entry.external_attributes;
    // Bits that describe the source's layout are dropped. Flags 0x080E become 0x0806 for a copied
    // member and 0x0800 for newly encoded data; the lost 0x0008 announces a data descriptor, which
    // this writer does not produce.
    const std::uint16_t kept_flags =
        entry.flags & (keep_deflate_options ? (UTF8_FLAG | DEFLATE_OPTION_FLAGS) : UTF8_FLAG);
    const int zip64 = size_hint >= ZIP64_THRESHOLD ? 1 : 0;
    // The 1 after the level selects raw mode: minizip stores the bytes as given, so the method
    // names how they were already compressed. Negative window bits mean deflate without a zlib
    // header, as ZIP requires.
    const int result = zipOpenNewFileInZip4_64(
        m_handle, entry.name.c_str(), &info, local.data(), static_cast<uInt>(local.size()),
        central.data(), static_cast<uInt>(central.size()),
        entry.comment.empty() ? nullptr : entry.comment.c_str(), entry.method,
        Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
        entry.version_made_by, kept_flags, zip64);
    if (result != ZIP_OK) {
        fail(result, "Cannot write ZIP member " + name_text);
    }
}

EncodedMember encode_member(const ZipEntry& entry, std::string_view data) {
    EncodedMember encoded;
    encoded.size = data.size();
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < data.size(); at += WRITE_PIECE) {
        const std::size_t piece = std::min(data.size() - at, WRITE_PIECE);
        crc =
            crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(piece));
    }
    encoded.crc = static_cast<std::uint32_t>(crc);
    if (entry.method == 0) {
        encoded.stored.assign(data);
        return encoded;
    }
    if (entry.method != Z_DEFLATED) {
        return encoded; // refused by the writer, which names the member
    }
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    // Releases the deflate state on return and on a throw alike. It holds a reference because
    // zlib's state points back to the original z_stream, so a copy would not do.
    struct End {
        z_stream& stream;
        ~End() { deflateEnd(&stream); }
    } end{stream};
    std::vector<char> output(COMPRESS_PIECE);
    std::size_t at = 0;
    int result = Z_OK;
    // Runs at least once, so empty data still yields a valid deflate stream. For 2.5 MiB the
    // pieces are 1, 1 and 0.5 MiB, and the last alone gets Z_FINISH.
    do {
        const std::size_t piece = std::min(data.size() - at, WRITE_PIECE);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        stream.avail_in = static_cast<uInt>(piece);
        at += piece;
        const int flush = at == data.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) {
                throw core::RuntimeError("Cannot compress ZIP member " + entry.printable_name());
            }
            // A full buffer may mean more output is pending, so deflate is called again. If
            // nothing was left, that call may return Z_BUF_ERROR, which is harmless and appends no
            // bytes.
            encoded.stored.append(output.data(), output.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    } while (at < data.size());
    return encoded;
}

void ZipWriter::write_member(const ZipEntry& entry, std::string_view local_extra,
                             std::string_view data) {
    write_encoded(entry, local_extra, encode_member(entry, data));
}

void ZipWriter::write_encoded(const ZipEntry& entry, std::string_view local_extra,
                              const EncodedMember& encoded) {
    // Compressed beforehand and handed over as stored data, so minizip changes nothing of
    // the record (it would mark deflated text in the internal attributes).
    const std::uint64_t hint = encoded.size + encoded.size / 16;
    // The hint allows for growth in compression: 3,800,000,000 bytes give 4,037,500,000, which
    // passes the ZIP64 threshold of 4,026,531,840. The max covers a sum that wraps around.
    open_member(entry, local_extra, false, std::max<std::uint64_t>(hint, encoded.size));
    for (std::size_t at = 0; at < encoded.stored.size(); at += WRITE_PIECE) {
        const std::size_t piece = std::min(encoded.stored.size() - at, WRITE_PIECE);
        const int result =
            zipWriteInFileInZip(m_handle, encoded.stored.data() + at, static_cast<unsigned>(piece));
        if (result != ZIP_OK) {
            fail(result, "Cannot write ZIP member " + entry.printable_name());
        }
    }
    // In raw mode minizip cannot know the original size and CRC, so they are given here. Closing
    // also writes to the file, hence the second look at the stream error.
    if (const int result = zipCloseFileInZipRaw64(m_handle, encoded.size, encoded.crc);
        result != ZIP_OK || m_stream.error != 0) {
        fail(result, "Cannot write ZIP member " + entry.printable_name());
    }
}

// The bytes keep their original compression, so the deflate option bits are kept too. Either size
// can require ZIP64, so the larger one is the hint. An index out of range throws from at().
void ZipWriter::copy_member(ZipReader& source, std::size_t index, CopyCheck check) {
    const ZipEntry& entry = source.entries().at(index);
    ZipMemberStream stream = source.open(index);
    open_member(entry, stream.local_extra(), true,
                std::max(entry.compressed_size, entry.uncompressed_size));
    for (;;) {
        const std::string_view piece =
            check == CopyCheck::decode ? stream.read_raw() : stream.read_stored();
        if (piece.empty()) {
            break;
        }
        const int result =
            zipWriteInFileInZip(m_handle, piece.data(), static_cast<unsigned>(piece.size()));
        if (result != ZIP_OK) {
            fail(result, "Cannot write ZIP member " + entry.printable_name());
        }
    }
    if (const int result = zipCloseFileInZipRaw64(m_handle, entry.uncompressed_size, entry.crc);
        result != ZIP_OK || m_stream.error != 0) {
        fail(result, "Cannot write ZIP member " + entry.printable_name());
    }
}

void ZipWriter::finish(std::string_view comment) {
    const std::string text(comment);
    if (text.find('\0') != std::string::npos) {
        throw core::ValueError("ZIP archive comment holds NUL");
    }
    // zipClose frees the handle even when it fails, so it is cleared first; otherwise the
    // destructor would close it again. The NUL check comes earlier, leaving the handle for the
    // destructor if it throws.
    void* handle = std::exchange(m_handle, nullptr);
    const int result = zipClose(handle, text.empty() ? nullptr : text.c_str());
    // A failed write is never taken for a finished archive, whatever minizip answered.
    if (result != ZIP_OK || m_stream.error != 0) {
        fail(result, "Cannot finish ZIP archive " + m_path.string());
    }
    // The sync needs the descriptor still open, and its failure has to be reported before the
    // archive counts as finished.
    if (const int failure = sync_file(m_fd.get()); failure != 0) {
        core::throw_os_error(failure, m_path);
    }
    m_fd.close();
}

} // namespace drp_edits::detail
