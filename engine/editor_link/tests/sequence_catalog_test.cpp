// The sequence catalogue over synthetic project archives: every way a timeline names its
// sequence member, the ambiguities that drop a link, and the members passed over.
#include "editor_link/sequence_catalog.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "drp_fixture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace editor_link {
namespace {

using test_support::PrintTo;

using core::Json;
using test_support::DrpClip;
using test_support::DrpProject;
using test_support::DrpSequence;
using test_support::DrpTimeline;
using test_support::DrpTrack;
using test_support::SequenceLink;
using test_support::ZipMember;

// Checks how timelines in a project archive are tied to SeqContainer members, and how one member
// is then picked for a timeline and its nested ones found. An archive test takes the two-sequence
// project from typical(), changes it as a description or as finished zip members, and lets write()
// store it in a temporary folder for the function under test to read back. The identity and blob
// tests skip the archive and call the parsing helpers directly. Parameterised suites hold one
// situation per row, and expected members are spelled through the constants below, so the
// constants and the fixture's uuids must agree.
constexpr const char* MAIN = "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60";
constexpr const char* SECOND = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
const std::string MAIN_MEMBER = std::string("SeqContainer/") + MAIN + ".xml";
const std::string SECOND_MEMBER = std::string("SeqContainer/") + SECOND + ".xml";

// The effect payloads are one byte each because no test here looks at effects; only ids, names,
// tracks and references matter.
DrpProject typical() {
    return test_support::typical_drp_project(
        {.rich_effect_hex = "00", .composition_hex = "00", .generator_effect_hex = "00"});
}

// Writes the project's members after `edit` has changed them.
std::filesystem::path write(const test_support::TempDir& folder, const DrpProject& project,
                            const std::function<void(std::vector<ZipMember>&)>& edit = {}) {
    // Members are built first and edited afterwards, so a test can create states the project
    // description does not give, such as a wrong checksum or broken XML.
    std::vector<ZipMember> members = test_support::drp_members(project);
    // Calling an empty std::function throws, and both the default argument and many table rows
    // pass an empty one.
    if (edit) {
        edit(members);
    }
    const std::filesystem::path path = folder / "project.drp";
    test_support::write_zip(path, members, project.archive_comment);
    // The path points into the caller's folder, so that TempDir must stay alive for as long as the
    // archive is read.
    return path;
}

// The reference points into the vector: a push_back may invalidate it, so finish with it or copy
// the member before adding another.
ZipMember& member(std::vector<ZipMember>& members, const std::string& name) {
    for (ZipMember& item : members) {
        if (item.name == name) {
            return item;
        }
    }
    // A misspelled name fails the test here instead of leaving the archive unedited and the case
    // passing for the wrong reason.
    throw std::runtime_error("no member " + name);
}

// Reduces each entry to "name -> member" in catalogue order, so comparisons also fix the order of
// the entries but leave ids and references out.
std::vector<std::string> files_of(const Json& catalogue) {
    std::vector<std::string> files;
    for (const Json& entry : catalogue) {
        files.push_back(entry["name"].get<std::string>() + " -> " +
                        entry["sequence_file"].get<std::string>());
    }
    return files;
}

// ---- identities and the FieldsBlob

TEST(SequenceIdentity, NormalisesTextsAndTreatsFalseValuesAsEmpty) {
    // Outer whitespace goes first, then the braces, however many, and the rest is lower-cased: the
    // doubled closing brace here disappears too.
    EXPECT_EQ(_uuid(" {3F2C9A4E-8B1D}} \n"), "3f2c9a4e-8b1d");
    EXPECT_EQ(_uuid("{{}}"), "");
    // Whitespace is not trimmed again once the braces are off, so the inner spaces survive.
    EXPECT_EQ(_uuid("{ a }"), " a ");
    EXPECT_EQ(_uuid(Json(nullptr)), "");
    EXPECT_EQ(_uuid(Json(false)), "");
    // Zero counts as no identity, like null and false, while another number such as 57 becomes its
    // decimal text.
    EXPECT_EQ(_uuid(Json(0)), "");
    EXPECT_EQ(_uuid(Json(57)), "57");
}

struct BlobCase {
    // Becomes part of the test's name, so it must be unique in the suite and use only characters
    // GoogleTest accepts there.
    const char* name;
    // A function rather than a string, so the blob is built when the test body runs.
    std::function<std::string()> fields;
    // An empty string means that no reference may be read from the blob.
    std::string expected;
};

// Builds one record: a byte count of 12, the 12 bytes of "SeqRef" in UTF-16BE, further header
// bytes, and the value's byte count, 0x48 = 72. That last count is fixed, so a whole value must be
// 72 bytes, which is 36 characters of two bytes each.
std::string seq_ref_record(std::string_view utf16_value) {
    // The explicit length of 25 keeps the embedded zero bytes, which would otherwise end the
    // string at once. The literal is split before "e" and "f" because they are hex digits and
    // would be swallowed by the preceding \x00 escape.
    std::string record("\x00\x00\x00\x0c\x00S\x00"
                       "e\x00q\x00R\x00"
                       "e\x00"
                       "f\x00\x00\x00\x0a\x00"
                       "\x00\x00\x00\x48",
                       25);
    return record + std::string(utf16_value);
}

// A zero byte before each character is correct UTF-16BE for ASCII input only, which is enough for
// uuids: 36 characters give 72 bytes.
std::string utf16be(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

class FieldsBlob : public testing::TestWithParam<BlobCase> {};

TEST_P(FieldsBlob, ReadsOnlyOneCompleteTypedRecord) {
    EXPECT_EQ(_qt_sequence_reference(GetParam().fields()), GetParam().expected);
}

const std::string REF = "7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
// REF is SECOND in upper case, so the successful cases also prove that the value read is
// lower-cased.
const std::string REF_LOWER = SECOND;

// The reference is returned only when exactly one record yields a uuid. Two good records give
// nothing even if they agree, and a uuid outside a typed record does not count. Hex text may have
// whitespace between pairs but not inside one, and a stray character or odd digit rejects the
// whole blob.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldsBlob,
    testing::Values(
        BlobCase{"OneRecordUpperCaseUuid", [] { return test_support::drp_fields_blob_hex(REF); },
                 REF_LOWER},
        BlobCase{"LowerCaseHexWithSpacesBetweenPairs",
                 [] {
                     std::string hex = test_support::to_hex(seq_ref_record(utf16be(REF)));
                     std::string spaced;
                     for (std::size_t i = 0; i < hex.size(); i += 2) {
                         // Separators alternate as i grows by two: a space after the pair at 0, a
                         // line feed and tab after the pair at 2, a space again at 4.
                         spaced += hex.substr(i, 2) + (i % 4 == 0 ? " " : "\n\t");
                     }
                     return spaced;
                 },
                 REF_LOWER},
        BlobCase{"TheSameRecordTwice", [] { return test_support::drp_fields_blob_hex(REF, 2); },
                 ""},
        BlobCase{"NoRecordButUuidShapedBinary",
                 [] { return test_support::drp_fields_blob_hex(REF, 0); }, ""},
        BlobCase{"ValueRunsPastTheEnd",
                 [] { return test_support::to_hex(seq_ref_record(utf16be(REF)).substr(0, 95)); },
                 ""},
        BlobCase{"ValueIsNoUuid",
                 [] {
                     // The final G is no hex digit. The length is still 36, so only a check of the
                     // characters can refuse this value.
                     return test_support::to_hex(
                         seq_ref_record(utf16be("7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0G")));
                 },
                 ""},
        BlobCase{"OneValidOneDamagedRecord",
                 [] {
                     // Repeated 0xD8 bytes form high surrogates with no low ones, which is invalid
                     // UTF-16. The damaged record has the right length, so reading can go on to
                     // the next record, and it does not count as a second reference.
                     return test_support::to_hex(seq_ref_record(std::string(72, '\xd8')) +
                                                 seq_ref_record(utf16be(REF)));
                 },
                 REF_LOWER},
        BlobCase{"SpaceInsideAPair",
                 [] {
                     const std::string hex = test_support::drp_fields_blob_hex(REF);
                     return hex.substr(0, 1) + " " + hex.substr(1);
                 },
                 ""},
        BlobCase{"NotHex",
                 [] { return std::string("zz") + test_support::drp_fields_blob_hex(REF); }, ""},
        BlobCase{"OddDigitCount", [] { return test_support::drp_fields_blob_hex(REF) + "0"; }, ""},
        BlobCase{"Empty", [] { return std::string(); }, ""}),
    [](const testing::TestParamInfo<BlobCase>& row) { return std::string(row.param.name); });

// ---- the catalogue

TEST(SequenceCatalog, LinksTimelinesThroughFieldsBlobAndSeqRefElement) {
    test_support::TempDir folder;
    const Json catalogue = sequence_catalog(write(folder, typical()));
    const Json expected = Json::parse(R"([
      {"name": "Монтаж 1",
       "ids": ["d0000001-0000-4000-8000-000000000001", "e0000001-0000-4000-8000-000000000001",
               "f0000001-0000-4000-8000-000000000001", "f1000001-0000-4000-8000-000000000001"],
       "sequence_ref": "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60",
       "sequence_file": "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml"},
      {"name": "Титры",
       "ids": ["d0000002-0000-4000-8000-000000000002", "f0000002-0000-4000-8000-000000000002"],
       "sequence_ref": "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d",
       "sequence_file": "SeqContainer/7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d.xml"}])");
    // Compares whole entries, so a change to the keys, the collected ids or their order shows up
    // here; the table cases below see only name and member.
    EXPECT_EQ(catalogue, expected);
}

