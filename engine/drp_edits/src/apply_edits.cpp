// The writing side of the archive layer: a copy of the source archive with the accepted
// title texts, built beside the target, verified and published without replacing.
//
// Sections: keys and their printable form; grouping the edits; the patched member and its
// span check; writing the copy; the verifications; apply_edits.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "member_check.hpp"
#include "ordered_work.hpp"
#include "publish.hpp"
#include "zip_writer.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"
#include "core/py.hpp"
#include "span_xml/span_xml.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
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

bool ends_with_xml(const std::string& name) {
    return name.size() >= 4 && core::ascii_lower(name.substr(name.size() - 4)) == ".xml";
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
    std::unordered_map<std::string, const core::Json*> available;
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

// ---- patching the edited members -------------------------------------------------------

using ModifiedSet = std::set<std::pair<std::string, std::string>>;
using Digest = std::array<unsigned char, 32>;

Digest digest_of(std::string_view bytes) {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw core::RuntimeError("SHA-256 digest failed");
    }
    return digest;
}

// One edited member's new bytes and what the written archive's scan of them will read.
struct PatchedMember {
    detail::EncodedMember encoded; // the new bytes, compressed for their record
    std::set<std::string> ids;
    Digest digest{};
    // The scan of the new bytes as the archive scan makes it: its records, or the reason
    // why the member would be a read error.
    std::optional<std::string> scan_reason;
    carrier_scan::XmlScan scan;
};

// Patches one member, from the fresh scan's bytes and scan when it kept them, else read
// again and patched with its own scan. The new bytes must parse (the failure passes) and
// change nowhere but inside the edited carriers.
PatchedMember patch_member(ZipReader& reader, std::size_t index, const std::string& name,
                           const MemberEdits& edits, detail::KeptMember* kept) {
    PatchedMember result;
    carrier_scan::XmlPatch patch;
    std::string read;
    if (kept != nullptr) {
        patch = carrier_scan::patch_xml(kept->xml, kept->scan, edits.edits, edits.originals);
    } else {
        read = reader.read(index, MAX_XML_BYTES);
        patch = patch_seq_xml(read, edits.edits, edits.originals);
    }
    const std::string_view source = kept != nullptr ? std::string_view(kept->xml) : read;
    const span_xml::SpannedXml parsed = span_xml::parse_with_spans(patch.xml);
    if (!detail::changed_only_in_carriers(source, patch.xml,
                                          {edits.ranges.begin(), edits.ranges.end()})) {
        throw core::AssertionError("Archive member changed outside its title texts: " + name);
    }
    // What the archive scan makes of the member: a failure of a member kind is a read
    // error there, which the verification compares.
    try {
        result.scan = carrier_scan::scan_xml(parsed, name, {.carrier_contents = false});
    } catch (const core::ValueError& failure) {
        result.scan_reason = failure.kind_and_message();
    } catch (const core::RuntimeError& failure) {
        result.scan_reason = failure.kind_and_message();
    } catch (const core::OSError& failure) {
        result.scan_reason = failure.kind_and_message();
    } catch (const core::BadZipFile& failure) {
        result.scan_reason = failure.kind_and_message();
    } catch (const core::EOFError& failure) {
        result.scan_reason = failure.kind_and_message();
    }
    result.digest = digest_of(patch.xml);
    result.ids = std::move(patch.ids);
    result.encoded = detail::encode_member(reader.entries()[index], patch.xml);
    return result;
}

// ---- writing the copy ----------------------------------------------------------------------

// What the write leaves for the verification of each edited member.
struct WrittenMember {
    std::set<std::string> ids;
    Digest digest{};
    std::optional<std::string> scan_reason;
    carrier_scan::XmlScan scan;
};

