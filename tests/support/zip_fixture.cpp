/*
 * Writes ZIP archives into a string and takes them apart again, with zlib doing only the
 * compression and the CRC. Little-endian put and get helpers carry every number in both
 * directions. The writer fills two buffers in one pass, local headers with data and central
 * records, and joins them at the end, when the directory's offset is known. The reader goes the
 * other way, from the end record to the central records and from each of these to its local
 * header. Broken structure and oversized fields raise std::runtime_error.
 */
#include "zip_fixture.hpp"

#include <fstream>
#include <stdexcept>
#include <zlib.h>

namespace test_support {

namespace {

// Low byte first, as ZIP stores numbers: 0x031E becomes 1E 03. Bits above the sixteenth are
// dropped, so lengths go through size16 before they get here.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Low half first, so 0x04034b50 comes out as 50 4B 03 04, the bytes "PK\3\4". That is why
// signatures can be written as plain numbers.
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Refuses a value that does not fit instead of cutting it, which would shift every later offset a
// reader computes. 0xFFFFFFFF itself still passes.
std::uint32_t size32(std::size_t size) {
    if (size > 0xFFFFFFFFu) {
        throw std::runtime_error("fixture member too large for a plain ZIP header");
    }
    return static_cast<std::uint32_t>(size);
}

std::uint16_t size16(std::size_t size) {
    if (size > 0xFFFFu) {
        throw std::runtime_error("fixture field longer than 65535 bytes");
    }
    return static_cast<std::uint16_t>(size);
}

std::uint32_t get16(std::string_view bytes, std::size_t at) {
    if (at + 2 > bytes.size()) {
        throw std::runtime_error("ZIP record runs past the end");
    }
    // The cast to unsigned char matters where char is signed: a byte such as 0x95 would otherwise
    // become negative and fill the high bits of the result.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t get32(std::string_view bytes, std::size_t at) {
    return get16(bytes, at) | (get16(bytes, at + 2) << 16);
}

std::string get_bytes(std::string_view bytes, std::size_t at, std::size_t size) {
    // The subtraction comes only after `at` is known to lie within the bytes, so it cannot wrap,
    // and `size` is compared without an addition that could overflow.
    if (at > bytes.size() || size > bytes.size() - at) {
        throw std::runtime_error("ZIP field runs past the end");
    }
    return std::string(bytes.substr(at, size));
}

} // namespace

// Follows the central directory in its own order and returns one record for each entry the end
// record counts. Two entries may point at the same local header; each then gets its own copy of
// the local fields and data.
std::vector<ZipRecord> read_zip_records(std::string_view archive, std::string* comment) {
    // The search runs from the back because the end record follows the members and the directory.
    const std::size_t end = archive.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string_view::npos) {
        throw std::runtime_error("no end record");
    }
    // Offsets within the end record: total entries at 10, directory offset at 16, comment length
    // at 20, and the comment itself after the 22 fixed bytes.
    const std::uint32_t count = get16(archive, end + 10);
    const std::uint32_t central_offset = get32(archive, end + 16);
    if (comment != nullptr) {
        *comment = get_bytes(archive, end + 22, get16(archive, end + 20));
    }
    std::vector<ZipRecord> records;
    std::size_t at = central_offset;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (get32(archive, at) != 0x02014b50) {
            throw std::runtime_error("bad central record signature");
        }
        ZipRecord record;
        record.version_made_by = static_cast<std::uint16_t>(get16(archive, at + 4));
        record.version_needed = static_cast<std::uint16_t>(get16(archive, at + 6));
        record.flags = static_cast<std::uint16_t>(get16(archive, at + 8));
        record.method = static_cast<std::uint16_t>(get16(archive, at + 10));
        record.dos_time = static_cast<std::uint16_t>(get16(archive, at + 12));
        record.dos_date = static_cast<std::uint16_t>(get16(archive, at + 14));
        record.crc = get32(archive, at + 16);
        record.compressed_size = get32(archive, at + 20);
        record.uncompressed_size = get32(archive, at + 24);
        // The three lengths place the fields that follow the 46 fixed bytes, and also the next
        // record. With a name of 5, an extra field of 4 and no comment, the next record starts 55
        // bytes on.
        const std::size_t name_size = get16(archive, at + 28);
        const std::size_t extra_size = get16(archive, at + 30);
        const std::size_t comment_size = get16(archive, at + 32);
        record.internal_attributes = static_cast<std::uint16_t>(get16(archive, at + 36));
        record.external_attributes = get32(archive, at + 38);
        record.local_offset = get32(archive, at + 42);
        record.name = get_bytes(archive, at + 46, name_size);
        record.central_extra = get_bytes(archive, at + 46 + name_size, extra_size);
        record.comment = get_bytes(archive, at + 46 + name_size + extra_size, comment_size);
        at += 46 + name_size + extra_size + comment_size;

