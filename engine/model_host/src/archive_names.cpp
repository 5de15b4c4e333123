/*
 * Turns the names stored in an archive into paths below a destination folder and creates the
 * folders and files for them. entry_components checks one name by itself and splits it;
 * EntryPaths::add then takes the components of each entry in turn and finds clashes between
 * entries, remembering every path claimed so far. make_folders has to run before
 * create_entry_file, which opens a file but makes no parent folder. A refused name ends in an
 * exception, so a caller never gets a partly checked list.
 */
#include "archive_names.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

namespace model_host::detail {

namespace {

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with superscript digits), whatever follows
// the first dot: Windows opens the device instead of a file of that name.
bool is_device_name(std::string_view component) {
    // Without a dot find gives npos and the whole component is the stem; "nul.tar.gz" gives "nul".
    // The loop below then drops trailing spaces, so "CON .txt" is caught as "CON".
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    const std::string upper = core::ascii_upper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) {
        return false;
    }
    // The superscript digits take two bytes each in UTF-8, so they are compared as strings and not
    // as one char. "COM10" leaves "10", matches nothing and is an ordinary name.
    const std::string_view digit = std::string_view(upper).substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" ||
           digit == "\u00B2" || digit == "\u00B3";
}

// Folds one code point at a time, so "README" and "ReadMe" both give "readme". The result serves
// only as a comparison key; files are created under their stored spelling.
std::string case_folded(std::string_view text) {
    std::string out;
    for (const char32_t code_point : core::to_u32(text)) {
        core::append_utf8(out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(code_point),
                                                                U_FOLD_CASE_DEFAULT)));
    }
    return out;
}

} // namespace

void throw_unsafe_path() {
    throw core::RuntimeError("Архив содержит небезопасный путь.");
}

void throw_suspicious_size() {
    throw core::RuntimeError("Архив программы запуска модели имеет подозрительный размер.");
}

std::vector<std::string> entry_components(std::string_view stored_name) {
    // The UTF-8 check belongs here because case_folded later decodes the components into code
    // points. Refusing every colon covers drive prefixes such as "C:" as well as NTFS stream
    // names.
    if (stored_name.find(':') != std::string_view::npos || stored_name.starts_with('/') ||
        stored_name.starts_with('\\') || !core::is_valid_utf8(stored_name)) {
        throw_unsafe_path();
    }
    for (const char c : stored_name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw_unsafe_path();
        }
    }
    std::vector<std::string> components;
    std::size_t at = 0;
    // The bound is inclusive so that a name ending in a separator gets one last, empty part: for
    // "lib/" the second pass starts at 4, finds no separator and drops the empty rest, leaving
    // just "lib".
    while (at <= stored_name.size()) {
        const std::size_t end = stored_name.find_first_of("/\\", at);
        const std::string_view part = stored_name.substr(
            at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (part == "..") {
            throw_unsafe_path();
        }
        if (!part.empty() && part != ".") {
            // Windows strips trailing dots and spaces, so "tool." would land on "tool". The "."
            // and ".." parts were dealt with above and do not reach this test.
            if (part.back() == '.' || part.back() == ' ' || is_device_name(part)) {
                throw_unsafe_path();
            }
            components.emplace_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return components;
}

void EntryPaths::claim(const std::string& key, const std::string& spelling, bool folder) {
    // emplace leaves an existing claim untouched, so later entries are always compared with the
    // first spelling.
    const auto [found, inserted] = m_claims.emplace(key, Claim{spelling, folder});
    if (inserted) {
        return;
    }
    const Claim& earlier = found->second;
    // A repeated path passes only as the same folder in the same spelling: "lib/a.so" and
    // "lib/b.so" both claim "lib". "Lib/b.so" after "lib/a.so" is refused, and so is a second file
    // of the same name.
    if (earlier.spelling != spelling || !earlier.folder || !folder) {
        throw_unsafe_path();
    }
}

void EntryPaths::add(const std::vector<std::string>& components, bool folder) {
    std::string key;
    std::string spelling;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            key += '/';
            spelling += '/';
        }
        key += case_folded(components[i]);
        spelling += components[i];
        // Every prefix is claimed, not just the full path. The file "bin/Tool" claims "bin" as a
        // folder and "bin/tool" as a file, so a later entry below "bin/tool/" clashes.
        claim(key, spelling, i + 1 < components.size() || folder);
    }
}

std::filesystem::path join(const std::filesystem::path& root,
                           const std::vector<std::string>& components) {
    std::filesystem::path path = root;
    for (const std::string& component : components) {
        path /= component;
    }
    return path;
}

void make_folders(const std::filesystem::path& root, const std::vector<std::string>& components,
                  bool folder) {
    std::filesystem::path path = root;
    // For a file the last component is its own name and is left out. The list must then hold at
    // least one component, because the subtraction is unsigned.
    const std::size_t count = folder ? components.size() : components.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        path /= components[i];
        // Creating first and looking only after EEXIST leaves no gap between a check and the
        // creation.
        if (::mkdir(path.c_str(), 0755) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            core::throw_os_error(errno, path);
        }
        struct stat info {};
        // lstat describes a link itself, not its target, so a link to a folder fails S_ISDIR too.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw_unsafe_path();
        }
    }
}

int create_entry_file(const std::filesystem::path& path, bool executable) {
    // O_EXCL makes an existing name an error, so nothing is overwritten. The process umask can
    // still narrow the mode, and the caller must close the returned descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          executable ? 0755 : 0644);
    if (fd < 0) {
        core::throw_os_error(errno, path);
    }
    return fd;
}

} // namespace model_host::detail
