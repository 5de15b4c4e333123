// File mode over synthetic project archives with real title payloads: the scan's
// entries, labels and warnings, the entry ids, and every refusal of the apply before
// anything is written.
#include "offline_drp/offline_drp.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "drp_fixture.hpp"
#include "editor_link/sequence_catalog.hpp"
#include "temp_dir.hpp"
#include "titled_drp_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace offline_drp {
namespace {

using test_support::PrintTo;

using core::Json;
using test_support::DrpProject;
using test_support::ZipMember;

// Member of the main timeline. Its full name goes into the expected entry ids, and its stem is the
// expected label when the timeline has no name.
constexpr const char* MAIN_MEMBER = "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml";
// Member that the tests damage or give a second title; the main member stays intact meanwhile, so
// its entries can still be checked.
constexpr const char* SECOND_MEMBER = "SeqContainer/7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d.xml";
constexpr const char* POOL_MEMBER = "MediaPool/Master/MpFolder.xml";

// The base project for these tests, with a Rich title, a Text+ title and a generator. The apply
// tests correct the misspelt "Заголовак" to "Заголовок", while the generator text serves as the
// one to leave alone or to tamper with.
DrpProject sample_project() {
    return test_support::typical_drp_project(
        {.rich_effect_hex = test_support::rich_title_hex(u"Превед мир"),
         .composition_hex = test_support::text_plus_composition_hex("Заголовак"),
         .generator_effect_hex = test_support::rich_title_hex(u"Генератор")});
}

// Returns a reference into the list, so a change made through it ends up in the archive written
// afterwards. A missing name throws, so an edit cannot silently miss its member when the fixture
// changes.
ZipMember& member(std::vector<ZipMember>& members, const std::string& name) {
    for (ZipMember& item : members) {
        if (item.name == name) {
            return item;
        }
    }
    throw std::runtime_error("no member " + name);
}

class FileMode : public testing::Test {
protected:
    // Builds the members, lets `edit` alter them and then writes the zip. The edit comes before
    // zipping, so damage to a member's text is wrapped in a sound archive and reaches the XML
    // reader rather than failing as a broken zip.
    std::filesystem::path write(const DrpProject& project,
                                const std::function<void(std::vector<ZipMember>&)>& edit = {}) {
        std::vector<ZipMember> members = test_support::drp_members(project);
        if (edit) {
            edit(members);
        }
        test_support::write_zip(source, members, project.archive_comment);
        return source;
    }

    // First entry whose key has the value. The result refers into `scan`, so the scan must be a
    // named variable that outlives it. Entries without the key are passed over, because at() would
    // throw for them.
    const Json& entry_where(const Json& scan, const std::string& key, const Json& value) {
        for (const Json& entry : scan.at("entries")) {
            if (entry.contains(key) && entry.at(key) == value) {
                return entry;
            }
        }
        throw std::runtime_error("no entry with " + key + " = " + value.dump());
    }

