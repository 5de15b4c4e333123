// The archive scan: member naming rules, members that fail on their own, archives that
// cannot be used at all, and the document of a typical export.
#include "drp_edits/drp_edits.hpp"

#include "sample_archive.hpp"
#include "test_folder.hpp"
#include "zip_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drp_edits {
namespace {

using test_support::PrintTo;

using core::Json;
using test::TestFolder;
using test_support::ZipMember;

// Well-formed XML without any title, so a member holding it is scanned and adds neither titles nor
// errors.
const std::string SMALL_XML = "<?xml version=\"1.0\"?>\n<Root DbId=\"r\"/>\n";

// Builds a member with the given name, and with content that parses unless a test passes its own.
ZipMember member(std::string name, std::string data = SMALL_XML) {
    ZipMember made;
    made.name = std::move(name);
    made.data = std::move(data);
    return made;
}

TEST(InspectDrp, TypicalExportListsEveryTitleWithItsMember) {
    TestFolder folder;
    test_support::write_drp(folder / "Проект.drp", test::sample_project());
    const Json document = inspect_drp(folder / "Проект.drp");
    std::vector<std::string> keys;
    for (const auto& item : document.items()) {
        keys.push_back(item.key());
    }
    // Compares the key order too, because the document is written out as a file and its layout
    // should stay stable.
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "parser_version", "source_project",
                                              "source_sha256", "sequence_files", "scanned_files",
                                              "read_errors", "titles", "unsupported"}));
    EXPECT_EQ(document["format"], "resolve-rich-text-edits-v1");
    EXPECT_EQ(document["parser_version"], 12);
    // Only the file name is recorded, without the folder; the non-Latin name must come through
    // unchanged.
    EXPECT_EQ(document["source_project"], "Проект.drp");
    EXPECT_EQ(document["source_sha256"], sha256(folder / "Проект.drp"));
    EXPECT_EQ(document["read_errors"], Json::array());
    EXPECT_EQ(document["scanned_files"].size(), 4u); // media.dat and the .cube are not read
    std::vector<std::string> texts;
    // Joins member and text into one string, so a title listed under the wrong member or out of
    // archive order fails the comparison.
    for (const Json& title : document["titles"]) {
        texts.push_back(title["sequence_file"].get<std::string>() + " " +
                        title["original_text"].get<std::string>());
    }
    const std::string main = "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml";
    const std::string second = "SeqContainer/7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d.xml";
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "MediaPool/Master/MpFolder.xml Генератор", main + " Превед мир",
                         main + " Заголовак", main + " Привет, мир",
                         main + " Цены <со скидкой> & \"акции\"\r\nвторая строка",
                         second + " Превед мир"}));
    // Only members under SeqContainer/ count as sequences. MpFolder.xml is missing here although
    // it does hold a title.
    EXPECT_EQ(document["sequence_files"], Json::array({main, second}));
    // The same archive scanned again gives the same document.
    EXPECT_EQ(inspect_drp(folder / "Проект.drp"), document);
}

// Both archives have the same single member and differ in the archive comment. Different digests
// show that the whole file is hashed, not just the members.
TEST(InspectDrp, DigestCoversTheWholeFile) {
    TestFolder folder;
    test_support::write_zip(folder / "a.drp", {member("a.xml")});
    test_support::write_zip(folder / "b.drp", {member("a.xml")}, "other comment");
    EXPECT_NE(inspect_drp(folder / "a.drp")["source_sha256"],
              inspect_drp(folder / "b.drp")["source_sha256"]);
}

// sequence_files and scanned_files are the two lists expected for these names, both in archive
// order.
struct NamingCase {
    std::string label;
    std::vector<std::string> names;
    std::vector<std::string> sequence_files;
    std::vector<std::string> scanned_files;
};

class MemberNaming : public ::testing::TestWithParam<NamingCase> {};

// Each member has parseable content without titles, so only the names can decide the result, and
// errors and titles must be empty.
TEST_P(MemberNaming, DecidesWhatIsScannedAndListed) {
    const NamingCase& naming = GetParam();
    TestFolder folder;
    std::vector<ZipMember> members;
    for (const std::string& name : naming.names) {
        members.push_back(member(name));
    }
    test_support::write_zip(folder / "p.drp", members);
    const Json document = inspect_drp(folder / "p.drp");
    EXPECT_EQ(document["sequence_files"], Json(naming.sequence_files));
    EXPECT_EQ(document["scanned_files"], Json(naming.scanned_files));
    EXPECT_EQ(document["read_errors"], Json::array());
    EXPECT_EQ(document["titles"], Json::array());
    EXPECT_EQ(document["source_sha256"].get<std::string>().size(), 64u);
}

