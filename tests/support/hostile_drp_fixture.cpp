/*
 * Builds lists of ZIP members whose reading costs far more than their stored size suggests.
 * Nothing is written to disk here: the functions return the members, and the ZIP writer turns them
 * into an archive. Some put costly content into ordinary clips through one_sequence, some append
 * hand-written XML to a project through with_sequence_xml, and the rest set the member records
 * directly. Large payloads are encoded once and the result is reused for the clips or parts that
 * carry it, which keeps the building itself cheap. crafted_archives lists the builders by name.
 */
#include "hostile_drp_fixture.hpp"

#include "composition_fixture.hpp"
#include "drp_fixture.hpp"
#include "effect_fixture.hpp"

#include <cstdio>

namespace test_support::hostile {

namespace {

// 32 MiB for one inflated payload; XML_LIMIT is 200 MiB for one declared member size.
constexpr std::size_t RAW_LIMIT = 33554432;
constexpr std::uint64_t XML_LIMIT = 209715200;

// Gives clips distinct ids in UUID form: kind 0xf1 and index 2 make
// 000000f1-0000-4000-8000-000000000002. That is 36 characters and the terminator, within the
// buffer of 40.
std::string clip_id(int kind, int index) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", kind, index);
    return text;
}

// The members of a project with one sequence holding `clips` on one video track.
std::vector<ZipMember> one_sequence(std::vector<DrpClip> clips) {
    DrpProject project;
    project.media_dat = false;
    project.cube = false;
    DrpSequence sequence;
    sequence.uuid = "5e000000-0000-4000-8000-000000000001";
    sequence.video_tracks.push_back(
        DrpTrack{"7a000000-0000-4000-8000-000000000001", "Video 1", std::move(clips)});
    project.sequences.push_back(std::move(sequence));
    return drp_members(project);
}

// A sequence member of hand-written XML, after the usual project members.
std::vector<ZipMember> with_sequence_xml(std::string name, std::string xml) {
    DrpProject project;
    project.media_dat = false;
    project.cube = false;
    std::vector<ZipMember> members = drp_members(project);
    ZipMember member;
    member.name = std::move(name);
    member.data = std::move(xml);
    // The strongest deflate level, so that highly repetitive XML takes little room in the archive.
    member.level = 9;
    members.push_back(std::move(member));
    return members;
}

// 32 MiB of tool text: white space, then an empty table.
std::string whitespace_tools_text() {
    // Two bytes are left for the table, so the text is exactly RAW_LIMIT long and not past it.
    std::string text(RAW_LIMIT - 2, ' ');
    text += "{}";
    return text;
}

} // namespace

std::vector<ZipMember> protobuf_field_flood(int carriers) {
    std::string payload;
    payload.reserve(RAW_LIMIT);
    while (payload.size() + 2 <= RAW_LIMIT) {
        // The length is given because the second byte is zero, which would otherwise end the
        // literal after one byte. The loop appends 33554432 / 2 = 16777216 fields.
        payload += std::string_view("\x08\x00", 2); // field 1, varint 0
    }
    // The payload is compressed, wrapped and turned to hex once; the carriers below differ only in
    // their ids.
    const std::string hex =
        fixtures::hex_text(fixtures::effect_envelope(fixtures::zstd_frame(payload)));
    std::vector<DrpClip> clips;
    for (int i = 0; i < carriers; ++i) {
        DrpClip clip;
        clip.kind = DrpClip::Kind::rich_title;
        clip.db_id = clip_id(0xf1, i);
        clip.name = "Text";
        clip.pretty_type = "Text";
        clip.effect_hex = hex;
        clips.push_back(std::move(clip));
    }
    return one_sequence(std::move(clips));
}

std::vector<ZipMember> nested_text_carriers(int depth) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Sm2SequenceContainer "
                      "DbId=\"5e000000-0000-4000-8000-000000000002\"><Sm2TiVideoClip "
                      "DbId=\"c0000000-0000-4000-8000-000000000002\"><PrettyType>Text</"
                      "PrettyType><Start>0</Start><Duration>10</Duration>";
    // Opening and closing tags are written in equal number, so the XML stays well formed however
    // deep it is. A depth of 40000 gives 40000 * 13 = 520000 bytes of tags around a single
    // character.
    for (int i = 0; i < depth; ++i) {
        xml += "<Text>";
    }
    xml += "x";
    for (int i = 0; i < depth; ++i) {
        xml += "</Text>";
    }
    xml += "</Sm2TiVideoClip></Sm2SequenceContainer>\n";
    return with_sequence_xml("SeqContainer/5e000000-0000-4000-8000-000000000002.xml",
                             std::move(xml));
}