    // Sorted because a directory is listed in no particular order and the result is compared as a
    // list.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before `source`, which is built from it; members are initialised in the order of
    // declaration.
    test_support::TempDir folder;
    // The two dots show that the project name loses the last extension alone, and the Cyrillic
    // name takes the path through non-ASCII handling.
    std::filesystem::path source = folder / "Фильм.v2.drp";
};

// Keys in stored order. The Json type keeps the order of insertion, so the tests can check the
// place of a key as well as its presence.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// ---- the scan

TEST_F(FileMode, ScanListsEveryTextWithItsLabelInOrder) {
    // One full scan of the undamaged project, checked from the outside in: top-level keys, then
    // the order of entries, then single entries of three kinds.
    const Json scan = scan_offline_drp(write(sample_project()));
    EXPECT_EQ(keys_of(scan),
              (std::vector<std::string>{"format", "mode", "source_drp", "source_sha256",
                                        "project_name", "timeline", "drp_export",
                                        "sequence_catalog", "entries", "unsupported", "warnings"}));
    EXPECT_EQ(scan["format"], "resolve-project-file-scan-v1");
    EXPECT_EQ(scan["mode"], "file");
    // The scan resolves the path before storing it, so the expected value is made canonical too; a
    // temporary folder may be reached through a link.
    EXPECT_EQ(scan["source_drp"], std::filesystem::weakly_canonical(source).string());
    EXPECT_EQ(scan["project_name"], "Фильм.v2");
    EXPECT_EQ(scan["timeline"], Json::parse(R"({"name": "Все таймлайны и медиапул", "uuid": ""})"));
    // The same digest stands in two places. The apply compares them, so an untouched scan has to
    // have them equal.
    EXPECT_EQ(scan["source_sha256"], scan["drp_export"]["source_sha256"]);
    EXPECT_EQ(scan["sequence_catalog"].size(), 2u);
    // Built from the members the scan read, it is the catalogue of the archive itself.
    EXPECT_EQ(scan["sequence_catalog"], editor_link::sequence_catalog(source));
    EXPECT_EQ(scan["warnings"], Json::array());

    // Each entry is reduced to "label start text", which makes the whole sort visible in one
    // comparison. Starts are numbers, and two entries of "Монтаж 1" share the start 86400, so the
    // track and id columns settle their order.
    std::vector<std::string> order;
    for (const Json& entry : scan["entries"]) {
        order.push_back(entry["timeline_name"].get<std::string>() + " " +
                        std::to_string(entry["start"].get<std::int64_t>()) + " " +
                        entry["original_text"].get<std::string>());
    }
    // Code-point order: "Медиапул" sorts before "Монтаж".
    EXPECT_EQ(order, (std::vector<std::string>{
                         "Медиапул / проект 0 Генератор", "Монтаж 1 86400 Превед мир",
                         "Монтаж 1 86400 Привет, мир",
                         "Монтаж 1 86448 Цены <со скидкой> & \"акции\"\r\nвторая строка",
                         "Монтаж 1 86600 Заголовак", "Титры 86400 Превед мир"}));

    const Json& rich = entry_where(scan, "legacy_id", "c0000001-0000-4000-8000-000000000001");
    EXPECT_EQ(rich["id"], std::string("drp-file:[\"") + MAIN_MEMBER +
                              "\", \"c0000001-0000-4000-8000-000000000001\"]");
    EXPECT_EQ(rich["source"], "drp");
    EXPECT_EQ(rich["kind"], "Text");
    EXPECT_EQ(rich["track"], 1);
    EXPECT_EQ(rich["track_type"], "video");
    // Start 86400 plus a duration of 120 frames; the end is the sum, the first frame after the
    // clip.
    EXPECT_EQ(rich["end"], 86520);
    EXPECT_EQ(rich["clip_name"], "Text");
    EXPECT_EQ(rich["editable"], true);
    EXPECT_EQ(rich["supported"], true);
    EXPECT_EQ(rich["read_only"], false);
    // The record's own keys first, the file-mode keys after them.
    const std::vector<std::string> keys = keys_of(rich);
    // The last six keys are those the record did not have itself, appended in the order of
    // EntryKey. The other entry keys, such as "id" and "source", were in the record already and
    // kept their places.
    const std::vector<std::string> tail(keys.end() - 6, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"legacy_id", "track", "start", "end", "timeline_name",
                                              "read_only"}));
    EXPECT_EQ(keys.front(), "sequence_file");

    const Json& fusion = entry_where(scan, "original_text", "Заголовак");
    EXPECT_EQ(fusion["kind"], "Text+");
    EXPECT_EQ(fusion["track"], 2);
    EXPECT_EQ(fusion["clip_name"], "Fusion Title");
    EXPECT_EQ(keys_of(fusion).back(), "timeline_name"); // its read_only stays in place
    EXPECT_EQ(fusion["read_only"], false);

    const Json& subtitle = entry_where(scan, "original_text", "Привет, мир");
    // The record's own track type and kind win over the defaults "video" and "Text", which apply
    // to missing keys.
    EXPECT_EQ(subtitle["track_type"], "subtitle");
    EXPECT_EQ(subtitle["kind"], "Subtitle");
}

// A change to the sample project and the label that the main member's entries must then carry.
struct LabelCase {
    const char* name;
    std::function<void(DrpProject&)> project;
    std::string main_label;
};