// The members in archive order, the edited ones with their patched bytes: the patches are
// made on a pool of threads a few members ahead of the writer. Members that the fresh scan
// decoded and checked are copied as stored; the others are decoded and checked on the way.
std::map<std::string, WrittenMember> write_copy(const std::filesystem::path& source,
                                                detail::PendingOutput& output,
                                                const Grouped& grouped, detail::ApplyScan& scan,
                                                const std::set<std::string>& verified,
                                                std::size_t threads) {
    ZipReader reader(source);
    // The edited members in archive order.
    std::vector<std::size_t> edited;
    for (std::size_t index = 0; index < reader.entries().size(); ++index) {
        if (grouped.per_file.contains(reader.entries()[index].name_text())) {
            edited.push_back(index);
        }
    }
    const std::size_t pool_threads = detail::work_threads(threads, edited.size(), MAX_SCAN_THREADS);
    detail::OrderedWork<PatchedMember> patches(
        edited.size(), pool_threads, 2 * pool_threads,
        [&]() -> std::function<PatchedMember(std::size_t)> {
            auto own = std::make_shared<ZipReader>(reader.reopen());
            return [&, own](std::size_t position) {
                const std::size_t index = edited[position];
                const std::string name = reader.entries()[index].name_text();
                const auto kept = scan.kept.find(name);
                return patch_member(*own, index, name, grouped.per_file.at(name),
                                    kept == scan.kept.end() ? nullptr : &kept->second);
            };
        });

    std::map<std::string, WrittenMember> written;
    detail::ZipWriter writer(output.take_fd(), output.temporary());
    std::size_t next_edited = 0;
    for (std::size_t index = 0; index < reader.entries().size(); ++index) {
        const ZipEntry& entry = reader.entries()[index];
        const std::string name = entry.name_text();
        if (!grouped.per_file.contains(name)) {
            writer.copy_member(reader, index,
                               verified.contains(name) ? detail::ZipWriter::CopyCheck::verified
                                                       : detail::ZipWriter::CopyCheck::decode);
            continue;
        }
        PatchedMember patched = patches.take(next_edited++);
        scan.kept.erase(name);
        writer.write_encoded(entry, reader.local_extra(index), patched.encoded);
        written[name] = WrittenMember{std::move(patched.ids), patched.digest,
                                      std::move(patched.scan_reason), std::move(patched.scan)};
    }
    writer.finish(reader.comment());
    return written;
}

// ---- verifications -----------------------------------------------------------------------

void check_all_written(const Grouped& grouped,
                       const std::map<std::string, WrittenMember>& written) {
    ModifiedSet expected;
    ModifiedSet modified;
    for (const auto& [member, edits] : grouped.per_file) {
        for (const auto& item : edits.edits.items()) {
            expected.emplace(member, item.key());
        }
    }
    for (const auto& [member, result] : written) {
        for (const std::string& id : result.ids) {
            modified.emplace(member, id);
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

// What one member of the written archive proved to be.
struct MemberFacts {
    bool checked = false;    // its data decodes, whole, to its recorded size and CRC
    bool same = false;       // unedited: its bytes are the source member's
    bool as_patched = false; // edited: its bytes are the patched ones
};

bool same_record(const ZipEntry& a, const ZipEntry& b) {
    return a.method == b.method && a.crc == b.crc && a.compressed_size == b.compressed_size &&
           a.uncompressed_size == b.uncompressed_size;
}

// Whether two members hold the same stored bytes.
bool same_stored(ZipReader& a, std::size_t index_a, ZipReader& b, std::size_t index_b) {
    ZipMemberStream left = a.open(index_a);
    ZipMemberStream right = b.open(index_b);
    std::string_view pending_left;
    std::string_view pending_right;
    while (true) {
        if (pending_left.empty()) {
            pending_left = left.read_stored();
        }
        if (pending_right.empty()) {
            pending_right = right.read_stored();
        }
        if (pending_left.empty() || pending_right.empty()) {
            return pending_left.empty() && pending_right.empty();
        }
        const std::size_t size = std::min(pending_left.size(), pending_right.size());
        if (pending_left.substr(0, size) != pending_right.substr(0, size)) {
            return false;
        }
        pending_left.remove_prefix(size);
        pending_right.remove_prefix(size);
    }
}

// Decodes a member whole (size, deflate stream, CRC); returns the SHA-256 of its bytes, or
// nothing when its data is damaged.
std::optional<Digest> decoded_digest(ZipReader& reader, std::size_t index) {
    using DigestContext = core::UniqueHandle<EVP_MD_CTX*, EVP_MD_CTX_free>;
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw core::RuntimeError("SHA-256 digest failed");
    }
    std::vector<char> buffer(1u << 16);
    try {
        ZipMemberStream stream = reader.open(index);
        while (const std::size_t got = stream.read(buffer)) {
            if (EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) {
                throw core::RuntimeError("SHA-256 digest failed");
            }
        }
    } catch (const core::BadZipFile&) {
        return std::nullopt;
    } catch (const core::EOFError&) {
        return std::nullopt;
    }
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        throw core::RuntimeError("SHA-256 digest failed");
    }
    return digest;
}

// Reads the written archive back, member by member on a pool of threads: an unedited
// member whose record and stored bytes are the source member's, which was decoded and
// checked whole by the fresh scan or on its way into the copy, decodes to the same bytes
// and passes its CRC as that one did; any other is decoded here. An edited member is
// decoded and its bytes compared with the patched ones.
std::vector<MemberFacts> read_back(ZipReader& before, ZipReader& after,
                                   const std::map<std::string, WrittenMember>& written,
                                   std::size_t threads) {
    const std::size_t count = after.entries().size();
    const std::size_t pool_threads = detail::work_threads(threads, count, MAX_SCAN_THREADS);
    detail::OrderedWork<MemberFacts> facts(
        count, pool_threads, count, [&]() -> std::function<MemberFacts(std::size_t)> {
            auto own_before = std::make_shared<ZipReader>(before.reopen());
            auto own_after = std::make_shared<ZipReader>(after.reopen());
            return [&, own_before, own_after](std::size_t index) {
                MemberFacts result;
                const ZipEntry& entry = own_after->entries()[index];
                const auto edited = written.find(entry.name_text());
                if (edited != written.end()) {
                    const std::optional<Digest> digest = decoded_digest(*own_after, index);
                    result.checked = digest.has_value();
                    result.as_patched = digest && *digest == edited->second.digest;
                    return result;
                }
                const auto& sources = own_before->entries();
                const bool counterpart =
                    index < sources.size() && sources[index].name == entry.name;
                if (counterpart && same_record(entry, sources[index]) &&
                    same_stored(*own_before, index, *own_after, index)) {
                    result.checked = true;
                    result.same = true;
                    return result;
                }
                result.checked = decoded_digest(*own_after, index).has_value();
                result.same = result.checked && counterpart &&
                              members_equal(*own_before, index, *own_after, index);
                return result;
            };
        });
    std::vector<MemberFacts> all;
    all.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        all.push_back(facts.take(index));
    }
    return all;
}

