/*
 * Turns a handful of counts and a seed into a DrpProject in memory, one sequence with its timeline
 * per step of the outer loop. The composition of each Fusion title is text put together by
 * exported_text_plus_tools, which seeds a random engine of its own, and the result goes through
 * fx::export_payload into the clip. Ids come from db_id and numbers from the seeded engines, so
 * nothing depends on the clock or on global state. Within one title the helpers share the engine
 * by reference, so the order of the calls decides which number lands where.
 */
#include "project_scale_fixture.hpp"

#include "composition_fixture.hpp"

#include <cstdio>
#include <random>
#include <vector>

namespace test_support {

namespace {

namespace fx = fusion;

// A number as Fusion writes one: a few digits, no exponent.
std::string number(std::mt19937_64& random, double low, double high) {
    // Each call draws from the caller's engine and so moves it on: one more or one fewer call
    // changes the numbers that follow it in the same title.
    std::uniform_real_distribution<double> pick(low, high);
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", pick(random));
    return text;
}

// The inputs of a Text+ tool besides StyledText, one "Name = Input { ... }," a line.
std::vector<std::string> text_plus_inputs(std::mt19937_64& random) {
    // The order of this list matters twice. The entries of a braced list are evaluated from first
    // to last, so a new random entry shifts the numbers of those after it, and inputs_block counts
    // positions to find the place for the styled line.
    std::vector<std::string> inputs = {
        "GlobalOut = Input { Value = " + std::to_string(random() % 900 + 100) + ", },",
        "Width = Input { Value = 1920, },",
        "Height = Input { Value = 1080, },",
        "UseFrameFormatSettings = Input { Value = 1, },",
        "[\"Gamut.SLogVersion\"] = Input { Value = FuID { \"SLog2\" }, },",
        "LayoutRotation = Input { Value = 1, },",
        "TransformRotation = Input { Value = 1, },",
        "Softness1 = Input { Value = 1, },",
        "Font = Input { Value = \"Open Sans\", },",
        "Style = Input { Value = \"Bold\", },",
        "Size = Input { Value = " + number(random, 0.03, 0.12) + ", },",
        "VerticalJustificationNew = Input { Value = 3, },",
        "HorizontalJustificationNew = Input { Value = 3, },",
        "Center = Input { Value = { " + number(random, 0.1, 0.9) + ", " +
            number(random, 0.05, 0.95) + " }, },",
        "CharacterSpacing = Input { Value = " + number(random, 0.9, 1.1) + ", },",
        "LineSpacing = Input { Value = " + number(random, 0.8, 1.3) + ", },",
        "Red1 = Input { Value = " + number(random, 0, 1) + ", },",
        "Green1 = Input { Value = " + number(random, 0, 1) + ", },",
        "Blue1 = Input { Value = " + number(random, 0, 1) + ", },",
        "Alpha1 = Input { Value = 1, },",
        "Enabled2 = Input { Value = 1, },",
        "Thickness2 = Input { Value = " + number(random, 0.01, 0.2) + ", },",
        "Red2 = Input { Value = " + number(random, 0, 1) + ", },",
        "Green2 = Input { Value = " + number(random, 0, 1) + ", },",
        "Blue2 = Input { Value = " + number(random, 0, 1) + ", },",
        "Enabled3 = Input { Value = 1, },",
        "Offset3 = Input { Value = { " + number(random, -0.02, 0.02) + ", " +
            number(random, -0.02, 0.02) + " }, },",
        "Softness3 = Input { Value = " + number(random, 0, 8) + ", },",
        "ElementShape4 = Input { Value = 1, },",
        "Level4 = Input { Value = 1, },",
        "ExtendHorizontal4 = Input { Value = " + number(random, 0, 0.2) + ", },",
        "ExtendVertical4 = Input { Value = " + number(random, 0, 0.1) + ", },",
        "Round4 = Input { Value = " + number(random, 0, 0.5) + ", },",
        "Red4 = Input { Value = " + number(random, 0, 1) + ", },",
        "Green4 = Input { Value = " + number(random, 0, 1) + ", },",
        "Blue4 = Input { Value = " + number(random, 0, 1) + ", },",
        "Alpha4 = Input { Value = " + number(random, 0.2, 1) + ", },",
        "ShadingGradient1 = Input { Value = Gradient { Colors = { [0] = { 0, 0, 0, 1 }, [1] = "
        "{ 1, 1, 1, 1 } } }, },",
        "ShadingGradient2 = Input { Value = Gradient { Colors = { [0] = { 0, 0, 0, 1 }, [1] = "
        "{ 1, 1, 1, 1 } } }, },",
        "RenderToDPTFile = Input { Value = 0, },",
        "AdvancedFontControls = Input { Value = 1, },",
        "ManualFontKerningPlacement = Input { Value = StyledText { Array = { }, Value = \"\" }, },",
        "Opacity = Input { Value = " + number(random, 0.5, 1) + ", },",
        "TransitionCharacters = Input { Value = " + number(random, 0, 1) + ", },",
    };
    return inputs;
}

// Writes one indented line per input and slips `styled` in among them. The styled line comes from
// the caller because it holds the text, while the other inputs hold settings.
std::string inputs_block(const std::vector<std::string>& inputs, std::string_view styled,
                         std::string_view indent) {
    std::string out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Entry 9 of text_plus_inputs is Style, so the styled line lands between Font and Style,
        // inside the block and not at its edge. A list of nine entries or fewer would come out
        // without it.
        if (i == 9) {
            out += std::string(indent) + std::string(styled) + "\n";
        }
        out += std::string(indent) + inputs[i] + "\n";
    }
    return out;
}

// Packs three numbers into the shape of a UUID: db_id(0xc02, 1, 16) gives
// "00000c02-0001-4000-8000-000000000010". Ids differ as long as one of the three numbers differs,
// so each sort of object needs a `kind` of its own. The widths are minimums: a sequence above
// 0xffff makes its group longer than four digits, which the buffer still holds.
std::string db_id(unsigned kind, std::size_t sequence, std::size_t index) {
    char text[64];
    std::snprintf(text, sizeof(text), "%08x-%04zx-4000-8000-%012zx", kind, sequence, index);
    return text;
}

} // namespace

