// The in-project links between media-pool timelines and their sequence members
// ("SeqContainer/<uuid>.xml") of a project archive: read-only, and only links that are
// unambiguous and name a member of the same archive.
//
// Entry points:
//   sequence_catalog()        every timeline that links to exactly one sequence member
//   _pick_seq_files()         the sequence member of one timeline (uid, then name)
//   _nested_sequence_files()  members of other timelines that chosen members refer to
//   _qt_sequence_reference()  the one SeqRef string of a FieldsBlob
//   _uuid()                   an identity in the form every comparison uses
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace span_xml {
class ElementTree;
}

namespace editor_link {

// Takes the path of a project archive; returns the SequenceCatalogEntry rows ({name, ids,
// sequence_ref, sequence_file}) in archive and document order, equal rows once. Members
// that are too large, damaged or not XML are passed over. Raises the ZIP reader's
// failure unchanged when the archive cannot be opened (OSError kinds, BadZipFile).
core::Json sequence_catalog(const std::filesystem::path& drp_path);

// The same catalogue from members that a caller reads anyway (the file-mode scan reads
// each member once for its titles and for this).
class SequenceCatalogBuilder {
public:
    SequenceCatalogBuilder();
    SequenceCatalogBuilder(const SequenceCatalogBuilder&) = delete;
    SequenceCatalogBuilder& operator=(const SequenceCatalogBuilder&) = delete;
    ~SequenceCatalogBuilder();

    // Takes one XML member that parsed, in archive order: its name and element tree.
    void add_member(const std::string& name, const span_xml::ElementTree& tree);
    // The SequenceCatalogEntry rows of the members added, as sequence_catalog gives them.
    core::Json entries() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Takes an archive, the active timeline's uid and name; returns an empty list or exactly
// one sequence member: direct stem match, then the catalogue by identity (ambiguity ends
// the search), by exact name, then the only sequence member. Raises like sequence_catalog.
std::vector<std::string> _pick_seq_files(const std::filesystem::path& drp_path,
                                         std::string_view timeline_uid,
                                         std::string_view timeline_name = {});

// Takes an archive and chosen member names; returns, sorted and once each, the sequence
// members of other timelines that reference elements of the chosen members name. Raises
// like sequence_catalog.
std::vector<std::string> _nested_sequence_files(const std::filesystem::path& drp_path,
                                                const std::vector<std::string>& selected);

// Takes the hex text of a FieldsBlob; returns the normalised UUID of its one typed SeqRef
// string, or the empty text (none, several, damaged, not hex, too long). Never raises.
std::string _qt_sequence_reference(std::string_view fields);

// Takes any value; returns its identity form: its text (empty for a missing or false
// value), white space stripped, lower-cased, surrounding braces removed.
std::string _uuid(const core::Json& value);

// The longest FieldsBlob text that is decoded, in characters (twice MAX_XML_BYTES).
inline constexpr std::size_t MAX_FIELDS_BLOB_CHARS = 419430400;

} // namespace editor_link
