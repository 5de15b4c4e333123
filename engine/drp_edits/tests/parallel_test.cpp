// The scan and the verified write on several threads against the same on one: the same
// document and the same archive, byte for byte, on every kind of fixture, member failures
// reported the same way; and every verification of the write still failing when the
// written copy is not what it should be.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "file_io.hpp"
#include "test_folder.hpp"

#include "hostile_drp_fixture.hpp"
#include "project_scale_fixture.hpp"
#include "real_export_fixture.hpp"
#include "titled_drp_fixture.hpp"
#include "zip_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using core::Json;
using drp_edits::test::TestFolder;
using test_support::ZipMember;

// The scan suite and the write suite both build their ProjectScale case from these sizes, so a
// difference between the two suites does not come from the project. They are kept small because
// each case scans or writes the archive several times.
test_support::ProjectScale small_scale() {
    return {.sequences = 9,
            .fusion_titles = 3,
            .subtitles = 2,
            .media_clips = 2,
            .stored_settings = 1,
            .seed = 7};
}

// A project whose members fail in every way a member can, between sound ones.
std::vector<ZipMember> damaged_members() {
    // The positions used below assume this list holds at least four members. Each insertion also
    // moves what follows it, so the order of the insertions is part of the fixture.
    std::vector<ZipMember> members = test_support::drp_members(
        test_support::project_scale_project({.sequences = 4, .fusion_titles = 2}));
    const auto insert = [&](std::size_t at, ZipMember member) {
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), std::move(member));
    };
    const auto member = [](std::string name, std::string data) {
        ZipMember made;
        made.name = std::move(name);
        made.data = std::move(data);
        return made;
    };
    insert(3, member("SeqContainer/malformed.xml", "<a><b></a>"));
    // With malformed.xml now at 3, index 4 is the member that stood at 3 before. It is copied by
    // value, because the insertion may move the vector's storage, and because the original has to
    // stay in the list undamaged.
    ZipMember bad_crc = members[4];
    bad_crc.name = "SeqContainer/bad-crc.xml";
    // The data stays as it was and only the recorded checksum is wrong, so the failure is a
    // BadZipFile and not a parse error.
    bad_crc.recorded_crc = 12345;
    insert(5, bad_crc);
    ZipMember bad_stream = member("SeqContainer/bad-stream.xml", "<x/>");
    // The explicit length fixes the override at four bytes. The XML text given to the member is
    // well formed, so its failure comes from the compressed stream alone.
    bad_stream.compressed_override = std::string("\xff\xfe\xfd\xfc", 4);
    insert(6, bad_stream);
    ZipMember too_large = member("MediaPool/too-large.xml", "<x/>");
    // The data is four bytes long and only the size stated in the archive is one over the limit.
    // The refusal therefore rests on the stated size, not on a large body.
    too_large.recorded_size = drp_edits::MAX_XML_BYTES + 1;
    // Inserted last but nearest the front, this moves the other three up by one: too-large is at
    // 2, malformed at 4, bad-crc at 6 and bad-stream at 7. That archive order is what
    // DamagedMembersAreReadErrorsInArchiveOrder expects.
    insert(2, too_large);
    return members;
}

struct Fixture {
    // Becomes the last part of the test's name, so it has to be unique in the list and made of
    // letters, digits and underscores. One test also looks for a case by this name.
    std::string name;
    // A function rather than a finished list, so the members of a large or hostile project are
    // built only when its own test runs.
    std::function<std::vector<ZipMember>()> members;
};

const std::vector<Fixture>& fixtures() {
    namespace hostile = test_support::hostile;
    // Built on the first call and kept, so the list is ready whenever googletest asks for the
    // parameters, whatever the order in which globals are initialised.
    static const std::vector<Fixture> all = {
        {"Typical", [] { return test_support::drp_members(test_support::titled_drp_project()); }},
        {"RealExport",
         [] { return test_support::drp_members(test_support::real_export_project()); }},
        {"ProjectScale",
         [] {
             return test_support::drp_members(test_support::project_scale_project(small_scale()));
         }},
        {"DamagedMembers", damaged_members},
        {"WorkBudgetRefusal", [] { return hostile::whitespace_compositions(6); }},
        {"LyingSizes", [] { return hostile::lying_sizes(); }},
        {"NestedCarriers", [] { return hostile::nested_text_carriers(2000); }},
        {"ProtobufFlood", [] { return hostile::protobuf_field_flood(1); }},
    };
    return all;
}

// The document, or the failure's kind and sentence.
std::string outcome(const std::filesystem::path& archive, std::size_t threads) {
    try {
        drp_edits::InspectOptions options;
        options.threads = threads;
        // Comparing the dumped text also catches a different order of entries in an array, which
        // is what threads finishing out of turn would produce.
        return core::dump_protocol(drp_edits::inspect_drp(archive, options));
    } catch (const core::Error& failure) {
        // A refusal becomes text too, so the callers compare successes and failures in the same
        // way. An exception of another type is not caught here and fails the test.
        return failure.kind_and_message();
    }
}

