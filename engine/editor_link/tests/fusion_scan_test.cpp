// The live Fusion scan: the static-text proof of one StyledText input, the walk over
// groups and macros, and the rows for tracks, items and compositions that cannot be read,
// against the simulated Resolve with its faults.
#include "case_name.hpp"
#include "live_fixture.hpp"

#include <chrono>

namespace editor_link {
namespace {

using test_support::PrintTo;

using testing_support::entry_with;
using testing_support::Json;
namespace fake = test_support::fake_resolve;

// The only timeline of the world: `video` tracks and `subtitles` tracks.
void set_timeline(fake::FakeResolve& world, Json video, Json subtitles = Json::array()) {
    // The list and the selection are replaced together. The scan works on the current timeline, so
    // current_timeline has to name the one timeline that is left; an id from the earlier list
    // would point at nothing.
    Json& state = world.world["projects"][0]["working"];
    state["timelines"] = Json::array(
        {fake::timeline("Монтаж 1", fake::MAIN_UID, std::move(video), std::move(subtitles))});
    state["current_timeline"] = fake::MAIN_UID;
}

// One Fusion item on V1 holding `tools`, kept out of archives.
void set_tools(fake::FakeResolve& world, Json tools, Json attrs = Json::object()) {
    // One item on the first video track, frames 100 to 200, with its tools in the first
    // composition: this is why the ids expected further down begin with fusion:1:100:200:1: and
    // then give the path of the tool.
    Json item = fake::fusion_item("Титр", 100, 200, std::move(tools), false);
    item["comps"][0]["attrs"] = std::move(attrs);
    set_timeline(world, Json::array({Json::array({item})}));
}

class FusionScanTest : public testing_support::LiveTest {
protected:
    // Connects and looks up the context anew on each call, so a test can change the world or add a
    // fault between two scans and see the effect in the second one.
    FusionScan scan() {
        const ActiveContext context = active_context(connect());
        return scan_fusion(context.timeline);
    }
    // Keeps the order of the rows. The expected lists therefore check in which order the walk met
    // the refusals, not only which ones it reported.
    static std::vector<std::string> reasons(const FusionScan& scan) {
        std::vector<std::string> out;
        for (const Json& row : scan.unsupported) {
            out.push_back(row["reason"].get<std::string>());
        }
        return out;
    }
    // Keeps the order of the entries, so a change in the walking order breaks the tests that
    // compare this list.
    static std::vector<std::string> ids(const FusionScan& scan) {
        std::vector<std::string> out;
        for (const Json& row : scan.entries) {
            out.push_back(row["id"].get<std::string>());
        }
        return out;
    }
};

// ---- the static-text proof

struct ProofCase {
    // Becomes part of the test name through the generator at the end of the suite, so it has to be
    // unique and may hold only ASCII letters, digits and underscores.
    const char* name;
    Json tool;          // the Text+ tool "Текст" as the world holds it
    Json faults;        // faults of the world
    Json attrs;         // attributes of its composition
    std::string reason; // empty: proven as `text`
    // The default equals the text that tool_with gives its tool. A proven case sets it only when
    // its tool holds something else, as Exactly250000Characters does.
    std::string text = "Привет";
};

// Starts from a plain Text+ and replaces whole top-level keys, without merging below them:
// {"input", {{"disabled", true}}} becomes the complete value of input. An empty extra leaves the
// plain tool as it is.
Json tool_with(Json extra) {
    Json tool = fake::text_plus("Текст", "Привет");
    for (auto& [key, value] : extra.items()) {
        tool[key] = value;
    }
    return tool;
}

Json fault(const char* method, Json extra = Json::object()) {
    // GetInput is a call on the tool; the other methods used with this helper, GetKeyFrames and
    // GetAttrs, are calls on the input. The std::string makes the comparison look at the
    // characters, where two char pointers would compare addresses.
    Json rule = {{"object", method == std::string("GetInput") ? "Tool" : "Input"},
                 {"method", method}};
    // With nothing added the rule makes the call fail. An action and a value turn it into a false
    // answer, and args limit it to calls with exactly these arguments, so a read with a frame can
    // still succeed when the plain read fails.
    for (auto& [key, value] : extra.items()) {
        rule[key] = value;
    }
    return rule;
}

// Only the parameter interface is mixed in. The fixture already derives from testing::Test, and
// TestWithParam would bring in a second copy of that base.
class StaticTextProof : public FusionScanTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(StaticTextProof, ProvesOrRefusesWithItsReason) {
    set_tools(resolve_world, Json::array({GetParam().tool}), GetParam().attrs);
    for (const Json& rule : GetParam().faults) {
        resolve_world.add_fault(rule);
    }
    const FusionScan result = scan();
    // An empty reason selects the branch for a proven text. Both branches check the other list as
    // well: a tool ends either as one entry with its handle or as one row without a handle.
    if (GetParam().reason.empty()) {
        ASSERT_EQ(result.entries.size(), 1u) << result.unsupported.dump();
        EXPECT_EQ(result.entries[0]["original_text"], GetParam().text);
        EXPECT_TRUE(result.unsupported.empty());
        // The handle is filed under the id of the entry, which is how a caller holding only the
        // entry gets back to the live object.
        EXPECT_TRUE(result.handles.contains(result.entries[0]["id"].get<std::string>()));
        return;
    }
    EXPECT_TRUE(result.entries.empty());
    EXPECT_TRUE(result.handles.empty());
    ASSERT_EQ(result.unsupported.size(), 1u) << result.entries.dump();
    const Json& row = result.unsupported[0];
    EXPECT_EQ(row["reason"], GetParam().reason);
    std::vector<std::string> keys;
    for (const auto& item : row.items()) {
        keys.push_back(item.key());
    }
    // Vectors are compared, so this fixes the order of the keys as well as their names. A refused
    // StyledText keeps its full address, from track and frames to composition and input, with the
    // reason at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "track", "track_type", "start", "end",
                                              "clip_name", "source", "fusion_node", "fusion_path",
                                              "comp_index", "input_id", "reason"}));
}