struct CatalogCase {
    const char* name;
    // Changes the description before the members are generated from it; may be empty.
    std::function<void(DrpProject&)> project;
    // Changes the generated members just before they are zipped; may be empty.
    std::function<void(std::vector<ZipMember>&)> members;
    std::vector<std::string> expected;
};

class Catalog : public testing::TestWithParam<CatalogCase> {};

TEST_P(Catalog, KeepsOnlyUnambiguousLinks) {
    test_support::TempDir folder;
    DrpProject project = typical();
    if (GetParam().project) {
        GetParam().project(project);
    }
    EXPECT_EQ(files_of(sequence_catalog(write(folder, project, GetParam().members))),
              GetParam().expected);
}

// Makes a timeline that names its sequence only by the tracks it lists. Its own ids end in 9 so
// that they clash with none of the typical project's, and an empty list leaves it with no link at
// all.
DrpTimeline by_tracks(std::string name, std::vector<std::string> tracks) {
    DrpTimeline timeline;
    timeline.name = std::move(name);
    timeline.db_id = "d0000009-0000-4000-8000-000000000009";
    timeline.sequence_db_id = "f0000009-0000-4000-8000-000000000009";
    timeline.link = SequenceLink::track_ids;
    timeline.track_ids = std::move(tracks);
    return timeline;
}