// The engine is used in a fixed order: the title's own inputs, its position, the stored settings,
// then the curves. Changing `stored_settings` therefore leaves the title's own numbers alone but
// alters the curves. The same three arguments give the same text again.
std::string exported_text_plus_tools(std::string_view text, std::size_t stored_settings,
                                     std::uint64_t seed) {
    std::mt19937_64 random(seed);
    const std::string styled = fx::styled_input(fx::lua_string(text));
    std::string tool =
        "\t\tTemplate = TextPlus {\n\t\t\tCtrlWZoom = false,\n\t\t\tNameSet = true,\n";
    tool += "\t\t\tInputs = {\n";
    tool += inputs_block(text_plus_inputs(random), styled, "\t\t\t\t");
    tool += "\t\t\t},\n";
    tool += "\t\t\tViewInfo = OperatorInfo { Pos = { " + number(random, -200, 200) + ", " +
            number(random, -100, 100) + " } },\n";
    // The Settings table is written even when `stored_settings` is 0; it is then empty.
    tool += "\t\t\tCustomData = {\n\t\t\t\tSettings = {\n";
    for (std::size_t i = 0; i < stored_settings; ++i) {
        // Stored versions are earlier states of the tool: other numbers, other texts.
        const std::string stored = fx::styled_input(fx::lua_string("Версия " + std::to_string(i)));
        // Table keys start at 1 while the stored texts count from 0, so entry [1] holds "Версия
        // 0".
        tool += "\t\t\t\t\t[" + std::to_string(i + 1) + "] = {\n";
        tool += "\t\t\t\t\t\tTools = ordered() {\n";
        tool += "\t\t\t\t\t\t\tTemplate = TextPlus {\n\t\t\t\t\t\t\t\tInputs = {\n";
        // Stored tools go through the same block builder as the title itself, so they look alike
        // and differ in text, numbers and depth. With six stored settings the tool carries seven
        // styled lines, and the first is the title's own.
        tool += inputs_block(text_plus_inputs(random), stored, "\t\t\t\t\t\t\t\t\t");
        tool += "\t\t\t\t\t\t\t\t},\n\t\t\t\t\t\t\t\tCtrlWZoom = false,\n";
        tool += "\t\t\t\t\t\t\t\tCustomData = { },\n\t\t\t\t\t\t\t},\n";
        tool += "\t\t\t\t\t\t},\n\t\t\t\t\t},\n";
    }
    tool += "\t\t\t\t},\n\t\t\t},\n\t\t},\n";
    // Animated titles keep their curves as spline tools of keyframes.
    std::vector<std::string> tools = {tool};
    for (std::size_t curve = 0; curve < 3; ++curve) {
        std::string spline = "\t\tTemplateSize" + std::to_string(curve + 1) + " = BezierSpline {\n";
        spline += "\t\t\tSplineColor = { Red = " + std::to_string(random() % 256) +
                  ", Green = " + std::to_string(random() % 256) + ", Blue = 64 },\n";
        spline += "\t\t\tCtrlWZoom = false,\n\t\t\tNameSet = true,\n\t\t\tKeyFrames = {\n";
        double frame = 0;
        for (std::size_t key = 0; key < 24; ++key) {
            // The step is 1 to 40 frames, so the keys rise strictly and no table key repeats. The
            // last of the 24 keys lies between 24 and 960.
            frame += static_cast<double>(random() % 40 + 1);
            spline += "\t\t\t\t[" + std::to_string(static_cast<int>(frame)) + "] = { " +
                      number(random, 0, 1) + ", LH = { " + number(random, 0, 500) + ", " +
                      number(random, 0, 1) + " }, RH = { " + number(random, 0, 500) + ", " +
                      number(random, 0, 1) + " }, Flags = { Linear = true } },\n";
        }
        spline += "\t\t\t}\n\t\t},\n";
        tools.push_back(std::move(spline));
    }
    // SourceOp refers to the text tool by its key "Template", so renaming that tool means changing
    // this text too.
    const std::string media_out =
        "\t\tMediaOut1 = MediaOut {\n\t\t\tInputs = {\n\t\t\t\tIndex = Input { Value = \"0\", "
        "},\n\t\t\t\tInput = Input {\n\t\t\t\t\tSourceOp = \"Template\",\n\t\t\t\t\tSource = "
        "\"Output\",\n\t\t\t\t},\n\t\t\t},\n\t\t\tViewInfo = OperatorInfo { Pos = { 220, 10.5 } "
        "},\n\t\t},\n";
    tools.push_back(media_out);
    return fx::tools_text(tools);
}

