/*
 * Pins down the error kinds, the time text and the file helpers through their visible results. The
 * error tests check names, base classes and the mapping from errno. The file tests work on the
 * real file system: the atomic write test makes its own uniquely named folder under the temporary
 * directory and removes it at the end.
 */
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <type_traits>

namespace {

// Catching by the ValueError base proves the derivation at run time, while kind() must still name
// the thrown type. The static_asserts fix which kinds a handler for a base must not catch.
TEST(Errors, KindsReportTheirOwnNameAndDeriveAsTheHostDoes) {
    try {
        throw core::UnicodeDecodeError("bad");
    } catch (const core::ValueError& failure) {
        EXPECT_EQ(failure.kind(), "UnicodeDecodeError");
        EXPECT_EQ(failure.kind_and_message(), "UnicodeDecodeError: bad");
    }
    static_assert(!std::is_base_of_v<core::ValueError, core::ParseError>);
    static_assert(!std::is_base_of_v<core::ValueError, core::BadZipFile>);
    static_assert(!std::is_base_of_v<core::OSError, core::TimeoutExpired>);
    static_assert(std::is_base_of_v<core::OSError, core::TimeoutError>);
}

// A call that did not throw would yield an empty string and so fail the comparison. ENOSPC stands
// for codes without a kind of their own, which fall back to plain OSError.
TEST(Errors, MapsErrnoToOsErrorKinds) {
    const auto kind_of = [](int code) {
        try {
            core::throw_os_error(code, "/tmp/x");
        } catch (const core::OSError& failure) {
            return failure.kind();
        }
        return std::string();
    };
    EXPECT_EQ(kind_of(ENOENT), "FileNotFoundError");
    EXPECT_EQ(kind_of(EEXIST), "FileExistsError");
    EXPECT_EQ(kind_of(EACCES), "PermissionError");
    EXPECT_EQ(kind_of(EPERM), "PermissionError");
    EXPECT_EQ(kind_of(EISDIR), "IsADirectoryError");
    EXPECT_EQ(kind_of(ENOSPC), "OSError");
}

// A fraction, when there is one, is padded to six digits: 120 microseconds is written as .000120.
TEST(Clock, LeavesOutZeroMicroseconds) {
    using namespace std::chrono;
    const sys_days day = year{2026} / 12 / 21;
    EXPECT_EQ(core::engine_time_text(day + hours{18} + minutes{4} + seconds{9}),
              "2026-12-21T18:04:09+00:00");
    EXPECT_EQ(core::engine_time_text(day + seconds{1} + microseconds{120}),
              "2026-12-21T00:00:01.000120+00:00");
}

// Only the last dot counts, its case is kept, and a dot that starts or ends the name makes no
// suffix.
TEST(Files, PathSuffixFollowsTheHost) {
    EXPECT_EQ(core::path_suffix("a/report.JSON"), ".JSON");
    EXPECT_EQ(core::path_suffix(".json"), "");
    EXPECT_EQ(core::path_suffix("a."), "");
    EXPECT_EQ(core::path_suffix("a.tar.gz"), ".gz");
    EXPECT_EQ(core::path_suffix("noext"), "");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("ondrivel-core-" + core::uuid4_hex());
    const auto target = folder / "nested" / "file.json";
    // Neither the folder nor "nested" exists yet, so the write has to create the parents.
    core::write_file_atomic(target, "one");
    core::write_file_atomic(target, "two");
    EXPECT_EQ(core::read_file(target, 100), "two");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(target.parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    // A target that is a folder cannot be replaced: the failure leaves no temporary.
    std::filesystem::create_directories(folder / "dir.json" / "inner");
    EXPECT_THROW(core::write_file_atomic(folder / "dir.json", "x"), core::OSError);
    std::size_t top = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++top;
    }
    // The two entries are "nested" and "dir.json"; a third would be a temporary left by the failed
    // write.
    EXPECT_EQ(top, 2u);
    std::filesystem::remove_all(folder);
}

// The tilde is expanded only at the start, and an unknown user's name leaves the text unchanged.
TEST(Files, ExpandsTheHomeFolderLikeTheHost) {
    const std::string home = core::home_folder().string();
    EXPECT_EQ(core::expand_user("~"), home);
    EXPECT_EQ(core::expand_user("~/a/b"), home + "/a/b");
    EXPECT_EQ(core::expand_user("a/~"), "a/~");
    EXPECT_EQ(core::expand_user("~no-such-user-here/x"), "~no-such-user-here/x");
    EXPECT_EQ(core::resolve_path("~/x/../y"), std::filesystem::weakly_canonical(home + "/y"));
}

TEST(Files, RefusesNulInRequestPaths) {
    // The explicit length 3 is needed, as a string built from the bare literal would stop at the
    // NUL and hold just "a".
    EXPECT_THROW(core::path_from_request(std::string("a\0b", 3), "refused"), core::ValueError);
    EXPECT_EQ(core::path_from_request("a/b", "refused"), std::filesystem::path("a/b"));
}

} // namespace
