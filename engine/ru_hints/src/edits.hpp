// One-edit variants of a word with the cost of each edit.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ru_hints::detail {

// Every variant one edit away from `word`, each once at its lowest cost, in the order
// the variants first arise: deletions, substitutions and the swap at each position in
// turn, then the insertions at each position. Variants shorter than three letters and
// the word itself are left out.
std::vector<std::pair<std::u32string, int>> edits_one(std::u32string_view word);

// Whether one confusion group holds both letters.
bool similar_letters(char32_t a, char32_t b) noexcept;

} // namespace ru_hints::detail