// Both arguments count from 0 and the text counts from 1: (0, 0) gives "Титр 1 сцены 1: проверка
// орфографии". The pair makes each title's text unique within a project.
std::string project_scale_title_text(std::size_t sequence, std::size_t index) {
    return "Титр " + std::to_string(index + 1) + " сцены " + std::to_string(sequence + 1) +
           ": проверка орфографии";
}

// Positions in the two lists match: timelines[s] refers to sequences[s] through the sequence's
// uuid.
DrpProject project_scale_project(const ProjectScale& scale) {
    DrpProject project;
    project.project_name = "Проект большой";
    for (std::size_t s = 0; s < scale.sequences; ++s) {
        DrpSequence sequence;
        sequence.uuid = db_id(0x5e0, s, 0);
        // The three tracks share one kind and are told apart by the last number, 1 to 3.
        DrpTrack fusion{db_id(0x7a0, s, 1), "Video 2", {}};
        DrpTrack media{db_id(0x7a0, s, 2), "Video 1", {}};
        DrpTrack subtitles{db_id(0x7a0, s, 3), "Subtitle 1", {}};
        for (std::size_t i = 0; i < scale.fusion_titles; ++i) {
            DrpClip clip;
            clip.kind = DrpClip::Kind::fusion_title;
            clip.db_id = db_id(0xc02, s, i);
            clip.name = "Fusion Title";
            clip.pretty_type = "Text+";
            // Titles start 120 apart and last 96, which leaves a gap of 24. Title 2 runs from
            // 86640 to 86736 and title 3 starts at 86760.
            clip.start = std::to_string(86400 + i * 120);
            clip.duration = "96";
            clip.composition_table_db_id = db_id(0xc12, s, i);
            // The seed gives each title its own numbers while a sequence has at most 1009 titles;
            // with more, title 1009 of sequence 0 would repeat the seed of title 0 of sequence 1.
            // At the default scale the largest offset is 399 * 1009 + 16 = 402607, below 1000003,
            // so projects with neighbouring seeds share no title seed either.
            clip.composition_hex = fx::export_payload(
                exported_text_plus_tools(project_scale_title_text(s, i), scale.stored_settings,
                                         scale.seed * 1000003 + s * 1009 + i));
            fusion.clips.push_back(std::move(clip));
        }
        for (std::size_t i = 0; i < scale.media_clips; ++i) {
            DrpClip clip;
            clip.kind = DrpClip::Kind::media;
            clip.db_id = db_id(0xc03, s, i);
            clip.name = "A001_C" + std::to_string(i) + ".mov";
            clip.pretty_type = "Video";
            // Step and duration are both 340, so media clips touch without a gap; the subtitles
            // below do the same with 48.
            clip.start = std::to_string(86400 + i * 340);
            clip.duration = "340";
            media.clips.push_back(std::move(clip));
        }
        for (std::size_t i = 0; i < scale.subtitles; ++i) {
            DrpClip clip;
            clip.kind = DrpClip::Kind::subtitle;
            clip.db_id = db_id(0xc04, s, i);
            clip.name = "Subtitle";
            clip.start = std::to_string(86400 + i * 48);
            clip.duration = "48";
            clip.subtitle_text =
                "Субтитр " + std::to_string(i + 1) + " сцены " + std::to_string(s + 1);
            subtitles.clips.push_back(std::move(clip));
        }
        // The lower track goes first, so the list begins with "Video 1". The tracks are copied
        // here and must be full by now.
        sequence.video_tracks = {media, fusion};
        // Without subtitles the sequence gets no subtitle track at all, not an empty one.
        if (scale.subtitles > 0) {
            sequence.subtitle_tracks = {subtitles};
        }
        // True for sequences 1, 4, 7 and so on, so a project needs at least two sequences to
        // contain both cases.
        sequence.data_descriptor = s % 3 == 1;
        DrpTimeline timeline;
        timeline.name = "Сцена " + std::to_string(s + 1);
        timeline.db_id = db_id(0xd01, s, 0);
        timeline.sequence_db_id = db_id(0xf01, s, 0);
        // Reads the uuid before `sequence` is moved into the project below; after the move it
        // could be empty.
        timeline.sequence_ref = sequence.uuid;
        timeline.link = SequenceLink::fields_blob;
        project.timelines.push_back(std::move(timeline));
        project.sequences.push_back(std::move(sequence));
    }
    return project;
}

} // namespace test_support
