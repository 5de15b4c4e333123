// The ZIP reader of runtime packages: every entry is listed and checked from the central
// directory before anything is written, then each member's stored data is inflated by
// our own loop, so data longer than declared and a wrong CRC-32 are both caught.
#include "archive_names.hpp"
#include "model_host/runtime_install.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/handles.hpp"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

namespace model_host {

namespace {

using UnzipHandle = core::UniqueHandle<unzFile, unzClose>;

// The limit is tested before each entry is read, so an archive with exactly 4000 entries passes
// and a 4001st stops the listing.
constexpr std::size_t MAX_ENTRIES = 4000;
constexpr std::size_t CHUNK = 262144;

// One member as the central directory declares it. list_entries fills everything except
// components, which _extract_zip_safe derives from the name later; an entry whose components stay
// empty is skipped when writing. The position lets the writing pass return to the member without
// walking the directory again.
struct ZipEntry {
    std::string name;
    std::vector<std::string> components;
    bool folder = false;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint32_t crc = 0;
    int method = 0;
    bool executable = false;
    unz64_file_pos position{};
};

// Does not return, so callers need no exit path after it.
[[noreturn]] void damaged(const std::string& detail) {
    throw core::BadZipFile("Архив программы запуска модели повреждён: " + detail);
}

// Walks the central directory once and writes nothing, so a refusal here leaves the destination
// untouched. An archive without entries gives an empty list, not an error.
std::vector<ZipEntry> list_entries(unzFile archive, std::uint64_t max_uncompressed) {
    std::vector<ZipEntry> entries;
    int status = unzGoToFirstFile(archive);
    if (status == UNZ_END_OF_LIST_OF_FILE) {
        return entries;
    }
    std::uint64_t total = 0;
    while (status == UNZ_OK) {
        if (entries.size() == MAX_ENTRIES) {
            detail::throw_suspicious_size();
        }
        unz_file_info64 info{};
        // The first call passes no name buffer and only learns the name's length; the second fills
        // a string of exactly that size, so no terminator ends up in the name.
        if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            damaged("оглавление не читается.");
        }
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(archive, &info, name.data(), info.size_filename, nullptr, 0,
                                    nullptr, 0) != UNZ_OK) {
            damaged("оглавление не читается.");
        }
        ZipEntry entry;
        entry.name = name;
        entry.compressed = info.compressed_size;
        entry.uncompressed = info.uncompressed_size;
        entry.crc = static_cast<std::uint32_t>(info.crc);
        entry.method = static_cast<int>(info.compression_method);
        // Either slash at the end marks a folder, since some archivers write backslashes.
        entry.folder = name.ends_with('/') || name.ends_with('\\');
        // Unix permission bits sit in the high half of the external attributes.
        const bool unix_made = (info.version >> 8) == 3;
        // One execute bit for owner, group or others is enough: mode 0755 & 0111 gives 0111, while
        // 0644 gives 0. For entries made on other systems the high half is not a Unix mode, so it
        // is ignored.
        entry.executable = unix_made && ((info.external_fa >> 16) & 0111) != 0;
        if ((info.flag & 1) != 0) {
            damaged("файл " + name + " зашифрован.");
        }
        // Folders are exempt because their data is never unpacked.
        if (!entry.folder && entry.method != 0 && entry.method != Z_DEFLATED) {
            damaged("файл " + name + " сжат неизвестным способом.");
        }
        if (unzGetFilePos64(archive, &entry.position) != UNZ_OK) {
            damaged("оглавление не читается.");
        }
        total += entry.uncompressed;
        // The entry's own size is tested beside the sum because a huge declared size could wrap
        // the 64-bit total back under the limit. With a limit of 100, sizes 60 and 50 stop at the
        // second entry, where the total is 110.
        if (entry.uncompressed > max_uncompressed || total > max_uncompressed) {
            detail::throw_suspicious_size();
        }
        entries.push_back(std::move(entry));
        status = unzGoToNextFile(archive);
    }
    // The loop leaves on whatever is not UNZ_OK; only the end of the list is a normal finish.
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        damaged("оглавление не читается.");
    }
    return entries;
}

