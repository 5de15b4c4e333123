// What both passes read of their CheckItems, and the text of their progress reports.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace proof_pass {

// Takes the titles of a pass; returns when they are a list of records that each hold `id`
// and `new_text`. Raises core::TypeError or core::KeyError otherwise, before any work.
void require_check_items(const core::Json& titles);

// The text to check of a (checked) item: its `new_text`, through str() when not text.
std::string item_text(const core::Json& item);

// The first `count` characters of a text with every line feed as a blank.
std::string progress_text(std::string_view text, std::size_t count);

// Characters of a title's text in the progress report after the title.
inline constexpr std::size_t DONE_PROGRESS_CHARACTERS = 35;

} // namespace proof_pass
