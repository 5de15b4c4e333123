// The tar.gz reader of the Linux runtime packages. A tar archive has no central list,
// so the whole stream is read twice: once to list and check every entry (nothing is
// written), once to unpack. Links (the shared-library version chains of the Linux
// builds) are written as copies of the file they name, never as links.
//
// Sections: the gzip stream; tar headers; listing; unpacking.
#include "archive_names.hpp"
#include "model_host/runtime_install.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/handles.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace model_host {

namespace {

constexpr std::size_t BLOCK = 512;
// Counts real entries only; meta entries have their own cap of four times this number in
// TarReader::next.
constexpr std::size_t MAX_ENTRIES = 4000;
constexpr std::size_t MAX_META_BYTES = 65536;
constexpr std::size_t MAX_META_TOTAL = 8388608;
constexpr std::size_t MAX_LINK_CHAIN = 16;

// Everything the gzip stream may hold: the entries' data and, on top, headers, padding
// and meta entries.
std::uint64_t stream_limit(std::uint64_t max_uncompressed) {
    // The allowance above the data is fixed: 24002 * 1024 = 24578048 bytes for headers and padding
    // plus 16777216 for meta entries, 41355264 in all. If MAX_ENTRIES or the meta caps change,
    // this follows them.
    return max_uncompressed + (MAX_ENTRIES * 6 + 2) * 2 * BLOCK + 2 * MAX_META_TOTAL;
}

[[noreturn]] void damaged(const std::string& detail) {
    throw TarError("Архив программы запуска модели повреждён: " + detail);
}

// For archives that are readable but use a feature this reader does not handle; it throws another
// type than damaged().
[[noreturn]] void unsupported_entry() {
    throw core::RuntimeError(
        "Архив программы запуска модели содержит запись неподдерживаемого вида.");
}

// ---------------------------------------------------------------------------------------
// The gzip stream (one or more members), with a bound on everything it may produce.

class GzipStream {
public:
    GzipStream(const std::filesystem::path& path, std::uint64_t limit)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), m_limit(limit), m_path(path) {
        if (!m_fd) {
            core::throw_os_error(errno, path);
        }
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
        // trailer's CRC.
        if (inflateInit2(&m_stream, 16 + MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
        m_input.resize(262144);
    }
    // The z_stream owns memory that inflateEnd must free exactly once, so the object is not
    // copyable.
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    ~GzipStream() { inflateEnd(&m_stream); }

    // Fills `out` completely; false when the data ended exactly before it.
    bool read(char* out, std::size_t size) {
        std::size_t filled = 0;
        while (filled < size) {
            // Refilling comes before the member check below, which has to know whether bytes
            // follow the finished member. A read of 0 bytes marks the end of the file for good.
            if (m_stream.avail_in == 0 && !m_input_ended) {
                const ssize_t got = ::read(m_fd.get(), m_input.data(), m_input.size());
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    core::throw_os_error(errno, m_path);
                }
                m_input_ended = got == 0;
                m_stream.next_in = m_input.data();
                m_stream.avail_in = static_cast<uInt>(got);
            }
            if (m_member_ended) {
                // The only clean way out of the loop before `out` is full: a finished member with
                // no input left. The tests after the loop decide whether that end was allowed.
                if (m_stream.avail_in == 0 && m_input_ended) {
                    break;
                }
                // Another gzip member follows.
                if (inflateReset(&m_stream) != Z_OK) {
                    damaged("сжатые данные не читаются.");
                }
                m_member_ended = false;
            }
            m_stream.next_out = reinterpret_cast<Bytef*>(out + filled);
            // The cast loses nothing because callers in this file ask for at most 262144 bytes at
            // a time.
            m_stream.avail_out = static_cast<uInt>(size - filled);
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const std::size_t produced = size - filled - m_stream.avail_out;
            filled += produced;
            // The total runs over all gzip members and is checked after each inflate call, so
            // output can pass the limit by no more than one request before it throws.
            m_total += produced;
            if (m_total > m_limit) {
                detail::throw_suspicious_size();
            }
            if (result == Z_STREAM_END) {
                m_member_ended = true;
            } else if (result == Z_BUF_ERROR) {
                // Z_BUF_ERROR only says that inflate could make no progress. With more file to
                // read the loop refills and goes on; at the end of the file it means the member
                // was cut short.
                if (m_input_ended && m_stream.avail_in == 0) {
                    damaged("сжатые данные обрываются.");
                }
            } else if (result != Z_OK) {
                damaged("сжатые данные не распаковываются.");
            }
        }
        // Nothing read means the data ended on a request boundary. A request of size 0 also
        // returns false, so callers must not make one and take the answer for an end.
        if (filled == 0) {
            return false;
        }
        // A partly filled buffer means the archive ends inside a header or an entry's data.
        if (filled < size) {
            damaged("архив обрывается.");
        }
        return true;
    }

    // Compressed data cannot be seeked, so skipped bytes are still unpacked and still count toward
    // the limit.
    void skip(std::uint64_t size) {
        char buffer[65536];
        while (size > 0) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof buffer));
            if (!read(buffer, piece)) {
                damaged("архив обрывается.");
            }
            size -= piece;
        }
    }

