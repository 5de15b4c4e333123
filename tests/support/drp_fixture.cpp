/*
 * Turns plain structs describing a project into the members of a zip archive. write_drp() passes
 * the list from drp_members() to write_zip(); drp_members() calls one function per XML document
 * and makes the binary and cube members itself. Each document is built in its own XmlText, where
 * each open() needs a close() before finish() returns the text. Tracks and clips go through
 * write_tracks() and write_clip(), and the binary FieldsBlob is assembled byte by byte and
 * embedded as hex.
 */
#include "drp_fixture.hpp"

#include <stdexcept>

namespace test_support {

namespace {

constexpr std::string_view XML_HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<!--DbAppVer=\"20.1.0.0020\" DbPrjVer=\"15\"-->\n";

// A small writer of indented XML, one element a line.
class XmlText {
public:
    // An empty db_id leaves the attribute out. The id is escaped but the tag is written as given,
    // so it must be a valid element name.
    void open(std::string_view tag, std::string_view db_id = {}) {
        indent();
        m_text += "<";
        m_text += tag;
        if (!db_id.empty()) {
            m_text += " DbId=\"" + xml_escape(db_id) + "\"";
        }
        m_text += ">\n";
        m_open.emplace_back(tag);
    }
    void close() {
        // Copied because pop_back() destroys the stored string. Popping before indent() lines the
        // end tag up with its start tag. At least one element must be open.
        const std::string tag = m_open.back();
        m_open.pop_back();
        indent();
        m_text += "</" + tag + ">\n";
    }
    // <tag>text</tag>, text escaped.
    void leaf(std::string_view tag, std::string_view text) { raw_leaf(tag, xml_escape(text)); }
    // <tag>text</tag>, text as given (hex payloads).
    void raw_leaf(std::string_view tag, std::string_view text) {
        indent();
        m_text += "<";
        m_text += tag;
        m_text += ">";
        m_text += text;
        m_text += "</";
        m_text += tag;
        m_text += ">\n";
    }
    // Empty text drops the element altogether, whereas leaf() would write an empty pair of tags.
    void optional_leaf(std::string_view tag, std::string_view text) {
        if (!text.empty()) {
            leaf(tag, text);
        }
    }
    std::string finish(bool crlf) const {
        if (!m_open.empty()) {
            throw std::logic_error("unclosed fixture element");
        }
        std::string out(XML_HEAD);
        out += m_text;
        if (!crlf) {
            return out;
        }
        std::string converted;
        // Also reaches line feeds inside element text. A CR passed through leaf() is already a
        // character reference by now, so it is kept apart from the CR added here.
        for (const char c : out) {
            if (c == '\n') {
                converted += "\r\n";
            } else {
                converted.push_back(c);
            }
        }
        return converted;
    }

private:
    void indent() { m_text.append(m_open.size() * 2, ' '); }
    std::string m_text;
    // Tags still open, outermost first. The size is the depth: three open elements indent the next
    // line by six spaces.
    std::vector<std::string> m_open;
};

// kind is consulted twice: first for the element's tag, then for its payload after the shared
// children. `audio` only changes the tag of media clips.
void write_clip(XmlText& xml, const DrpClip& clip, bool audio) {
    switch (clip.kind) {
    case DrpClip::Kind::subtitle:
        xml.open("Sm2TiSubtitleClip", clip.db_id);
        break;
    case DrpClip::Kind::media:
        xml.open(audio ? "Sm2TiAudioClip" : "Sm2TiVideoClip", clip.db_id);
        break;
    default:
        xml.open("Sm2TiVideoClip", clip.db_id);
        break;
    }
    xml.optional_leaf("Name", clip.name);
    xml.optional_leaf("PrettyType", clip.pretty_type);
    xml.leaf("Start", clip.start);
    xml.leaf("Duration", clip.duration);
    switch (clip.kind) {
    case DrpClip::Kind::rich_title:
        // carrier_tail is markup, so leaf() would escape it into plain text. It follows the hex
        // with no separator.
        xml.raw_leaf("EffectFiltersBA", clip.effect_hex + clip.carrier_tail);
        break;
    case DrpClip::Kind::fusion_title:
        xml.open("CompositionTable");
        xml.open("Sm2TiCompositionTable", clip.composition_table_db_id);
        xml.leaf("CompositionName", "Composition 1");
        xml.raw_leaf("CompositionBA", clip.composition_hex + clip.carrier_tail);
        xml.close();
        xml.close();
        break;
    case DrpClip::Kind::subtitle:
        xml.leaf("Text", clip.subtitle_text);
        break;
    case DrpClip::Kind::media:
        xml.leaf("MediaRef", "");
        if (clip.empty_effect_filters) {
            xml.raw_leaf("EffectFiltersBA", "");
        }
        break;
    }
    xml.close();
}

void write_tracks(XmlText& xml, std::string_view vector_tag, const std::vector<DrpTrack>& tracks,
                  bool audio) {
    // No tracks means no vector element at all, while a track without clips still gets an empty
    // Items element.
    if (tracks.empty()) {
        return;
    }
    xml.open(vector_tag);
    for (const DrpTrack& track : tracks) {
        xml.open("Element");
        xml.open("Sm2TiTrack", track.db_id);
        xml.optional_leaf("Name", track.name);
        xml.open("Items");
        for (const DrpClip& clip : track.clips) {
            xml.open("Element");
            write_clip(xml, clip, audio);
            xml.close();
        }
        xml.close();
        xml.close();
        xml.close();
    }
    xml.close();
}

void put32be(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// QString in a Qt data stream: byte length, then UTF-16 big-endian (ASCII text only here).
void put_qstring(std::string& out, std::string_view ascii) {
    // Counts bytes, not characters: the six letters of "SeqRef" give 12.
    put32be(out, static_cast<std::uint32_t>(ascii.size() * 2));
    for (const char c : ascii) {
        // The high byte of each UTF-16 unit, which is zero for ASCII. A byte of a multi-byte UTF-8
        // character would become a separate unit of its own.
        out.push_back('\0');
        out.push_back(c);
    }
}

} // namespace

// Works on single bytes, so multi-byte UTF-8 characters pass through unchanged. Apostrophes stay
// as they are, so an attribute value must be put in double quotes.
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        // An XML parser normalises a literal CR LF to one line feed; the reference keeps the CR in
        // the parsed text.
        case '\r':
            out += "&#13;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xEF would be negative and index outside the table;
        // as unsigned it gives 'e' then 'f'.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string drp_fields_blob_hex(std::string_view sequence_ref, int copies) {
    std::string blob;
    // The map's entry count: Thumbnail and Version plus each SeqRef, so one copy gives 3 and none
    // gives 2. It must match the entries written below, so copies must not be negative.
    put32be(blob, static_cast<std::uint32_t>(2 + copies));
    put_qstring(blob, "Thumbnail");
    // Each map value is written as a QVariant: a type number, a null flag byte of zero, then the
    // data.
    put32be(blob, 12); // QByteArray
    blob.push_back('\0');
    // Binary data that happens to hold UUID-shaped text outside any SeqRef record.
    const std::string thumbnail = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0d", 12) +
                                  "deadbeef-0000-4000-8000-000000000000";
    // The 12 header bytes and the 36 characters of text make 48. The explicit 12 above is needed
    // because the literal holds zero bytes, which would otherwise end it early.
    put32be(blob, static_cast<std::uint32_t>(thumbnail.size()));
    blob += thumbnail;
    for (int i = 0; i < copies; ++i) {
        put_qstring(blob, "SeqRef");
        put32be(blob, 10); // QString
        blob.push_back('\0');
        put_qstring(blob, sequence_ref);
    }
    put_qstring(blob, "Version");
    put32be(blob, 2); // int
    blob.push_back('\0');
    put32be(blob, 3);
    std::string hex = to_hex(blob);
    for (char& c : hex) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return hex;
}

std::string drp_sequence_member(const DrpSequence& sequence) {
    return "SeqContainer/" + sequence.uuid + ".xml";
}

std::string drp_project_xml(const DrpProject& project) {
    XmlText xml;
    xml.open("SM_Project", project.project_db_id);
    xml.leaf("ProjectName", project.project_name);
    xml.leaf("ProjectVersion", "15");
    xml.open("MediaPool");
    // The same id is the DbId of the root element in drp_media_pool_xml(), which ties the two
    // documents together.
    xml.leaf("RootFolder", project.media_pool_db_id);
    xml.close();
    xml.close();
    return xml.finish(false);
}

// link decides where a timeline's reference goes: into the blob, a SeqRef element or a list of
// track ids. With SequenceLink::none no reference is written, even if sequence_ref is set.
std::string drp_media_pool_xml(const DrpProject& project) {
    XmlText xml;
    xml.open("Sm2MpFolder", project.media_pool_db_id);
    xml.leaf("Name", "Master");
    xml.open("Items");
    for (const DrpTimeline& timeline : project.timelines) {
        xml.open("Element");
        xml.open("Sm2Timeline", timeline.db_id);
        xml.leaf("Name", timeline.name);
        xml.optional_leaf("MpTimelineClip", timeline.timeline_clip_id);
        xml.open("Sequence");
        xml.open("Sm2Sequence", timeline.sequence_db_id);
        xml.optional_leaf("UniqueSequenceId", timeline.unique_sequence_id);
        if (timeline.link == SequenceLink::seq_ref_element) {
            xml.leaf("SeqRef", timeline.sequence_ref);
        }
        // Written for every link kind. Unless the link is fields_blob the map gets no SeqRef
        // entry, so the reference does not turn up in two places at once.
        xml.raw_leaf("FieldsBlob", timeline.link == SequenceLink::fields_blob
                                       ? drp_fields_blob_hex(timeline.sequence_ref)
                                       : drp_fields_blob_hex("", 0));
        if (timeline.link == SequenceLink::track_ids) {
            xml.open("VideoTrackVec");
            for (const std::string& track : timeline.track_ids) {
                xml.open("Element");
                xml.leaf("TrackRef", track);
                xml.close();
            }
            xml.close();
        }
        xml.close();
        xml.close();
        xml.close();
        xml.close();
    }
    for (const DrpGenerator& generator : project.generators) {
        xml.open("Element");
        xml.open("Sm2MpGeneratorClip", generator.db_id);
        xml.optional_leaf("Name", generator.name);
        xml.optional_leaf("PrettyType", generator.pretty_type);
        xml.raw_leaf("EffectFiltersBA", generator.effect_hex);
        xml.close();
        xml.close();
    }
    xml.close();
    xml.close();
    return xml.finish(project.media_pool_crlf);
}

std::string drp_sequence_xml(const DrpSequence& sequence) {
    XmlText xml;
    xml.open("Sm2SequenceContainer",
             sequence.root_db_id.empty() ? sequence.uuid : sequence.root_db_id);
    write_tracks(xml, "VideoTrackVec", sequence.video_tracks, false);
    write_tracks(xml, "AudioTrackVec", sequence.audio_tracks, true);
    write_tracks(xml, "SubtitleTrackVec", sequence.subtitle_tracks, false);
    xml.close();
    return xml.finish(sequence.crlf);
}

std::vector<ZipMember> drp_members(const DrpProject& project) {
    std::vector<ZipMember> members;
    // The returned reference points into the vector, and the next add() may reallocate it, so
    // callers must set further fields at once.
    const auto add = [&](std::string_view name, std::string data) -> ZipMember& {
        ZipMember member;
        member.name = std::string(name);
        member.data = std::move(data);
        members.push_back(std::move(member));
        return members.back();
    };
    add(DRP_PROJECT_MEMBER, drp_project_xml(project));
    add(DRP_MEDIA_POOL_MEMBER, drp_media_pool_xml(project));
    for (const DrpSequence& sequence : project.sequences) {
        ZipMember& member = add(drp_sequence_member(sequence), drp_sequence_xml(sequence));
        member.data_descriptor = sequence.data_descriptor;
    }
    if (project.media_dat) {
        std::string binary;
        for (int i = 0; i < 4096; ++i) {
            // 37 is odd, so each run of 256 steps yields every byte value once: 0, 37, 74, and at
            // i = 7, 259 & 0xFF = 3. The 4096 bytes hold 16 such runs.
            binary.push_back(static_cast<char>((i * 37) & 0xFF));
        }
        ZipMember& member = add(DRP_MEDIA_DAT_MEMBER, binary);
        member.method = ZIP_STORED;
    }
    if (project.cube) {
        std::string cube = "TITLE \"Film Look\"\nLUT_3D_SIZE 2\n";
        for (int i = 0; i < 8; ++i) {
            // The three bits of i are the three columns, the first changing fastest: i = 1 gives 1
            // 0 0 and i = 6 gives 0 1 1. Size 2 needs 2 x 2 x 2 = 8 rows.
            cube += std::to_string(i & 1) + ".000000 " + std::to_string((i >> 1) & 1) + ".000000 " +
                    std::to_string((i >> 2) & 1) + ".000000\n";
        }
        add(DRP_CUBE_MEMBER, cube);
    }
    for (const ZipMember& extra : project.extra_members) {
        members.push_back(extra);
    }
    return members;
}

DrpProject typical_drp_project(const DrpTitlePayloads& payloads) {
    DrpProject project;
    project.archive_comment = "";

    DrpSequence main;
    main.uuid = "3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60";
    main.data_descriptor = true;
    DrpTrack titles{"a1b2c3d4-0001-4000-8000-000000000001", "Video 1", {}};
    DrpClip rich;
    rich.kind = DrpClip::Kind::rich_title;
    rich.db_id = "c0000001-0000-4000-8000-000000000001";
    rich.name = "Text";
    rich.pretty_type = "Text";
    rich.start = "86400";
    rich.duration = "120";
    rich.effect_hex = payloads.rich_effect_hex;
    titles.clips.push_back(rich);
    DrpClip plain;
    plain.kind = DrpClip::Kind::media;
    plain.db_id = "c0000002-0000-4000-8000-000000000002";
    plain.name = "A001_C002.mov";
    plain.pretty_type = "Video";
    // 86400 + 120: the clip begins where the title ends.
    plain.start = "86520";
    plain.duration = "240";
    titles.clips.push_back(plain);
    DrpTrack fusion_track{"a1b2c3d4-0002-4000-8000-000000000002", "Video 2", {}};
    DrpClip fusion;
    fusion.kind = DrpClip::Kind::fusion_title;
    fusion.db_id = "c0000003-0000-4000-8000-000000000003";
    fusion.name = "Fusion Title";
    fusion.pretty_type = "Text+";
    // Runs to 86696, inside the plain clip's 86520 to 86760, so the two overlap on different
    // tracks.
    fusion.start = "86600";
    fusion.duration = "96";
    fusion.composition_hex = payloads.composition_hex;
    fusion_track.clips.push_back(fusion);
    main.video_tracks = {titles, fusion_track};
    DrpClip sound;
    sound.kind = DrpClip::Kind::media;
    sound.db_id = "c0000004-0000-4000-8000-000000000004";
    sound.name = "A001_C002.wav";
    sound.pretty_type = "Audio";
    main.audio_tracks = {DrpTrack{"a1b2c3d4-0003-4000-8000-000000000003", "Audio 1", {sound}}};
    DrpClip first_subtitle;
    first_subtitle.kind = DrpClip::Kind::subtitle;
    first_subtitle.db_id = "c0000005-0000-4000-8000-000000000005";
    first_subtitle.name = "Subtitle";
    first_subtitle.start = "86400";
    first_subtitle.duration = "48";
    first_subtitle.subtitle_text = "Привет, мир";
    // Takes over kind, name and duration; id, start and text are replaced below. It starts at
    // 86400 + 48 = 86448, right after the first.
    DrpClip second_subtitle = first_subtitle;
    second_subtitle.db_id = "c0000006-0000-4000-8000-000000000006";
    second_subtitle.start = "86448";
    second_subtitle.subtitle_text = "Цены <со скидкой> & \"акции\"\r\nвторая строка";
    main.subtitle_tracks = {DrpTrack{
        "a1b2c3d4-0004-4000-8000-000000000004", "Subtitle 1", {first_subtitle, second_subtitle}}};

    DrpSequence second;
    second.uuid = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
    second.crlf = true;
    // Keeps the payload and the times of the first title, so the same effect_hex appears in both
    // sequences under different ids.
    DrpClip second_rich = rich;
    second_rich.db_id = "c0000007-0000-4000-8000-000000000007";
    second_rich.name = "Заголовок";
    second.video_tracks = {
        DrpTrack{"a1b2c3d4-0005-4000-8000-000000000005", "Video 1", {second_rich}}};
    project.sequences = {main, second};

    DrpTimeline main_timeline;
    main_timeline.name = "Монтаж 1";
    main_timeline.db_id = "d0000001-0000-4000-8000-000000000001";
    main_timeline.timeline_clip_id = "e0000001-0000-4000-8000-000000000001";
    main_timeline.sequence_db_id = "f0000001-0000-4000-8000-000000000001";
    main_timeline.unique_sequence_id = "f1000001-0000-4000-8000-000000000001";
    main_timeline.sequence_ref = main.uuid;
    main_timeline.link = SequenceLink::fields_blob;
    DrpTimeline second_timeline;
    second_timeline.name = "Титры";
    second_timeline.db_id = "d0000002-0000-4000-8000-000000000002";
    second_timeline.sequence_db_id = "f0000002-0000-4000-8000-000000000002";
    // The braces make this reference differ from the bare uuid in the member name, so a plain
    // string comparison does not match them.
    second_timeline.sequence_ref = "{" + second.uuid + "}";
    second_timeline.link = SequenceLink::seq_ref_element;
    project.timelines = {main_timeline, second_timeline};

    DrpGenerator generator;
    generator.db_id = "b0000001-0000-4000-8000-000000000001";
    generator.name = "Text";
    generator.effect_hex = payloads.generator_effect_hex;
    project.generators = {generator};
    return project;
}

void write_drp(const std::filesystem::path& path, const DrpProject& project) {
    write_zip(path, drp_members(project), project.archive_comment);
}

} // namespace test_support