// The result for the unchanged project; a case expecting exactly this shows that its addition was
// ignored or merged without disturbing the two original links.
const std::vector<std::string> BOTH = {"Монтаж 1 -> " + MAIN_MEMBER, "Титры -> " + SECOND_MEMBER};

INSTANTIATE_TEST_SUITE_P(
    Cases, Catalog,
    testing::Values(
        CatalogCase{"TrackIdsOfOneSequence",
                    [](DrpProject& p) {
                        // One id is braced and upper case, the other plain: both must be
                        // normalised before they match, and both must lead to the same member.
                        p.timelines.push_back(
                            by_tracks("Дорожки", {"{A1B2C3D4-0001-4000-8000-000000000001}",
                                                  "a1b2c3d4-0002-4000-8000-000000000002"}));
                    },
                    {},
                    {BOTH[0], BOTH[1], "Дорожки -> " + MAIN_MEMBER}},
        CatalogCase{"TrackIdsInTwoSequences",
                    [](DrpProject& p) {
                        // The copied track now exists in both sequences, so its id no longer tells
                        // them apart and the added timeline is dropped.
                        p.sequences[1].video_tracks.push_back(p.sequences[0].video_tracks[0]);
                        p.timelines.push_back(
                            by_tracks("Дорожки", {"a1b2c3d4-0001-4000-8000-000000000001"}));
                    },
                    {},
                    BOTH},
        CatalogCase{"NoReferenceAndNoTracks",
                    [](DrpProject& p) { p.timelines.push_back(by_tracks("Пусто", {})); },
                    {},
                    BOTH},
        CatalogCase{"ReferenceMatchingTwoMembersIgnoresTracks",
                    [](DrpProject& p) {
                        // The second member's root DbId is the first member's uuid.
                        p.sequences[1].root_db_id = MAIN;
                        p.timelines[0].link = SequenceLink::track_ids;
                        p.timelines[0].track_ids = {"a1b2c3d4-0001-4000-8000-000000000001"};
                        // MAIN is now the file stem of one member and the root DbId of the other.
                        // The reference fits both, so the timeline is dropped, and its track is
                        // not used to break the tie.
                        p.timelines[0].sequence_ref = MAIN;
                        p.timelines[0].link = SequenceLink::seq_ref_element;
                    },
                    {},
                    {BOTH[1]}},
        CatalogCase{"SeqRefElementWinsOverFieldsBlob",
                    {},
                    [](std::vector<ZipMember>& m) {
                        std::string& xml = member(m, "MediaPool/Master/MpFolder.xml").data;
                        const std::string blob = "<FieldsBlob>";
                        const std::size_t at = xml.find(blob);
                        // Goes in front of the first FieldsBlob, which still names MAIN. The
                        // spaces and braces must be stripped for the id to match, and two
                        // timelines may then share one member.
                        xml.insert(at, std::string("<SeqRef> {") + SECOND + "} </SeqRef>");
                    },
                    {"Монтаж 1 -> " + SECOND_MEMBER, BOTH[1]}},
        CatalogCase{"DamagedSequenceMemberIsPassedOver",
                    {},
                    [](std::vector<ZipMember>& m) { member(m, SECOND_MEMBER).recorded_crc = 7; },
                    {BOTH[0]}},
        CatalogCase{"MalformedMemberIsPassedOver",
                    {},
                    [](std::vector<ZipMember>& m) {
                        // The trailing fragment makes the whole document malformed. The timelines
                        // are in this member, so the catalogue comes out empty, without an
                        // exception.
                        member(m, "MediaPool/Master/MpFolder.xml").data += "<broken";
                    },
                    {}},
        CatalogCase{"SameTimelineInTwoMembersOnce",
                    {},
                    [](std::vector<ZipMember>& m) {
                        // Copied by value, since the push_back below could move the vector's
                        // elements.
                        ZipMember copy = member(m, "MediaPool/Master/MpFolder.xml");
                        copy.name = "MediaPool/Copy/MpFolder.XML";
                        m.push_back(copy);
                    },
                    BOTH},
        CatalogCase{"TimelineInsideASequenceMemberCounts",
                    {},
                    [](std::vector<ZipMember>& m) {
                        // A copy, because the member's own text is cut down in the next statement
                        // while the folder body is still needed afterwards.
                        std::string pool = member(m, "MediaPool/Master/MpFolder.xml").data;
                        member(m, "MediaPool/Master/MpFolder.xml").data =
                            pool.substr(0, pool.find("<Sm2MpFolder")) + "<Sm2MpFolder/>";
                        std::string& sequence = member(m, SECOND_MEMBER).data;
                        const std::size_t root = pool.find("<Sm2MpFolder");
                        const std::string body = pool.substr(root);
                        // The whole media-pool folder nested under the second sequence's root.
                        const std::size_t close = sequence.rfind("</Sm2SequenceContainer>");
                        // Inserting before the last closing tag keeps the member well-formed, with
                        // the timelines now found only in a SeqContainer file.
                        sequence.insert(close, body);
                    },
                    BOTH},
        CatalogCase{"NonXmlMembersAreNotRead",
                    [](DrpProject& p) {
                        ZipMember text;
                        text.name = "SeqContainer/readme.txt";
                        // Well-formed sequence XML on purpose, so that only the .txt name can be
                        // the reason for passing it over.
                        text.data = "<Sm2SequenceContainer DbId=\"x\"/>";
                        p.extra_members.push_back(text);
                    },
                    {},
                    BOTH}),
    [](const testing::TestParamInfo<CatalogCase>& row) { return std::string(row.param.name); });