class Labels : public FileMode, public testing::WithParamInterface<LabelCase> {};

// Finds the entry by its record id, because the label is the very thing that changes between the
// cases.
TEST_P(Labels, NameTheTimelinesOfAMember) {
    DrpProject project = sample_project();
    GetParam().project(project);
    const Json scan = scan_offline_drp(write(project));
    EXPECT_EQ(
        entry_where(scan, "legacy_id", "c0000001-0000-4000-8000-000000000001")["timeline_name"],
        GetParam().main_label);
}

// A copy of the first timeline under a new name that still leads to the same member. Replacing the
// first character of both ids makes them differ from the original, so two copies in one project
// need different tags.
test_support::DrpTimeline another(const DrpProject& project, std::string name, char tag) {
    test_support::DrpTimeline timeline = project.timelines[0];
    timeline.name = std::move(name);
    timeline.db_id[0] = tag;
    // Cleared together with the unique sequence id below, so the copy does not carry values that
    // belong to the first timeline.
    timeline.timeline_clip_id.clear();
    timeline.sequence_db_id[0] = tag;
    timeline.unique_sequence_id.clear();
    return timeline;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Labels,
    testing::Values(LabelCase{"TwoNamesAndARepeat",
                              [](DrpProject& p) {
                                  p.timelines.push_back(another(p, "B", 'a'));
                                  // Repeats the name of the first timeline. The collected names
                                  // are "Монтаж 1", "B", "Монтаж 1", and the label must name each
                                  // once, in first-seen order.
                                  p.timelines.push_back(another(p, "Монтаж 1", 'b'));
                              },
                              "Монтаж 1 / B"},
                    LabelCase{"NoTimelineGivesTheStem",
                              [](DrpProject& p) { p.timelines.erase(p.timelines.begin()); },
                              "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60"},
                    LabelCase{"OnlyEmptyNamesFallBack",
                              [](DrpProject& p) {
                                  // Both timelines are found for the member, but their names
                                  // reduce to a single empty text, so the label is empty and the
                                  // stem is used instead.
                                  p.timelines[0].name = "";
                                  p.timelines.push_back(another(p, "", 'a'));
                              },
                              "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60"}),
    [](const testing::TestParamInfo<LabelCase>& row) { return std::string(row.param.name); });

TEST_F(FileMode, ABrokenMemberBecomesAWarningAndTheScanGoesOn) {
    const Json scan = scan_offline_drp(write(sample_project(), [](std::vector<ZipMember>& m) {
        // Text added after the end of a complete document makes the XML ill-formed, while the zip
        // around it stays valid.
        member(m, SECOND_MEMBER).data += "<unclosed>";
    }));
    ASSERT_EQ(scan["warnings"].size(), 1u);
    // rfind with position 0 can match at the very start alone, so this is a starts-with test. The
    // rest of the message comes from the XML parser and is not pinned.
    EXPECT_EQ(scan["warnings"][0].get<std::string>().rfind(
                  std::string(SECOND_MEMBER) + ": ParseError: ", 0),
              0u);
    // The undamaged sample gives six entries; the one from the broken member, labelled "Титры", is
    // gone and the other five remain.
    EXPECT_EQ(scan["entries"].size(), 5u);
}

// Two Rich carriers under one clip share the clip's id: both move to the unsupported list.
void duplicate_title(std::vector<ZipMember>& members) {
    // The new carrier is put before the existing one, so "Второй" is the first record of the
    // shared id and the one that the scan must pick. Should the tag be absent, insert throws for
    // the invalid position.
    std::string& xml = member(members, SECOND_MEMBER).data;
    const std::size_t at = xml.find("<EffectFiltersBA>");
    xml.insert(at, "<EffectFiltersBA>" + test_support::rich_title_hex(u"Второй") +
                       "</EffectFiltersBA>\r\n");
}

