// Carrier scan and patch over small members built here, with payloads from the
// independent fixture builders.
#include "carrier_scan/carrier_scan.hpp"

#include "case_name.hpp"
#include "composition_fixture.hpp"
#include "core/errors.hpp"
#include "titled_drp_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using test_support::PrintTo;

using core::Json;
namespace fusion = test_support::fusion;

// Turns tool definitions into the payload a composition carrier holds: the tools become one
// composition text, which is then packed as an export would be. An empty list still gives a
// readable composition, one without text inputs.
std::string composition_hex(const std::vector<std::string>& tools) {
    return fusion::export_payload(fusion::tools_text(tools));
}

// A video clip holding one carrier, under the first track of a video vector.
std::string video_member(const std::string& clip_attributes, const std::string& clip_children) {
    // Both arguments are pasted in as raw XML, so the attributes must begin with a space, or they
    // would run into the tag name. The fixed frame decides the span indexes that tests expect: the
    // container is 0, the vector 1, Element 2, the track 3, Items 4 and the clip 5, so the clip's
    // first child is 6. The comment near the top is not counted.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!--DbAppVer=\"20.1.0.0020\" DbPrjVer=\"15\"-->\n"
           "<Sm2SequenceContainer DbId=\"seq\"><VideoTrackVec><Element><Sm2TiTrack DbId=\"track\">"
           "<Items><Sm2TiVideoClip" +
           clip_attributes + ">" + clip_children +
           "</Sm2TiVideoClip></Items></Sm2TiTrack></Element></VideoTrackVec></"
           "Sm2SequenceContainer>";
}

// Keeps row order and repeated ids. A row whose id is missing or not a string throws.
std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
        out.push_back(row["id"].get<std::string>());
    }
    return out;
}

// Tracks are numbered through the whole vector, not afresh in each Element, so the second
// Element's single track is number 2. That number goes under "video_track" for subtitle tracks as
// well.
TEST(ScanXml, ReadsASubtitleFieldOnTheSecondSubtitleTrack) {
    const std::string xml =
        "<Root><SubtitleTrackVec><Element><Sm2TiTrack/></Element><Element><Sm2TiTrack>"
        "<Sm2TiSubtitleClip DbId=\"D\"><Start>10</Start><Duration>5</Duration>"
        "<Text> Привет &amp; пока </Text></Sm2TiSubtitleClip></Sm2TiTrack></Element>"
        "</SubtitleTrackVec></Root>";
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml, "SeqContainer/a.xml");
    ASSERT_EQ(scan.titles.size(), 1u) << scan.unsupported.dump();
    const Json& title = scan.titles[0];
    // The 9 is the span index of the Text element: Root 0, vector 1, first Element and track 2 and
    // 3, second pair 4 and 5, clip 6, Start 7, Duration 8.
    EXPECT_EQ(title["id"], "D:subtitle:9");
    EXPECT_EQ(title["kind"], "Subtitle");
    EXPECT_EQ(title["track_type"], "subtitle");
    EXPECT_EQ(title["video_track"], 2);
    EXPECT_EQ(title["carrier"], "subtitle_xml");
    // The entity is decoded, but the outer spaces stay: stripping serves only to decide whether a
    // carrier is blank and never changes the recorded text.
    EXPECT_EQ(title["original_text"], " Привет & пока ");
    EXPECT_EQ(title["start_frame_raw"], 10);
    EXPECT_EQ(title["duration_frames"], 5);
    EXPECT_EQ(title["clip_name"], "Sm2TiSubtitleClip");
    EXPECT_EQ(title["clip_id"], "D");
    EXPECT_EQ(title["sequence_file"], "SeqContainer/a.xml");
    std::vector<std::string> keys;
    for (const auto& [key, value] : title.items()) {
        keys.push_back(key);
    }
    // The order of keys is part of the result. The context keys come first, then those of the
    // entry, then the three added when the record is finished. A key set earlier or later in the
    // scan changes the dump.
    EXPECT_EQ(keys, (std::vector<std::string>{"sequence_file", "source", "video_track",
                                              "track_type", "container_id", "carrier_index",
                                              "start_frame_raw", "duration_frames", "clip_name",
                                              "clip_id", "id", "kind", "original_text", "editable",
                                              "carrier", "new_text", "supported"}));
    // Carriers are keyed by span index, the same number that stands in the title's id. The text is
    // kept here because the scan runs with its default options.
    ASSERT_EQ(scan.carriers.count(9), 1u);
    EXPECT_EQ(scan.carriers.at(9).encoded, " Привет & пока ");
}