// A name ending in .xml in upper or lower case is scanned. It is also a sequence if it begins with
// "SeqContainer/" in exactly that case: "seqcontainer/timeline.xml" is scanned but not listed as
// one. The folder entry and readme.txt have the prefix without the ending and appear in neither
// list.
INSTANTIATE_TEST_SUITE_P(
    Names, MemberNaming,
    ::testing::Values(NamingCase{"no_xml_members",
                                 {"MediaPool/media.dat", "LUT/a.cube", "SeqContainer/"},
                                 {},
                                 {}},
                      NamingCase{"sequence_suffix_without_case",
                                 {"SeqContainer/Timeline 1.XML"},
                                 {"SeqContainer/Timeline 1.XML"},
                                 {"SeqContainer/Timeline 1.XML"}},
                      NamingCase{"prefix_with_case",
                                 {"seqcontainer/timeline.xml", "MediaPool/Master.xml"},
                                 {},
                                 {"seqcontainer/timeline.xml", "MediaPool/Master.xml"}},
                      NamingCase{"sequence_text_file", {"SeqContainer/readme.txt"}, {}, {}},
                      NamingCase{"archive_order_kept",
                                 {"b.xml", "SeqContainer/z.xml", "a.xml", "SeqContainer/a.xml"},
                                 {"SeqContainer/z.xml", "SeqContainer/a.xml"},
                                 {"b.xml", "SeqContainer/z.xml", "a.xml", "SeqContainer/a.xml"}}),
    [](const auto& param_info) { return param_info.param.label; });

struct ReadErrorCase {
    std::string label;
    ZipMember bad;
    std::string reason_prefix;
    // When false, the reason must be longer than the prefix, so that a bare "ParseError: " without
    // an explanation fails.
    bool exact = false; // the whole reason is `reason_prefix`
};

// Starts from a valid member and lets `damage` spoil one property of it. The padding brings the
// data to 2039 bytes, which gives the deflate stream some length to damage and clearly exceeds the
// 100 bytes that one case declares.
ZipMember damaged(std::string name, void (*damage)(ZipMember&)) {
    ZipMember made = member(std::move(name), SMALL_XML + std::string(2000, ' '));
    damage(made);
    return made;
}

class MemberFailure : public ::testing::TestWithParam<ReadErrorCase> {};

// The bad member stands between two good ones. Finding both in scanned_files shows that the scan
// continued past the failure, and the failed member itself is left out of that list.
TEST_P(MemberFailure, BecomesAReadErrorAndTheScanGoesOn) {
    const ReadErrorCase& failure = GetParam();
    TestFolder folder;
    std::vector<ZipMember> members = {member("first.xml"), failure.bad, member("last.xml")};
    test_support::write_zip(folder / "p.drp", members);
    const Json document = inspect_drp(folder / "p.drp");
    EXPECT_EQ(document["scanned_files"], Json::array({"first.xml", "last.xml"}));
    ASSERT_EQ(document["read_errors"].size(), 1u);
    const Json& error = document["read_errors"][0];
    // Pins the order of the keys: the member's name comes before the reason.
    EXPECT_EQ(error.begin().key(), "sequence_file");
    EXPECT_EQ(error["sequence_file"], failure.bad.name);
    const std::string reason = error["reason"].get<std::string>();
    if (failure.exact) {
        EXPECT_EQ(reason, failure.reason_prefix);
    } else {
        EXPECT_EQ(reason.rfind(failure.reason_prefix, 0), 0u) << reason;
        EXPECT_GT(reason.size(), failure.reason_prefix.size());
    }
    // A sequence that can't be read is still listed in sequence_files, because that list depends
    // on the name alone.
    const bool sequence = failure.bad.name.rfind("SeqContainer/", 0) == 0;
    EXPECT_EQ(document["sequence_files"],
              sequence ? Json::array({failure.bad.name}) : Json::array());
}

// Most cases check only the kind of failure, as the rest of the reason is the library's own
// wording. The size limit case is exact: one byte above MAX_XML_BYTES is declared while the real
// data is small, so the declared size alone must cause the refusal.
INSTANTIATE_TEST_SUITE_P(
    Members, MemberFailure,
    ::testing::Values(
        ReadErrorCase{"malformed_xml", member("SeqContainer/a.xml", "<a><b></a>"), "ParseError: "},
        ReadErrorCase{"damaged_deflate_stream",
                      damaged("SeqContainer/a.xml",
                              [](ZipMember& m) {
                                  // Compresses the data properly first and then changes two
                                  // neighbouring bytes in the middle. XOR with a nonzero mask and
                                  // inversion both surely alter a byte, so the stream can't stay
                                  // as it was.
                                  std::string bytes = test_support::raw_deflate(m.data);
                                  bytes[bytes.size() / 2] =
                                      static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
                                  bytes[bytes.size() / 2 + 1] =
                                      static_cast<char>(~bytes[bytes.size() / 2 + 1]);
                                  // Replaces only the stored bytes; the uncompressed data in the
                                  // member is left as it was.
                                  m.compressed_override = bytes;
                              }),
                      "BadZipFile: "},
        ReadErrorCase{
            "deflate_garbage",
            damaged("b.xml", [](ZipMember& m) { m.compressed_override = "\xff\xff\xff"; }),
            "BadZipFile: "},
        ReadErrorCase{"crc_mismatch",
                      damaged("b.xml", [](ZipMember& m) { m.recorded_crc = 0x12345678; }),
                      "BadZipFile: "},
        // Inflation stops at the declared size: a member with more data is damaged.
        ReadErrorCase{"more_data_than_declared",
                      damaged("b.xml", [](ZipMember& m) { m.recorded_size = 100; }),
                      "BadZipFile: "},
        ReadErrorCase{"declared_size_above_the_limit",
                      damaged("SeqContainer/big.xml",
                              [](ZipMember& m) { m.recorded_size = MAX_XML_BYTES + 1; }),
                      "XML превышает лимит 209715200 байт", true},
        ReadErrorCase{"text_that_is_not_utf8",
                      member("b.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xff</a>"),
                      "ParseError: "}),
    [](const auto& param_info) { return param_info.param.label; });