private:
    core::UniqueFd m_fd;
    z_stream m_stream{};
    std::vector<unsigned char> m_input;
    bool m_input_ended = false;
    bool m_member_ended = false;
    std::uint64_t m_total = 0;
    std::uint64_t m_limit;
    std::filesystem::path m_path;
};

// ---------------------------------------------------------------------------------------
// Tar headers

enum class Kind { file, folder, symlink, hardlink };

// TarReader::next fills name, kind, size, link and executable. components and link_target stay
// empty until list_entries sets them, so entries from the unpacking pass must not be used for
// paths.
struct TarEntry {
    std::string name;
    std::vector<std::string> components;
    Kind kind = Kind::file;
    std::uint64_t size = 0; // data bytes in the archive
    std::string link;
    bool executable = false;
    std::vector<std::string> link_target; // resolved archive path of a link's file
};

// A value that fills its whole field has no closing NUL, as with a name of exactly 100 bytes; find
// then returns npos and the full width is taken.
std::string field(const char* header, std::size_t at, std::size_t length) {
    std::string_view view(header + at, length);
    return std::string(view.substr(0, view.find('\0')));
}

// Leading spaces are skipped, and a NUL or space ends the number: "0000644" gives 420. A blank
// field gives 0, while a character outside 0-7 in the number is treated as damage.
std::uint64_t octal(const char* header, std::size_t at, std::size_t length) {
    if ((static_cast<unsigned char>(header[at]) & 0x80) != 0) {
        unsupported_entry(); // base-256 sizes belong to files far above any limit here
    }
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = header[at + i];
        if (c >= '0' && c <= '7') {
            // Above this bound, multiplying by 8 would push set bits out of the top.
            if (value > (UINT64_MAX >> 3)) {
                damaged("заголовок записи не читается.");
            }
            value = value * 8 + static_cast<unsigned>(c - '0');
            digits = true;
        } else if (c == ' ' && !digits) {
            continue;
        } else if (c == '\0' || c == ' ') {
            break;
        } else {
            damaged("заголовок записи не читается.");
        }
    }
    return value;
}

bool checksum_matches(const char* header) {
    std::uint64_t unsigned_sum = 0;
    std::int64_t signed_sum = 0;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        // The checksum is defined with its own eight bytes, 148 to 155, counted as spaces. Some
        // old tar programs summed signed chars, so either sum is accepted; they differ only when
        // the header has bytes above 0x7F.
        const bool in_field = i >= 148 && i < 156;
        unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
        signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
    }
    const std::uint64_t stored = octal(header, 148, 8);
    return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

