// A fresh folder per test, removed afterwards.
#pragma once

#include "core/files.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace drp_edits::test {

// The folder's lifetime is the object's: the constructor creates it and the destructor removes it
// with all its contents.
class TestFolder {
public:
    // A new uuid in the name keeps tests that run at the same time out of each other's folders.
    TestFolder()
        : m_path(std::filesystem::temp_directory_path() / ("drp_edits_" + core::uuid4_hex())) {
        std::filesystem::create_directories(m_path);
    }
    // A copy would remove the same folder a second time, while the original still uses it.
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    ~TestFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test process.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const noexcept { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    // Names of the files in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& item : std::filesystem::directory_iterator(m_path)) {
            found.push_back(item.path().filename().string());
        }
        // directory_iterator gives no fixed order, so tests can compare the list only once it is
        // sorted.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::filesystem::path m_path;
};

} // namespace drp_edits::test