// The wording itself is under test: reasons are compared as whole strings, so rewording a message
// in the scan means changing its constant here.
const std::string NOT_TEXT = "StyledText нельзя прочитать как простую строку";
const std::string NO_INPUT =
    "API не предоставил состояние входа StyledText; безопасная запись не подтверждена";
const std::string QUERY_FAILED = "Не удалось проверить анимацию/выражение входа StyledText";
const std::string DISABLED = "Вход StyledText недоступен для записи";
const std::string EXPRESSION = "StyledText вычисляется выражением; автоматическая замена запрещена";
const std::string KEYFRAMES = "StyledText содержит ключевые кадры; автоматическая замена запрещена";
const std::string CONNECTED =
    "StyledText управляется подключением/модификатором; автоматическая замена запрещена";
const std::string ANIMATED = "Анимированный StyledText: значения зависят от времени";
const std::string BAD_CONTENT = "Недопустимая длина или содержимое текстового параметра";

// Repeats a unit, not a byte. The letter used below takes two bytes in UTF-8, so 250000 repeats
// make 500000 bytes; that this text is accepted and one letter more is refused shows that the
// limit counts characters.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// Some cases rest on details. A changed sample at frame 100 is found without attributes, one at
// 86520.5 because the composition names that time as its render end, while one at 5000 goes
// unnoticed and a NaN global end does no harm. NoInputObject needs both faults, since the list
// alone still leads to the input. In NulInside the length 13 is six bytes, the NUL and six bytes;
// without it the string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Fusion, StaticTextProof,
    ::testing::Values(
        ProofCase{"Static", tool_with({}), Json::array(), {}, ""},
        ProofCase{"TextIsANumber",
                  tool_with({}),
                  Json::array({fault("GetInput", {{"action", "return"}, {"value", 5}})}),
                  {},
                  NOT_TEXT},
        ProofCase{"ReadAtFrameZeroWhenPlainReadFails",
                  tool_with({}),
                  Json::array({fault("GetInput", {{"args", Json::array({"StyledText"})}})}),
                  {},
                  ""},
        ProofCase{"AttributeGivesTheTextInputFoundInTheList",
                  tool_with({{"styled_attribute", "text"}}),
                  Json::array(),
                  {},
                  ""},
        ProofCase{"NoInputObject",
                  tool_with({{"styled_attribute", "none"}}),
                  Json::array({{{"object", "Tool"},
                                {"method", "GetInputList"},
                                {"action", "return"},
                                {"value", Json::object()}}}),
                  {},
                  NO_INPUT},
        ProofCase{"KeyFramesQueryFails",
                  tool_with({}),
                  Json::array({fault("GetKeyFrames")}),
                  {},
                  QUERY_FAILED},
        ProofCase{"AttributesQueryFails",
                  tool_with({}),
                  Json::array({fault("GetAttrs")}),
                  {},
                  QUERY_FAILED},
        ProofCase{
            "Disabled", tool_with({{"input", {{"disabled", true}}}}), Json::array(), {}, DISABLED},
        ProofCase{"ConstantExpression",
                  tool_with({{"input", {{"expression", "\"Привет\""}}}}),
                  Json::array(),
                  {},
                  EXPRESSION},
        ProofCase{"KeyFrames",
                  tool_with({{"input", {{"keyframes", {{"0", "Привет"}}}}}}),
                  Json::array(),
                  {},
                  KEYFRAMES},
        ProofCase{"ConnectedOutput",
                  tool_with({{"input", {{"connected_output", true}}}}),
                  Json::array(),
                  {},
                  CONNECTED},
        ProofCase{"ConnectedFlagWithoutOutput",
                  tool_with({{"input", {{"connected", true}}}}),
                  Json::array(),
                  {},
                  CONNECTED},
        ProofCase{"AnimatedAtFrame100",
                  tool_with({{"samples", {{"100", "Пока"}}}}),
                  Json::array(),
                  {},
                  ANIMATED},
        ProofCase{"AnimatedAtTheRenderEnd",
                  tool_with({{"samples", {{"86520.5", "Пока"}}}}),
                  Json::array(),
                  {{"COMPN_RenderEnd", 86520.5}, {"COMPN_GlobalStart", true}},
                  ANIMATED},
        ProofCase{"NotSampledOutsideItsTimes",
                  tool_with({{"samples", {{"5000", "Пока"}}}}),
                  Json::array(),
                  {{"COMPN_GlobalEnd", {{"$float", "nan"}}}},
                  ""},
        ProofCase{"SampleThatIsNoTextIsIgnored",
                  tool_with({}),
                  Json::array({fault("GetInput", {{"args", Json::array({"StyledText", 1000})},
                                                  {"action", "return"},
                                                  {"value", nullptr}})}),
                  {},
                  ""},
        ProofCase{"Exactly250000Characters",
                  tool_with({{"text", repeated("я", 250000)}}),
                  Json::array(),
                  {},
                  "",
                  repeated("я", 250000)},
        ProofCase{"Over250000Characters",
                  tool_with({{"text", repeated("я", 250001)}}),
                  Json::array(),
                  {},
                  BAD_CONTENT},
        ProofCase{"NulInside",
                  tool_with({{"text", std::string("При\0вет", 13)}}),
                  Json::array(),
                  {},
                  BAD_CONTENT}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- the walk

TEST_F(FusionScanTest, GroupsComeFirstAndToolsListedTwiceAreMetUnderTheirGroup) {
    // Fusion lists every tool, also those inside groups; each is yielded once, under its
    // group, and groups are walked before plain tools.
    set_tools(resolve_world,
              Json::array({fake::text_plus("A", "Первый"),
                           fake::group("Z", Json::array({fake::text_plus("B", "Второй")})),
                           fake::group("", Json::array({fake::text_plus("C", "Третий")}), "")}));
    const FusionScan result = scan();
    // A is listed first in the world but comes last, after the tools of both groups. The group
    // without a name appears as %3F, a percent-encoded question mark, and sorts before Z.
    EXPECT_EQ(ids(result),
              (std::vector<std::string>{"fusion:1:100:200:1:%3F/C", "fusion:1:100:200:1:Z/B",
                                        "fusion:1:100:200:1:A"}));
    // The path is kept as a list of names, while the id joins the same names with a slash. The
    // node is the last name of the path.
    EXPECT_EQ(result.entries[1]["fusion_path"], Json::array({"Z", "B"}));
    EXPECT_EQ(result.entries[1]["fusion_node"], "B");
    EXPECT_TRUE(result.unsupported.empty());
}

TEST_F(FusionScanTest, ToolListFallsBackToTheCallWithoutArguments) {
    set_tools(resolve_world, Json::array({fake::text_plus("A", "Первый")}));
    // The args limit this fault to GetToolList(false). The same call without arguments still
    // answers, and the scan has to find the tool through it.
    resolve_world.add_fault({{"object", "Composition"},
                             {"method", "GetToolList"},
                             {"args", Json::array({false})},
                             {"action", "return"},
                             {"value", nullptr}});
    EXPECT_EQ(ids(scan()), (std::vector<std::string>{"fusion:1:100:200:1:A"}));
    // This rule has no args and so matches either form of the call. With no list from any of them
    // the composition gives one row and no entries.
    resolve_world.add_fault({{"object", "Composition"},
                             {"method", "GetToolList"},
                             {"action", "return"},
                             {"value", nullptr}});
    EXPECT_EQ(reasons(scan()), (std::vector<std::string>{"API не вернул список узлов Fusion"}));
}

// Wraps from the inside out: the loop counts down, so G1 ends up outermost and the group with the
// highest number sits directly around the innermost tool. nested(2, T) gives G1 holding G2 holding
// T, a path of three names.
Json nested(int depth, Json innermost) {
    Json tool = std::move(innermost);
    for (int level = depth; level > 0; --level) {
        tool = fake::group("G" + std::to_string(level), Json::array({tool}));
    }
    return tool;
}

TEST_F(FusionScanTest, NestingUpToDepth32IsWalked) {
    // The Text+ stands at depth 32: yielded. One group more and the walk is refused, the
    // other composition of the item is still scanned.
    set_tools(resolve_world, Json::array({nested(32, fake::text_plus("T", "Глубоко"))}));
    FusionScan result = scan();
    ASSERT_EQ(result.entries.size(), 1u) << result.unsupported.dump();
    // 32 groups and the tool itself make 33 names.
    EXPECT_EQ(result.entries[0]["fusion_path"].size(), 33u);

    Json item = fake::fusion_item(
        "Титр", 100, 200, Json::array({nested(33, fake::text_plus("T", "Глубоко"))}), false);
    // Compositions are counted from 1 in the ids, so this second one gives
    // fusion:1:100:200:2:Second. It is there to show that a refusal ends the walk of one
    // composition and not of the whole item.
    item["comps"].push_back({{"tools", Json::array({fake::text_plus("Second", "Вторая")})}});
    set_timeline(resolve_world, Json::array({Json::array({item})}));
    result = scan();
    EXPECT_EQ(reasons(result),
              (std::vector<std::string>{"Слишком большая вложенность групп Fusion"}));
    EXPECT_EQ(ids(result), (std::vector<std::string>{"fusion:1:100:200:2:Second"}));
}

TEST_F(FusionScanTest, AtMost100000ToolsPerComposition) {
    // Sets the world's journal file to null. This test reads no journal, though each of its two
    // scans goes over some 100000 tools.
    resolve_world.world["journal_file"] = nullptr;
    Json tools = Json::array();
    // 99999 plain tools and the one text make exactly 100000, the highest accepted number. The
    // text stands last in the list and, being Cyrillic, also sorts after the names that begin with
    // B, so it is found only if the walk gets to the end.
    for (int index = 0; index < 99999; ++index) {
        tools.push_back(fake::plain_tool("B" + std::to_string(index), "Blur"));
    }
    tools.push_back(fake::text_plus("Текст", "Последний"));
    set_tools(resolve_world, tools);
    FusionScan result = scan();
    EXPECT_EQ(result.entries.size(), 1u);
    EXPECT_TRUE(result.unsupported.empty());

    // Adds tool number 100001 in place, to the first composition of the only item. The text that
    // was found a moment ago must then be missing: above the limit the composition gives no
    // partial result, only the row.
    resolve_world
        .world["projects"][0]["working"]["timelines"][0]["video"][0][0]["comps"][0]["tools"]
        .push_back(fake::plain_tool("Extra", "Blur"));
    result = scan();
    EXPECT_TRUE(result.entries.empty());
    EXPECT_EQ(reasons(result),
              (std::vector<std::string>{"Превышен безопасный лимит узлов Fusion"}));
}

TEST_F(FusionScanTest, EqualAddressesWithdrawTheEntryAndBlockTheId) {
    // Two tools of one name: the earlier entry is withdrawn, each further one adds a row;
    // a refused or blank tool does not block a later one.
    set_tools(resolve_world,
              Json::array({fake::text_plus("Same", "Один"), fake::text_plus("Same", "Два"),
                           fake::text_plus("Same", "Три"),
                           tool_with({{"name", "Late"}, {"input", {{"expression", "x"}}}}),
                           fake::text_plus("Late", "Поздний"), fake::text_plus("Blank", "  "),
                           fake::text_plus("Blank", "Непустой")}));
    const FusionScan result = scan();
    // Same is met three times: the first makes an entry, the second withdraws it and adds a row,
    // the third adds another row, hence two rows for three tools. The first Late leaves its own
    // row for the expression, and the blank tool leaves nothing, so the later tool of either name
    // gets the id.
    EXPECT_EQ(ids(result),
              (std::vector<std::string>{"fusion:1:100:200:1:Blank", "fusion:1:100:200:1:Late"}));
    EXPECT_EQ(result.entries[1]["original_text"], "Поздний");
    // Tools of one level are walked by name: Blank, Late, Same.
    EXPECT_EQ(reasons(result),
              (std::vector<std::string>{EXPRESSION, "Неоднозначный адрес узла Fusion",
                                        "Неоднозначный адрес узла Fusion"}));
    // Two handles for two entries: the handle of the withdrawn entry has to go with it, or the
    // ambiguous id could still be used to reach a tool.
    EXPECT_EQ(result.handles.size(), 2u);
}

TEST_F(FusionScanTest, MultiLayerTextAndOtherToolsBesideAText) {
    set_tools(resolve_world, Json::array({fake::text_plus("Текст", "Привет"),
                                          fake::plain_tool("Слои", "MultiTextPlus"),
                                          fake::plain_tool("Размытие", "Blur"),
                                          fake::text_plus("Объём", "Куб", "Text3D")}));
    const FusionScan result = scan();
    // Walked by name: Объём, Размытие, Слои, Текст.
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[0]["kind"], "Text3D");
    EXPECT_EQ(result.entries[1]["kind"], "Text+");
    ASSERT_EQ(result.unsupported.size(), 1u);
    // The whole object is compared, so no other key may appear. This row is shorter than that of a
    // refused StyledText: it names the clip under clip and has no id, since the tool is reported
    // without a single input to address. The Blur tool gives neither an entry nor a row.
    EXPECT_EQ(
        result.unsupported[0],
        Json({{"kind", "MultiTextPlus"},
              {"track", 1},
              {"clip", "Титр"},
              {"reason", "Составные текстовые слои требуют поддерживаемого представления DRP"}}));
}

