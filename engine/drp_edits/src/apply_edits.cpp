// The writing side of the archive layer: a copy of the source archive with the accepted
// title texts, built beside the target, verified and published without replacing.
//
// Sections: keys and their printable form; grouping the edits; the patched member and its
// span check; writing the copy; the verifications; apply_edits.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "member_check.hpp"
#include "publish.hpp"
#include "zip_writer.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace drp_edits {

namespace {

// ---- keys ------------------------------------------------------------------------------

// (member name, title id) as the document gives it; either may be absent (null).
struct TitleKey {
    core::Json sequence_file;
    core::Json id;
};

// A text that identifies a key by value: texts by their bytes, anything else by its JSON.
std::string key_text(const TitleKey& key) {
    const auto part = [](const core::Json& value) {
        if (value.is_string()) {
            const std::string& text = value.get_ref<const std::string&>();
            return "s" + std::to_string(text.size()) + ":" + text;
        }
        return "j" + core::dump_protocol(value);
    };
    return part(key.sequence_file) + part(key.id);
}

std::string printable_pair(const core::Json& first, const core::Json& second) {
    return "(" + core::py_repr(first) + ", " + core::py_repr(second) + ")";
}

std::string printable_key(const TitleKey& key) {
    return printable_pair(key.sequence_file, key.id);
}

const core::Json& field(const core::Json& record, const char* name) {
    static const core::Json none;
    if (!record.is_object()) {
        return none;
    }
    const auto found = record.find(name);
    return found == record.end() ? none : *found;
}

// ---- grouping --------------------------------------------------------------------------

// The edits of one member, ids in entry order.
struct MemberEdits {
    core::Json edits = core::Json::object();
    core::Json originals = core::Json::object();
    // The content ranges of the carriers that hold the edited titles, as scanned.
    std::set<detail::ContentRange> ranges;
};

struct Grouped {
    std::vector<std::string> members; // in the order their first change was met
    std::map<std::string, MemberEdits> per_file;
};

Grouped group_edits(const core::Json& exported, const core::Json& current,
                    const std::map<std::string, detail::CarrierRanges>& ranges) {
    std::map<std::string, const core::Json*> available;
    for (const core::Json& title : current["titles"]) {
        // A later record of the same pair wins.
        available[key_text({field(title, "sequence_file"), field(title, "id")})] = &title;
    }
    Grouped grouped;
    std::set<std::string> seen;
    const core::Json& titles = field(exported, "titles");
    if (titles.is_null()) {
        throw core::ValueError("No title changes requested; output not created");
    }
    if (!titles.is_array()) {
        throw core::TypeError("The titles of the edits JSON must be a list");
    }
    for (const core::Json& entry : titles) {
        const TitleKey key{field(entry, "sequence_file"), field(entry, "id")};
        const std::string text = key_text(key);
        if (!seen.insert(text).second) {
            throw core::ValueError("Duplicate title id in edits JSON");
        }
        const auto found = available.find(text);
        if (found == available.end()) {
            throw core::ValueError("Title not found (or unsupported): " + printable_key(key));
        }
        const core::Json& original = field(entry, "original_text");
        const core::Json& wanted =
            entry.is_object() && entry.contains("new_text") ? entry["new_text"] : original;
        if (!original.is_string() || !wanted.is_string()) {
            throw core::ValueError("Title texts must be strings");
        }
        if (original != field(*found->second, "original_text")) {
            throw core::ValueError("Original text mismatch in edit JSON: " + printable_key(key));
        }
        if (wanted == original) {
            continue;
        }
        const std::string& member = key.sequence_file.get_ref<const std::string&>();
        const std::string& id = key.id.get_ref<const std::string&>();
        auto [place, added] = grouped.per_file.try_emplace(member);
        if (added) {
            grouped.members.push_back(member);
        }
        place->second.edits[id] = wanted;
        place->second.originals[id] = original;
        // A carrier whose range is unknown leaves its member's check failing: never passing.
        const core::Json& index = field(*found->second, "carrier_index");
        const auto member_ranges = ranges.find(member);
        if (index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
            member_ranges != ranges.end()) {
            const auto range =
                member_ranges->second.find(static_cast<std::size_t>(index.get<std::int64_t>()));
            if (range != member_ranges->second.end()) {
                place->second.ranges.insert(range->second);
            }
        }
    }
    if (grouped.members.empty()) {
        throw core::ValueError("No title changes requested; output not created");
    }
    return grouped;
}

// ---- writing the copy ------------------------------------------------------------------

using ModifiedSet = std::set<std::pair<std::string, std::string>>;

void write_copy(const std::filesystem::path& source, detail::PendingOutput& output,
                const Grouped& grouped, ModifiedSet& modified) {
    ZipReader reader(source);
    detail::ZipWriter writer(output.take_fd(), output.temporary());
    for (std::size_t index = 0; index < reader.entries().size(); ++index) {
        const ZipEntry& entry = reader.entries()[index];
        const std::string name = entry.name_text();
        const auto edits = grouped.per_file.find(name);
        if (edits == grouped.per_file.end()) {
            // Unedited members keep their stored data; it is decoded and checked on the way.
            writer.copy_member(reader, index);
            continue;
        }
        const std::string xml = reader.read(index, MAX_XML_BYTES);
        carrier_scan::XmlPatch patch =
            patch_seq_xml(xml, edits->second.edits, edits->second.originals);
        for (const std::string& id : patch.ids) {
            modified.emplace(name, id);
        }
        (void)parse_span_xml(patch.xml);
        if (!detail::changed_only_in_carriers(
                xml, patch.xml, {edits->second.ranges.begin(), edits->second.ranges.end()})) {
            throw core::AssertionError("Archive member changed outside its title texts: " + name);
        }
        writer.write_member(entry, reader.local_extra(index), patch.xml);
    }
    writer.finish(reader.comment());
}

// ---- verifications -----------------------------------------------------------------------

void check_all_written(const Grouped& grouped, const ModifiedSet& modified) {
    ModifiedSet expected;
    for (const auto& [member, edits] : grouped.per_file) {
        for (const auto& item : edits.edits.items()) {
            expected.emplace(member, item.key());
        }
    }
    if (expected == modified) {
        return;
    }
    // A set of byte strings is sorted by code point, as UTF-8 texts should be.
    std::string listed = "[";
    for (const auto& [member, id] : expected) {
        if (!modified.contains({member, id})) {
            listed += (listed.size() > 1 ? ", " : "") + printable_pair(member, id);
        }
    }
    throw core::ValueError("Could not locate all title nodes: " + listed + "]");
}

std::map<std::string, core::Json> texts_by_key(const core::Json& document) {
    std::map<std::string, core::Json> texts;
    for (const core::Json& title : document["titles"]) {
        texts[key_text({field(title, "sequence_file"), field(title, "id")})] =
            field(title, "original_text");
    }
    return texts;
}

// What the scan of the new archive must show: the current texts with the edits written
// in, as many unsupported records, the same read errors.
struct ExpectedScan {
    std::map<std::string, core::Json> texts;
    std::size_t unsupported = 0;
    core::Json read_errors;
};

ExpectedScan expected_scan(const core::Json& current, const Grouped& grouped) {
    ExpectedScan expected{texts_by_key(current), current["unsupported"].size(),
                          current["read_errors"]};
    for (const auto& [member, edits] : grouped.per_file) {
        for (const auto& item : edits.edits.items()) {
            expected.texts[key_text({member, item.key()})] = item.value();
        }
    }
    return expected;
}

void check_titles(const std::filesystem::path& temporary, const ExpectedScan& expected) {
    const core::Json written = inspect_drp(temporary);
    bool same_reads = written["read_errors"].size() == expected.read_errors.size();
    for (std::size_t i = 0; same_reads && i < written["read_errors"].size(); ++i) {
        const core::Json& a = written["read_errors"][i];
        const core::Json& b = expected.read_errors[i];
        same_reads = field(a, "sequence_file") == field(b, "sequence_file") &&
                     field(a, "reason") == field(b, "reason");
    }
    if (texts_by_key(written) != expected.texts ||
        written["unsupported"].size() != expected.unsupported || !same_reads) {
        throw core::ValueError("Validation failed: title texts changed unexpectedly");
    }
}

void check_members(const std::filesystem::path& source, const std::filesystem::path& temporary,
                   const Grouped& grouped) {
    ZipReader before(source);
    ZipReader after(temporary);
    const auto& old_entries = before.entries();
    const auto& new_entries = after.entries();
    if (old_entries.size() != new_entries.size() ||
        !std::equal(old_entries.begin(), old_entries.end(), new_entries.begin(),
                    [](const ZipEntry& a, const ZipEntry& b) { return a.name == b.name; })) {
        throw core::AssertionError("Unexpected archive member list changed");
    }
    for (std::size_t index = 0; index < old_entries.size(); ++index) {
        const std::string name = old_entries[index].name_text();
        if (grouped.per_file.contains(name)) {
            continue;
        }
        if (!members_equal(before, index, after, index)) {
            throw core::AssertionError("Unmodified archive member differs: " + name);
        }
    }
}

} // namespace