TEST_F(FileMode, AnAmbiguousIdGivesOneReadOnlyEntryThatTheApplyAccepts) {
    const Json scan = scan_offline_drp(write(sample_project(), duplicate_title));
    std::vector<Json> ambiguous;
    for (const Json& entry : scan["entries"]) {
        if (entry["legacy_id"] == "c0000007-0000-4000-8000-000000000007") {
            ambiguous.push_back(entry);
        }
    }
    // Two records share the id, yet one entry comes out. Two would have the same entry id and make
    // the apply refuse the scan.
    ASSERT_EQ(ambiguous.size(), 1u);
    EXPECT_EQ(ambiguous[0]["original_text"], "Второй");
    EXPECT_EQ(ambiguous[0]["editable"], false);
    EXPECT_EQ(ambiguous[0]["read_only"], true);

    // Unchanged, the read-only entry passes and the other edit is written.
    Json reviewed = scan;
    // Edits a different title and leaves the ambiguous entry as scanned, to show that a read-only
    // entry in the list does not block the write.
    for (Json& entry : reviewed["entries"]) {
        if (entry["original_text"] == "Заголовак") {
            entry["new_text"] = "Заголовок";
        }
    }
    const Json result = apply_offline_drp(reviewed, folder / "out.drp");
    EXPECT_EQ(result["modified_titles"], 1);
}

// ---- entry ids

TEST(FileEntryId, EscapesLikeJsonAndKeepsCyrillic) {
    // Quote, backslash, newline and a control are escaped while Cyrillic stays readable. The input
    // has "id" first, the result the member first: the order is fixed by the code and not by the
    // record.
    EXPECT_EQ(
        _identity(Json::parse(R"({"id": "a\"b\\c\nd\u0001", "sequence_file": "Seq/Тит.xml"})")),
        "drp-file:[\"Seq/Тит.xml\", \"a\\\"b\\\\c\\nd\\u0001\"]");
    // The remaining short escapes, and 0x7f, which lies above the range of escaped controls and
    // passes through as it is.
    EXPECT_EQ(_identity(Json::parse(R"({"sequence_file": "x\t\b\f\r", "id": "\u007f"})")),
              "drp-file:[\"x\\t\\b\\f\\r\", \"\u007f\"]");
    EXPECT_THROW(_identity(Json::array()), core::TypeError);
    // No member name: an id built without it could collide with the same record id in another
    // member, so this is an error and not a null.
    EXPECT_THROW(_identity(Json::parse(R"({"id": "a"})")), core::KeyError);
}

// ---- the apply

TEST_F(FileMode, ApplyWritesTheReviewedTextsAndReportsTheResult) {
    // The scan is kept as it is beside the reviewed copy, so the result can be compared with the
    // state before the edit.
    const Json scan = scan_offline_drp(write(sample_project()));
    Json reviewed = scan;
    for (Json& entry : reviewed["entries"]) {
        if (entry["original_text"] == "Заголовак") {
            entry["new_text"] = "Заголовок";
        } else if (entry["original_text"] == "Генератор") {
            entry.erase("new_text"); // treated as unchanged
        }
    }
    const std::filesystem::path target = folder / "Исправленный.drp";
    const Json result = apply_offline_drp(reviewed, target);
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"output", "modified_titles", "sha256",
                                                         "edited_titles", "original_project"}));
    // The count covers changed texts: the sample has six entries, five were left alone and one was
    // edited.
    EXPECT_EQ(result["modified_titles"], 1);
    EXPECT_EQ(result["edited_titles"], 1);
    EXPECT_EQ(result["original_project"], scan["source_drp"]);
    // The source still has the digest of the first scan, so the apply wrote a new file and did not
    // touch the original.
    EXPECT_EQ(scan_offline_drp(source)["source_sha256"], scan["source_sha256"]);
    // Reads the written file back. The entry is found by its record id, since its text is what
    // changed, and this also shows that the id survives the write.
    const Json again = scan_offline_drp(target);
    EXPECT_EQ(
        entry_where(again, "legacy_id",
                    entry_where(scan, "original_text", "Заголовак")["legacy_id"])["original_text"],
        "Заголовок");
}

// One way to spoil an otherwise valid scan and the exact sentence that must answer it.
struct RefusalCase {
    const char* name;
    std::function<void(Json&)> change;
    std::string message;
};

class ApplyRefusals : public FileMode, public testing::WithParamInterface<RefusalCase> {};