struct SilentCase {
    const char* name;
    std::string xml;
};

class SilentCarriers : public ::testing::TestWithParam<SilentCase> {};

// Silence means no title and no unsupported row either, so a case must get past both the carrier
// walk and the later sweep for text elements.
TEST_P(SilentCarriers, RecordNothing) {
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(GetParam().xml);
    EXPECT_TRUE(scan.titles.empty()) << scan.titles.dump();
    EXPECT_TRUE(scan.unsupported.empty()) << scan.unsupported.dump();
}

// Four different exits of the walk. Text on a video track has no subtitle tag or track around it.
// A subtitle field with a child element is skipped, not reported. White space alone strips to
// empty. The payload 00ff cannot be decoded, but its clip has no PrettyType naming a text
// generator, so the error is dropped. Without a PrettyType the sweep passes over the clips too.
INSTANTIATE_TEST_SUITE_P(
    Carriers, SilentCarriers,
    ::testing::Values(
        SilentCase{
            "TextOnAVideoTrack",
            video_member(" DbId=\"c\"", "<Start>0</Start><Duration>1</Duration><Text>x</Text>")},
        SilentCase{"SubtitleTextWithAChild", "<Subtitles><Text>x<b/></Text></Subtitles>"},
        SilentCase{"BlankCarrier", "<Subtitles><Text> \n </Text></Subtitles>"},
        SilentCase{
            "UnreadableRichOutsideATextGenerator",
            video_member(
                " DbId=\"c\"",
                "<Start>0</Start><Duration>1</Duration><EffectFiltersBA>00ff</EffectFiltersBA>")}),
    [](const auto& param_info) { return param_info.param.name; });

// With no DbId at or above the carrier, the id is built from the span index: Root 0, Effects 1,
// EffectFiltersBA 2, hence node-2.
TEST(ScanXml, UsesTheSpanIndexWithoutAnOwnerAndMediaWithoutATrack) {
    const std::string xml = "<Root><Effects><EffectFiltersBA>" +
                            test_support::rich_title_hex(u"Титр") +
                            "</EffectFiltersBA></Effects></Root>";
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    ASSERT_EQ(scan.titles.size(), 1u) << scan.unsupported.dump();
    EXPECT_EQ(scan.titles[0]["id"], "node-2");
    EXPECT_EQ(scan.titles[0]["container_id"], "node-2");
    EXPECT_EQ(scan.titles[0]["track_type"], "media");
    EXPECT_EQ(scan.titles[0]["video_track"], 0);
    EXPECT_EQ(scan.titles[0]["original_text"], "Титр");
    EXPECT_EQ(scan.titles[0]["formatting_runs"], 1);
    EXPECT_EQ(scan.titles[0]["kind"], "Text");
    // The key is absent, not empty: it is set just where a clip was found, and the later sweep
    // falls back to container_id when it is missing.
    EXPECT_FALSE(scan.titles[0].contains("clip_id"));
}

// A clip needs both Start and Duration. Here the element is still the owner through its DbId, but
// its Start of 5 is ignored and the defaults stand.
TEST(ScanXml, AStartWithoutDurationIsNoClip) {
    const std::string xml = "<Root><Clip DbId=\"c\"><Start>5</Start><EffectFiltersBA>" +
                            test_support::rich_title_hex(u"a") + "</EffectFiltersBA></Clip></Root>";
    // Copied by value, because the scan result is a temporary that ends with this statement.
    const Json title = carrier_scan::scan_xml(xml).titles.at(0);
    EXPECT_EQ(title["start_frame_raw"], 0);
    EXPECT_EQ(title["clip_name"], "");
    EXPECT_FALSE(title.contains("clip_id"));
}