// ---- the patched member --------------------------------------------------------------------

bool detail::changed_only_in_carriers(std::string_view source, std::string_view patched,
                                      std::vector<ContentRange> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept_from = 0; // in `source`
    std::size_t at = 0;        // in `patched`
    for (const auto& [start, end] : ranges) {
        if (start < kept_from || end < start || end > source.size()) {
            return false;
        }
        const std::string_view kept = source.substr(kept_from, start - kept_from);
        if (patched.substr(at, kept.size()) != kept) {
            return false;
        }
        at += kept.size();
        const std::size_t content_end = patched.find('<', at);
        if (content_end == std::string_view::npos) {
            return false;
        }
        at = content_end;
        kept_from = end;
    }
    return patched.substr(at) == source.substr(kept_from);
}

// ---- apply_edits -------------------------------------------------------------------------

core::Json apply_edits(const std::filesystem::path& source, const core::Json& exported,
                       const std::filesystem::path& target) {
    if (!exported.is_object()) {
        throw core::TypeError("The edits JSON must be an object");
    }
    if (detail::same_resolved_path(source, target)) {
        throw core::ValueError("Cannot overwrite the original project");
    }
    std::error_code status_error;
    const auto target_status = std::filesystem::symlink_status(target, status_error);
    if (std::filesystem::exists(target_status)) {
        throw core::FileExistsError("Output already exists: " + target.string(), EEXIST);
    }
    const core::Json& format = field(exported, "format");
    if (!format.is_string() || format.get_ref<const std::string&>() != DRP_SCAN_FORMAT) {
        throw core::ValueError("Incorrect edits JSON format");
    }
    const core::Json& digest = field(exported, "source_sha256");
    if (!digest.is_string() || digest.get_ref<const std::string&>() != sha256(source)) {
        throw core::ValueError(
            "Project checksum differs from the exported JSON; re-export before editing");
    }
    std::map<std::string, detail::CarrierRanges> ranges;
    core::Json current = detail::inspect_drp_keeping_ranges(source, ranges);
    const Grouped grouped = group_edits(exported, current, ranges);
    // Only what the verification compares is kept of the current scan.
    const ExpectedScan expected = expected_scan(current, grouped);
    current = core::Json();
    ranges.clear();

    detail::PendingOutput output(target);
    ModifiedSet modified;
    write_copy(source, output, grouped, modified);

    check_all_written(grouped, modified);
    {
        ZipReader written(output.temporary());
        if (written.first_bad_member().has_value()) {
            throw core::ValueError("ZIP archive failed CRC validation");
        }
    }
    check_titles(output.temporary(), expected);
    check_members(source, output.temporary(), grouped);
    if (sha256(source) != digest.get_ref<const std::string&>()) {
        throw core::ValueError("Source project changed during write; output not published");
    }

    output.commit();
    core::Json result = core::Json::object();
    result["output"] = target.string();
    result["modified_titles"] = modified.size();
    result["sha256"] = sha256(target);
    return result;
}

} // namespace drp_edits
