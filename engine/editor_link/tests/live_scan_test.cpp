// The active-timeline scan against the simulated Resolve: backup, archive rows, Fusion
// rows, their merge, and what the scan reports when the backup cannot be used; and the
// row and merge rules on their own.
#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "drp_edits/archive.hpp"
#include "editor_link/sequence_catalog.hpp"
#include "live_fixture.hpp"

#include <regex>

namespace editor_link {
namespace {

using test_support::PrintTo;

using testing_support::entry_with;
using testing_support::Json;
namespace fake = test_support::fake_resolve;

// Composed from a live Fusion row: track 2, start 86600, end 86696, composition 1, node path
// Template. LIVE_ID below has the same shape. This title is also in the archive, so the tests look
// the id up to see which of the two rows survived the merge.
const std::string TEMPLATE_ID = "fusion:2:86600:86696:1:Template";
// The fixed tail of the error for an unreadable backup. The middle of that error carries the zip
// reader's own wording, so the test checks only its start and this ending.
const std::string KEPT = ". Статические тексты, доступные через Fusion API, остаются доступны.";
// The scan reports this sentence twice, as a warning and as the reason of an unsupported row, and
// the test compares both with this one constant.
const std::string UNMATCHED =
    "Нельзя однозначно сопоставить экспортированную XML-последовательность с активным "
    "таймлайном. Доступны только тексты через Fusion API; для всех последовательностей откройте "
    "DRP-файл.";

// Returns the keys in iteration order. The expected lists are not alphabetical, so comparing
// against them also pins the order of the fields and relies on Json keeping insertion order.
std::vector<std::string> keys_of(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Pulls one field out of every row as text, in row order, so a single comparison checks both the
// values and the sorting. The key has to be present in each row, because the lookup on a const row
// cannot add it.
std::vector<std::string> column(const Json& rows, const char* key) {
    std::vector<std::string> values;
    for (const Json& row : rows) {
        values.push_back(core::py_str(row[key]));
    }
    return values;
}

// Each test changes the simulated world first and scans afterwards, then compares the returned
// record with the calls the editor received and the files in the backup folder.
class LiveScan : public testing_support::LiveTest {};

TEST_F(LiveScan, ListsArchiveAndFusionTitlesOfTheActiveTimeline) {
    // The member has to be called through this, because the local variable of the same name
    // already hides it inside its own initializer.
    const Json scan = this->scan();
    // Pins the full set of top-level fields and their order, so adding, dropping or moving one
    // fails here.
    EXPECT_EQ(keys_of(scan),
              (std::vector<std::string>{"format", "project_name", "timeline", "backup_path",
                                        "backup_sha256", "entries", "unsupported", "warnings",
                                        "drp_read_error", "sequence_files", "scope", "scope_notice",
                                        "out_of_scope_titles", "nested_sequence_files"}));
    EXPECT_EQ(scan["format"], "resolve-active-timeline-ondrivel-r02");
    EXPECT_EQ(scan["project_name"], fake::PROJECT);
    EXPECT_EQ(scan["timeline"], Json({{"name", "Монтаж 1"}, {"uuid", fake::MAIN_UID}}));

    const std::filesystem::path backup = scan["backup_path"].get<std::string>();
    EXPECT_EQ(backup.parent_path(), backups);
    // The name is the project, an eight-digit and a six-digit stamp, then eight hex digits, joined
    // by double underscores. The whole name must match, so an extra suffix fails too.
    EXPECT_TRUE(std::regex_match(backup.filename().string(),
                                 std::regex("Фильм__[0-9]{8}_[0-9]{6}__[0-9a-f]{8}\\.drp")))
        << backup;
    // The hash is computed again from the file on disk, so the reported value has to describe the
    // backup that was actually left there.
    EXPECT_EQ(scan["backup_sha256"], drp_edits::sha256(backup));
    EXPECT_EQ(backup_names().size(), 1u);

    // Sorted by start, track and id: the Rich title and both subtitles from the archive,
    // the Fusion title kept out of the archive, and the archived Text+ title, once, as
    // its archive row.
    const Json& entries = scan["entries"];
    EXPECT_EQ(column(entries, "original_text"),
              (std::vector<std::string>{"Привет, мир", "Превед мир", "Превет всем", "Вторая строка",
                                        "Заголовак"}));
    // Only the third row comes from Fusion. The last one is Text+ as well, yet its source is the
    // archive, since equal texts keep the archive row.
    EXPECT_EQ(column(entries, "source"),
              (std::vector<std::string>{"drp", "drp", "fusion", "drp", "drp"}));
    EXPECT_EQ(column(entries, "kind"),
              (std::vector<std::string>{"Subtitle", "Text", "Text+", "Subtitle", "Text+"}));
    EXPECT_EQ(entries[2]["id"], fake::FUSION_ID);
    // The live twin of the archived Text+ title must be gone; if it stayed, the same field would
    // be offered twice under two ids.
    EXPECT_EQ(entry_with(entries, "id", TEMPLATE_ID), nullptr);
    const Json& rich = entries[1];
    EXPECT_EQ(keys_of(rich),
              (std::vector<std::string>{"id", "kind", "source", "track", "track_type", "start",
                                        "end", "clip_name", "sequence_file", "legacy_id",
                                        "container_id", "fusion_node", "fusion_path", "comp_index",
                                        "original_text", "new_text", "supported"}));
    // An archive id is the prefix, the sequence file and the title's own id joined by colons.
    // _offline_row builds it, as the Bare case below shows with legacy:S.xml:c1.
    EXPECT_EQ(rich["id"], "legacy:" + fake::MAIN_MEMBER + ":" + fake::MAIN_UID + "-v1-0");
    EXPECT_EQ(rich["track"], 1);
    EXPECT_EQ(rich["start"], 86400);
    EXPECT_EQ(rich["end"], 86520);
    EXPECT_EQ(rich["track_type"], "video");
    EXPECT_EQ(entries[0]["track_type"], "subtitle");

    // Both subtitles come from distinct containers, so the editor's note about them goes.
    EXPECT_EQ(scan["unsupported"], Json::array());
    EXPECT_EQ(scan["warnings"], Json::array());
    EXPECT_EQ(scan["drp_read_error"], "");
    // Only the member of the active timeline is listed, although the archive holds a title
    // elsewhere too, which the count below reports.
    EXPECT_EQ(scan["sequence_files"], Json::array({fake::MAIN_MEMBER}));
    EXPECT_EQ(scan["scope"], "active_timeline");
    // The same count appears inside the notice, so the number and the sentence must change
    // together.
    EXPECT_EQ(scan["out_of_scope_titles"], 1);
    EXPECT_EQ(scan["scope_notice"],
              "Прочитан только активный таймлайн. В других частях проекта найдено текстовых "
              "полей: 1. Чтобы проверить весь проект, откройте его DRP-файл.");
    EXPECT_EQ(scan["nested_sequence_files"], Json::array());

    // The export is asked for under the project's name; nothing is saved or written.
    const std::vector<Json> exports = calls("ExportProject");
    // This has to stop the test on a mismatch, because the next check indexes the first call.
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0]["args"], Json::array({fake::PROJECT, backup.string()}));
    EXPECT_TRUE(calls("SaveProject").empty());
    EXPECT_TRUE(calls("SetInput").empty());
}

TEST_F(LiveScan, AFusionTextThatDiffersFromTheBackupIsListedFromFusion) {
    // An unsaved edit: the live text is new, the exported backup holds the saved one.
    resolve_world.world["projects"][0]["saved"] = resolve_world.world["projects"][0]["working"];
    item(fake::PROJECT, 2, 0)["comps"][0]["tools"][0]["text"] = "Заголовок";
    const Json scan = this->scan();
    // The live id is present this time: when the texts differ, the merge keeps the Fusion row in
    // place of the archive row.
    const Json* live = entry_with(scan["entries"], "id", TEMPLATE_ID);
    ASSERT_NE(live, nullptr) << scan["entries"].dump();
    EXPECT_EQ((*live)["original_text"], "Заголовок");
    // The saved text must not be listed beside the live one, or one field would be offered with
    // two different originals.
    EXPECT_EQ(entry_with(scan["entries"], "original_text", "Заголовак"), nullptr);
    EXPECT_EQ(scan["warnings"],
              Json::array({"Текст Fusion в DRP и API различается: Fusion Title"}));
}

TEST_F(LiveScan, ABackupThatIsNoArchiveLeavesTheFusionTitles) {
    // Makes the export write a file of 200 bytes. That passes the size check, which accepts 128
    // bytes, so the failure comes later, when the file is opened as an archive, and the scan
    // returns a result instead of throwing.
    resolve_world.add_fault({{"object", "ProjectManager"},
                             {"method", "ExportProject"},
                             {"action", "export"},
                             {"mode", "size:200"}});
    const Json scan = this->scan();
    // Both live titles are listed under their Fusion ids. With no archive rows to match, the
    // Template title now keeps the id that the first test expects to be absent.
    EXPECT_EQ(column(scan["entries"], "id"),
              (std::vector<std::string>{fake::FUSION_ID, TEMPLATE_ID}));
    const std::string error = scan["drp_read_error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Не удалось разобрать экспортированный DRP: Экспорт Resolve не "
                                  "удалось открыть как DRP/ZIP: "))
        << error;
    EXPECT_TRUE(error.ends_with(KEPT)) << error;
    // One error text is reported in three places: the read error, the only warning and the reason
    // of the DRP row below.
    EXPECT_EQ(scan["warnings"], Json::array({error}));
    // Without the archive the two subtitles on track 1 cannot be read, so they are counted in one
    // row marked api_only. In the first test the archive supplied them and this list was empty.
    EXPECT_EQ(scan["unsupported"],
              Json::array({{{"kind", "Subtitle"},
                            {"track", 1},
                            {"count", 2},
                            {"api_only", true},
                            {"reason", "2 субтитров требуют чтения через DRP"}},
                           {{"kind", "DRP"}, {"reason", error}}}));
    EXPECT_EQ(scan["sequence_files"], Json::array());
    EXPECT_EQ(scan["out_of_scope_titles"], 0);
    // With a count of zero the notice is the first sentence alone; the part about other titles is
    // added only when there are some.
    EXPECT_EQ(scan["scope_notice"], "Прочитан только активный таймлайн.");
}

