/*
 * Assembles one small project in which each clip shows a different structure of a real export.
 * Three titles and an audio clip go into a single DrpSequence, each with its text in the form its
 * kind uses. Two more sequence members are written as raw XML bytes, because their point is an
 * encoding other than UTF-8. The ids and texts come from the header's constants, so tests can
 * compare against the same values.
 */
#include "real_export_fixture.hpp"

#include "composition_fixture.hpp"
#include "titled_drp_fixture.hpp"

namespace test_support {

// `encoding` just fills the XML declaration; nothing is converted. `text_bytes` goes in unescaped,
// so it must not contain a bare "<" or "&". The container and track ids are the clip id with
// "-seq" and "-track" added, which keeps them distinct.
std::string single_byte_subtitle_member(std::string_view encoding, std::string_view clip_id,
                                        std::string_view text_bytes) {
    return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) +
           "\"?>\n<Sm2SequenceContainer DbId=\"" + std::string(clip_id) +
           "-seq\"><SubtitleTrackVec><Element><Sm2TiTrack DbId=\"" + std::string(clip_id) +
           "-track\"><Items><Sm2TiSubtitleClip DbId=\"" + std::string(clip_id) +
           "\"><Start>0</Start><Duration>10</Duration><Text>" + std::string(text_bytes) +
           "</Text></Sm2TiSubtitleClip></Items></Sm2TiTrack></Element></SubtitleTrackVec>"
           "</Sm2SequenceContainer>\n";
}

DrpProject real_export_project() {
    namespace fx = fusion;
    DrpProject project;
    DrpSequence sequence;
    // Cuts the uuid out of the member path: "SeqContainer/" is 13 characters long and the uuid 36,
    // which leaves ".xml" behind. A different folder name would need a new offset.
    sequence.uuid = std::string(REAL_EXPORT_MEMBER.substr(13, 36));

    DrpClip fusion_clip;
    fusion_clip.kind = DrpClip::Kind::fusion_title;
    fusion_clip.db_id = std::string(REAL_EXPORT_FUSION_CLIP);
    fusion_clip.name = "Fusion Title";
    fusion_clip.pretty_type = "Fusion Title";
    // All three stored versions hold the same text, which differs from the one on screen, so a
    // reader that picks up a stored version gives itself away.
    const std::string stored = fx::lua_string(REAL_EXPORT_STORED_TEXT);
    fusion_clip.composition_hex = fx::export_payload(
        "{\n\tTools = ordered() {\n" +
        fx::text_plus_with_stored_settings("Template", fx::lua_string(REAL_EXPORT_FUSION_TEXT),
                                           {stored, stored, stored}) +
        "\t},\n\tActiveTool = \"Template\"\n}");

    DrpClip rich_clip;
    rich_clip.kind = DrpClip::Kind::rich_title;
    rich_clip.db_id = std::string(REAL_EXPORT_RICH_CLIP);
    rich_clip.name = "Text";
    rich_clip.pretty_type = "Text";
    rich_clip.start = "90000";
    rich_clip.duration = std::string(REAL_EXPORT_DURATION);
    // A rich title carries its text in the effect data and has no composition, unlike the two
    // Fusion titles around it.
    rich_clip.effect_hex = rich_title_hex(std::u16string(REAL_EXPORT_RICH_TEXT));

    DrpClip nested_clip;
    nested_clip.kind = DrpClip::Kind::fusion_title;
    nested_clip.db_id = std::string(REAL_EXPORT_NESTED_CLIP);
    nested_clip.name = "Fusion Title";
    nested_clip.pretty_type = "Fusion Title";
    nested_clip.start = "95000";
    nested_clip.composition_hex = text_plus_composition_hex(REAL_EXPORT_NESTED_TEXT);
    nested_clip.carrier_tail = "<Keep>данные</Keep>";

    DrpClip audio_clip;
    audio_clip.kind = DrpClip::Kind::media;
    audio_clip.db_id = std::string(REAL_EXPORT_AUDIO_CLIP);
    audio_clip.name = "A001.wav";
    audio_clip.duration = std::string(REAL_EXPORT_DURATION);
    audio_clip.empty_effect_filters = true;

    // The clips are copied into the track, so they must be complete before this point.
    sequence.video_tracks.push_back(DrpTrack{
        "e0000001-0000-4000-8000-000000000001", "Video 1", {fusion_clip, rich_clip, nested_clip}});
    sequence.audio_tracks.push_back(
        DrpTrack{"e0000002-0000-4000-8000-000000000002", "Audio 1", {audio_clip}});
    project.sequences.push_back(std::move(sequence));

    // "Превед мир" in windows-1251 and "Café crème" in ISO-8859-1, byte by byte.
    ZipMember cp1251;
    cp1251.name = std::string(REAL_EXPORT_CP1251_MEMBER);
    // One byte per letter: CF is "П", F0 is "р". In UTF-8 each of these letters would take two
    // bytes.
    cp1251.data = single_byte_subtitle_member("windows-1251", REAL_EXPORT_CP1251_CLIP,
                                              "\xCF\xF0\xE5\xE2\xE5\xE4 \xEC\xE8\xF0");
    ZipMember latin1;
    latin1.name = std::string(REAL_EXPORT_LATIN1_MEMBER);
    // A hex escape swallows any hex digits after it; here a space and an "m" end the two escapes.
    // A letter from a to f there would need a split literal.
    latin1.data =
        single_byte_subtitle_member("ISO-8859-1", REAL_EXPORT_LATIN1_CLIP, "Caf\xE9 cr\xE8me");
    project.extra_members = {cp1251, latin1};
    return project;
}

} // namespace test_support
