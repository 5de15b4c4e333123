// Fuzz target: any bytes as one project XML member. The scan must give the same records
// twice; editing its first editable titles must change the member only inside the
// touched carriers, and a new scan must show the new texts and every other title as it
// was.
#include "carrier_scan/carrier_scan.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view NEW_TEXT = "Исправлено <здесь> & \"там\"\n\t";

// Whether `after` is `before` with only the content ranges of `touched` replaced.
bool changed_only_in(std::string_view before, std::string_view after,
                     std::vector<std::pair<std::size_t, std::size_t>> touched) {
    std::sort(touched.begin(), touched.end());
    std::size_t kept = 0;     // in `before`
    std::size_t position = 0; // in `after`
    for (const auto& [start, end] : touched) {
        const std::string_view same = before.substr(kept, start - kept);
        if (after.substr(position, same.size()) != same) {
            return false;
        }
        position += same.size();
        // The new content runs up to the kept end tag, which begins with "<".
        const std::size_t next = after.find('<', position);
        if (next == std::string_view::npos) {
            return false;
        }
        position = next;
        kept = end;
    }
    return after.substr(position) == before.substr(kept);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    carrier_scan::XmlScan scan;
    try {
        scan = carrier_scan::scan_xml(xml, "m.xml");
    } catch (const core::ParseError&) {
        return 0;
    }
    const carrier_scan::XmlScan again = carrier_scan::scan_xml(xml, "m.xml");
    if (again.titles != scan.titles || again.unsupported != scan.unsupported) {
        __builtin_trap();
    }
    core::Json edits = core::Json::object();
    core::Json originals = core::Json::object();
    std::map<std::string, std::size_t> carrier_of;
    for (const core::Json& title : scan.titles) {
        if (edits.size() == 3) {
            break;
        }
        const std::string id = title["id"].get<std::string>();
        const auto index = title["carrier_index"].get<std::size_t>();
        const std::string type = scan.carriers.at(index).type;
        // One edit per Rich or subtitle carrier; a composition takes several.
        if (type != "fusion" && std::any_of(carrier_of.begin(), carrier_of.end(),
                                            [&](const auto& e) { return e.second == index; })) {
            continue;
        }
        edits[id] = std::string(NEW_TEXT) + std::to_string(edits.size());
        originals[id] = title["original_text"];
        carrier_of[id] = index;
    }
    if (edits.empty()) {
        return 0;
    }
    carrier_scan::XmlPatch patch;
    try {
        patch = carrier_scan::patch_xml(xml, edits, originals);
    } catch (const core::ValueError& failure) {
        // Limits of a codec may refuse a rewrite; a failed read-back never may.
        if (std::string_view(failure.what()) == "Fusion text validation failed after update") {
            __builtin_trap();
        }
        return 0;
    }
    std::vector<std::pair<std::size_t, std::size_t>> touched;
    for (const auto& [id, index] : carrier_of) {
        const carrier_scan::CarrierRecord& carrier = scan.carriers.at(index);
        const std::pair<std::size_t, std::size_t> range{carrier.content_start, carrier.content_end};
        if (std::find(touched.begin(), touched.end(), range) == touched.end()) {
            touched.push_back(range);
        }
    }
    if (!changed_only_in(xml, patch.xml, touched)) {
        __builtin_trap();
    }
    const carrier_scan::XmlScan patched = carrier_scan::scan_xml(patch.xml, "m.xml");
    if (patched.titles.size() != scan.titles.size()) {
        __builtin_trap();
    }
    for (std::size_t i = 0; i < scan.titles.size(); ++i) {
        const core::Json& before = scan.titles[i];
        const core::Json& after = patched.titles[i];
        const auto edited = edits.find(before["id"].get<std::string>());
        const core::Json expected = edited != edits.end() ? *edited : before["original_text"];
        if (after["id"] != before["id"] || after["original_text"] != expected) {
            __builtin_trap();
        }
    }
    return 0;
}