// Describes one of three inputs: an archive with these member names, a file with raw bytes, or no
// file at all when `missing` is set. `message` is the beginning of what follows the common head,
// not necessarily all of it.
struct ArchiveCase {
    std::string label;
    std::vector<std::string> names; // empty: the file below instead of an archive
    std::string file_bytes;
    bool missing = false;
    std::string message; // after "Экспорт Resolve не удалось открыть как DRP/ZIP: p.drp. "
};

class UnusableArchive : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(UnusableArchive, IsRefusedWithTheWrappedFailure) {
    const ArchiveCase& archive = GetParam();
    TestFolder folder;
    // Names take precedence over file_bytes. With no names and `missing` false the bytes are
    // written even if there are none, which gives the empty file; with `missing` true nothing is
    // created.
    if (!archive.names.empty()) {
        std::vector<ZipMember> members;
        for (const std::string& name : archive.names) {
            members.push_back(member(name));
        }
        test_support::write_zip(folder / "p.drp", members);
    } else if (!archive.missing) {
        test_support::write_bytes(folder / "p.drp", archive.file_bytes);
    }
    try {
        (void)inspect_drp(folder / "p.drp");
        // Without this line the test would pass when no exception is thrown, as the checks are all
        // in the handler.
        FAIL() << "the archive was scanned";
    } catch (const core::ValueError& failure) {
        // The outer failure has this kind whatever went wrong inside; the inner kind, such as
        // BadZipFile, appears as text after the head.
        EXPECT_EQ(failure.kind(), "ValueError");
        const std::string head = "Экспорт Resolve не удалось открыть как DRP/ZIP: p.drp. ";
        const std::string message = failure.what();
        // Must stop the test on a mismatch: substr below throws if the message is shorter than the
        // head.
        ASSERT_EQ(message.rfind(head, 0), 0u) << message;
        // Compares only as many bytes as the case gives, so details that follow "BadZipFile: " or
        // "FileNotFoundError: " are not pinned.
        EXPECT_EQ(message.substr(head.size(), archive.message.size()), archive.message);
        // The original exception must stay attached to the wrapping one.
        EXPECT_TRUE(failure.cause() != nullptr);
    }
}

// A repeated name is reported once: b.xml occurs three times and a.xml twice, giving "b.xml,
// a.xml", not sorted and without the single c.xml. Duplicates are refused for members that aren't
// XML too, even though those are not scanned.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnusableArchive,
    ::testing::Values(
        ArchiveCase{"duplicates_in_first_order",
                    {"b.xml", "a.xml", "b.xml", "c.xml", "b.xml", "a.xml"},
                    "",
                    false,
                    "ValueError: Duplicate ZIP members / повторяющиеся файлы в DRP: b.xml, a.xml"},
        ArchiveCase{"duplicate_non_xml_name",
                    {"media.dat", "x.xml", "media.dat"},
                    "",
                    false,
                    "ValueError: Duplicate ZIP members / повторяющиеся файлы в DRP: media.dat"},
        ArchiveCase{"not_a_zip", {}, "this is not an archive at all", false, "BadZipFile: "},
        ArchiveCase{"empty_file", {}, "", false, "BadZipFile: "},
        ArchiveCase{"missing_file", {}, "", true, "FileNotFoundError: "}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(InspectDrp, OnlyFiveDuplicatesAreNamed) {
    TestFolder folder;
    std::vector<ZipMember> members;
    // Two rounds over seven names make 14 members and seven duplicated names, two more than the
    // message may list.
    for (int round = 0; round < 2; ++round) {
        for (const char* name : {"1", "2", "3", "4", "5", "6", "7"}) {
            members.push_back(member(name));
        }
    }
    test_support::write_zip(folder / "p.drp", members);
    try {
        (void)inspect_drp(folder / "p.drp");
        FAIL();
    } catch (const core::ValueError& failure) {
        const std::string message = failure.what();
        // Takes what follows the last colon and space, which is the list itself. The comparison is
        // exact, so it also shows that nothing is added to mark the two omitted names.
        EXPECT_EQ(message.substr(message.rfind(": ") + 2), "1, 2, 3, 4, 5");
    }
}

} // namespace
} // namespace drp_edits
