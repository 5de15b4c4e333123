/*
 * Exercises the writing of a new archive from the first temporary file to its publication under
 * the target name. A pending output creates the temporary beside the target and hands its
 * descriptor to the zip writer, and the commit links the finished file to the target or copies it
 * where links are not possible. write_copy runs that whole path, while a scoped hook makes a
 * chosen file step fail with a chosen error number. The tests then judge the result by the
 * folder's listing and the files' contents: an existing target stays, the source is unchanged and
 * a failed write leaves no partial output.
 */
#include "publish.hpp"

#include "drp_edits/archive.hpp"
#include "drp_edits/zip_reader.hpp"
#include "file_io.hpp"
#include "test_folder.hpp"
#include "zip_fixture.hpp"
#include "zip_writer.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <sys/stat.h>

namespace drp_edits {
namespace {

using test_support::PrintTo;

using detail::FileStep;
using test::TestFolder;

// The three members differ in how they are stored: a short XML text, a long run that carries a
// data descriptor, and one stored without compression.
std::vector<test_support::ZipMember> sample_members() {
    std::vector<test_support::ZipMember> members(3);
    members[0].name = "project.xml";
    members[0].data = "<?xml version=\"1.0\"?>\n<SM_Project/>\n";
    members[1].name = "SeqContainer/a.xml";
    members[1].data = std::string(300000, 'q');
    members[1].data_descriptor = true;
    members[2].name = "MediaPool/media.dat";
    members[2].method = test_support::ZIP_STORED;
    members[2].data = "binary";
    return members;
}

// The write path of a new archive: a pending output, every member copied, the archive
// finished (flushed and synced) and published.
void write_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
    ZipReader reader(source);
    // Declared before the writer, so on an exception the writer is destroyed first and the output
    // can then remove its temporary.
    detail::PendingOutput output(target);
    detail::ZipWriter writer(output.take_fd(), output.temporary());
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        // The first member is read and written anew and the others are copied from the source
        // archive, so one call covers both ways the writer takes a member.
        if (i == 0) {
            writer.write_member(reader.entries()[i], reader.local_extra(i),
                                reader.read(i, MAX_XML_BYTES));
        } else {
            writer.copy_member(reader, i);
        }
    }
    writer.finish(reader.comment());
    // Reached only when all steps before it succeeded. If one throws, the output is destroyed
    // without a commit and the target never appears.
    output.commit();
}

TEST(SameResolvedPath, SeesThroughRelativePathsAndLinks) {
    TestFolder folder;
    std::filesystem::create_directories(folder / "sub");
    test_support::write_bytes(folder / "source.drp", "x");
    std::filesystem::create_symlink(folder / "source.drp", folder / "link.drp");
    const std::filesystem::path relative =
        std::filesystem::relative(folder / "source.drp", std::filesystem::current_path());
    EXPECT_TRUE(detail::same_resolved_path(folder / "source.drp", relative));
    EXPECT_TRUE(detail::same_resolved_path(folder / "source.drp", folder / "link.drp"));
    EXPECT_TRUE(detail::same_resolved_path(folder / "source.drp", folder / "sub/../source.drp"));
    // Neither this path nor the next one exists, so the comparison also has to answer for files
    // that are not there.
    EXPECT_FALSE(detail::same_resolved_path(folder / "source.drp", folder / "other.drp"));
    EXPECT_FALSE(detail::same_resolved_path(folder / "source.drp", folder / "sub/source.drp"));
}

TEST(PendingOutput, PublishesUnderTheTargetAndLeavesNoTemporary) {
    TestFolder folder;
    test_support::write_zip(folder / "source.drp", sample_members(), "c");
    write_copy(folder / "source.drp", folder / "out.drp");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"out.drp", "source.drp"}));
    ZipReader copy(folder / "out.drp");
    ZipReader source(folder / "source.drp");
    ASSERT_EQ(copy.entries().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(members_equal(source, i, copy, i));
    }
    struct stat info {};
    ASSERT_EQ(::stat((folder / "out.drp").c_str(), &info), 0);
    // Publishing by a link gives the file two names for a moment. A count of one shows that the
    // temporary name is gone, not just missing from the listing.
    EXPECT_EQ(info.st_nlink, 1u);
}