        // The local fields are kept apart from the central ones, so a test can compare the two
        // copies.
        const std::size_t local = static_cast<std::size_t>(record.local_offset);
        if (get32(archive, local) != 0x04034b50) {
            throw std::runtime_error("bad local header signature");
        }
        record.local_flags = static_cast<std::uint16_t>(get16(archive, local + 6));
        record.local_method = static_cast<std::uint16_t>(get16(archive, local + 8));
        record.local_dos_time = static_cast<std::uint16_t>(get16(archive, local + 10));
        record.local_dos_date = static_cast<std::uint16_t>(get16(archive, local + 12));
        record.local_crc = get32(archive, local + 14);
        record.local_compressed_size = get32(archive, local + 18);
        record.local_uncompressed_size = get32(archive, local + 22);
        // The local header's own lengths must be used here, because its extra field may differ in
        // size from the central one and the data starts right after it.
        const std::size_t local_name_size = get16(archive, local + 26);
        const std::size_t local_extra_size = get16(archive, local + 28);
        record.local_name = get_bytes(archive, local + 30, local_name_size);
        record.local_extra = get_bytes(archive, local + 30 + local_name_size, local_extra_size);
        // The length comes from the central record, since a local header followed by a data
        // descriptor holds zero there.
        record.stored_data = get_bytes(archive, local + 30 + local_name_size + local_extra_size,
                                       static_cast<std::size_t>(record.compressed_size));
        records.push_back(std::move(record));
    }
    return records;
}

std::string raw_deflate(std::string_view data, int level) {
    z_stream stream{};
    // Negative window bits ask zlib for bare deflate data with a 32 KB window and no header or
    // trailer, the form ZIP stores.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can take all the
    // input and end the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    out.resize(produced);
    return out;
}

std::string raw_inflate(std::string_view compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) {
        throw std::runtime_error("inflateInit2 failed");
    }
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    // Z_OK means that the stream goes on, so each pass empties the buffer and asks for more. Cut
    // input ends the loop with Z_BUF_ERROR once no progress is possible, damaged input with
    // Z_DATA_ERROR, and both fail the check below.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Released before the check, so a refused stream does not leak zlib's state.
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("not one complete deflate stream");
    }
    return out;
}

std::uint32_t zip_crc32(std::string_view data) {
    // This call returns zlib's starting value, which is also the result for empty data: 0.
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < data.size()) {
        // zlib takes the length as a uInt, so large data is fed in pieces of at most 1 GiB with
        // the CRC carried over: 2.5 GiB takes three rounds.
        const std::size_t piece = std::min<std::size_t>(data.size() - done, 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done),
                    static_cast<uInt>(piece));
        done += piece;
    }
    return static_cast<std::uint32_t>(crc);
}

// The length counts the payload alone: 16 payload bytes under id 1 give 01 00 10 00 and then the
// payload, 20 bytes in all.
std::string extra_block(std::uint16_t id, std::string_view payload) {
    std::string out;
    put16(out, id);
    put16(out, size16(payload.size()));
    out.append(payload);
    return out;
}