TEST_F(LiveScan, ABackupWithoutTheActiveTimelinesMemberListsFusionOnly) {
    // Two timelines of one name and no unique id: no member can be picked.
    Json& timelines = resolve_world.world["projects"][0]["working"]["timelines"];
    // The shared name rules out a match by name, and the fault below rules out a match by id. Both
    // are needed, since either one alone could still identify the timeline.
    timelines[1]["name"] = "Монтаж 1";
    resolve_world.add_fault({{"object", "Timeline"}, {"method", "GetUniqueId"}});
    const Json scan = this->scan();
    // The failed id call does not stop the scan; the identity carries an empty text instead.
    EXPECT_EQ(scan["timeline"]["uuid"], "");
    EXPECT_EQ(column(scan["entries"], "source"), (std::vector<std::string>{"fusion", "fusion"}));
    EXPECT_EQ(scan["warnings"], Json::array({UNMATCHED}));
    EXPECT_NE(entry_with(scan["unsupported"], "reason", UNMATCHED), nullptr);
    // The first test finds four archive rows in the active timeline and one title outside it. With
    // no member matched, all five count as out of scope: 4 + 1 = 5.
    EXPECT_EQ(scan["out_of_scope_titles"], 5);
    EXPECT_EQ(scan["scope_notice"],
              "Прочитан только активный таймлайн. В других частях проекта найдено текстовых "
              "полей: 5. Чтобы проверить весь проект, откройте его DRP-файл.");
}