// Data is stored in whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024. The addition
// cannot overflow, since a header size has at most 12 octal digits and an extended one at most 18
// decimal digits.
std::uint64_t padded(std::uint64_t size) {
    return (size + BLOCK - 1) / BLOCK * BLOCK;
}

// Reads the next real entry (meta entries are applied to it), or nothing at the end.
class TarReader {
public:
    TarReader(const std::filesystem::path& path, std::uint64_t limit) : m_stream(path, limit) {}

    // After each returned entry the caller must use data() or skip_data() before calling this
    // again; otherwise the entry's data would be read as the next header.
    std::optional<TarEntry> next() {
        // These live for one call, so an override applies to the next real entry and does not leak
        // into later ones.
        std::optional<std::string> long_name;
        std::optional<std::string> long_link;
        std::optional<std::uint64_t> pax_size;
        for (;;) {
            char header[BLOCK];
            if (!m_stream.read(header, BLOCK)) {
                return std::nullopt; // no end blocks: the data simply ends
            }
            // One zero block is enough to end the archive, and what follows is not read. This has
            // to come before the checksum test: an all-zero header stores 0 but sums to 8 * 32 =
            // 256, so it would be reported as damage.
            if (std::all_of(header, header + BLOCK, [](char c) { return c == '\0'; })) {
                return std::nullopt;
            }
            if (!checksum_matches(header)) {
                damaged("контрольная сумма заголовка не совпадает.");
            }
            const char type = header[156];
            std::uint64_t size = octal(header, 124, 12);
            // 'L' and 'K' carry a long name and a long link target, 'x' carries extended records
            // for the next entry. 'g' holds archive-wide records, which are read past and counted
            // but not applied.
            if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
                // Checked before the string is allocated, so a header cannot demand a huge buffer.
                if (size > MAX_META_BYTES) {
                    detail::throw_suspicious_size();
                }
                std::string data(static_cast<std::size_t>(size), '\0');
                // An empty meta entry must skip this call, because a read of size 0 returns false
                // and would look like a cut archive.
                if (size > 0 && !m_stream.read(data.data(), data.size())) {
                    damaged("архив обрывается.");
                }
                m_stream.skip(padded(size) - size);
                // Counts padding and header too: 30 bytes of records cost 512 + 512 = 1024. Both
                // counters run for the life of the reader, so many small meta entries are bounded
                // as well as large ones.
                m_meta_bytes += padded(size) + BLOCK;
                if (++m_meta > MAX_ENTRIES * 4 || m_meta_bytes > MAX_META_TOTAL) {
                    detail::throw_suspicious_size();
                }
                if (type == 'L') {
                    long_name = data.substr(0, data.find('\0'));
                } else if (type == 'K') {
                    long_link = data.substr(0, data.find('\0'));
                } else if (type == 'x') {
                    apply_pax(data, long_name, long_link, pax_size);
                }
                continue;
            }
            TarEntry entry;
            std::string name = field(header, 0, 100);
            const bool ustar = std::string_view(header + 257, 5) == "ustar";
            const std::string prefix = ustar ? field(header, 345, 155) : std::string();
            // Only the POSIX form, with a NUL after "ustar", keeps a name prefix at offset 345.
            // GNU headers have a space there and use those bytes for other things, so joining them
            // would corrupt the name.
            if (!prefix.empty() &&
                std::string_view(header + 257, 6) == std::string_view("ustar\0", 6)) {
                name = prefix + "/" + name;
            }
            // A long name or extended path replaces the header's name, prefix included. If both
            // kinds precede the entry, the later one wins.
            entry.name = long_name.value_or(name);
            entry.link = long_link.value_or(field(header, 157, 100));
            // Must happen before the kind checks and the padding below, because the real data
            // length in the stream is the extended one.
            if (pax_size) {
                size = *pax_size;
            }
            // One execute bit for owner, group or others is enough; the rest of the mode is
            // dropped.
            entry.executable = (octal(header, 100, 8) & 0111) != 0;
            switch (type) {
            // Old archives mark plain files with a NUL type, and '7' (contiguous file) is read as
            // an ordinary file.
            case '0':
            case '\0':
            case '7':
                entry.kind = Kind::file;
                break;
            case '5':
                entry.kind = Kind::folder;
                break;
            case '2':
                entry.kind = Kind::symlink;
                break;
            case '1':
                entry.kind = Kind::hardlink;
                break;
            default:
                unsupported_entry();
            }
            // A folder may declare a size; it is reported as 0 but its bytes still have to be
            // passed over. A link with data is refused.
            entry.size = entry.kind == Kind::file ? size : 0;
            if (entry.kind != Kind::file && size != 0 && entry.kind != Kind::folder) {
                damaged("запись ссылки содержит данные.");
            }
            // Uses the declared size rather than entry.size, so that skip_data also steps over a
            // folder's data.
            m_pending_data = padded(size);
            return entry;
        }
    }

    // Reads the current entry's data in pieces; `sink` gets each piece.
    template <typename Sink> void data(std::uint64_t size, Sink sink) {
        std::vector<char> buffer(262144);
        std::uint64_t left = size;
        while (left > 0) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (!m_stream.read(buffer.data(), piece)) {
                damaged("архив обрывается.");
            }
            sink(std::string_view(buffer.data(), piece));
            left -= piece;
        }
        // Passes over the padding: for 700 bytes the pending count is 1024, so 324 are skipped.
        // `size` must be the size of the current entry, since a larger value would wrap this
        // subtraction.
        m_stream.skip(m_pending_data - size);
        m_pending_data = 0;
    }

    void skip_data() {
        m_stream.skip(m_pending_data);
        // Zeroing makes a second call do nothing instead of eating into the next header.
        m_pending_data = 0;
    }