// Inflates (or copies) one member's stored data into `out`, holding it to its declared
// size and CRC-32.
void unpack_member(unzFile archive, const ZipEntry& entry, int out,
                   const std::filesystem::path& path) {
    int method = 0;
    int level = 0;
    // The last argument opens the member raw, so reads return the stored bytes still compressed
    // and the inflating below is ours.
    if (unzGoToFilePos64(archive, &entry.position) != UNZ_OK ||
        unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) {
        damaged("файл " + entry.name + " не читается.");
    }
    // Declared only after the open succeeded, so each later throw also closes the member.
    struct CloseMember {
        unzFile archive;
        ~CloseMember() { unzCloseCurrentFile(archive); }
    } close_member{archive};
    z_stream stream{};
    const bool deflated = entry.method == Z_DEFLATED;
    // Negative window bits select raw deflate without a zlib header or trailer, which is how ZIP
    // stores it.
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
    // The inflate state exists only for deflated members, so a copied one must not reach
    // inflateEnd.
    struct EndStream {
        z_stream* stream;
        bool active;
        ~EndStream() {
            if (active) {
                inflateEnd(stream);
            }
        }
    } end_stream{&stream, deflated};
    if (!deflated && entry.compressed != entry.uncompressed) {
        damaged("размер файла " + entry.name + " не совпадает с оглавлением.");
    }
    std::vector<unsigned char> input(CHUNK);
    std::vector<unsigned char> output(CHUNK);
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    auto crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
    // Stored data has no end marker, so a copied member counts as ended from the start and is
    // judged by its length alone.
    bool ended = !deflated;
    const auto emit = [&](const unsigned char* data, std::size_t size) {
        produced += size;
        // Tested before the write, so no byte beyond the declared size reaches the file. With 10
        // bytes declared, chunks of 6 and 5 stop at the second.
        if (produced > entry.uncompressed) {
            damaged("данные файла " + entry.name + " длиннее, чем указано в оглавлении.");
        }
        crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
        core::write_all(out, std::string_view(reinterpret_cast<const char*>(data), size), path);
    };
    while (consumed < entry.compressed) {
        const auto want =
            static_cast<unsigned>(std::min<std::uint64_t>(CHUNK, entry.compressed - consumed));
        const int got = unzReadCurrentFile(archive, input.data(), want);
        // Compressed bytes are still due inside this loop, so a read of zero is an early end and a
        // negative one an error.
        if (got <= 0) {
            damaged("файл " + entry.name + " обрывается.");
        }
        consumed += static_cast<std::uint64_t>(got);
        if (!deflated) {
            emit(input.data(), static_cast<std::size_t>(got));
            continue;
        }
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        while (!ended) {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible with the present buffers; the
            // loop then goes back for more input.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                damaged("данные файла " + entry.name + " не распаковываются.");
            }
            emit(output.data(), output.size() - stream.avail_out);
            ended = result == Z_STREAM_END;
            // A full output buffer may hide more output; otherwise more input is needed.
            if (result == Z_BUF_ERROR || (stream.avail_out != 0 && stream.avail_in == 0)) {
                break;
            }
        }
    }
    // A deflated member must reach its end marker as well as its size. One with a compressed size
    // of 0 never enters the loop and is refused here.
    if (!ended || produced != entry.uncompressed) {
        damaged("данные файла " + entry.name + " короче, чем указано в оглавлении.");
    }
    if (crc != entry.crc) {
        damaged("контрольная сумма файла " + entry.name + " не совпадает.");
    }
}

} // namespace

// Works in two passes: the entries are listed and their names turned into paths first, and only
// then are folders and files created. A bad name in the last entry therefore stops the extraction
// before the first file. A throw while writing leaves the members already written in place.
void _extract_zip_safe(const std::filesystem::path& archive,
                       const std::filesystem::path& destination, std::uint64_t max_uncompressed) {
    UnzipHandle zip(unzOpen64(archive.c_str()));
    if (!zip) {
        std::error_code code;
        // A failed open has two meanings, told apart here: no regular file at the path, or a file
        // that is not a ZIP. The error_code form keeps the check itself from throwing.
        if (!std::filesystem::is_regular_file(archive, code)) {
            core::throw_os_error(ENOENT, archive);
        }
        throw core::BadZipFile("Файл " + archive.filename().string() + " не является архивом ZIP.");
    }
    std::vector<ZipEntry> entries = list_entries(zip.get(), max_uncompressed);
    detail::EntryPaths paths;
    for (ZipEntry& entry : entries) {
        entry.components = detail::entry_components(entry.name);
        if (!entry.components.empty()) {
            paths.add(entry.components, entry.folder);
        }
    }
    for (const ZipEntry& entry : entries) {
        if (entry.components.empty()) {
            continue;
        }
        detail::make_folders(destination, entry.components, entry.folder);
        if (entry.folder) {
            continue;
        }
        const std::filesystem::path path = detail::join(destination, entry.components);
        core::UniqueFd out(detail::create_entry_file(path, entry.executable));
        unpack_member(zip.get(), entry, out.get(), path);
        out.close();
    }
}

} // namespace model_host