TEST(PendingOutput, TemporaryNameSitsBesideTheTarget) {
    TestFolder folder;
    detail::PendingOutput output(folder / "corrected.drp");
    const std::string name = output.temporary().filename().string();
    // A hard link works only within one file system, which a temporary in the target's own folder
    // ensures.
    EXPECT_EQ(output.temporary().parent_path(), folder.path());
    EXPECT_EQ(name.rfind("corrected.drp.", 0), 0u);
    // The comparison string has nothing between its two dots, so a longer name proves that a
    // distinguishing part was put there.
    EXPECT_GT(name.size(), std::string("corrected.drp..partial").size());
    EXPECT_EQ(name.substr(name.size() - 8), ".partial");
    EXPECT_TRUE(std::filesystem::exists(output.temporary()));
}

TEST(PendingOutput, DiscardedWithoutCommitLeavesNothing) {
    TestFolder folder;
    {
        // The inner block ends without finish or commit, so the destructors run before the folder
        // is checked.
        detail::PendingOutput output(folder / "out.drp");
        detail::ZipWriter writer(output.take_fd(), output.temporary());
        test_support::ZipMember member;
        member.name = "a.xml";
        member.data = "<a/>";
        ZipEntry entry;
        entry.name = member.name;
        entry.method = 8;
        writer.write_member(entry, {}, member.data);
    }
    EXPECT_TRUE(folder.names().empty());
}

TEST(PendingOutput, MissingFolderIsRefusedBeforeAnythingIsWritten) {
    TestFolder folder;
    // Refused by the constructor itself, since the temporary would have to be created in the
    // missing folder.
    EXPECT_THROW(detail::PendingOutput(folder / "missing" / "out.drp"), core::FileNotFoundError);
    EXPECT_TRUE(folder.names().empty());
}

TEST(PendingOutput, NeverReplacesAnExistingTarget) {
    TestFolder folder;
    test_support::write_zip(folder / "source.drp", sample_members());
    // The target is empty on purpose: it is the file's existence that counts, not whether it holds
    // anything to lose.
    test_support::write_bytes(folder / "out.drp", "");
    EXPECT_THROW(write_copy(folder / "source.drp", folder / "out.drp"), core::FileExistsError);
    EXPECT_EQ(test_support::read_bytes(folder / "out.drp"), "");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"out.drp", "source.drp"}));
}

TEST(PublishNewFile, CopyFallbackRefusesAnExistingTarget) {
    TestFolder folder;
    test_support::write_bytes(folder / "t.partial", "new");
    test_support::write_bytes(folder / "out.drp", "old");
    // EXDEV is the error for a link across file systems. It sends the publication to the copy,
    // which must refuse an existing target just as the link does.
    detail::ScopedFaultHook hook([](FileStep step) { return step == FileStep::link ? EXDEV : 0; });
    EXPECT_THROW(detail::publish_new_file(folder / "t.partial", folder / "out.drp"),
                 core::FileExistsError);
    EXPECT_EQ(test_support::read_bytes(folder / "out.drp"), "old");
}

struct Failure {
    FileStep step;
    int nth; // which use of the step fails: 1 = the first, -1 = the last of a clean run
    int error;
};

// Injected failures and the kind they end in (empty: the output is published anyway).
struct FaultCase {
    std::string label;
    std::vector<Failure> failures;
    std::string kind;
};

class WriteFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WriteFault, LeavesSourceIntactAndNoPartialOutput) {
    const FaultCase& fault = GetParam();
    TestFolder folder;
    test_support::write_zip(folder / "source.drp", sample_members(), "comment");
    const std::string source_digest = sha256(folder / "source.drp");
    // A clean run first, to count each step's uses.
    std::map<FileStep, int> clean;
    {
        // Returning 0 lets the step go ahead. The block ends this hook's life before the failing
        // one is installed, and its write is removed so that it does not show in the later
        // listings.
        detail::ScopedFaultHook counting([&](FileStep step) {
            ++clean[step];
            return 0;
        });
        write_copy(folder / "source.drp", folder / "clean.drp");
        std::filesystem::remove(folder / "clean.drp");
    }
    std::map<FileStep, int> seen;
    detail::ScopedFaultHook hook([&](FileStep step) {
        const int count = ++seen[step];
        for (const Failure& failure : fault.failures) {
            // A negative nth counts back from the end of the clean run: with 7 writes counted, -1
            // gives 7 + 1 - 1 = 7, the last one. Positive values are used as they are.
            const int nth = failure.nth > 0 ? failure.nth : clean[failure.step] + 1 + failure.nth;
            if (failure.step == step && nth == count) {
                return failure.error;
            }
        }
        return 0;
    });
    if (fault.kind.empty()) {
        write_copy(folder / "source.drp", folder / "out.drp");
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"out.drp", "source.drp"}));
        ZipReader copy(folder / "out.drp");
        // The copy fallback produced this file, so its members are read back to show that the
        // content arrived whole.
        EXPECT_FALSE(copy.first_bad_member().has_value());
        EXPECT_EQ(copy.comment(), "comment");
    } else {
        try {
            write_copy(folder / "source.drp", folder / "out.drp");
            FAIL() << "the write succeeded";
        } catch (const core::OSError& failure) {
            // Several kinds are caught as a core::OSError, so the kind is compared by name to tell
            // a PermissionError or a FileExistsError from the general one.
            EXPECT_EQ(failure.kind(), fault.kind) << failure.what();
        }
        EXPECT_EQ(folder.names(), std::vector<std::string>{"source.drp"});
    }
    // Holds for both branches: the source is unchanged whether the output was published or not.
    EXPECT_EQ(sha256(folder / "source.drp"), source_digest);
}

// EXDEV, EPERM and EOPNOTSUPP from the link lead to the copy, while EIO and EEXIST end the write.
// In the case where the copy's sync fails, the first sync is the archive's own and the second is
// the copy's.
INSTANTIATE_TEST_SUITE_P(
    Steps, WriteFault,
    ::testing::Values(
        FaultCase{"temporary_not_created", {{FileStep::create, 1, EACCES}}, "PermissionError"},
        FaultCase{"disk_full_on_first_write", {{FileStep::write, 1, ENOSPC}}, "OSError"},
        FaultCase{"disk_full_in_a_member", {{FileStep::write, 40, ENOSPC}}, "OSError"},
        FaultCase{"disk_full_in_the_end_record", {{FileStep::write, -1, ENOSPC}}, "OSError"},
        FaultCase{"sync_of_the_archive_fails", {{FileStep::sync, 1, EIO}}, "OSError"},
        FaultCase{"link_fails", {{FileStep::link, 1, EIO}}, "OSError"},
        FaultCase{"target_appears_before_link", {{FileStep::link, 1, EEXIST}}, "FileExistsError"},
        FaultCase{"no_links_copy_publishes", {{FileStep::link, 1, EXDEV}}, ""},
        FaultCase{"no_links_copy_not_created",
                  {{FileStep::link, 1, EPERM}, {FileStep::copy_create, 1, EEXIST}},
                  "FileExistsError"},
        FaultCase{"no_links_copy_sync_fails",
                  {{FileStep::link, 1, EOPNOTSUPP}, {FileStep::sync, 2, EIO}},
                  "OSError"},
        FaultCase{"folder_sync_fails", {{FileStep::sync_folder, 1, EIO}}, "OSError"}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return param_info.param.label; });

// The copy fallback fails after it created the target: the target goes again.
TEST(PublishNewFile, FailedCopyRemovesTheTargetItCreated) {
    for (const FileStep failing : {FileStep::write, FileStep::sync}) {
        TestFolder folder;
        // 3u << 20 is 3,145,728 bytes, enough for the copy to need more than one write, as the
        // failure on the second write requires.
        test_support::write_bytes(folder / "t.partial", std::string(3u << 20, 'z'));
        int writes = 0;
        detail::ScopedFaultHook hook([&](FileStep step) {
            if (step == FileStep::link) {
                return ENOSYS;
            }
            // A sync fails on its first use, but a write only on its second, when the target
            // already holds part of the data. The counter advances only in the round that tests
            // writes.
            if (step == failing && (step != FileStep::write || ++writes == 2)) {
                return ENOSPC;
            }
            return 0;
        });
        EXPECT_THROW(detail::publish_new_file(folder / "t.partial", folder / "out.drp"),
                     core::OSError);
        // The temporary stays: publish_new_file removes the target it created and leaves its
        // source file to the caller.
        EXPECT_EQ(folder.names(), std::vector<std::string>{"t.partial"});
    }
}

} // namespace
} // namespace drp_edits