private:
    // Each record is "<length> <key>=<value>" and a line break, where length covers the whole
    // record, its own digits included. "12 path=abc" with its line break is 2 + 1 + 8 + 1 = 12
    // bytes. Keys other than the three below are ignored, and a repeated key takes its last value.
    static void apply_pax(const std::string& data, std::optional<std::string>& name,
                          std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
        std::size_t at = 0;
        while (at < data.size()) {
            const std::size_t space = data.find(' ', at);
            if (space == std::string::npos) {
                damaged("расширенный заголовок не читается.");
            }
            std::uint64_t length = 0;
            for (std::size_t i = at; i < space; ++i) {
                // The bound is tested before each multiplication, so a long run of digits cannot
                // overflow length.
                if (data[i] < '0' || data[i] > '9' || length > MAX_META_BYTES) {
                    damaged("расширенный заголовок не читается.");
                }
                length = length * 10 + static_cast<unsigned>(data[i] - '0');
            }
            // The first test rejects a length with no room beyond its digits and the space, which
            // also covers a missing number. Without it the substr length below could wrap: digits
            // "12" take 3 bytes with the space, so a length of 3 would give 3 - 2 - 2 = -1.
            if (length <= space - at + 1 || at + length > data.size() ||
                data[at + length - 1] != '\n') {
                damaged("расширенный заголовок не читается.");
            }
            const std::string record = data.substr(space + 1, at + length - space - 2);
            at += length;
            const std::size_t equals = record.find('=');
            if (equals == std::string::npos) {
                damaged("расширенный заголовок не читается.");
            }
            const std::string key = record.substr(0, equals);
            const std::string value = record.substr(equals + 1);
            if (key == "path") {
                name = value;
            } else if (key == "linkpath") {
                link = value;
            } else if (key == "size") {
                // Eighteen digits always fit in 64 bits, so stoull cannot throw out_of_range here.
                if (value.empty() || value.size() > 18 ||
                    value.find_first_not_of("0123456789") != std::string::npos) {
                    damaged("расширенный заголовок не читается.");
                }
                size = std::stoull(value);
            }
        }
    }

    GzipStream m_stream;
    // Bytes from the end of the current header to the next one, padding included; 0 once the
    // entry's data has been consumed.
    std::uint64_t m_pending_data = 0;
    std::size_t m_meta = 0;
    std::uint64_t m_meta_bytes = 0;
};

