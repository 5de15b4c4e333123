// The checks every entry name of a runtime package passes before anything is unpacked,
// shared by the ZIP and the tar reader.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace model_host::detail {

// "Архив содержит небезопасный путь."
[[noreturn]] void throw_unsafe_path();
// "Архив программы запуска модели имеет подозрительный размер."
[[noreturn]] void throw_suspicious_size();

// The entry's path relative to the destination as components, or an empty list for an
// entry that names the destination itself ("./"). Both "/" and "\\" separate folders;
// empty and "." components are dropped. Raises the unsafe-path refusal for an absolute
// name, a ".." component, ":" anywhere, a NUL or other control character, a name that
// is not UTF-8, a Windows device name (CON, NUL, COM1, ...) and a component ending in a
// dot or a space.
std::vector<std::string> entry_components(std::string_view stored_name);

// Collects the entries of one archive and refuses, with the unsafe-path refusal, two
// names that differ only by case (or not at all, for files) and a path that is a file
// for one entry and a folder for another.
class EntryPaths {
public:
    void add(const std::vector<std::string>& components, bool folder);

private:
    void claim(const std::string& key, const std::string& spelling, bool folder);

    struct Claim {
        std::string spelling;
        bool folder = false;
    };
    std::map<std::string, Claim> m_claims; // case-folded path -> first spelling
};

// Joins components below `root`.
std::filesystem::path join(const std::filesystem::path& root,
                           const std::vector<std::string>& components);

// Creates every folder of `components` below `root` (the last one too when `folder`),
// refusing a link or a file where a folder must be.
void make_folders(const std::filesystem::path& root, const std::vector<std::string>& components,
                  bool folder);

// Creates `path` exclusively without following a link, with mode 0755 when `executable`,
// else 0644; raises OSError kinds.
int create_entry_file(const std::filesystem::path& path, bool executable);

} // namespace model_host::detail