TEST_F(LiveScan, AnEmptyTimelineStillWritesItsBackup) {
    Json& state = resolve_world.world["projects"][0]["working"];
    // The only clip is a media item, so neither the archive nor Fusion has a title to give. The
    // list of timelines is replaced as a whole, which also removes the second one.
    state["timelines"] = Json::array({fake::timeline(
        "Пусто", fake::MAIN_UID, Json::array({Json::array({fake::media_item("a.mov", 0, 5)})}))});
    const Json scan = this->scan();
    EXPECT_EQ(scan["entries"], Json::array());
    // Finding no titles is a normal result, and the backup is still left in the folder.
    EXPECT_EQ(backup_names().size(), 1u);
}

TEST_F(LiveScan, BackupNamesAreSafeAndNew) {
    // The world refers to the current project by name, so this field and the next must be changed
    // together, or no open project would be found.
    resolve_world.world["projects"][0]["name"] = "Фильм/черновик: 1";
    resolve_world.world["current_project"] = "Фильм/черновик: 1";
    const Json first = scan();
    const Json second = scan();
    // Two scans in a row can fall within the same second, so the time stamp alone would not keep
    // the names apart.
    EXPECT_NE(first["backup_path"], second["backup_path"]);
    for (const std::string& name : backup_names()) {
        // The slash and the colon each become an underscore while the space stays, so
        // "Фильм/черновик: 1" turns into "Фильм_черновик_ 1".
        EXPECT_TRUE(name.starts_with("Фильм_черновик_ 1__")) << name;
    }
    // The editor is asked for the project under its real name; the cleaned form is used for the
    // file alone.
    EXPECT_EQ(calls("ExportProject")[0]["args"][0], "Фильм/черновик: 1");
}

