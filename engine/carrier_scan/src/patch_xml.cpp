// The carrier patch of one member: a fresh scan, every edit checked before anything is
// encoded, one re-encoding per touched carrier, and a splice of the carrier contents.
#include "carrier_scan/carrier_scan.hpp"

#include "comp_codec/comp_codec.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "drp_codecs/effect_envelope.hpp"
#include "span_xml/span_xml.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace carrier_scan {

namespace {

using core::Json;

// The record points into the titles of the scan, so an Edit is valid only while that scan lives;
// the text is its own copy.
struct Edit {
    const Json* record;
    std::string text;
};

} // namespace

// The argument check comes before the scan, so wrong argument types raise TypeError even when the
// XML would not parse. The temporary scan lives until the inner call returns, which keeps the
// record pointers taken there valid.
XmlPatch patch_xml(std::string_view xml, const Json& edits, const Json& originals) {
    if (!edits.is_object() || !originals.is_object()) {
        throw core::TypeError("edits and originals must be objects");
    }
    return patch_xml(xml, scan_xml(xml), edits, originals);
}

XmlPatch patch_xml(std::string_view xml, const XmlScan& scan, const Json& edits,
                   const Json& originals) {
    if (!edits.is_object() || !originals.is_object()) {
        throw core::TypeError("edits and originals must be objects");
    }
    if (!scan.carrier_contents) {
        throw std::logic_error("patch_xml needs a scan with carrier contents");
    }
    // Pointers avoid copying the records; if two titles shared an id, the later one would win.
    std::unordered_map<std::string, const Json*> by_id;
    for (const Json& title : scan.titles) {
        by_id[core::py_str(title["id"])] = &title;
    }

    // Groups stand in the order in which the edits first reach their carriers: edits on carriers
    // 4, 2, 4 give a group for 4 with two edits, then one for 2.
    std::vector<std::pair<std::size_t, std::vector<Edit>>> grouped;
    for (const auto& [id, new_text] : edits.items()) {
        const auto found = by_id.find(id);
        if (found == by_id.end()) {
            throw core::ValueError("Title not found or ambiguous: " + id);
        }
        const Json& record = *found->second;
        const auto original = originals.find(id);
        // A missing original counts as a changed text, so no edit passes without the text it was
        // reviewed against.
        if (original == originals.end() || !core::py_equal(*original, record["original_text"])) {
            throw core::ValueError("Text has changed since extraction: " + id);
        }
        // Null must be tested before the string check, which would otherwise report it as a
        // TypeError.
        if (new_text.is_null()) {
            throw core::ValueError("Replacement must be a string");
        }
        if (!new_text.is_string()) {
            throw core::TypeError("Replacement must be a string");
        }
        const std::string& text = new_text.get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos) {
            throw core::ValueError("Embedded NUL is unsupported");
        }
        const auto index = record["carrier_index"].get<std::size_t>();
        auto group = std::find_if(grouped.begin(), grouped.end(),
                                  [&](const auto& entry) { return entry.first == index; });
        if (group == grouped.end()) {
            grouped.emplace_back(index, std::vector<Edit>{});
            group = std::prev(grouped.end());
        }
        group->second.push_back(Edit{&record, text});
    }

    std::vector<span_xml::Replacement> replacements;
    replacements.reserve(grouped.size());
    // Every edit has passed its checks by now, so a refused edit stops the patch before any codec
    // runs.
    for (const auto& [index, group] : grouped) {
        const CarrierRecord& carrier = scan.carriers.at(index);
        std::string payload;
        if (carrier.type == "rich") {
            if (group.size() != 1) {
                throw core::ValueError("Ambiguous Rich carrier");
            }
            payload = drp_codecs::update_effect(carrier.encoded, group.front().text);
        } else if (carrier.type == "fusion") {
            // All edits of a composition go into one call, because each call starts from the
            // carrier's scanned text: separate calls would give payloads that each lack the other
            // edits.
            Json new_texts = Json::object();
            Json old_texts = Json::object();
            for (const Edit& edit : group) {
                const std::string local_id = core::py_str((*edit.record)["local_id"]);
                new_texts[local_id] = edit.text;
                old_texts[local_id] = (*edit.record)["original_text"];
            }
            payload = comp_codec::update_composition(carrier.encoded, new_texts, old_texts);
        } else {
            // Every type other than rich and fusion lands here; the new text replaces the whole
            // field, so there is room for one edit only.
            if (group.size() != 1) {
                throw core::ValueError("Ambiguous subtitle field");
            }
            // A member that declares a single-byte encoding gets the text in it, so that
            // the written bytes read back as the reviewed text.
            payload = span_xml::encode_for_member(span_xml::escape_text(group.front().text),
                                                  span_xml::declared_encoding(xml));
        }
        // Offsets refer to the bytes as scanned, not to partly patched ones, so a payload of
        // another length needs no shift in the ranges after it.
        replacements.push_back(span_xml::Replacement{
            static_cast<std::int64_t>(carrier.content_start),
            static_cast<std::int64_t>(carrier.content_end), std::move(payload)});
    }

    // Each id in the edits is reported, even when its new text equals the old; empty edits give no
    // replacements and no ids.
    XmlPatch patch;
    patch.xml = span_xml::replace_spans(xml, replacements);
    for (const auto& [id, ignored] : edits.items()) {
        patch.ids.insert(id);
    }
    return patch;
}

} // namespace carrier_scan
