/*
 * Checks hashing and copying against real files in a folder made afresh for each test. The fixture
 * creates the folder, hands out paths in it and removes it afterwards, so tests share no files and
 * can reuse names such as "source". Expected contents are read back through core::read_file, so
 * the copy tests also rely on that function.
 */
#include "core/errors.hpp"
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

class FilesTest : public testing::Test {
protected:
    FilesTest()
        : m_folder(std::filesystem::temp_directory_path() / ("core-files-" + core::uuid4_hex())) {
        std::filesystem::create_directory(m_folder);
    }
    // The error_code overload reports a failed cleanup without throwing, which matters because an
    // exception leaving a destructor would end the whole test program.
    ~FilesTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    FilesTest(const FilesTest&) = delete;
    FilesTest& operator=(const FilesTest&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path path = m_folder / name;
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before a test opens the path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string read(const std::filesystem::path& path) {
        // The limit of 1 MiB is far above what these tests write.
        return core::read_file(path, 1U << 20);
    }
    std::filesystem::path at(const std::string& name) const { return m_folder / name; }

private:
    std::filesystem::path m_folder;
};

// Three bytes in blocks of 1, 2 and 65536 cover exact blocks, a short last block and one read that
// takes everything.
TEST_F(FilesTest, DigestIsTheSameWhateverTheBlockSize) {
    const std::filesystem::path empty = write("empty", "");
    const std::filesystem::path abc = write("abc", "abc");
    for (const std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{65536}}) {
        EXPECT_EQ(core::file_sha256(empty, block),
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        EXPECT_EQ(core::file_sha256(abc, block),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    EXPECT_THROW((void)core::file_sha256(at("missing"), 16), core::FileNotFoundError);
}

TEST_F(FilesTest, CopiesIntoANewFileOnly) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) {
        // The NUL after each number shows that the copy treats the content as bytes, not as a C
        // string. The total is 20 + 270 + 3600 = 3890 bytes, so blocks of 7 leave a last one of 5.
        bytes += std::to_string(i) + '\0';
    }
    const std::filesystem::path source = write("source", bytes);
    // Blocks that do not divide the size: the last one is short.
    core::copy_to_new_file(source, at("copy"), {.block_bytes = 7});
    EXPECT_EQ(read(at("copy")), bytes);

    // An existing target is refused and kept as it was.
    const std::filesystem::path taken = write("taken", "old");
    EXPECT_THROW(core::copy_to_new_file(source, taken), core::FileExistsError);
    EXPECT_EQ(read(taken), "old");

    // A source that cannot be read leaves nothing behind.
    EXPECT_THROW(core::copy_to_new_file(at("missing"), at("none")), core::FileNotFoundError);
    // Joining an empty name gives the path of the test folder itself, hence a source that is a
    // directory.
    EXPECT_THROW(core::copy_to_new_file(at(""), at("from-folder")), core::IsADirectoryError);
    EXPECT_FALSE(std::filesystem::exists(at("none")));
    EXPECT_FALSE(std::filesystem::exists(at("from-folder")));
}

TEST_F(FilesTest, KeepsTheSourcesTimesOnlyWhenAsked) {
    const std::filesystem::path source = write("source", "bytes");
    // Two days back is well beyond any file system's time resolution, so a fresh copy's time is
    // clearly later than the old one.
    const auto old_time = std::filesystem::last_write_time(source) - std::chrono::hours(48);
    std::filesystem::last_write_time(source, old_time);
    core::copy_to_new_file(source, at("kept"), {.keep_times = true});
    core::copy_to_new_file(source, at("fresh"));
    EXPECT_EQ(std::filesystem::last_write_time(at("kept")), old_time);
    EXPECT_GT(std::filesystem::last_write_time(at("fresh")), old_time);
}

} // namespace