// ---- tracks, items, compositions

struct AnswerCase {
    const char* name;
    Json faults;
    std::vector<std::string> ids;     // entries expected
    std::vector<std::string> reasons; // rows expected
};

class EditorAnswers : public FusionScanTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EditorAnswers, AreCheckedBeforeUse) {
    // Three video tracks with one Text+ item each (frames 100-200, 300-400, 500-600) and a
    // subtitle track with three items.
    Json video = Json::array();
    for (int track = 0; track < 3; ++track) {
        // The number in the name lets a fault pick out one item, as FIRST_CLIP does, while the
        // other two tracks show that the scan goes on after it.
        video.push_back(Json::array({fake::fusion_item(
            "Клип" + std::to_string(track + 1), 100 + 200 * track, 200 + 200 * track,
            Json::array({fake::text_plus("T", "Текст")}), false)}));
    }
    set_timeline(resolve_world, video,
                 Json::array({Json::array({fake::subtitle(0, 10, "a"), fake::subtitle(10, 20, "b"),
                                           fake::subtitle(20, 30, "c")})}));
    for (const Json& rule : GetParam().faults) {
        resolve_world.add_fault(rule);
    }
    const FusionScan result = scan();
    // Both lists are compared in full, so a case also fails when a fault on one item disturbs the
    // entries of the others.
    EXPECT_EQ(ids(result), GetParam().ids);
    EXPECT_EQ(reasons(result), GetParam().reasons);
}