// Only the TEST_P below uses this class. The plain TESTs of the same name form a suite without
// parameters, while the parameterised one runs under the prefix "Fixtures/".
class ParallelScan : public ::testing::TestWithParam<Fixture> {};

TEST_P(ParallelScan, GivesTheDocumentOfOneThread) {
    TestFolder folder;
    const std::filesystem::path archive = folder / "project.drp";
    test_support::write_zip(archive, GetParam().members());
    // The run on one thread is the reference. Both runs read the same file on disk, so the thread
    // count is all that differs between them.
    const std::string sequential = outcome(archive, 1);
    EXPECT_EQ(outcome(archive, 8), sequential);
    // Equal outcomes alone would also pass if neither run hit the limit. This case has to end in
    // the refusal itself, which the kind at the start of the text shows.
    if (GetParam().name == "WorkBudgetRefusal") {
        EXPECT_EQ(sequential.rfind("WorkLimitError: ", 0), 0u) << sequential;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParallelScan, ::testing::ValuesIn(fixtures()),
                         [](const auto& param) { return param.param.name; });

TEST(ParallelScan, DamagedMembersAreReadErrorsInArchiveOrder) {
    TestFolder folder;
    const std::filesystem::path archive = folder / "project.drp";
    test_support::write_zip(archive, damaged_members());
    drp_edits::InspectOptions options;
    // With eight threads the members can finish in any order, so the order of the errors has to be
    // restored from the archive.
    options.threads = 8;
    // Four unreadable members do not make the scan throw: the document still comes back and lists
    // them under read_errors.
    const Json document = drp_edits::inspect_drp(archive, options);
    std::vector<std::string> failed;
    for (const Json& error : document["read_errors"]) {
        // Only the text before the first colon or space is kept, so "ParseError: ..." becomes
        // "ParseError". The size refusal has no kind in front, and its first word is "XML".
        const std::string reason = error["reason"].get<std::string>();
        failed.push_back(error["sequence_file"].get<std::string>() + " " +
                         reason.substr(0, reason.find_first_of(": ")));
    }
    EXPECT_EQ(failed, (std::vector<std::string>{
                          "MediaPool/too-large.xml XML",
                          "SeqContainer/malformed.xml ParseError",
                          "SeqContainer/bad-crc.xml BadZipFile",
                          "SeqContainer/bad-stream.xml BadZipFile",
                      }));
}

// Each member's failure as a fresh reader gives it, and as one reader gives it that reads
// every member in turn (as a scan thread does).
std::vector<std::string> member_failures(drp_edits::ZipReader& reader) {
    // One slot for each entry, with an empty string for a member that reads well, so an index here
    // is also an index into the reader's entries.
    std::vector<std::string> failures;
    for (std::size_t index = 0; index < reader.entries().size(); ++index) {
        try {
            (void)reader.read(index, drp_edits::MAX_XML_BYTES);
            failures.emplace_back();
        } catch (const core::Error& failure) {
            failures.push_back(failure.kind_and_message());
        }
    }
    return failures;
}

// An archive whose first damaged member reads past the end of the file (its local extra
// field is longer than what follows) and whose next one has a broken local header: what
// the first left behind in the reader used to turn the second's failure into an EOFError
// on whichever thread had read both.
const std::filesystem::path DAMAGED_LOCAL_HEADERS =
    std::filesystem::path(ONDRIVEL_CORPUS_DIR) / "offline_drp" / "damaged_local_headers.drp";

TEST(ParallelScan, AMemberFailsTheSameWhateverItsThreadReadBefore) {
    // This one reader goes through all the members, so each read after the first follows whatever
    // the earlier ones did to its state.
    drp_edits::ZipReader in_turn(DAMAGED_LOCAL_HEADERS);
    const std::vector<std::string> failures = member_failures(in_turn);
    for (std::size_t index = 0; index < failures.size(); ++index) {
        // A new reader for each index has read no member before this one, which makes its failure
        // the reference for the shared reader's.
        drp_edits::ZipReader fresh(DAMAGED_LOCAL_HEADERS);
        std::string alone;
        try {
            (void)fresh.read(index, drp_edits::MAX_XML_BYTES);
        } catch (const core::Error& failure) {
            alone = failure.kind_and_message();
        }
        EXPECT_EQ(failures[index], alone) << fresh.entries()[index].printable_name();
    }
    // This has to stop the test on a mismatch, since the next check indexes the third element.
    ASSERT_EQ(failures.size(), 6u);
    // The loop above would also pass if both readers gave the same wrong error. This pins the
    // third member to the failure of its own local header.
    EXPECT_EQ(failures[2].rfind("BadZipFile: Bad local file header of ", 0), 0u) << failures[2];

    const std::string sequential = outcome(DAMAGED_LOCAL_HEADERS, 1);
    // Which thread reads which member can change from run to run, so one pass proves little. Runs
    // 0, 4, 8 and so on up to 36 use one thread, ten in all, and the other thirty use eight.
    for (int run = 0; run < 40; ++run) {
        ASSERT_EQ(outcome(DAMAGED_LOCAL_HEADERS, run % 4 == 0 ? 1 : 8), sequential) << run;
    }
}

// ---- the write -----------------------------------------------------------------------------

// The scan's document with a new text for every `step`-th title.
Json edited_document(const std::filesystem::path& archive, std::size_t step) {
    Json document = drp_edits::inspect_drp(archive);
    std::size_t index = 0;
    for (Json& title : document["titles"]) {
        // Counts from the first title: a step of 4 edits titles 0, 4, 8 and so on, and a step of 1
        // edits them all. The step must not be zero, since it is the divisor.
        if (index++ % step == 0) {
            // Appending to the original guarantees a text that differs from it, and the Cyrillic
            // letters take more than one byte each in UTF-8.
            title["new_text"] = title["original_text"].get<std::string>() + " (исправлено)";
        }
    }
    return document;
}

struct WriteCase {
    std::string name;
    std::function<std::vector<ZipMember>()> members;
    // Handed to edited_document. A step above 1 leaves edited and unedited titles side by side in
    // one project.
    std::size_t step;
};

class ParallelWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ParallelWrite, WritesTheArchiveOfOneThread) {
    TestFolder folder;
    const std::filesystem::path archive = folder / "project.drp";
    test_support::write_zip(archive, GetParam().members());
    // The document is made once and used for all three writes, so a difference between them cannot
    // come from the scan that produced it.
    const Json document = edited_document(archive, GetParam().step);
    const auto write = [&](const std::string& name, drp_edits::ApplyOptions options) {
        const std::filesystem::path target = folder / name;
        Json result = drp_edits::apply_edits(archive, document, target, options);
        // The output path differs from write to write by design and would make equal results
        // compare unequal.
        result.erase("output");
        return std::make_pair(result, core::read_file(target, 1u << 30));
    };
    drp_edits::ApplyOptions options;
    options.threads = 1;
    const auto sequential = write("one.drp", options);
    // Without an edit that took effect, the comparisons below would only show that plain copies
    // agree.
    EXPECT_GT(sequential.first["modified_titles"].get<int>(), 0);
    options.threads = 8;
    // Compares the pair, so both the reported result and the bytes of the archive have to match.
    EXPECT_EQ(write("eight.drp", options), sequential);
    // Members read and scanned again instead of kept from the fresh scan.
    options.kept_bytes = 0;
    // The thread count is still 8 here, and the reference is still the archive written on one
    // thread.
    EXPECT_EQ(write("reread.drp", options), sequential);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ParallelWrite,
    ::testing::Values(
        WriteCase{"Typical",
                  [] { return test_support::drp_members(test_support::titled_drp_project()); }, 1},
        WriteCase{"RealExport",
                  [] { return test_support::drp_members(test_support::real_export_project()); }, 2},
        WriteCase{"ProjectScale",
                  [] {
                      return test_support::drp_members(
                          test_support::project_scale_project(small_scale()));
                  },
                  4}),
    [](const auto& param) { return param.param.name; });