// What the archive scan reads of one member: its title texts by id, its unsupported
// records' count, or the reason why it is a read error.
struct MemberReading {
    std::map<std::string, core::Json> texts;
    std::size_t unsupported = 0;
    std::optional<std::string> reason;

    bool operator==(const MemberReading&) const = default;
};

void add_titles(MemberReading& reading, const core::Json& titles) {
    for (const core::Json& title : titles) {
        reading.texts[key_text({core::Json(nullptr), field(title, "id")})] =
            field(title, "original_text");
    }
}

// The fresh scan's reading of every XML member, by name.
std::unordered_map<std::string, MemberReading> readings_of(const core::Json& current) {
    std::unordered_map<std::string, MemberReading> readings;
    const auto member_of = [](const core::Json& record) {
        const core::Json& member = field(record, "sequence_file");
        return member.is_string() ? member.get<std::string>() : std::string();
    };
    for (const core::Json& title : current["titles"]) {
        readings[member_of(title)].texts[key_text({core::Json(nullptr), field(title, "id")})] =
            field(title, "original_text");
    }
    for (const core::Json& record : current["unsupported"]) {
        ++readings[member_of(record)].unsupported;
    }
    for (const core::Json& error : current["read_errors"]) {
        const core::Json& reason = field(error, "reason");
        readings[member_of(error)].reason = reason.is_string() ? reason.get<std::string>() : "";
    }
    return readings;
}

// What the archive scan reads of member `index` of the written archive, the scan's own
// rules applied.
MemberReading read_member(ZipReader& reader, std::size_t index, const std::string& name) {
    MemberReading reading;
    try {
        if (reader.entries()[index].uncompressed_size > MAX_XML_BYTES) {
            reading.reason = "XML превышает лимит " + std::to_string(MAX_XML_BYTES) + " байт";
            return reading;
        }
        const std::string xml = reader.read(index, MAX_XML_BYTES);
        const carrier_scan::XmlScan scan = carrier_scan::scan_xml(
            span_xml::parse_with_spans(xml), name, {.carrier_contents = false});
        add_titles(reading, scan.titles);
        reading.unsupported = scan.unsupported.size();
    } catch (const core::ParseError& failure) {
        reading.reason = failure.kind_and_message();
    } catch (const core::BadZipFile& failure) {
        reading.reason = failure.kind_and_message();
    } catch (const core::RuntimeError& failure) {
        reading.reason = failure.kind_and_message();
    } catch (const core::OSError& failure) {
        reading.reason = failure.kind_and_message();
    } catch (const core::ValueError& failure) {
        reading.reason = failure.kind_and_message();
    } catch (const core::EOFError& failure) {
        reading.reason = failure.kind_and_message();
    }
    return reading;
}