// ---------------------------------------------------------------------------------------
// Listing

std::string joined(const std::vector<std::string>& components) {
    std::string text;
    for (const std::string& component : components) {
        if (!text.empty()) {
            text.push_back('/');
        }
        text.append(component);
    }
    return text;
}

// The archive path a link entry names: a symbolic link's target relative to its own
// folder (it may not leave the archive), a hard link's target from the archive's root.
std::vector<std::string> link_path(const TarEntry& entry) {
    // Works only on text and does not touch the disk. A symbolic link "lib/x" to "../a/b" starts
    // from "lib", drops it and gives "a/b"; a hard link starts from the empty root. For a symbolic
    // link, entry.components must already be set.
    if (entry.link.empty() || entry.link.starts_with('/') ||
        entry.link.find(':') != std::string::npos) {
        detail::throw_unsafe_path();
    }
    std::vector<std::string> base;
    if (entry.kind == Kind::symlink && !entry.components.empty()) {
        base = entry.components;
        base.pop_back();
    }
    std::size_t at = 0;
    while (at <= entry.link.size()) {
        const std::size_t end = entry.link.find('/', at);
        const std::string part =
            entry.link.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part == "..") {
            // Going up from the root would leave the archive. This is checked at each step, so a
            // path that leaves and comes back is refused too.
            if (base.empty()) {
                detail::throw_unsafe_path();
            }
            base.pop_back();
        } else if (!part.empty() && part != ".") {
            base.push_back(part);
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    // The resolved name must itself be a name an entry could have.
    return detail::entry_components(joined(base));
}

// Reads all entries first, then resolves names, then links, because a link may name a file that
// comes later. The result keeps the archive's order, including entries that create nothing, since
// unpacking walks the stream beside it.
std::vector<TarEntry> list_entries(const std::filesystem::path& archive,
                                   std::uint64_t max_uncompressed) {
    TarReader reader(archive, stream_limit(max_uncompressed));
    std::vector<TarEntry> entries;
    std::uint64_t total = 0;
    while (std::optional<TarEntry> entry = reader.next()) {
        // Tested before the entry is added, so 4000 entries are accepted and the next one throws.
        if (entries.size() == MAX_ENTRIES) {
            detail::throw_suspicious_size();
        }
        total += entry->size;
        // Comes before skip_data, so an oversized claim is refused without unpacking that entry's
        // data.
        if (entry->size > max_uncompressed || total > max_uncompressed) {
            detail::throw_suspicious_size();
        }
        reader.skip_data();
        entries.push_back(std::move(*entry));
    }
    detail::EntryPaths paths;
    std::map<std::string, std::size_t> by_path;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        TarEntry& entry = entries[i];
        entry.components = detail::entry_components(entry.name);
        // A name with no components stands for the destination itself, which only a folder may do.
        // It gets no place in by_path, so no link can resolve to it.
        if (entry.components.empty()) {
            if (entry.kind != Kind::folder) {
                detail::throw_unsafe_path();
            }
            continue;
        }
        paths.add(entry.components, entry.kind == Kind::folder);
        by_path[joined(entry.components)] = i;
    }
    // Every link must end, within a few steps, at a file of the archive.
    for (TarEntry& entry : entries) {
        if (entry.kind != Kind::symlink && entry.kind != Kind::hardlink) {
            continue;
        }
        // Follows the chain one link at a time: "a.so" to "a.so.1" to "a.so.1.2" takes two steps.
        // A loop of links has no file to stop at, so it runs into MAX_LINK_CHAIN and throws.
        const TarEntry* current = &entry;
        std::vector<std::string> target;
        for (std::size_t step = 0;; ++step) {
            if (step == MAX_LINK_CHAIN) {
                detail::throw_unsafe_path();
            }
            // Each link is resolved from its own folder, not from the folder of the first link in
            // the chain.
            target = link_path(*current);
            const auto found = by_path.find(joined(target));
            if (found == by_path.end()) {
                detail::throw_unsafe_path();
            }
            current = &entries[found->second];
            if (current->kind == Kind::file) {
                break;
            }
            // Links are unpacked as copies of one file, so a link to a folder cannot be
            // represented.
            if (current->kind == Kind::folder) {
                detail::throw_unsafe_path();
            }
        }
        // Stores the final file rather than the next link, so copies do not depend on the order in
        // which links are written.
        entry.link_target = current->components;
        // A link has no data in the archive, but its copy takes the target's full size on disk.
        // Counting it here stops many links to one large file from passing the limit.
        total += current->size;
        if (total > max_uncompressed) {
            detail::throw_suspicious_size();
        }
    }
    return entries;
}