std::vector<ZipMember> element_flood(std::size_t elements) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Sm2SequenceContainer>";
    // Four bytes for each element and 32 for the closing root tag, so the string does not regrow:
    // 5000000 elements take about 20 MB.
    xml.reserve(xml.size() + elements * 4 + 32);
    for (std::size_t i = 0; i < elements; ++i) {
        xml += "<a/>";
    }
    xml += "</Sm2SequenceContainer>\n";
    return with_sequence_xml("SeqContainer/5e000000-0000-4000-8000-000000000003.xml",
                             std::move(xml));
}

std::vector<ZipMember> lying_sizes(int members) {
    DrpProject project;
    project.media_dat = false;
    project.cube = false;
    std::vector<ZipMember> out = drp_members(project);
    for (int i = 0; i < members; ++i) {
        ZipMember member;
        member.name = "SeqContainer/lying-" + std::to_string(i) + ".xml";
        member.data = "<a/>";
        // Recorded in place of the true size of four bytes. Twenty members together declare 4000
        // MiB.
        member.recorded_size = XML_LIMIT;
        out.push_back(std::move(member));
    }
    return out;
}

std::vector<ZipMember> shared_member_entries(int entries) {
    // Names of one length and sizes only in a data descriptor: each entry's record agrees
    // with the one local header, as a reader that checks local headers wants.
    const auto name = [](int index) {
        char text[32];
        // Five padded digits keep the names at 20 characters, but only for indexes up to 99999.
        std::snprintf(text, sizeof(text), "MediaPool/m%05d.xml", index);
        return std::string(text);
    };
    std::vector<ZipMember> out;
    ZipMember owner;
    owner.name = name(0);
    owner.data = "<a/>";
    owner.method = ZIP_DEFLATED;
    owner.data_descriptor = true;
    // The owner must be the first member, because the aliases refer to it by index 0.
    out.push_back(owner);
    for (int i = 1; i <= entries; ++i) {
        ZipMember alias;
        alias.name = name(i);
        // Bit 3 is the ZIP flag for sizes kept in a data descriptor, which the owner uses too, so
        // the flags of both records agree.
        alias.flags = 0x0008;
        alias.shares_data_of = 0;
        alias.recorded_size = XML_LIMIT;
        out.push_back(std::move(alias));
    }
    return out;
}

std::vector<ZipMember> many_entries(int entries) {
    std::vector<ZipMember> out;
    out.reserve(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        ZipMember member;
        member.name = "Cache/" + std::to_string(i) + ".bin";
        // Stored and without data, so a member costs little beyond its headers.
        member.method = ZIP_STORED;
        out.push_back(std::move(member));
    }
    return out;
}

std::vector<ZipMember> whitespace_compositions(int carriers) {
    // One compressed text serves all the clips, yet inflating it separately for each of 30
    // carriers yields 960 MiB.
    const std::string hex = fusion::to_hex(fusion::qcompress(whitespace_tools_text(), 9));
    std::vector<DrpClip> clips;
    for (int i = 0; i < carriers; ++i) {
        DrpClip clip;
        clip.kind = DrpClip::Kind::fusion_title;
        clip.db_id = clip_id(0xf2, i);
        clip.name = "Fusion Title";
        clip.pretty_type = "Text+";
        clip.composition_hex = hex;
        clip.composition_table_db_id = clip_id(0xf3, i);
        clips.push_back(std::move(clip));
    }
    return one_sequence(std::move(clips));
}

std::vector<ZipMember> composition_part_flood(int parts) {
    // Compressed once and repeated under the keys 0_data, 1_data and so on. With 100 parts, a
    // reader that inflates them all produces 3200 MiB from a single clip.
    const std::string part = fusion::fusion_compressed(whitespace_tools_text());
    fusion::QtEntries entries;
    for (int i = 0; i < parts; ++i) {
        entries.emplace_back(std::to_string(i) + "_data", fusion::QtValue::byte_array(part));
    }
    DrpClip clip;
    clip.kind = DrpClip::Kind::fusion_title;
    clip.db_id = clip_id(0xf4, 0);
    clip.name = "Fusion Title";
    clip.pretty_type = "Text+";
    clip.composition_hex = fusion::to_hex(fusion::qt_map(entries));
    clip.composition_table_db_id = clip_id(0xf5, 0);
    return one_sequence({std::move(clip)});
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. The archives themselves are built only when members is called.
const std::vector<CraftedArchive>& crafted_archives() {
    static const std::vector<CraftedArchive> all = {
        {"protobuf_field_flood", [] { return protobuf_field_flood(); }},
        {"nested_text_carriers", [] { return nested_text_carriers(); }},
        {"element_flood", [] { return element_flood(); }},
        {"lying_sizes", [] { return lying_sizes(); }},
        {"shared_member_entries", [] { return shared_member_entries(); }},
        {"many_entries", [] { return many_entries(); }},
        {"whitespace_compositions", [] { return whitespace_compositions(); }},
        {"composition_part_flood", [] { return composition_part_flood(); }},
    };
    return all;
}

} // namespace test_support::hostile