// Whether the written archive reads as the current one with the edits written in: every
// XML member gives the titles, unsupported count and read error it should. A member whose
// bytes are the source's reads as the fresh scan read it; an edited one as its patch's own
// scan, which its bytes were proven to hold; any other is read and scanned here.
bool reads_as_expected(const core::Json& current, const Grouped& grouped, ZipReader& after,
                       const std::vector<MemberFacts>& facts,
                       const std::map<std::string, WrittenMember>& written) {
    std::unordered_map<std::string, MemberReading> expected = readings_of(current);
    for (const auto& [member, edits] : grouped.per_file) {
        MemberReading& reading = expected[member];
        for (const auto& item : edits.edits.items()) {
            reading.texts[key_text({core::Json(nullptr), core::Json(item.key())})] = item.value();
        }
    }
    for (std::size_t index = 0; index < after.entries().size(); ++index) {
        const std::string name = after.entries()[index].name_text();
        if (!ends_with_xml(name)) {
            continue;
        }
        const auto edited = written.find(name);
        MemberReading reading;
        if (edited != written.end()) {
            if (!facts[index].as_patched) {
                return false;
            }
            reading.reason = edited->second.scan_reason;
            if (!reading.reason) {
                add_titles(reading, edited->second.scan.titles);
                reading.unsupported = edited->second.scan.unsupported.size();
            }
        } else if (facts[index].same) {
            continue;
        } else {
            reading = read_member(after, index, name);
        }
        const auto wanted = expected.find(name);
        if (reading != (wanted == expected.end() ? MemberReading{} : wanted->second)) {
            return false;
        }
    }
    return true;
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
    return apply_edits(source, exported, target, ApplyOptions{});
}

core::Json apply_edits(const std::filesystem::path& source, const core::Json& exported,
                       const std::filesystem::path& target, const ApplyOptions& options) {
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
    // The fresh scan keeps the bytes and scans of the members the document changes, so
    // that their patches read and scan nothing again.
    detail::ApplyScan scan;
    scan.threads = options.threads;
    scan.kept_bytes = options.kept_bytes;
    if (const core::Json& titles = field(exported, "titles"); titles.is_array()) {
        for (const core::Json& entry : titles) {
            const core::Json& member = field(entry, "sequence_file");
            const core::Json& original = field(entry, "original_text");
            if (member.is_string() && entry.is_object() && entry.contains("new_text") &&
                entry["new_text"] != original) {
                scan.wanted.insert(member.get<std::string>());
            }
        }
    }
    core::Json current = detail::inspect_drp_for_apply(source, scan);
    const Grouped grouped = group_edits(exported, current, scan.ranges);
    std::set<std::string> verified;
    for (const core::Json& name : current["scanned_files"]) {
        verified.insert(name.get<std::string>());
    }

    detail::PendingOutput output(target);
    const std::map<std::string, WrittenMember> written =
        write_copy(source, output, grouped, scan, verified, options.threads);
    scan.kept.clear();
    detail::written_hook(output.temporary());

    check_all_written(grouped, written);
    // The source's digest is taken again while the written archive is read back.
    std::string digest_after;
    std::exception_ptr digest_failure;
    std::thread digest_thread([&] {
        try {
            digest_after = sha256(source);
        } catch (...) {
            digest_failure = std::current_exception();
        }
    });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joined{digest_thread};
    ZipReader before_archive(source);
    ZipReader after_archive(output.temporary());
    const std::vector<MemberFacts> facts =
        read_back(before_archive, after_archive, written, options.threads);
    if (std::any_of(facts.begin(), facts.end(),
                    [](const MemberFacts& member) { return !member.checked; })) {
        throw core::ValueError("ZIP archive failed CRC validation");
    }
    if (!reads_as_expected(current, grouped, after_archive, facts, written)) {
        throw core::ValueError("Validation failed: title texts changed unexpectedly");
    }
    const auto& old_entries = before_archive.entries();
    const auto& new_entries = after_archive.entries();
    if (old_entries.size() != new_entries.size() ||
        !std::equal(old_entries.begin(), old_entries.end(), new_entries.begin(),
                    [](const ZipEntry& a, const ZipEntry& b) { return a.name == b.name; })) {
        throw core::AssertionError("Unexpected archive member list changed");
    }
    for (std::size_t index = 0; index < old_entries.size(); ++index) {
        const std::string name = old_entries[index].name_text();
        if (!grouped.per_file.contains(name) && !facts[index].same) {
            throw core::AssertionError("Unmodified archive member differs: " + name);
        }
    }
    digest_thread.join();
    if (digest_failure) {
        std::rethrow_exception(digest_failure);
    }
    if (digest_after != digest.get_ref<const std::string&>()) {
        throw core::ValueError("Source project changed during write; output not published");
    }

    output.commit();
    std::size_t modified = 0;
    for (const auto& [member, result] : written) {
        modified += result.ids.size();
    }
    core::Json result = core::object_with_room(3);
    result["output"] = target.string();
    result["modified_titles"] = modified;
    result["sha256"] = sha256(target);
    return result;
}

} // namespace drp_edits