// `out` and `central` grow side by side, and `written` keeps one pair for each member handled so
// far, in the order of `members`, so an index into one is valid for the other.
std::string build_zip(const std::vector<ZipMember>& members, std::string_view comment) {
    std::string out;
    std::string central;
    // Where each member's local header starts and how long its stored data is.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
    for (const ZipMember& member : members) {
        if (member.shares_data_of) {
            // Only members already handled have an entry in `written`, so an index naming this
            // member or a later one is refused.
            if (*member.shares_data_of >= written.size()) {
                throw std::runtime_error("a shared entry must follow the member it names");
            }
            const ZipMember& owner = members[*member.shares_data_of];
            const auto [owner_offset, owner_compressed] = written[*member.shares_data_of];
            // Recorded although nothing goes to `out`; without it the indexes of later members
            // would no longer match.
            written.emplace_back(owner_offset, owner_compressed);
            put32(central, 0x02014b50);
            put16(central, member.version_made_by);
            put16(central, member.version_needed);
            put16(central, member.flags);
            put16(central, owner.method);
            put16(central, member.dos_time);
            put16(central, member.dos_date);
            // CRC and size describe the owner's data unless this member sets its own recorded
            // values.
            put32(central, member.recorded_crc.value_or(zip_crc32(owner.data)));
            put32(central, owner_compressed);
            put32(central, size32(member.recorded_size.value_or(owner.data.size())));
            put16(central, size16(member.name.size()));
            // Extra length, comment length and disk number are zero, so only the name follows this
            // record.
            put16(central, 0);
            put16(central, 0);
            put16(central, 0);
            put16(central, member.internal_attributes);
            put32(central, member.external_attributes);
            put32(central, owner_offset);
            central += member.name;
            continue;
        }
        // Must be taken before the header is written: the central record points at the header's
        // first byte.
        const std::uint32_t offset = size32(out.size());
        // An override wins over the method, which is still recorded as given. Any method other
        // than ZIP_DEFLATED stores the data as it is.
        const std::string compressed =
            member.compressed_override
                ? *member.compressed_override
                : (member.method == ZIP_DEFLATED ? raw_deflate(member.data, member.level)
                                                 : member.data);
        // CRC and size are taken from the uncompressed data even when the compressed bytes are
        // overridden, so the headers still promise the original content.
        const std::uint32_t crc = member.recorded_crc.value_or(zip_crc32(member.data));
        const std::uint32_t size = size32(member.recorded_size.value_or(member.data.size()));
        const std::uint32_t compressed_size = size32(compressed.size());
        written.emplace_back(offset, compressed_size);
        const std::uint16_t flags =
            static_cast<std::uint16_t>(member.flags | (member.data_descriptor ? 0x0008 : 0));

        put32(out, 0x04034b50);
        put16(out, member.version_needed);
        put16(out, flags);
        put16(out, member.method);
        put16(out, member.dos_time);
        put16(out, member.dos_date);
        put32(out, member.data_descriptor ? 0 : crc);
        // ZIP64 form: sizes in an extra block, 0xFFFFFFFF in the header fields.
        std::string zip64_sizes;
        if (member.zip64) {
            // The block holds 64-bit values, uncompressed size first, each written as its low half
            // and a zero high half. That is exact because size32 has already limited both sizes to
            // 32 bits.
            put32(zip64_sizes, size);
            put32(zip64_sizes, 0);
            put32(zip64_sizes, compressed_size);
            put32(zip64_sizes, 0);
        }
        const std::string local_extra = member.zip64
                                            ? extra_block(0x0001, zip64_sizes) + member.local_extra
                                            : member.local_extra;
        const std::string central_extra =
            member.zip64 ? extra_block(0x0001, zip64_sizes) + member.central_extra
                         : member.central_extra;
        const std::uint32_t header_size = member.zip64 ? 0xFFFFFFFFu : size;
        const std::uint32_t header_compressed_size = member.zip64 ? 0xFFFFFFFFu : compressed_size;
        // A descriptor takes precedence over the ZIP64 marker here: the local fields are zero even
        // when `zip64` is set.
        put32(out, member.data_descriptor ? 0 : header_compressed_size);
        put32(out, member.data_descriptor ? 0 : header_size);
        put16(out, size16(member.name.size()));
        put16(out, size16(local_extra.size()));
        out += member.name;
        out += local_extra;
        out += compressed;
        if (member.data_descriptor) {
            if (member.descriptor_signature) {
                put32(out, 0x08074b50);
            }
            // CRC, compressed size, uncompressed size: the same order as in the headers.
            put32(out, crc);
            put32(out, compressed_size);
            put32(out, size);
        }

        put32(central, 0x02014b50);
        put16(central, member.version_made_by);
        put16(central, member.version_needed);
        put16(central, flags);
        put16(central, member.method);
        put16(central, member.dos_time);
        put16(central, member.dos_date);
        put32(central, crc);
        // Unlike the local header, the central record is not zeroed for a descriptor, so a reader
        // can find the data's length from here.
        put32(central, header_compressed_size);
        put32(central, header_size);
        put16(central, size16(member.name.size()));
        put16(central, size16(central_extra.size()));
        put16(central, size16(member.comment.size()));
        put16(central, 0); // disk number start
        put16(central, member.internal_attributes);
        put32(central, member.external_attributes);
        put32(central, offset);
        central += member.name;
        central += central_extra;
        central += member.comment;
    }
    const std::uint32_t central_offset = size32(out.size());
    out += central;
    // More entries than the end record counts: a ZIP64 end record and its locator come
    // first, and the plain record says 0xFFFF.
    const bool zip64_end = members.size() > 0xFFFF;
    // 65535 members still fit the plain record; 65536 is the first count that takes this branch.
    if (zip64_end) {
        const auto put64 = [&](std::uint64_t value) {
            put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
            put32(out, static_cast<std::uint32_t>(value >> 32));
        };
        // Taken before the record is written, because the locator below has to point at its start.
        const std::uint64_t record_offset = out.size();
        put32(out, 0x06064b50);
        // The record's size without its signature and this field: two 2-byte versions, two 4-byte
        // disk numbers and four 8-byte values make 4 + 8 + 32 = 44.
        put64(44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(members.size());
        put64(members.size());
        put64(central.size());
        put64(central_offset);
        // The locator has a fixed size and sits directly before the plain end record, which is how
        // a reader finds the ZIP64 record.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(record_offset);
        put32(out, 1);
    }
    const std::uint16_t counted = zip64_end ? 0xFFFF : size16(members.size());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, counted);
    put16(out, counted);
    // Size and offset keep their real values even after a ZIP64 record; only the counts are
    // replaced by the marker.
    put32(out, size32(central.size()));
    put32(out, central_offset);
    put16(out, size16(comment.size()));
    out.append(comment);
    return out;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // Binary mode keeps Windows from turning each 0A byte into 0D 0A.
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only at that point is still caught by the
    // check.
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_bytes(const std::filesystem::path& path) {
    // Opened at the end, so that tellg gives the file's size before the seek back to the start.
    std::ifstream stream(path, std::ios::binary | std::ios::ate);
    if (!stream) {
        throw std::runtime_error("cannot read " + path.string());
    }
    const std::streamoff size = stream.tellg();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    stream.seekg(0);
    stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A read shorter than the measured size sets the fail state and is refused; an empty file
    // reads zero bytes and passes.
    if (!stream) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
               std::string_view comment) {
    // The archive is complete in memory before the file is opened, so a refusal in build_zip
    // leaves an existing file as it was.
    write_bytes(path, build_zip(members, comment));
}

} // namespace test_support