// Builds a rule that makes a call succeed with the given value, which is how wrong types and
// absurd numbers get into the scan. The extra keys narrow it to certain arguments or to one named
// object.
Json answer(const char* object, const char* method, Json value, Json extra = Json::object()) {
    Json rule = {{"object", object}, {"method", method}, {"action", "return"}, {"value", value}};
    for (auto& [key, item] : extra.items()) {
        rule[key] = item;
    }
    return rule;
}

// In track order, which is also the order of the scan. The cases pick their expected entries from
// this list by index.
const std::vector<std::string> ALL = {"fusion:1:100:200:1:T", "fusion:2:300:400:1:T",
                                      "fusion:3:500:600:1:T"};
const std::string SUBTITLES = "3 субтитров требуют чтения через DRP";
// Without a usable number of video tracks the scan ends with this single row. The subtitle row is
// missing then too, even where the fault concerns the video count alone.
const std::string NO_TRACKS = "Не удалось прочитать видеодорожки через Resolve API";
const std::string NO_BOUNDS = "API не вернул границы клипа";
const std::string NO_COUNT = "Не удалось прочитать число композиций Fusion";
// Keeps a fault on GetTrackCount away from the same call for subtitles, which goes on answering
// correctly.
const Json VIDEO = {{"args", Json::array({"video"})}};
// A subtitle count that is no number adds no row, unlike a video count: SubtitleCountNoNumber
// expects all three entries and no reason.
const Json SUBTITLE = {{"args", Json::array({"subtitle"})}};
const Json FIRST_CLIP = {{"name", "Клип1"}};

