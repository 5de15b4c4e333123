// Synthetic DaVinci Resolve project archives (.drp) shaped like real exports: project.xml,
// media-pool members with timelines and generators, and one SeqContainer/<uuid>.xml
// member per sequence with its tracks and clips, plus non-XML members. Title payloads
// (effect and composition hex texts) come from the caller, so this builder encodes none.
//
// Every XML member starts like an export: the XML declaration, then the comment
// <!--DbAppVer="20.1.0.0020" DbPrjVer="15"-->, then the root element.
#pragma once

#include "zip_fixture.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// One clip of a track.
struct DrpClip {
    enum class Kind {
        rich_title,   // Sm2TiVideoClip with EffectFiltersBA (Text titles)
        fusion_title, // Sm2TiVideoClip with CompositionTable/Sm2TiCompositionTable/CompositionBA
        subtitle,     // Sm2TiSubtitleClip with its Text
        media,        // Sm2TiVideoClip (or Sm2TiAudioClip on audio tracks) without text
    };
    Kind kind = Kind::rich_title;
    std::string db_id;
    std::string name;                    // Name child; none when empty
    std::string pretty_type;             // PrettyType child: "Text", "Text+", "Fusion Title", ...
    std::string start = "86400";         // Start child text, as written
    std::string duration = "120";        // Duration child text, as written
    std::string effect_hex;              // rich_title: the EffectFiltersBA text
    std::string composition_hex;         // fusion_title: the CompositionBA text
    std::string composition_table_db_id; // DbId of the Sm2TiCompositionTable; none when empty
    std::string subtitle_text;           // subtitle: the Text content (escaped by the builder)
    // media: an empty EffectFiltersBA element, as exports write for audio clips.
    bool empty_effect_filters = false;
    // rich_title, fusion_title: markup written after the payload's hex text inside its
    // element (a child element, as some exports hold).
    std::string carrier_tail;
};

struct DrpTrack {
    std::string db_id;
    std::string name;
    std::vector<DrpClip> clips;
};

// One sequence member, "SeqContainer/<uuid>.xml" with root Sm2SequenceContainer.
struct DrpSequence {
    std::string uuid;
    std::string root_db_id; // root element's DbId; `uuid` when empty
    std::vector<DrpTrack> video_tracks;
    std::vector<DrpTrack> audio_tracks;
    std::vector<DrpTrack> subtitle_tracks;
    bool crlf = false;            // line breaks written as CR LF
    bool data_descriptor = false; // member written with a data descriptor
};

// How a media-pool timeline names its sequence member.
enum class SequenceLink {
    fields_blob,     // a SeqRef string inside the Sm2Sequence's FieldsBlob (recent exports)
    seq_ref_element, // an explicit SeqRef child of the Sm2Sequence
    track_ids,       // no reference: track ids under the Sm2Sequence's VideoTrackVec
    none,
};

// A timeline of the media pool: Sm2Timeline with Sequence/Sm2Sequence.
struct DrpTimeline {
    std::string name;
    std::string db_id;
    std::string timeline_clip_id;   // MpTimelineClip text; none when empty
    std::string sequence_db_id;     // Sm2Sequence DbId
    std::string unique_sequence_id; // UniqueSequenceId text; none when empty
    std::string sequence_ref;       // the reference written (normally a sequence's uuid)
    SequenceLink link = SequenceLink::fields_blob;
    std::vector<std::string> track_ids; // for SequenceLink::track_ids
};

// A text generator kept in the media pool (no timeline coordinates).
struct DrpGenerator {
    std::string db_id;
    std::string name;
    std::string pretty_type = "Text";
    std::string effect_hex;
};

struct DrpProject {
    std::string project_name = "Проект";
    std::string project_db_id = "6d3e0c1a-7a55-4b8e-9a57-0c55f0a1b2c3";
    std::string media_pool_db_id = "0e9c1f7b-2f0b-4c9d-8a30-5b1f6a7c8d9e";
    std::vector<DrpSequence> sequences;
    std::vector<DrpTimeline> timelines;
    std::vector<DrpGenerator> generators;
    bool media_pool_crlf = false;
    bool media_dat = true;                // "MediaPool/media.dat", binary
    bool cube = true;                     // "LUT/Film Look.cube", text
    std::vector<ZipMember> extra_members; // appended after the others
    std::string archive_comment;
};

// Payloads of the titles of typical_drp_project, from the payload builders.
struct DrpTitlePayloads {
    std::string rich_effect_hex;      // EffectFiltersBA of a Rich text title
    std::string composition_hex;      // CompositionBA of a Fusion title with Text+
    std::string generator_effect_hex; // EffectFiltersBA of the media-pool generator
};

// A project like a real export: two sequences (one written with CR LF, one with a data
// descriptor), each linked from a media-pool timeline (FieldsBlob SeqRef, SeqRef element),
// a Rich title, a Fusion title, a plain video clip, an audio clip and two subtitles (one
// with markup characters and a line break), a media-pool generator, media.dat and a .cube.
DrpProject typical_drp_project(const DrpTitlePayloads& payloads);

// Member names the builder uses.
inline constexpr std::string_view DRP_PROJECT_MEMBER = "project.xml";
inline constexpr std::string_view DRP_MEDIA_POOL_MEMBER = "MediaPool/Master/MpFolder.xml";
inline constexpr std::string_view DRP_MEDIA_DAT_MEMBER = "MediaPool/media.dat";
inline constexpr std::string_view DRP_CUBE_MEMBER = "LUT/Film Look.cube";
std::string drp_sequence_member(const DrpSequence& sequence);

// The members of the archive in order: project.xml, the media pool, the sequences, the
// non-XML members, then `extra_members`.
std::vector<ZipMember> drp_members(const DrpProject& project);
// Writes the archive (replacing `path`).
void write_drp(const std::filesystem::path& path, const DrpProject& project);

// Member texts.
std::string drp_project_xml(const DrpProject& project);
std::string drp_media_pool_xml(const DrpProject& project);
std::string drp_sequence_xml(const DrpSequence& sequence);

// The hex text of a FieldsBlob: a Qt data stream of a QVariantMap holding a thumbnail
// byte array, `copies` SeqRef strings with `sequence_ref` (UTF-16 big-endian) and a
// version number, in upper-case hex as exports write it.
std::string drp_fields_blob_hex(std::string_view sequence_ref, int copies = 1);

// XML character data with &, <, >, " and CR escaped.
std::string xml_escape(std::string_view text);
// Lower-case hex of `bytes`.
std::string to_hex(std::string_view bytes);

} // namespace test_support