struct ExportCase {
    const char* name;
    // Handed to the export fault as it is; it selects what the simulated editor writes and
    // answers.
    std::string mode;
    std::string error; // empty: the export is accepted
};

// Runs one scan per case on the full simulated world, so each export failure is met by the same
// code path as a real scan.
class FailedExports : public testing_support::LiveTest,
                      public ::testing::WithParamInterface<ExportCase> {};

TEST_P(FailedExports, AreRefusedAndLeaveWhatTheEditorWrote) {
    resolve_world.add_fault({{"object", "ProjectManager"},
                             {"method", "ExportProject"},
                             {"action", "export"},
                             {"mode", GetParam().mode}});
    // An accepted export of this size is still no archive. The scan therefore returns normally and
    // reports the trouble as a read error, and the checks for a refusal below do not apply.
    if (GetParam().error.empty()) {
        const Json scan = this->scan();
        EXPECT_NE(scan["drp_read_error"], "");
        return;
    }
    try {
        scan();
        // Reached only if the scan returns. It ends the test at once, so the file count below is
        // not checked after an unexpected success.
        FAIL() << "scanned";
    } catch (const ResolveWorkflowError& failure) {
        EXPECT_EQ(failure.what(), GetParam().error);
    }
    // A refused file is not deleted: every refused mode except "none" leaves exactly one file
    // behind, including the one where the editor reports failure.
    EXPECT_EQ(backup_names().size(), GetParam().mode == "none" ? 0u : 1u);
}

// Used when the editor itself answers that the export failed, even though a file was written.
const std::string NOT_EXPORTED = "Resolve не смог экспортировать резервную копию проекта.";
// Covers both a missing file and one that is too short, so the caller sees the same sentence for
// either.
const std::string NO_FILE = "Экспорт проекта не создал корректный файл DRP.";