// ---------------------------------------------------------------------------------------
// Unpacking

void copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to,
                       bool executable) {
    // O_NOFOLLOW makes the open fail if the source has been replaced by a symbolic link.
    core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        core::throw_os_error(errno, from);
    }
    core::UniqueFd out(detail::create_entry_file(to, executable));
    std::vector<char> buffer(262144);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            core::throw_os_error(errno, from);
        }
        if (got == 0) {
            break;
        }
        core::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                        to);
    }
    out.close();
}

} // namespace

// The listing pass throws on a bad archive before anything is written. The second pass writes
// folders and files, and links come last because their copies need the target on disk. Files
// written before a failure stay in the destination.
void _extract_tar_gz_safe(const std::filesystem::path& archive,
                          const std::filesystem::path& destination,
                          std::uint64_t max_uncompressed) {
    const std::vector<TarEntry> entries = list_entries(archive, max_uncompressed);
    // The stream only moves forward, so the second pass opens the archive anew, with fresh
    // counters and the same limit.
    TarReader reader(archive, stream_limit(max_uncompressed));
    for (const TarEntry& listed : entries) {
        const std::optional<TarEntry> entry = reader.next();
        // All checks were made on the first reading, so the second must show the same sequence of
        // names, sizes and kinds; the paths below come from `listed`, not from this entry.
        if (!entry || entry->name != listed.name || entry->size != listed.size ||
            entry->kind != listed.kind) {
            damaged("архив изменился во время распаковки.");
        }
        if (listed.components.empty() || listed.kind == Kind::symlink ||
            listed.kind == Kind::hardlink) {
            // Nothing is written for these, but the reader still has to reach the next header.
            // Links wait for the loop below.
            reader.skip_data();
            continue;
        }
        detail::make_folders(destination, listed.components, listed.kind == Kind::folder);
        if (listed.kind == Kind::folder) {
            reader.skip_data();
            continue;
        }
        const std::filesystem::path path = detail::join(destination, listed.components);
        core::UniqueFd out(detail::create_entry_file(path, listed.executable));
        // listed.size was just found equal to the current entry's size, as data() needs for its
        // padding.
        reader.data(listed.size,
                    [&](std::string_view piece) { core::write_all(out.get(), piece, path); });
        out.close();
    }
    for (const TarEntry& listed : entries) {
        if (listed.kind != Kind::symlink && listed.kind != Kind::hardlink) {
            continue;
        }
        const TarEntry* target = nullptr;
        for (const TarEntry& candidate : entries) {
            if (candidate.kind == Kind::file && candidate.components == listed.link_target) {
                target = &candidate;
            }
        }
        detail::make_folders(destination, listed.components, false);
        copy_file_content(detail::join(destination, listed.link_target),
                          detail::join(destination, listed.components),
                          target != nullptr && target->executable);
    }
}

} // namespace model_host