// The order is UserDefinedName, Name, PrettyType, then the clip's tag. An empty element counts as
// missing, so the search goes on past it.
TEST(ScanXml, ClipNameFallsBackToPrettyTypeThenTag) {
    const auto name_of = [](const std::string& children) {
        const std::string xml =
            video_member(" DbId=\"c\"",
                         "<Start>1</Start><Duration>2</Duration>" + children + "<EffectFiltersBA>" +
                             test_support::rich_title_hex(u"a") + "</EffectFiltersBA>");
        return carrier_scan::scan_xml(xml).titles.at(0)["clip_name"].get<std::string>();
    };
    EXPECT_EQ(name_of("<UserDefinedName>Мой</UserDefinedName><Name>N</Name>"), "Мой");
    EXPECT_EQ(name_of("<Name></Name><PrettyType>Rich</PrettyType>"), "Rich");
    EXPECT_EQ(name_of("<Name></Name>"), "Sm2TiVideoClip");
}

// An empty Start still makes the element a clip, since only the presence of the child is tested;
// reading it as a number then fails.
TEST(ScanXml, BadCoordinatesGiveOneRowAndNoCarrier) {
    const std::string xml =
        video_member(" DbId=\"c\"", "<Start></Start><Duration>2</Duration><EffectFiltersBA>" +
                                        test_support::rich_title_hex(u"a") + "</EffectFiltersBA>");
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml, "m.xml");
    EXPECT_TRUE(scan.titles.empty());
    ASSERT_EQ(scan.unsupported.size(), 1u);
    // This row is built before any context exists, so it has no container_id or clip_id and takes
    // its id from the span index: the clip is 5, Start 6, Duration 7 and the carrier 8. The full
    // dump pins the key order as well.
    EXPECT_EQ(
        scan.unsupported[0].dump(),
        R"({"id":"node-8","sequence_file":"m.xml","reason":"Некорректные координаты элемента","kind":"Text"})");
    EXPECT_TRUE(scan.carriers.empty());
}

// Exports write some durations as the frame count, "|" and a hexadecimal suffix.
struct CoordinateCase {
    const char* name;
    std::string duration;
    // An empty value stands for a refusal, which a frame count of 0 could not do.
    std::optional<std::int64_t> frames; // nothing: the bad-coordinates row
};

class Coordinates : public ::testing::TestWithParam<CoordinateCase> {};

// Start is a valid 10 throughout, so a refusal can come only from the duration.
TEST_P(Coordinates, ReadTheFrameCountOrRefuseTheClip) {
    const CoordinateCase& c = GetParam();
    const std::string xml = video_member(
        " DbId=\"c\"", "<Start>10</Start><Duration>" + c.duration + "</Duration><EffectFiltersBA>" +
                           test_support::rich_title_hex(u"a") + "</EffectFiltersBA>");
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    if (c.frames) {
        ASSERT_EQ(scan.titles.size(), 1u) << scan.unsupported.dump();
        EXPECT_EQ(scan.titles[0]["duration_frames"], *c.frames);
    } else {
        ASSERT_EQ(scan.unsupported.size(), 1u);
        EXPECT_EQ(scan.unsupported[0]["reason"], "Некорректные координаты элемента");
    }
}