TEST(SequenceCatalog, AnArchiveThatCannotBeOpenedRaisesTheReaderError) {
    test_support::TempDir folder;
    // Unlike a damaged member, which is skipped, an archive that is missing or is no zip at all
    // must reach the caller as an error.
    EXPECT_THROW(sequence_catalog(folder / "missing.drp"), core::FileNotFoundError);
    test_support::write_bytes(folder / "plain.drp", "not a zip archive");
    EXPECT_THROW(sequence_catalog(folder / "plain.drp"), core::BadZipFile);
}

// ---- picking the active timeline's member

struct PickCase {
    const char* name;
    std::function<void(DrpProject&)> project;
    // Tried before the name, as a member's stem or as a timeline id from the catalogue, after
    // normalising braces and case.
    std::string uid;
    std::string timeline_name;
    std::vector<std::string> expected;
};

class Pick : public testing::TestWithParam<PickCase> {};

TEST_P(Pick, ChoosesOneMemberOrNone) {
    test_support::TempDir folder;
    DrpProject project = typical();
    if (GetParam().project) {
        GetParam().project(project);
    }
    EXPECT_EQ(_pick_seq_files(write(folder, project), GetParam().uid, GetParam().timeline_name),
              GetParam().expected);
}

// Leaves the first timeline and the sequence it links to, so the archive holds a single sequence
// member.
void only_main(DrpProject& p) {
    p.sequences.resize(1);
    p.timelines.resize(1);
}

