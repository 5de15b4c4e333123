// The compiled patterns shared by the guards, the context rules and the driver.
#pragma once

#include "core/pattern.hpp"

namespace proof_pass {

const core::Pattern& cyrillic_word_pattern();

// The texts of the CYRILLIC_WORD matches of `text`, in order.
std::vector<std::string> cyrillic_words(std::string_view text);

// The letter case of a Russian word (a CYRILLIC_WORD match): its first letter is a
// capital; it has letters and all of them are capitals; its first letter is a capital
// and every other letter small.
bool starts_with_capital(std::string_view word);
bool all_capitals(std::string_view word);
bool title_cased(std::string_view word);

// Every match of PROTECTED_TOKEN in `text`, as finditer gives them, in time linear in the
// text (the pattern run as one alternation is quadratic on long runs of word characters).
std::vector<core::Pattern::Match> protected_token_matches(std::string_view text);

} // namespace proof_pass