// Numbers are cut toward zero: 2.7 tracks become 2, so the third entry is missing, and a frame of
// -200.9 becomes -200, where rounding down would give -201. A boolean is not taken for a number,
// nor is a text such as "100". NaN, infinity and huge integers have the spellings $float and $int
// in the world. An item list of null gives a row, while a text in its place gives neither items
// nor a row. A missing second composition leaves the entry from the first.
INSTANTIATE_TEST_SUITE_P(
    Fusion, EditorAnswers,
    ::testing::Values(
        AnswerCase{"AsTheEditorHasThem", Json::array(), ALL, {SUBTITLES}},
        AnswerCase{"FractionalTrackCount",
                   Json::array({answer("Timeline", "GetTrackCount", 2.7, VIDEO)}),
                   {ALL[0], ALL[1]},
                   {SUBTITLES}},
        AnswerCase{"TrackCountNaN",
                   Json::array({answer("Timeline", "GetTrackCount", {{"$float", "nan"}}, VIDEO)}),
                   {},
                   {NO_TRACKS}},
        AnswerCase{"TrackCountInfinite",
                   Json::array({answer("Timeline", "GetTrackCount", {{"$float", "inf"}}, VIDEO)}),
                   {},
                   {NO_TRACKS}},
        AnswerCase{"TrackCountBoolean",
                   Json::array({answer("Timeline", "GetTrackCount", true, VIDEO)}),
                   {},
                   {NO_TRACKS}},
        AnswerCase{
            "TrackCountAbsurd",
            Json::array({answer("Timeline", "GetTrackCount", {{"$int", "1000000000000"}}, VIDEO)}),
            {},
            {NO_TRACKS}},
        AnswerCase{"TrackCountNegative",
                   Json::array({answer("Timeline", "GetTrackCount", -1, VIDEO)}),
                   {},
                   {NO_TRACKS}},
        AnswerCase{"TrackCountFails",
                   Json::array({{{"object", "Timeline"}, {"method", "GetTrackCount"}}}),
                   {},
                   {NO_TRACKS}},
        AnswerCase{"ItemsOfATrackUnreadable",
                   Json::array({answer("Timeline", "GetItemListInTrack", nullptr,
                                       {{"args", Json::array({"video", 2})}})}),
                   {ALL[0], ALL[2]},
                   {"API не вернул элементы видеодорожки", SUBTITLES}},
        AnswerCase{"ItemsAsAText",
                   Json::array({answer("Timeline", "GetItemListInTrack", "items",
                                       {{"args", Json::array({"video", 2})}})}),
                   {ALL[0], ALL[2]},
                   {SUBTITLES}},
        AnswerCase{"FractionalFramesAreTruncated",
                   Json::array({answer("Item", "GetStart", 100.9, FIRST_CLIP),
                                answer("Item", "GetEnd", -200.9, FIRST_CLIP)}),
                   {"fusion:1:100:-200:1:T", ALL[1], ALL[2]},
                   {SUBTITLES}},
        AnswerCase{"FrameNaN",
                   Json::array({answer("Item", "GetStart", {{"$float", "nan"}}, FIRST_CLIP)}),
                   {ALL[1], ALL[2]},
                   {NO_BOUNDS, SUBTITLES}},
        AnswerCase{"FrameBoolean",
                   Json::array({answer("Item", "GetEnd", true, FIRST_CLIP)}),
                   {ALL[1], ALL[2]},
                   {NO_BOUNDS, SUBTITLES}},
        AnswerCase{"FrameAbsurd",
                   Json::array({answer("Item", "GetEnd", {{"$int", "99999999999999999999999"}},
                                       FIRST_CLIP)}),
                   {ALL[1], ALL[2]},
                   {NO_BOUNDS, SUBTITLES}},
        AnswerCase{"FrameAText",
                   Json::array({answer("Item", "GetStart", "100", FIRST_CLIP)}),
                   {ALL[1], ALL[2]},
                   {NO_BOUNDS, SUBTITLES}},
        AnswerCase{"CompositionCountNoNumber",
                   Json::array({answer("Item", "GetFusionCompCount", "1", FIRST_CLIP)}),
                   {ALL[1], ALL[2]},
                   {NO_COUNT, SUBTITLES}},
        AnswerCase{"CompositionCountAbsurd",
                   Json::array({answer("Item", "GetFusionCompCount", 1e9, FIRST_CLIP)}),
                   {ALL[1], ALL[2]},
                   {NO_COUNT, SUBTITLES}},
        AnswerCase{"CompositionMissing",
                   Json::array({answer("Item", "GetFusionCompCount", 2, FIRST_CLIP)}),
                   {ALL[0], ALL[1], ALL[2]},
                   {"Недоступна композиция Fusion 2", SUBTITLES}},
        AnswerCase{"SubtitleCountNoNumber",
                   Json::array({answer("Timeline", "GetTrackCount", "1", SUBTITLE)}),
                   ALL,
                   {}},
        AnswerCase{"EmptySubtitleTrack",
                   Json::array({answer("Timeline", "GetItemListInTrack", Json::array(),
                                       {{"args", Json::array({"subtitle", 1})}})}),
                   ALL,
                   {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FusionScanTest, ATimelineWithoutVideoTracksStillNotesSubtitles) {
    // An empty list of tracks is a valid answer of zero, unlike the negative or unreadable counts
    // above, so the scan goes on to the subtitles.
    set_timeline(resolve_world, Json::array(),
                 Json::array({Json::array({fake::subtitle(0, 10, "a")})}));
    const FusionScan result = scan();
    EXPECT_TRUE(result.entries.empty());
    ASSERT_EQ(result.unsupported.size(), 1u);
    // The row stands for the whole track: it gives the number of subtitles and not their texts,
    // and api_only marks it.
    EXPECT_EQ(result.unsupported[0], Json({{"kind", "Subtitle"},
                                           {"track", 1},
                                           {"count", 1},
                                           {"api_only", true},
                                           {"reason", "1 субтитров требуют чтения через DRP"}}));
}

TEST_F(FusionScanTest, TheScanChangesNothingInTheEditor) {
    // The result is dropped on purpose, as only the recorded calls matter here. Saving and
    // exporting belong to scan_active, which makes the backup, and must not happen in scan_fusion.
    scan();
    for (const Json& entry : resolve_world.journal()) {
        EXPECT_NE(entry["method"], "SetInput");
        EXPECT_NE(entry["method"], "SaveProject");
        EXPECT_NE(entry["method"], "ExportProject");
    }
}

} // namespace
} // namespace editor_link
