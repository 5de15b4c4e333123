// The check that a patched member changed nowhere but inside the contents of the carriers
// that hold its edited titles, and the scan that keeps those contents' ranges.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drp_edits::detail {

// [content_start, content_end) of one carrier in its member's bytes.
using ContentRange = std::pair<std::size_t, std::size_t>;
// The content ranges of one member's carriers, by carrier index.
using CarrierRanges = std::map<std::size_t, ContentRange>;

// inspect_drp, also filling `ranges` with the carrier ranges of every scanned member, by
// member name. Raises as inspect_drp.
core::Json inspect_drp_keeping_ranges(const std::filesystem::path& path,
                                      std::map<std::string, CarrierRanges>& ranges);

// Takes a member's bytes as read, the bytes patch_xml made of them and the content ranges
// of the carriers it was asked to rewrite; true when every byte outside those ranges is
// kept, in order, and each new content holds no "<" (hex digits and escaped text never do,
// so each new content ends where the kept end tag begins).
bool changed_only_in_carriers(std::string_view source, std::string_view patched,
                              std::vector<ContentRange> ranges);

} // namespace drp_edits::detail