// ---- the verifications, seen failing --------------------------------------------------

// The members of an archive as the fixture builder takes them, read back.
std::vector<ZipMember> read_members(const std::filesystem::path& archive) {
    drp_edits::ZipReader reader(archive);
    std::vector<ZipMember> members;
    for (std::size_t index = 0; index < reader.entries().size(); ++index) {
        const drp_edits::ZipEntry& entry = reader.entries()[index];
        // Only name, content and method are carried over. The recorded checksum and size keep the
        // builder's defaults, so a spoil that changes the data still gives a readable member and
        // gets as far as the later comparisons.
        ZipMember member;
        member.name = entry.name;
        member.data = reader.read(index, 1u << 30);
        member.method = entry.method;
        members.push_back(std::move(member));
    }
    return members;
}

struct Spoil {
    std::string name;
    // Changes the written copy's members (or the source) before they are read back.
    std::function<void(std::vector<ZipMember>&, const std::filesystem::path& source)> change;
    // The full text of the expected failure. It tells which verification stopped the write, so a
    // spoil caught by a different one fails its test.
    std::string message;
};

class SpoiledCopy : public ::testing::TestWithParam<Spoil> {};

// The member names of the project the spoils below work on.
constexpr std::string_view EDITED = "SeqContainer/000005e0-0000-4000-8000-000000000000.xml";
// Both names come from the generated project and have to follow its naming. A spoil asks for them
// through member_named, which throws when one is absent.
constexpr std::string_view UNEDITED = "SeqContainer/000005e0-0001-4000-8000-000000000000.xml";