// The order of preference is the identity, then the exact case-sensitive name, then the only
// member there is. An identity that is unknown falls through to the next step, but one that fits
// two members ends the search with nothing, even when the name would decide it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pick,
    testing::Values(
        PickCase{"StemOfOneMember", {}, std::string("{") + SECOND + "}", "", {SECOND_MEMBER}},
        PickCase{"TimelineIdInTheCatalogue",
                 {},
                 "D0000001-0000-4000-8000-000000000001",
                 "",
                 {MAIN_MEMBER}},
        PickCase{"AmbiguousIdentityIgnoresTheName",
                 [](DrpProject& p) { p.timelines[1].db_id = p.timelines[0].db_id; },
                 "d0000001-0000-4000-8000-000000000001",
                 "Титры",
                 {}},
        PickCase{"ExactName", {}, "unknown", "Титры", {SECOND_MEMBER}},
        PickCase{"NameDiffersInCase", {}, "", "титры", {}},
        PickCase{"SingleMemberFallback", only_main, "unknown", "Другой", {MAIN_MEMBER}},
        PickCase{"SingleUnlinkedMemberFallback",
                 [](DrpProject& p) {
                     only_main(p);
                     // With no timelines the catalogue is empty, so the fallback must count the
                     // archive's sequence members, not the catalogue's entries.
                     p.timelines.clear();
                 },
                 "",
                 "",
                 {MAIN_MEMBER}},
        PickCase{"TwoMembersNoMatch", {}, "", "", {}}),
    [](const testing::TestParamInfo<PickCase>& row) { return std::string(row.param.name); });

// ---- nested timelines

TEST(NestedSequences, FollowsReferenceElementsOfTheChosenMembersOnly) {
    test_support::TempDir folder;
    DrpProject project = typical();
    DrpSequence third = project.sequences[1];
    third.uuid = "9c9c9c9c-0000-4000-8000-000000000003";
    // A fresh track id keeps the copied sequence from sharing that track with the one it came
    // from.
    third.video_tracks[0].db_id = "a1b2c3d4-0009-4000-8000-000000000009";
    project.sequences.push_back(third);
    DrpTimeline shared = project.timelines[1];
    shared.name = "Вложенный";
    shared.sequence_ref = third.uuid;
    // The same timeline id as "Титры": the identity maps to both members.
    project.timelines.push_back(shared);
    const std::filesystem::path path = write(folder, project, [&](std::vector<ZipMember>& m) {
        std::string& xml = member(m, MAIN_MEMBER).data;
        // The plain video clip refers to "Титры" by its timeline id, the audio clip has
        // an empty reference, and a reference to the chosen member itself is ignored.
        const std::size_t first = xml.find("<MediaRef></MediaRef>");
        // 21 is the length of the empty element being replaced, 10 for the opening tag and 11 for
        // the closing one. The id is braced and upper case, so it too has to be normalised.
        xml.replace(first, 21, "<MediaRef>{D0000002-0000-4000-8000-000000000002}</MediaRef>");
        xml.insert(xml.rfind("</Sm2SequenceContainer>"),
                   std::string("<TimelineRef>") + MAIN + "</TimelineRef>");
    });
    const std::vector<std::string> third_member = {"SeqContainer/" + third.uuid + ".xml"};
    // One reference yields two members because the shared timeline id belongs to both; the
    // self-reference adds nothing.
    EXPECT_EQ(_nested_sequence_files(path, {MAIN_MEMBER}),
              (std::vector<std::string>{SECOND_MEMBER, third_member[0]}));
    // The second sequence refers to no other timeline, and a chosen member that the archive does
    // not hold is passed over without an error.
    EXPECT_EQ(_nested_sequence_files(path, {SECOND_MEMBER, "SeqContainer/none.xml"}),
              std::vector<std::string>{});
    // Members already chosen are left out of the answer, so only the third remains.
    EXPECT_EQ(_nested_sequence_files(path, {MAIN_MEMBER, SECOND_MEMBER}), third_member);
}

TEST(NestedSequences, WithoutOtherTimelinesNothingIsNested) {
    test_support::TempDir folder;
    DrpProject project = typical();
    only_main(project);
    EXPECT_EQ(_nested_sequence_files(write(folder, project), {MAIN_MEMBER}),
              std::vector<std::string>{});
}

} // namespace
} // namespace editor_link