// Finds an entry by its original text and returns it for changing. A text that is not there throws
// std::runtime_error, which the test's handler for core::Error does not take for a refusal.
Json& entry_with_text(Json& scan, const std::string& text) {
    for (Json& entry : scan["entries"]) {
        if (entry["original_text"] == text) {
            return entry;
        }
    }
    throw std::runtime_error("no entry " + text);
}

TEST_P(ApplyRefusals, RefuseBeforeAnythingIsWritten) {
    // The duplicated title supplies the read-only entry "Второй", which one of the cases tries to
    // change.
    Json scan = scan_offline_drp(write(sample_project(), duplicate_title));
    // A good edit is in the list before the change, so in most rows the refusal shows that one bad
    // entry stops the valid edit too. The NoChanges and EmptyEntries rows undo it.
    entry_with_text(scan, "Заголовак")["new_text"] = "Заголовок";
    GetParam().change(scan);
    try {
        apply_offline_drp(scan, folder / "out.drp");
        FAIL() << "no refusal";
    } catch (const core::Error& failure) {
        // Compares the whole sentence, since several refusals share one error class and the class
        // alone would not tell which check fired.
        EXPECT_EQ(std::string(failure.what()), GetParam().message);
    }
    // The source archive must be the sole file in the folder: neither the target nor a temporary
    // file may be left behind.
    EXPECT_EQ(folder_names(), std::vector<std::string>{source.filename().string()});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyRefusals,
    testing::Values(
        RefusalCase{"WrongFormat", [](Json& s) { s["format"] = "resolve-project-file-scan-v2"; },
                    "Некорректный результат чтения DRP"},
        RefusalCase{"MissingMode", [](Json& s) { s.erase("mode"); },
                    "Некорректный результат чтения DRP"},
        RefusalCase{"DigestDiffersFromItsDocument",
                    [](Json& s) { s["source_sha256"] = std::string(64, '0'); },
                    "Контрольная сумма проекта не совпадает с результатом чтения"},
        RefusalCase{"RepeatedIdEvenUnchanged",
                    [](Json& s) { s["entries"].push_back(s["entries"][0]); },
                    "Повторяющийся идентификатор текста в списке правок"},
        RefusalCase{"UnknownId", [](Json& s) { s["entries"][0]["id"] = "drp-file:[\"x\", \"y\"]"; },
                    "Поле текста отсутствует или доступно только для чтения"},
        RefusalCase{"ReadOnlyTextChanged",
                    [](Json& s) { entry_with_text(s, "Второй")["new_text"] = "Третий"; },
                    "Поле текста отсутствует или доступно только для чтения"},
        RefusalCase{"OriginalChangedAfterTheScan",
                    [](Json& s) { entry_with_text(s, "Генератор")["original_text"] = "Другой"; },
                    "Исходный текст изменён после чтения проекта"},
        RefusalCase{"NewTextNull",
                    [](Json& s) { entry_with_text(s, "Генератор")["new_text"] = nullptr; },
                    "Исходный текст изменён после чтения проекта"},
        RefusalCase{"NoChanges",
                    [](Json& s) {
                        // Resets each entry, including the edit made before the change, so every
                        // check passes and the refusal comes from the write step, which finds
                        // nothing to do.
                        for (Json& entry : s["entries"]) {
                            entry["new_text"] = entry["original_text"];
                        }
                    },
                    "No title changes requested; output not created"},
        RefusalCase{"EmptyEntries", [](Json& s) { s["entries"] = Json::array(); },
                    "No title changes requested; output not created"}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

TEST_F(FileMode, ApplyTakesOnlyARecordScan) {
    // An array is stopped by the first check. It gives a TypeError for the wrong shape, not the
    // format message meant for records.
    EXPECT_THROW(apply_offline_drp(Json::array(), folder / "out.drp"), core::TypeError);
    Json scan = scan_offline_drp(write(sample_project()));
    // With format and mode intact the scan passes the first checks, so the KeyError can come from
    // the missing document alone.
    scan.erase("drp_export");
    EXPECT_THROW(apply_offline_drp(scan, folder / "out.drp"), core::KeyError);
}

} // namespace
} // namespace offline_drp
