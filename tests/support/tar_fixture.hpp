// A tar.gz writer of its own for runtime-package tests, written from the ustar format
// alone: 512-byte headers with octal fields and checksums, GNU long names, pax records,
// links and device entries, gzip through zlib. It also writes damaged archives on
// purpose (a wrong checksum, a cut stream).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct TarMember {
    std::string name;
    std::string data{};
    char type = '0';    // '0' file, '5' folder, '2' symlink, '1' hard link, '3' device
    std::string link{}; // target of a link
    unsigned mode = 0644;
    bool gnu_long_name = false; // the name in a preceding 'L' entry
    bool pax_path = false;      // the name in a preceding 'x' record
    bool bad_checksum = false;
};

// The uncompressed archive: members, then two zero blocks.
std::string build_tar(const std::vector<TarMember>& members);
// build_tar's bytes compressed as one gzip member.
std::string gzip(const std::string& bytes);
// Writes gzip(build_tar(members)) to `path`, or its first `cut_at` bytes.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarMember>& members,
                  std::optional<std::size_t> cut_at = std::nullopt);

} // namespace test_support
