// The sequence catalogue of a project archive and the two choices built on it: which
// sequence member belongs to a timeline, and which members of other timelines a chosen
// member refers to. Everything is read through the member's element tree; nothing is
// written and every archive is closed before a function returns.
//
// Sections: archive members, per-member records, the catalogue, picking, nesting.
#include "editor_link/sequence_catalog.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "drp_edits/archive.hpp"
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"
#include "identity.hpp"
#include "span_xml/span_xml.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

namespace editor_link {

namespace {

constexpr std::string_view SEQUENCE_PREFIX = "SeqContainer/";

// ---- archive members

bool ends_with_xml(std::string_view name) {
    if (name.size() < 4) {
        return false;
    }
    std::string suffix(name.substr(name.size() - 4));
    for (char& character : suffix) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return suffix == ".xml";
}

// The folder prefix must match exactly, while the suffix matches in either case.
bool is_sequence_member(std::string_view name) {
    return name.starts_with(SEQUENCE_PREFIX) && ends_with_xml(name);
}

// The member's name as text, or nothing when it cannot be decoded.
std::optional<std::string> member_name(const drp_edits::ZipEntry& entry) {
    try {
        return entry.name_text();
    } catch (const core::UnicodeError&) {
        return std::nullopt;
    }
}

// Reads and parses one XML member; nothing when it is too large or fails in any way.
std::optional<span_xml::ElementTree> read_tree(drp_edits::ZipReader& reader, std::size_t index) {
    // The declared size is checked before anything is unpacked, and the same limit is handed to
    // the read itself.
    if (reader.entries()[index].uncompressed_size > drp_edits::MAX_XML_BYTES) {
        return std::nullopt;
    }
    try {
        const std::string bytes = reader.read(index, drp_edits::MAX_XML_BYTES);
        return drp_edits::parse_span_xml(bytes);
    } catch (const core::Error&) {
        // A damaged or malformed member is passed over without a record.
        return std::nullopt;
    }
}

// ---- per-member records

std::string attribute_identity(const span_xml::Element& element, std::string_view name) {
    // A missing attribute and an empty one both give the empty text, so callers need only one test
    // for "no identity".
    const std::string* value = element.get(name);
    return value == nullptr ? std::string() : detail::normalise_identity(*value);
}

bool has_attribute(const span_xml::Element& element, std::string_view name) {
    const std::string* value = element.get(name);
    return value != nullptr && !value->empty();
}

// The own text of the first child of that name; nothing without such a child.
const std::string* child_text(const span_xml::Element& element, std::string_view tag) {
    const span_xml::Element* child = element.find(tag);
    return child == nullptr ? nullptr : &child->text;
}

std::string child_identity(const span_xml::Element& element, std::string_view tag) {
    const std::string* text = child_text(element, tag);
    return text == nullptr ? std::string() : detail::normalise_identity(*text);
}

// Every element of the subtree of `top`, itself first, in document order.
template <typename Visit> void visit_subtree(const span_xml::Element& top, Visit&& visit) {
    // An explicit stack keeps deep trees off the call stack. Children are pushed in reverse: for
    // children A and B, B goes in first, so A and its whole subtree are visited before B.
    std::vector<const span_xml::Element*> pending{&top};
    while (!pending.empty()) {
        const span_xml::Element* element = pending.back();
        pending.pop_back();
        visit(*element);
        for (auto child = element->children.rbegin(); child != element->children.rend(); ++child) {
            pending.push_back(*child);
        }
    }
}

// The first element that "./Sequence/Sm2Sequence" reaches.
const span_xml::Element* timeline_sequence(const span_xml::Element& timeline) {
    // A "Sequence" holder without an Sm2Sequence does not end the search; the next holder is
    // tried.
    for (const span_xml::Element* holder : timeline.children) {
        if (holder->tag != "Sequence") {
            continue;
        }
        for (const span_xml::Element* sequence : holder->children) {
            if (sequence->tag == "Sm2Sequence") {
                return sequence;
            }
        }
    }
    return nullptr;
}

// What is known of one member under SEQUENCE_PREFIX. A timeline is linked to it through `ids` or,
// failing that, through `track_ids`; both hold normalised texts.
struct Container {
    std::string name;
    std::set<std::string> ids;
    std::set<std::string> track_ids;
};

// What one Sm2Timeline element says of itself. `ids` is sorted and free of duplicates, which lets
// equal catalogue entries compare equal. An empty `sequence_ref` means that no reference was
// found.
struct TimelineRecord {
    std::string name;
    std::vector<std::string> ids;
    std::string sequence_ref;
    std::set<std::string> track_ids;
};

// The container answers to two identities, its file name stem and the DbId of its root element,
// because a timeline's reference may match either. Empty ones are dropped, so that they cannot
// match by accident.
Container container_record(const std::string& name, const span_xml::ElementTree& tree) {
    Container container{name, {}, {}};
    for (const std::string& identity : {detail::normalise_identity(core::name_stem(name)),
                                        attribute_identity(tree.root(), "DbId")}) {
        if (!identity.empty()) {
            container.ids.insert(identity);
        }
    }
    for (const span_xml::Element& element : tree.elements) {
        if (element.tag == "Sm2TiTrack" && has_attribute(element, "DbId")) {
            container.track_ids.insert(attribute_identity(element, "DbId"));
        }
    }
    return container;
}

// Gives nothing for a timeline without an Sm2Sequence. The identities come from both the timeline
// and its sequence, so that a lookup by any of the four finds the same record.
std::optional<TimelineRecord> timeline_record(const span_xml::Element& timeline) {
    const span_xml::Element* sequence = timeline_sequence(timeline);
    if (sequence == nullptr) {
        return std::nullopt;
    }
    TimelineRecord record;
    std::set<std::string> ids;
    for (const std::string& identity :
         {attribute_identity(timeline, "DbId"), child_identity(timeline, "MpTimelineClip"),
          attribute_identity(*sequence, "DbId"), child_identity(*sequence, "UniqueSequenceId")}) {
        if (!identity.empty()) {
            ids.insert(identity);
        }
    }
    record.ids.assign(ids.begin(), ids.end());
    record.sequence_ref = child_identity(*sequence, "SeqRef");
    // The blob is decoded only when the plain SeqRef child is missing or empty, so a readable
    // reference takes precedence over the one in the blob.
    if (record.sequence_ref.empty()) {
        const std::string* fields = child_text(*sequence, "FieldsBlob");
        record.sequence_ref = _qt_sequence_reference(fields == nullptr ? "" : *fields);
    }
    for (const std::string_view vector : {"VideoTrackVec", "AudioTrackVec", "SubtitleTrackVec"}) {
        const span_xml::Element* top = sequence->find(vector);
        if (top == nullptr) {
            continue;
        }
        // Tracks may be given as elements with a DbId or as bare UUID texts, so both are gathered
        // from the whole subtree. Each id gathered here must later be among a container's track
        // ids for the fallback link to hold.
        visit_subtree(*top, [&](const span_xml::Element& element) {
            if (has_attribute(element, "DbId")) {
                record.track_ids.insert(attribute_identity(element, "DbId"));
            }
            const std::string text = detail::normalise_identity(element.text);
            // The text is already lower-cased by normalise_identity, so an upper-case UUID passes
            // the lower-only test too.
            if (detail::is_uuid_text(text, true)) {
                record.track_ids.insert(text);
            }
        });
    }
    const std::string* name = child_text(timeline, "Name");
    record.name = name == nullptr ? std::string() : *name;
    return record;
}

// ---- the catalogue

core::Json entry_json(const TimelineRecord& record, const std::string& sequence_file) {
    core::Json entry = core::Json::object();
    entry["name"] = record.name;
    entry["ids"] = record.ids;
    entry["sequence_ref"] = record.sequence_ref;
    entry["sequence_file"] = sequence_file;
    return entry;
}

// Gives the names of the containers that may belong to the timeline, and leaves it to the caller
// to refuse more than one. Track ids are consulted only when the reference matches no container;
// they never narrow down several matches by reference.
std::vector<std::string> link_candidates(const TimelineRecord& record,
                                         const std::vector<Container>& containers) {
    std::vector<std::string> candidates;
    if (!record.sequence_ref.empty()) {
        for (const Container& container : containers) {
            if (container.ids.contains(record.sequence_ref)) {
                candidates.push_back(container.name);
            }
        }
    }
    // The container must hold all of the timeline's track ids but may hold more: {a, b} fits {a,
    // b, c} but not {a, c}. An empty set would fit every container, hence the second condition.
    // std::includes needs both ranges sorted, which std::set ensures.
    if (candidates.empty() && !record.track_ids.empty()) {
        for (const Container& container : containers) {
            if (std::includes(container.track_ids.begin(), container.track_ids.end(),
                              record.track_ids.begin(), record.track_ids.end())) {
                candidates.push_back(container.name);
            }
        }
    }
    return candidates;
}

// Keeps archive order and repeated names. A name that occurs twice therefore counts as two members
// when _pick_seq_files asks for a single one.
std::vector<std::string> sequence_member_names(const std::filesystem::path& drp_path) {
    const drp_edits::ZipReader reader(drp_path);
    std::vector<std::string> names;
    for (const drp_edits::ZipEntry& entry : reader.entries()) {
        const std::optional<std::string> name = member_name(entry);
        if (name && is_sequence_member(*name)) {
            names.push_back(*name);
        }
    }
    return names;
}

std::vector<std::string> sorted_unique(std::set<std::string> names) {
    return {names.begin(), names.end()};
}

// Throws when the key is missing or its value is no text, so it suits only the text fields that
// entry_json writes. The reference points into `entry` and lives no longer than it does.
const std::string& text_of(const core::Json& entry, const char* key) {
    return entry.at(key).get_ref<const std::string&>();
}

} // namespace

// Members are only recorded as they arrive. The linking waits until entries(), because a timeline
// may be added before the container it belongs to.
struct SequenceCatalogBuilder::State {
    std::vector<Container> containers;
    std::vector<TimelineRecord> timelines;
};

SequenceCatalogBuilder::SequenceCatalogBuilder() : m_state(std::make_unique<State>()) {}
// Stands behind the definition of State, because destroying the owned object needs the complete
// type.
SequenceCatalogBuilder::~SequenceCatalogBuilder() = default;

// A member can count twice over: as a container when it lies under SEQUENCE_PREFIX, and as a
// source of timelines wherever it lies. Both records copy what they need, so the tree may be
// discarded after the call.
void SequenceCatalogBuilder::add_member(const std::string& name,
                                        const span_xml::ElementTree& tree) {
    std::vector<Container>& containers = m_state->containers;
    if (name.starts_with(SEQUENCE_PREFIX)) {
        Container record = container_record(name, tree);
        // A repeated name keeps its first place and takes the later record.
        const auto same = std::find_if(containers.begin(), containers.end(),
                                       [&](const Container& c) { return c.name == name; });
        if (same == containers.end()) {
            containers.push_back(std::move(record));
        } else {
            *same = std::move(record);
        }
    }
    for (const span_xml::Element& element : tree.elements) {
        if (element.tag != "Sm2Timeline") {
            continue;
        }
        std::optional<TimelineRecord> record = timeline_record(element);
        if (record) {
            m_state->timelines.push_back(std::move(*record));
        }
    }
}

// Feeds each readable XML member to the builder in archive order. Members with undecodable names,
// or whose tree cannot be read, are left out and do not fail the catalogue. The inner block closes
// the archive before the linking starts.
core::Json sequence_catalog(const std::filesystem::path& drp_path) {
    SequenceCatalogBuilder builder;
    {
        drp_edits::ZipReader reader(drp_path);
        const std::size_t count = reader.entries().size();
        for (std::size_t index = 0; index < count; ++index) {
            const std::optional<std::string> name = member_name(reader.entries()[index]);
            if (!name || !ends_with_xml(*name)) {
                continue;
            }
            const std::optional<span_xml::ElementTree> tree = read_tree(reader, index);
            if (tree) {
                builder.add_member(*name, *tree);
            }
        }
    }
    return builder.entries();
}

// Links each timeline afresh on every call, so members may still be added afterwards. A timeline
// with no candidate or with several is left out, since a wrong link would be worse than none for
// those who pick by it.
core::Json SequenceCatalogBuilder::entries() const {
    const std::vector<Container>& containers = m_state->containers;
    core::Json catalogue = core::Json::array();
    for (const TimelineRecord& record : m_state->timelines) {
        const std::vector<std::string> candidates = link_candidates(record, containers);
        if (candidates.size() != 1) {
            continue;
        }
        core::Json entry = entry_json(record, candidates.front());
        // Only entries equal in all four fields are merged. Two timelines that share a file but
        // differ in name or ids both stay.
        if (std::find(catalogue.begin(), catalogue.end(), entry) == catalogue.end()) {
            catalogue.push_back(std::move(entry));
        }
    }
    return catalogue;
}

// Goes from the strongest evidence to the weakest: member name, catalogue identity, timeline name,
// and last the only sequence member there is. The result holds one name or is empty; an empty
// result means that no step gave a single answer.
std::vector<std::string> _pick_seq_files(const std::filesystem::path& drp_path,
                                         std::string_view timeline_uid,
                                         std::string_view timeline_name) {
    const std::vector<std::string> members = sequence_member_names(drp_path);
    const std::string uid = detail::normalise_identity(timeline_uid);
    if (!uid.empty()) {
        std::vector<std::string> direct;
        for (const std::string& name : members) {
            if (detail::normalise_identity(core::name_stem(name)) == uid) {
                direct.push_back(name);
            }
        }
        // Several members with this stem settle nothing, so the search goes on in the catalogue
        // instead of stopping here.
        if (direct.size() == 1) {
            return direct;
        }
    }
    const core::Json catalogue = sequence_catalog(drp_path);
    if (!uid.empty()) {
        // A set, so that several entries leading to the same file still count as one answer.
        std::set<std::string> by_identity;
        for (const core::Json& entry : catalogue) {
            const core::Json& ids = entry.at("ids");
            if (std::find(ids.begin(), ids.end(), uid) != ids.end()) {
                by_identity.insert(text_of(entry, "sequence_file"));
            }
        }
        if (by_identity.size() == 1) {
            return sorted_unique(std::move(by_identity));
        }
        // An identity that leads to different files ends the search. Going on to the name could
        // pick one of them by a weaker sign.
        if (by_identity.size() > 1) {
            return {};
        }
    }
    if (!timeline_name.empty()) {
        // A list, unlike the set above: two entries of the same name leave the choice open even
        // when they share a file. The name is compared exactly, without normalising.
        std::vector<std::string> by_name;
        for (const core::Json& entry : catalogue) {
            if (text_of(entry, "name") == timeline_name) {
                by_name.push_back(text_of(entry, "sequence_file"));
            }
        }
        if (by_name.size() == 1) {
            return by_name;
        }
    }
    // Reached also when a uid or name was given but gave no single answer.
    if (members.size() == 1) {
        return members;
    }
    return {};
}

// Builds an index from identity to sequence file for the timelines not selected, then looks up the
// text of every reference element in the selected members. Only direct references are followed;
// the members found are not searched in turn, so a caller that wants deeper nesting must call
// again with them.
std::vector<std::string> _nested_sequence_files(const std::filesystem::path& drp_path,
                                                const std::vector<std::string>& selected) {
    static constexpr std::array<std::string_view, 5> REFERENCE_TAGS = {
        "MediaRef", "SourceTimeline", "SourceSequence", "TimelineRef", "SequenceRef"};
    const std::set<std::string> chosen(selected.begin(), selected.end());
    std::map<std::string, std::set<std::string>> index;
    for (const core::Json& entry : sequence_catalog(drp_path)) {
        const std::string& file = text_of(entry, "sequence_file");
        // Leaves selected files out of the index, so a member that refers to itself or to another
        // selected one adds nothing to the result.
        if (chosen.contains(file)) {
            continue;
        }
        for (const core::Json& identity : entry.at("ids")) {
            // One identity may belong to several files. All of them are kept, and a reference to
            // it brings in each one.
            index[identity.get<std::string>()].insert(file);
        }
        const std::string& reference = text_of(entry, "sequence_ref");
        if (!reference.empty()) {
            index[reference].insert(file);
        }
    }
    // With nothing to refer to, the archive need not be opened a second time.
    if (index.empty()) {
        return {};
    }
    std::set<std::string> found;
    drp_edits::ZipReader reader(drp_path);
    // A repeated member name reads its last entry, as a lookup by name does.
    std::map<std::string, std::size_t> by_name;
    for (std::size_t position = 0; position < reader.entries().size(); ++position) {
        const std::optional<std::string> name = member_name(reader.entries()[position]);
        if (name) {
            by_name[*name] = position;
        }
    }
    for (const std::string& name : selected) {
        const auto member = by_name.find(name);
        // A selected name that is not in the archive, or whose tree cannot be read, is skipped
        // without an error; the others still count.
        if (member == by_name.end()) {
            continue;
        }
        const std::optional<span_xml::ElementTree> tree = read_tree(reader, member->second);
        if (!tree) {
            continue;
        }
        for (const span_xml::Element& element : tree->elements) {
            if (std::find(REFERENCE_TAGS.begin(), REFERENCE_TAGS.end(), element.tag) ==
                REFERENCE_TAGS.end()) {
                continue;
            }
            // Empty identities never enter the index, so a reference element without text finds
            // nothing.
            const auto linked = index.find(detail::normalise_identity(element.text));
            if (linked != index.end()) {
                found.insert(linked->second.begin(), linked->second.end());
            }
        }
    }
    return sorted_unique(std::move(found));
}

} // namespace editor_link
