// The check that a patched member changed nowhere but inside the contents of the carriers
// that hold its edited titles, and the scan that keeps those contents' ranges.
#pragma once

#include "carrier_scan/carrier_scan.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drp_edits::detail {

// [content_start, content_end) of one carrier in its member's bytes.
using ContentRange = std::pair<std::size_t, std::size_t>;
// The content ranges of one member's carriers, by carrier index.
using CarrierRanges = std::map<std::size_t, ContentRange>;

// One member as the apply's fresh scan read it: its bytes and its scan with the carriers'
// contents, so that its patch neither reads nor scans it again.
struct KeptMember {
    std::string xml;
    carrier_scan::XmlScan scan;
};

// What the apply asks of its fresh scan besides the document.
struct ApplyScan {
    // Members whose bytes and scan to keep (those the edit document changes); kept while
    // their declared sizes stay within `kept_bytes` in all, the others are read again.
    std::set<std::string> wanted;
    std::uint64_t kept_bytes = 0;
    std::size_t threads = 0;
    // Filled by the scan: the carrier ranges of every scanned member, and the kept members.
    std::map<std::string, CarrierRanges> ranges;
    std::map<std::string, KeptMember> kept;
};

// inspect_drp for the verified write: also fills `request`. Raises as inspect_drp.
core::Json inspect_drp_for_apply(const std::filesystem::path& path, ApplyScan& request);

// Takes a member's bytes as read, the bytes patch_xml made of them and the content ranges
// of the carriers it was asked to rewrite; true when every byte outside those ranges is
// kept, in order, and each new content holds no "<" (hex digits and escaped text never do,
// so each new content ends where the kept end tag begins).
bool changed_only_in_carriers(std::string_view source, std::string_view patched,
                              std::vector<ContentRange> ranges);

} // namespace drp_edits::detail
