/*
 * Makes a uniquely named folder under the system temp directory and deletes it with its contents
 * on destruction.
 */
#include "temp_dir.hpp"

#include "core/files.hpp"

#include <system_error>

namespace test_support {

TempDir::TempDir()
    : m_path(std::filesystem::temp_directory_path() / ("ondrivel-test-" + core::uuid4_hex())) {
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner rights come back first, since a folder left read-only could not be emptied.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace test_support