// The last two cases sit on each side of the size limit: 127 bytes are refused with NO_FILE, 128
// are accepted and fail only later, when read as an archive.
INSTANTIATE_TEST_SUITE_P(LiveScan, FailedExports,
                         ::testing::Values(ExportCase{"ReportedFailure", "report_failure",
                                                      NOT_EXPORTED},
                                           ExportCase{"NoFile", "none", NO_FILE},
                                           ExportCase{"Only127Bytes", "size:127", NO_FILE},
                                           ExportCase{"Exactly128Bytes", "size:128", ""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LiveScan, NothingIsExportedWithoutAnOpenTimeline) {
    resolve_world.world["projects"][0]["working"]["current_timeline"] = nullptr;
    EXPECT_THROW(scan(), ResolveWorkflowError);
    // The timeline is checked before the export, so a refused scan has no side effect in the
    // editor or in the backup folder.
    EXPECT_TRUE(calls("ExportProject").empty());
    EXPECT_TRUE(backup_names().empty());
}

// ---- archive rows

struct RowCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // The title as the archive reader would hand it over; the cases leave fields out or set them
    // to null on purpose.
    Json title;
    Json expected; // the keys that matter
};

// These cases call _offline_row directly and need no simulated editor, hence the plain test base.
class OfflineRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(OfflineRows, TakeTheirFieldsFromTheTitle) {
    const Json row = _offline_row(GetParam().title);
    // A row always has the same 17 fields, the ones listed for the Rich title in the first test,
    // however few the title supplies. The loop then compares only those the case names.
    EXPECT_EQ(row.size(), 17u);
    for (const auto& [key, value] : GetParam().expected.items()) {
        EXPECT_EQ(row[key], value) << key;
    }
}

// The cases trace the defaults. End is start plus duration: 100 + 20 gives 120, and a null start
// with 48 gives 48. A boolean or a fraction such as 5.5 counts as 0. A null video_track falls back
// to track, a missing clip name to the kind, and a missing container to the title's id. The id 7
// becomes text inside "legacy:S.xml:7" but stays a number in legacy_id and container_id.
INSTANTIATE_TEST_SUITE_P(
    LiveScan, OfflineRows,
    ::testing::Values(
        RowCase{"Bare",
                {{"sequence_file", "S.xml"}, {"id", "c1"}, {"original_text", "Т"}},
                {{"id", "legacy:S.xml:c1"},
                 {"kind", "Text"},
                 {"clip_name", "Text"},
                 {"track", 0},
                 {"track_type", "video"},
                 {"start", 0},
                 {"end", 0},
                 {"container_id", "c1"},
                 {"fusion_node", ""},
                 {"fusion_path", Json::array()},
                 {"comp_index", nullptr},
                 {"new_text", "Т"},
                 {"supported", true}}},
        RowCase{"NullFieldsCountAsAbsent",
                {{"sequence_file", "S.xml"},
                 {"id", 7},
                 {"kind", nullptr},
                 {"video_track", nullptr},
                 {"track", 3},
                 {"track_type", nullptr},
                 {"start_frame_raw", nullptr},
                 {"duration_frames", 48},
                 {"clip_name", nullptr},
                 {"container_id", nullptr},
                 {"fusion_node", nullptr},
                 {"fusion_path", nullptr},
                 {"original_text", "Т"}},
                {{"id", "legacy:S.xml:7"},
                 {"kind", "Text"},
                 {"track", 3},
                 {"track_type", "video"},
                 {"start", 0},
                 {"end", 48},
                 {"clip_name", "Text"},
                 {"container_id", 7},
                 {"legacy_id", 7},
                 {"fusion_node", ""},
                 {"fusion_path", Json::array()}}},
        RowCase{
            "SubtitleWithoutTrackType",
            {{"sequence_file", "S.xml"},
             {"id", "c2"},
             {"kind", "Subtitle"},
             {"start_frame_raw", 100},
             {"duration_frames", 20},
             {"original_text", "С"}},
            {{"track_type", "subtitle"}, {"start", 100}, {"end", 120}, {"clip_name", "Subtitle"}}},
        RowCase{"BooleansAreNoFrames",
                {{"sequence_file", "S.xml"},
                 {"id", "c3"},
                 {"start_frame_raw", true},
                 {"duration_frames", 5.5},
                 {"original_text", "С"}},
                {{"start", 0}, {"end", 0}}},
        RowCase{"FusionFieldsAreKept",
                {{"sequence_file", "S.xml"},
                 {"id", "c4:fusion:1"},
                 {"kind", "Text+"},
                 {"video_track", 2},
                 {"track_type", "video"},
                 {"container_id", "c4"},
                 {"fusion_node", "T"},
                 {"fusion_path", Json::array({"G", "T"})},
                 {"comp_index", 1},
                 {"clip_name", "Клип"},
                 {"original_text", "Ф"}},
                {{"track", 2},
                 {"container_id", "c4"},
                 {"fusion_node", "T"},
                 {"fusion_path", Json::array({"G", "T"})},
                 {"comp_index", 1},
                 {"clip_name", "Клип"}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OfflineRow, TypesAreChecked) {
    EXPECT_THROW(_offline_row(Json::array()), core::TypeError);
    EXPECT_THROW(_from_drp("legacy:x"), core::TypeError);
    EXPECT_THROW(_merge_text_sources(Json::object(), Json::array()), core::TypeError);
    // The list itself is valid here, but its element is no object, so the rows are checked one by
    // one and not just the two containers.
    EXPECT_THROW(_merge_text_sources(Json::array(), Json::array({1})), core::TypeError);
    EXPECT_TRUE(_from_drp({{"source", "drp"}}));
    // Either sign is enough: the legacy prefix of the id marks an archive row even when the source
    // field says otherwise. With neither, as in the two checks below, the answer is false.
    EXPECT_TRUE(_from_drp({{"id", "legacy:S:1"}, {"source", "fusion"}}));
    EXPECT_FALSE(_from_drp({{"id", "fusion:1"}}));
    EXPECT_FALSE(_from_drp(Json::object()));
}

// ---- the merge

Json drp_text_plus(const std::string& id, const std::string& text, Json extra = Json::object()) {
    // Track, frames, node, path and composition equal those of live_text_plus, so the two rows
    // match by default and a case only has to change the one field it is about.
    Json row = {{"id", id},
                {"kind", "Text+"},
                {"source", "drp"},
                {"track", 2},
                {"start", 100},
                {"end", 200},
                {"clip_name", "Клип"},
                {"fusion_node", "T"},
                {"fusion_path", Json::array({"G", "T"})},
                {"comp_index", 1},
                {"original_text", text}};
    // Applied last so that a case can replace a default; a null given here overwrites the field
    // and does not remove it.
    for (auto& [key, value] : extra.items()) {
        row[key] = value;
    }
    return row;
}

// Has neither a source nor a clip name, so the name in the merge warning can only come from the
// archive row.
Json live_text_plus(const std::string& text) {
    return {{"id", "fusion:2:100:200:1:G/T"},
            {"kind", "Text+"},
            {"track", 2},
            {"start", 100},
            {"end", 200},
            {"fusion_node", "T"},
            {"fusion_path", Json::array({"G", "T"})},
            {"comp_index", 1},
            {"original_text", text}};
}

struct MergeCase {
    const char* name;
    Json offline;
    Json live;
    // The surviving ids in order, not just as a set.
    std::vector<std::string> ids;
    // Empty by default, so a case that leaves it out still asserts that the merge gave no warning.
    Json warnings = Json::array();
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

// The merge is called directly with small lists, so its rules are tested apart from the archive
// reader and the live scan.
TEST_P(Merge, OffersEveryFusionFieldOnce) {
    const MergedSources merged = _merge_text_sources(GetParam().offline, GetParam().live);
    EXPECT_EQ(column(merged.entries, "id"), GetParam().ids);
    EXPECT_EQ(merged.warnings, GetParam().warnings);
}

// Must stay equal to the id written in live_text_plus: track 2, frames 100 to 200, composition 1,
// path G/T.
const std::string LIVE_ID = "fusion:2:100:200:1:G/T";

// A Text+ archive row survives if one live row at its place has the same node, path and text, or
// if no live row lies there at all. Several archive rows for one field cancel out; three are used
// so that an odd count cannot bring one back. Archive rows come first in the result, even the one
// starting at 300 before the live one at 100, so the order by start seen in a scan is not made
// here.
INSTANTIATE_TEST_SUITE_P(
    LiveScan, Merge,
    ::testing::Values(
        MergeCase{"SameTextKeepsTheArchiveRow",
                  Json::array({drp_text_plus("legacy:a", "Т")}),
                  Json::array({live_text_plus("Т")}),
                  {"legacy:a"}},
        MergeCase{"OtherTextKeepsTheFusionRowAndWarns",
                  Json::array({drp_text_plus("legacy:a", "Т")}),
                  Json::array({live_text_plus("Другой")}),
                  {LIVE_ID},
                  Json::array({"Текст Fusion в DRP и API различается: Клип"})},
        MergeCase{"TwoArchiveRowsForOneFieldKeepNeither",
                  Json::array({drp_text_plus("legacy:a", "Т"), drp_text_plus("legacy:b", "Т"),
                               drp_text_plus("legacy:c", "Т")}),
                  Json::array({live_text_plus("Т")}),
                  {LIVE_ID}},
        MergeCase{"UnnamedNodeIsDroppedWithoutWarning",
                  Json::array({drp_text_plus("legacy:a", "Т", {{"fusion_node", ""}})}),
                  Json::array({live_text_plus("Т")}),
                  {LIVE_ID}},
        MergeCase{"NullCompositionMatchesOnNodeAndPath",
                  Json::array({drp_text_plus("legacy:a", "Т", {{"comp_index", nullptr}})}),
                  Json::array({live_text_plus("Т")}),
                  {"legacy:a"}},
        MergeCase{"PathAsTextIsSplit",
                  Json::array({drp_text_plus("legacy:a", "Т", {{"fusion_path", "G/T"}})}),
                  Json::array({live_text_plus("Т")}),
                  {"legacy:a"}},
        MergeCase{"OtherPathDoesNotMatch",
                  Json::array({drp_text_plus("legacy:a", "Т", {{"fusion_path", "T"}})}),
                  Json::array({live_text_plus("Т")}),
                  {LIVE_ID}},
        MergeCase{"NoLiveRowAtItsPlaceKeepsIt",
                  Json::array({drp_text_plus("legacy:a", "Т", {{"start", 300}})}),
                  Json::array({live_text_plus("Т")}),
                  {"legacy:a", LIVE_ID}},
        MergeCase{"OtherKindsAreNeverMatched",
                  Json::array({drp_text_plus("legacy:a", "Т", {{"kind", "Text"}}),
                               drp_text_plus("legacy:s", "Т", {{"kind", "Subtitle"}})}),
                  Json::array({live_text_plus("Т")}),
                  {"legacy:a", "legacy:s", LIVE_ID}}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace editor_link