// The reference points into the vector and holds only until members are added or removed.
ZipMember& member_named(std::vector<ZipMember>& members, std::string_view name) {
    for (ZipMember& member : members) {
        if (member.name == name) {
            return member;
        }
    }
    // Not a core::Error, so a wrong name in a spoil is not mistaken for a refusal by the handler
    // in the test.
    throw std::runtime_error("no member " + std::string(name));
}

TEST_P(SpoiledCopy, IsRefusedAndNothingIsPublished) {
    TestFolder folder;
    const std::filesystem::path archive = folder / "project.drp";
    test_support::write_zip(archive, test_support::drp_members(test_support::project_scale_project(
                                         {.sequences = 3, .fusion_titles = 2, .seed = 3})));
    Json document = drp_edits::inspect_drp(archive);
    // Only the first title of the edited sequence gets a new text. The other sequences stay
    // unedited, and the spoils of UNEDITED depend on that.
    for (Json& title : document["titles"]) {
        if (title["sequence_file"] == EDITED) {
            title["new_text"] = "Новый текст";
            break;
        }
    }
    const std::filesystem::path target = folder / "corrected.drp";
    // Called with the temporary path after the copy is written and before it is verified. The hook
    // has to outlive the apply_edits call below.
    const drp_edits::detail::ScopedWrittenHook hook([&](const std::filesystem::path& temporary) {
        std::vector<ZipMember> members = read_members(temporary);
        GetParam().change(members, archive);
        // Written over the same path, so the verification that follows opens the spoiled archive
        // in place of the one just written.
        test_support::write_zip(temporary, members);
    });
    try {
        drp_edits::apply_edits(archive, document, target);
        // Records the failure without leaving the test, so the checks on the folder still run.
        ADD_FAILURE() << "the spoiled copy was published";
    } catch (const core::Error& failure) {
        EXPECT_EQ(failure.what(), GetParam().message);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    // The source is the only file left, so the refused write has removed its temporary as well.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"project.drp"});
}

INSTANTIATE_TEST_SUITE_P(
    Verifications, SpoiledCopy,
    ::testing::Values(
        Spoil{"DamagedMember",
              [](std::vector<ZipMember>& members, const std::filesystem::path&) {
                  // The content is untouched, so only a check of the stored checksums can notice
                  // this.
                  member_named(members, UNEDITED).recorded_crc = 1;
              },
              "ZIP archive failed CRC validation"},
        Spoil{"EditedMemberNotAsPatched",
              [](std::vector<ZipMember>& members, const std::filesystem::path& source) {
                  // Puts the source's own version of the edited member back. It is sound XML with
                  // a matching checksum, and only the missing new text gives it away.
                  for (ZipMember& original : read_members(source)) {
                      if (original.name == EDITED) {
                          member_named(members, EDITED).data = original.data;
                      }
                  }
              },
              "Validation failed: title texts changed unexpectedly"},
        Spoil{"UneditedTitleChanged",
              [](std::vector<ZipMember>& members, const std::filesystem::path&) {
                  // A composition that no longer reads: one title fewer, one failure more.
                  std::string& data = member_named(members, UNEDITED).data;
                  // "<CompositionBA>" is 15 characters long, so start is the first character after
                  // the tag. The replacement runs up to the next '<', which keeps the XML well
                  // formed while the content becomes "00".
                  const std::size_t start = data.find("<CompositionBA>") + 15;
                  data.replace(start, data.find('<', start) - start, "00");
              },
              "Validation failed: title texts changed unexpectedly"},
        Spoil{"UneditedBytesChanged",
              [](std::vector<ZipMember>& members, const std::filesystem::path&) {
                  // A comment after the root element leaves the titles as they were, so the text
                  // comparison passes and the comparison of the members' bytes has to catch it.
                  member_named(members, UNEDITED).data += "<!-- -->";
              },
              std::string("Unmodified archive member differs: ") + std::string(UNEDITED)},
        Spoil{"MemberDropped",
              [](std::vector<ZipMember>& members, const std::filesystem::path&) {
                  members.pop_back();
              },
              "Unexpected archive member list changed"},
        Spoil{"SourceChanged",
              [](std::vector<ZipMember>&, const std::filesystem::path& source) {
                  // Saved again by another program: the same members, another comment.
                  test_support::write_zip(source, read_members(source), "сохранён снова");
              },
              "Source project changed during write; output not published"}),
    [](const auto& param) { return param.param.name; });

} // namespace
