/*
 * Produces tar archives in memory, header by header, and can compress them and cut them short for
 * tests of damaged input. build_tar turns each member into one or more entries, and append_entry
 * pairs a 512-byte header with padded data. write_tar_gz runs the whole chain and writes the file.
 */
#include "tar_fixture.hpp"

#include "zip_fixture.hpp"

#include <cstdio>
#include <stdexcept>
#include <zlib.h>

namespace test_support {

namespace {

constexpr std::size_t BLOCK = 512;

// Replaces as many bytes as it writes, so the header keeps its size and the rest of the field
// stays zero. Text that fills the field exactly is accepted and has no terminator.
void put_text(std::string& header, std::size_t at, std::size_t length, const std::string& text) {
    if (text.size() > length) {
        throw std::runtime_error("tar fixture field too long: " + text);
    }
    header.replace(at, text.size(), text);
}

// Pads with zeros to one digit less than the field, leaving the last byte zero: 0644 in 8 bytes is
// "0000644".
void put_octal(std::string& header, std::size_t at, std::size_t length, std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llo", static_cast<int>(length - 1),
                  static_cast<unsigned long long>(value));
    put_text(header, at, length, buffer);
}

std::string header_block(const std::string& name, std::size_t size, char type,
                         const std::string& link, unsigned mode, bool bad_checksum) {
    std::string header(BLOCK, '\0');
    put_text(header, 0, 100, name.substr(0, 100));
    put_octal(header, 100, 8, mode);
    put_octal(header, 108, 8, 1000);
    put_octal(header, 116, 8, 1000);
    put_octal(header, 124, 12, size);
    put_octal(header, 136, 12, 1767225600);
    header[156] = type;
    put_text(header, 157, 100, link);
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    put_text(header, 265, 32, "runner");
    put_text(header, 297, 32, "runner");
    // The checksum is defined over the header with its own field as eight spaces, so this follows
    // all other fields.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : header) {
        // Without the cast, bytes above 127, as in Cyrillic names, could count as negative.
        sum += static_cast<unsigned char>(c);
    }
    if (bad_checksum) {
        sum += 1;
    }
    char field[16];
    // Six octal digits suffice: the largest possible sum, 512 * 255, is 377000.
    std::snprintf(field, sizeof field, "%06o", sum);
    header.replace(148, 6, field);
    header[154] = '\0';
    header[155] = ' ';
    return header;
}

void append_entry(std::string& out, const std::string& name, const std::string& data, char type,
                  const std::string& link, unsigned mode, bool bad_checksum) {
    out += header_block(name, data.size(), type, link, mode, bad_checksum);
    out += data;
    // The outer remainder makes the padding 0 for data that already fills its blocks; 513 bytes
    // get 511 more.
    out.append((BLOCK - data.size() % BLOCK) % BLOCK, '\0');
}

} // namespace

std::string build_tar(const std::vector<TarMember>& members) {
    std::string out;
    for (const TarMember& member : members) {
        std::string name = member.name;
        // The full name travels as the data of an entry before the real one, whose header keeps
        // the first 99 bytes.
        if (member.gnu_long_name) {
            append_entry(out, "././@LongLink", member.name + std::string(1, '\0'), 'L', "", 0644,
                         false);
            name = member.name.substr(0, 99);
        }
        if (member.pax_path) {
            std::string record = " path=" + member.name + "\n";
            std::size_t length = record.size();
            // A pax record starts with its own length, digits included, so the loop repeats until
            // the number fits. A 91-byte name leaves 98 bytes without digits: 98, then 100, then
            // 101, which holds.
            while (std::to_string(length).size() + record.size() != length) {
                length = std::to_string(length).size() + record.size();
            }
            append_entry(out, "PaxHeaders/x", std::to_string(length) + record, 'x', "", 0644,
                         false);
            name = "placeholder";
        }
        append_entry(out, name, member.data, member.type, member.link, member.mode,
                     member.bad_checksum);
    }
    // Two zero blocks mark the end of a tar archive.
    out.append(2 * BLOCK, '\0');
    return out;
}

std::string gzip(const std::string& bytes) {
    z_stream stream{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
    // stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Released before the result is checked, so the throw below leaks nothing.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<TarMember>& members,
                  std::optional<std::size_t> cut_at) {
    std::string bytes = gzip(build_tar(members));
    if (cut_at) {
        // The cut falls in the compressed bytes, and the minimum keeps a large `cut_at` from
        // extending the file with zeros.
        bytes.resize(std::min(*cut_at, bytes.size()));
    }
    write_bytes(path, bytes);
}

} // namespace test_support
