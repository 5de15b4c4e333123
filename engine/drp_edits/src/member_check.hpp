// The check that a patched member changed nowhere but inside the contents of the carriers
// that hold its edited titles.
#pragma once

#include "core/json.hpp"

#include <string_view>

namespace drp_edits::detail {

// Takes a member's bytes as read, the bytes patch_xml made of them and the edits (title id
// -> new text); true when every byte outside the contents of the edited titles' carriers,
// as a fresh carrier scan of `source` finds them, is kept in order. Raises the failures of
// the carrier scan.
bool changed_only_in_carriers(std::string_view source, std::string_view patched,
                              const core::Json& edits);

} // namespace drp_edits::detail