// The text is split at the first bar. 469|00c8ab7a8d03e73f gives 469, and the suffix is checked
// but not used. An empty count, an empty suffix and a non-hex letter are each refused. 469|00|c8
// is refused because its suffix, 00|c8, still holds a bar.
INSTANTIATE_TEST_SUITE_P(
    ScanXml, Coordinates,
    ::testing::Values(CoordinateCase{"Plain", " 120 ", 120},
                      CoordinateCase{"WithHexSuffix", "469|00c8ab7a8d03e73f", 469},
                      CoordinateCase{"SuffixWithoutCount", "|00c8", std::nullopt},
                      CoordinateCase{"EmptySuffix", "469|", std::nullopt},
                      CoordinateCase{"SuffixNotHex", "469|abcz", std::nullopt},
                      CoordinateCase{"TwoBars", "469|00|c8", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

// A blank carrier is looked at before its clip: an audio clip with an empty effect list
// and a duration no rule reads is still no row at all.
TEST(ScanXml, ABlankCarrierOfAClipWithBadCoordinatesIsNothing) {
    // The duration x would give a bad-coordinates row if the clip were read first. The test holds
    // the order of the two steps: blank check, then coordinates.
    const std::string xml =
        video_member(" DbId=\"c\"", "<Start>0</Start><Duration>x</Duration><EffectFiltersBA>"
                                    "</EffectFiltersBA>");
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    EXPECT_TRUE(scan.titles.empty());
    EXPECT_TRUE(scan.unsupported.empty()) << scan.unsupported.dump();
}

// Deeply nested carriers cost the same per element as shallow ones, and each still finds
// its nearest clip, owner and track.
TEST(ScanXml, NestedCarriersFindTheirSurroundings) {
    // The outer 2999 fields have no text of their own and are skipped as blank, so the innermost
    // is the one that gives a title.
    std::string nest;
    for (int i = 0; i < 3000; ++i) {
        nest += "<Text>";
    }
    nest += "x";
    for (int i = 0; i < 3000; ++i) {
        nest += "</Text>";
    }
    const std::string xml =
        "<Root><SubtitleTrackVec><Element><Sm2TiTrack DbId=\"t\"><Sm2TiSubtitleClip DbId=\"s\">"
        "<Start>7</Start><Duration>3</Duration>" +
        nest + "</Sm2TiSubtitleClip></Sm2TiTrack></Element></SubtitleTrackVec></Root>";
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    ASSERT_EQ(scan.titles.size(), 1u) << scan.unsupported.dump();
    const Json& title = scan.titles[0];
    EXPECT_EQ(title["original_text"], "x");
    // Both the track and the clip have a DbId; the nearer one, the clip's, wins.
    EXPECT_EQ(title["container_id"], "s");
    EXPECT_EQ(title["clip_id"], "s");
    EXPECT_EQ(title["track_type"], "subtitle");
    EXPECT_EQ(title["video_track"], 1);
    EXPECT_EQ(title["start_frame_raw"], 7);
    // Seven elements come before the nest, with indexes 0 to 6, so the first Text is 7 and the
    // 3000th is 3006.
    EXPECT_EQ(title["carrier_index"], 3006);
}

// A rich title's id is the owner's DbId with no index added, so two of them under one owner
// collide. The DbId itself stands on a single element, so the duplicate-DbId check lets both
// through and the last pass catches them.
TEST(ScanXml, TwoRichCarriersOfOneOwnerAreAmbiguous) {
    const std::string rich =
        "<EffectFiltersBA>" + test_support::rich_title_hex(u"a") + "</EffectFiltersBA>";
    const std::string xml =
        "<Root><Owner DbId=\"o\"><A>" + rich + "</A><B>" + rich + "</B></Owner></Root>";
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    EXPECT_TRUE(scan.titles.empty());
    ASSERT_EQ(scan.unsupported.size(), 2u);
    for (const Json& row : scan.unsupported) {
        EXPECT_EQ(row["id"], "o");
        // The rows are copies of finished titles with a reason added, so "supported" keeps its
        // earlier value. Being in the unsupported list is what marks them.
        EXPECT_EQ(row["supported"], true);
        EXPECT_EQ(row["reason"], "Неоднозначный повторяющийся идентификатор текста");
    }
    // The last pass moves titles only. The carriers and their entries stay as the walk stored
    // them.
    EXPECT_EQ(scan.carriers.size(), 2u);
    for (const auto& [index, carrier] : scan.carriers) {
        EXPECT_EQ(carrier.entries.size(), 1u);
    }
}

// The DbId stands on three elements. The rich carrier yields an entry, so it fails the duplicate
// check; its row names the clip, which keeps the sweep from adding a second row for it.
TEST(ScanXml, ADbIdOnTwoElementsFailsItsCarriersAndHidesTheClipFromTheSweep) {
    const std::string xml =
        "<Root><Clip DbId=\"d\"><Start>0</Start><Duration>1</Duration><PrettyType>Rich</PrettyType>"
        "<EffectFiltersBA>" +
        test_support::rich_title_hex(u"a") +
        "</EffectFiltersBA></Clip><Other DbId=\"d\"/>"
        "<Owner DbId=\"d\"><CompositionBA>" +
        composition_hex({}) + "</CompositionBA></Owner></Root>";
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    EXPECT_TRUE(scan.titles.empty());
    ASSERT_EQ(scan.unsupported.size(), 1u) << scan.unsupported.dump();
    EXPECT_EQ(scan.unsupported[0]["reason"], "Неоднозначный повторяющийся DbId: d");
    // The kind of a failed carrier follows its tag and surroundings: no "Comp" in EffectFiltersBA
    // and no subtitle around it leave "Text".
    EXPECT_EQ(scan.unsupported[0]["kind"], "Text");
    // The composition without inputs is still stored, with no entries.
    ASSERT_EQ(scan.carriers.size(), 1u);
    // The duplicate check runs only when there are entries, so an empty composition under the same
    // DbId does not fail.
    EXPECT_TRUE(scan.carriers.begin()->second.entries.empty());
}

// Several inputs share one carrier, so the id joins container, span index and local id. The clip
// is still the nearest owner, since the table elements between have no DbId.
TEST(ScanXml, FusionInputsGetCarrierIdsAndTheirLocalIds) {
    const std::string payload =
        composition_hex({fusion::text_plus("Template", fusion::lua_string("Первый")),
                         fusion::text_plus("Second", fusion::lua_string("Второй"))});
    const std::string xml =
        video_member(" DbId=\"clip\"",
                     "<Start>3</Start><Duration>4</Duration><PrettyType>Fusion Title</PrettyType>"
                     "<CompositionTable><Sm2TiCompositionTable><CompositionBA>" +
                         payload + "</CompositionBA></Sm2TiCompositionTable></CompositionTable>");
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    ASSERT_EQ(scan.titles.size(), 2u) << scan.unsupported.dump();
    const Json& first = scan.titles[0];
    EXPECT_EQ(first["original_text"], "Первый");
    EXPECT_EQ(first["carrier"], "fusion");
    EXPECT_EQ(first["container_id"], "clip");
    // PrettyType is 8, the two table elements 9 and 10, and the composition 11.
    EXPECT_EQ(first["id"], "clip:fusion:11:" + first["local_id"].get<std::string>());
    EXPECT_EQ(first["fusion_node"], "Template");
    // The index is the number in the key plus one, so 0 gives 1.
    EXPECT_EQ(first["comp_index"], 1) << "the export's key is 0_data";
    EXPECT_EQ(scan.titles[1]["original_text"], "Второй");
}

// The input is read but not editable. Unlike a failed carrier, it keeps the whole record, context
// and original text included, and goes to the unsupported list.
TEST(ScanXml, ADrivenFusionInputIsAFullUnsupportedRecord) {
    const std::string driven =
        fusion::tool("Driven", "StyledText = Input { Expression = \"Text(1)\", },");
    const std::string xml = "<Root><Owner DbId=\"o\"><CompositionBA>" + composition_hex({driven}) +
                            "</CompositionBA></Owner></Root>";
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    EXPECT_TRUE(scan.titles.empty());
    ASSERT_EQ(scan.unsupported.size(), 1u) << scan.unsupported.dump();
    EXPECT_EQ(scan.unsupported[0]["supported"], false);
    EXPECT_TRUE(scan.unsupported[0].contains("reason"));
    EXPECT_TRUE(scan.unsupported[0].contains("carrier"));
    // The carrier is stored, but its entries take supported records alone.
    EXPECT_TRUE(scan.carriers.begin()->second.entries.empty());
}

// For Text+ a decoding error is swallowed in the walk, as the text may sit in another carrier. No
// row then names the clip, so the sweep reports it once.
TEST(ScanXml, ATextPlusClipWithoutAReadableFieldIsReportedOnceBySweep) {
    const std::string xml = video_member(
        " DbId=\"tp\"", "<Start>0</Start><Duration>1</Duration><PrettyType>Text+</PrettyType>"
                        "<EffectFiltersBA>00ff</EffectFiltersBA>");
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml, "s.xml");
    EXPECT_TRUE(scan.titles.empty());
    ASSERT_EQ(scan.unsupported.size(), 1u) << scan.unsupported.dump();
    // The kind keeps the spelling of the member, though the lookup compares it in lower case.
    EXPECT_EQ(
        scan.unsupported[0].dump(),
        R"({"id":"tp","sequence_file":"s.xml","kind":"Text+","reason":"Текстовый элемент не содержит распознанного редактируемого поля"})");
}

// Rich is a text generator without that exemption, so the decoding error reaches the carrier's
// guard and becomes its row. The row's clip_id then keeps the sweep silent: one row, not two.
TEST(ScanXml, AnUnreadableRichTitleOfATextGeneratorIsACarrierFailure) {
    const std::string xml = video_member(
        " DbId=\"r\"", "<Start>0</Start><Duration>1</Duration><PrettyType>Rich</PrettyType>"
                       "<EffectFiltersBA>zz</EffectFiltersBA>");
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    ASSERT_EQ(scan.unsupported.size(), 1u) << scan.unsupported.dump();
    EXPECT_EQ(scan.unsupported[0]["id"], "r");
    EXPECT_EQ(scan.unsupported[0]["kind"], "Text");
    // The wording comes from the decoder, so just its presence is checked.
    EXPECT_FALSE(scan.unsupported[0]["reason"].get<std::string>().empty());
}

// The scan uses hash maps for lookups, while rows are added in document order. Building rows by
// iterating over such a map could break this.
TEST(ScanXml, TheSameBytesGiveTheSameResult) {
    const std::string xml =
        "<Root><Owner DbId=\"o\"><CompositionBA>" +
        composition_hex({fusion::text_plus("T", fusion::lua_string("x"))}) +
        "</CompositionBA></Owner><Subtitle DbId=\"s\"><Text>y</Text></Subtitle></Root>";
    const carrier_scan::XmlScan first = carrier_scan::scan_xml(xml, "f");
    const carrier_scan::XmlScan second = carrier_scan::scan_xml(xml, "f");
    EXPECT_EQ(first.titles.dump(), second.titles.dump());
    EXPECT_EQ(first.unsupported.dump(), second.unsupported.dump());
    EXPECT_EQ(ids(first.titles).size(), 2u);
}

// Parsing happens before the walk, outside the guard that turns a carrier's error into a row, so
// the whole scan throws.
TEST(ScanXml, MalformedXmlIsAParseError) {
    EXPECT_THROW(carrier_scan::scan_xml("<a><b></a>"), core::ParseError);
}

// ---- patch

struct PatchFixture {
    // The offsets in the scan's carriers point into exactly these bytes, so the two must stay a
    // pair.
    std::string xml;
    carrier_scan::XmlScan scan;
    // Gives the first title with this text, so texts must differ within a fixture. A text that no
    // title has gives an empty id, not a failure.
    std::string id_of(std::string_view text) const {
        for (const Json& title : scan.titles) {
            if (title["original_text"] == text) {
                return title["id"].get<std::string>();
            }
        }
        return {};
    }
};

// One member with each kind of carrier: a subtitle field, a rich title, a composition with two
// inputs, and a driven input that ends up unsupported. The CRLF line ends would show up any
// rewriting of bytes between carriers.
PatchFixture mixed_member() {
    PatchFixture fixture;
    fixture.xml =
        "<Root>\r\n  <Subtitle DbId=\"s\"><Text>Субтитр</Text></Subtitle>\r\n"
        "  <Rich DbId=\"r\"><EffectFiltersBA>" +
        test_support::rich_title_hex(u"Богатый") +
        "</EffectFiltersBA></Rich>\r\n"
        "  <Comp DbId=\"c\"><CompositionBA>" +
        composition_hex({fusion::text_plus("A", fusion::lua_string("Один")),
                         fusion::text_plus("B", fusion::lua_string("Два"))}) +
        "</CompositionBA></Comp>\r\n  <Driven DbId=\"d\"><CompositionBA>" +
        composition_hex({fusion::tool("X", "StyledText = Input { Expression = \"e\", },")}) +
        "</CompositionBA></Driven>\r\n</Root>\r\n";
    fixture.scan = carrier_scan::scan_xml(fixture.xml);
    return fixture;
}

// Maps each title's id to its extracted text, the form patch_xml compares against before it
// writes. Unsupported rows are left out.
Json originals_of(const carrier_scan::XmlScan& scan) {
    Json originals = Json::object();
    for (const Json& title : scan.titles) {
        originals[title["id"].get<std::string>()] = title["original_text"];
    }
    return originals;
}

// Four edits fall on three carriers, as two of them share one composition and must both survive
// its single rewrite.
TEST(PatchXml, WritesEachCarrierOnceAndLeavesEveryOtherByte) {
    const PatchFixture fixture = mixed_member();
    ASSERT_EQ(fixture.scan.titles.size(), 4u) << fixture.scan.unsupported.dump();
    Json edits = Json::object();
    // Holds the characters XML must escape. A raw carriage return would be read back as a line
    // feed, so it has to be written as a character reference.
    edits[fixture.id_of("Субтитр")] = "A & <b> \r";
    edits[fixture.id_of("Богатый")] = "Богатый титр";
    // Quotes, a backslash and a line feed all need escaping inside a quoted Lua string.
    edits[fixture.id_of("Один")] = "Один \"раз\" \\ \n";
    edits[fixture.id_of("Два")] = "Два";
    const carrier_scan::XmlPatch patch =
        carrier_scan::patch_xml(fixture.xml, edits, originals_of(fixture.scan));
    EXPECT_EQ(patch.ids.size(), 4u);
    EXPECT_NE(patch.xml.find("<Text>A &amp; &lt;b&gt; &#13;</Text>"), std::string::npos);

    const carrier_scan::XmlScan rescan = carrier_scan::scan_xml(patch.xml);
    // Ids can be compared across the two scans because edits change neither DbIds nor the number
    // of elements, so span indexes stay the same.
    ASSERT_EQ(rescan.titles.size(), 4u);
    for (const Json& title : rescan.titles) {
        EXPECT_EQ(title["original_text"], edits[title["id"].get<std::string>()]) << title["id"];
    }
    // Outside the carriers' content, the bytes are those of the input, tags included.
    std::size_t input_at = 0;
    std::size_t output_at = 0;
    // Walks both texts side by side, since lengths differ after an edit. It depends on carriers
    // coming in document order: out of order, the length of a piece would wrap below zero.
    for (const auto& [index, carrier] : fixture.scan.carriers) {
        const carrier_scan::CarrierRecord& after = rescan.carriers.at(index);
        // The piece runs from the end of the previous carrier's content to the start of this
        // one's, so it takes in the closing and opening tags.
        EXPECT_EQ(fixture.xml.substr(input_at, carrier.content_start - input_at),
                  patch.xml.substr(output_at, after.content_start - output_at));
        input_at = carrier.content_end;
        output_at = after.content_end;
    }
    // The tail after the last carrier, with its closing tags and final CRLF.
    EXPECT_EQ(fixture.xml.substr(input_at), patch.xml.substr(output_at));
}

// No original is needed when nothing is edited, so an empty object is accepted.
TEST(PatchXml, EmptyEditsGiveTheBytesBack) {
    const PatchFixture fixture = mixed_member();
    const carrier_scan::XmlPatch patch =
        carrier_scan::patch_xml(fixture.xml, Json::object(), Json::object());
    EXPECT_EQ(patch.xml, fixture.xml);
    EXPECT_TRUE(patch.ids.empty());
}

// An edit equal to the current text is not dropped: its id is listed. The bytes come out the same
// because this text has nothing to escape.
TEST(PatchXml, AnUnchangedTextIsStillWrittenAndListed) {
    const PatchFixture fixture = mixed_member();
    Json edits = Json::object();
    edits[fixture.id_of("Субтитр")] = "Субтитр";
    const carrier_scan::XmlPatch patch =
        carrier_scan::patch_xml(fixture.xml, edits, originals_of(fixture.scan));
    EXPECT_EQ(patch.ids, std::set<std::string>{fixture.id_of("Субтитр")});
    EXPECT_EQ(patch.xml, fixture.xml);
}

struct RefusalCase {
    const char* name;
    // Builds edits and originals from the scan; returns the expected message.
    std::string (*prepare)(const PatchFixture&, Json& edits, Json& originals);
};

class PatchRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Originals start out complete and edits empty, so a case adds just what it needs to be refused.
// An exception other than a ValueError is not caught and fails the test.
TEST_P(PatchRefusals, RefuseBeforeAnythingIsEncoded) {
    const PatchFixture fixture = mixed_member();
    Json edits = Json::object();
    Json originals = originals_of(fixture.scan);
    // Must run before the patch, as it fills in the two objects passed there.
    const std::string expected = GetParam().prepare(fixture, edits, originals);
    try {
        carrier_scan::patch_xml(fixture.xml, edits, originals);
        FAIL() << "no refusal";
    } catch (const core::ValueError& refusal) {
        EXPECT_EQ(refusal.what(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patch, PatchRefusals,
    ::testing::Values(RefusalCase{"UnsupportedId",
                                  [](const PatchFixture& f, Json& edits, Json&) {
                                      // The driven input's id does exist in the member, but only
                                      // among unsupported rows, and those cannot be edited.
                                      const std::string id =
                                          f.scan.unsupported.at(0)["id"].get<std::string>();
                                      edits[id] = "x";
                                      return "Title not found or ambiguous: " + id;
                                  }},
                      RefusalCase{"MissingOriginal",
                                  [](const PatchFixture& f, Json& edits, Json& originals) {
                                      const std::string id = f.id_of("Два");
                                      edits[id] = "Два";
                                      // The replacement equals the current text, yet without an
                                      // original there is nothing to compare it with, so it counts
                                      // as changed.
                                      originals.erase(id);
                                      return "Text has changed since extraction: " + id;
                                  }},
                      RefusalCase{"UnknownIdBeforeAChangedText",
                                  [](const PatchFixture& f, Json& edits, Json& originals) {
                                      // Two refusals apply at once: an unknown id and an original
                                      // that no longer matches. The unknown id must be the one
                                      // reported.
                                      edits["nope"] = "x";
                                      edits[f.id_of("Два")] = "y";
                                      originals[f.id_of("Два")] = "other";
                                      // The explicit string is required: a lambda returning a
                                      // character pointer would not convert to the function
                                      // pointer type of the case. The concatenations above are
                                      // strings already.
                                      return std::string("Title not found or ambiguous: nope");
                                  }},
                      RefusalCase{"NullText",
                                  [](const PatchFixture& f, Json& edits, Json&) {
                                      // Null is not taken as an empty text.
                                      edits[f.id_of("Два")] = nullptr;
                                      return std::string("Replacement must be a string");
                                  }},
                      RefusalCase{"EmbeddedNul",
                                  [](const PatchFixture& f, Json& edits, Json&) {
                                      // The length is given because the plain constructor would
                                      // stop at the NUL and leave just "a".
                                      edits[f.id_of("Два")] = std::string("a\0b", 3);
                                      return std::string("Embedded NUL is unsupported");
                                  }}),
    [](const auto& param_info) { return param_info.param.name; });

// An empty array or a null could pass for "no edits"; the type is checked even so, and gives a
// TypeError, not a ValueError.
TEST(PatchXml, RefusesArgumentsThatAreNotObjects) {
    EXPECT_THROW(carrier_scan::patch_xml("<a/>", Json::array(), Json::object()), core::TypeError);
    EXPECT_THROW(carrier_scan::patch_xml("<a/>", Json::object(), nullptr), core::TypeError);
}

} // namespace
