/*
 * Checks sha256 on files that each test writes into its own TestFolder: digests must equal the
 * known values of standard inputs, and file system failures must come out as typed exceptions.
 */
#include "drp_edits/archive.hpp"

#include "test_folder.hpp"
#include "zip_fixture.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace drp_edits {
namespace {

using test::TestFolder;

TEST(Sha256, DigestsOfKnownInputs) {
    TestFolder folder;
    test_support::write_bytes(folder / "empty", "");
    EXPECT_EQ(sha256(folder / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test_support::write_bytes(folder / "abc", "abc");
    EXPECT_EQ(sha256(folder / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Longer than one read piece, so the digest goes on across reads.
    test_support::write_bytes(folder / "million", std::string(1000000, 'a'));
    EXPECT_EQ(sha256(folder / "million"),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // One byte more than DIGEST_READ_BYTES leaves a single byte for the last piece. The content is
    // the same letter as in the million-byte file, so only the length can make the two digests
    // differ.
    test_support::write_bytes(folder / "piece", std::string(DIGEST_READ_BYTES + 1, 'a'));
    EXPECT_NE(sha256(folder / "piece"), sha256(folder / "million"));
}

TEST(Sha256, PassesOsErrors) {
    TestFolder folder;
    EXPECT_THROW((void)sha256(folder / "missing"), core::FileNotFoundError);
    EXPECT_THROW((void)sha256(folder.path()), core::IsADirectoryError);
}

} // namespace
} // namespace drp_edits
