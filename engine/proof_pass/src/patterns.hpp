// The compiled patterns and text rules shared by the guards, the context rules, the
// exchange and the driver.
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

// Whether a code point ends a line: LF, CR, VT, FF, U+001C-001E, U+0085, U+2028, U+2029.
bool is_line_break(char32_t c) noexcept;

// Whether the word at byte `start` of `text` opens the text, a line or a sentence (after
// ". ", "! ", "? " or "… "), with only blanks, dashes, quotes and brackets before it
// there: the place where a capital comes from the position, not from the word.
bool opens_line_or_sentence(std::string_view text, std::size_t start);

// A text from outside (a server's reason, a key of the model's JSON, a reader's
// description) as a sentence quotes it: bytes that are no UTF-8 replaced, and at most
// `characters` code points, "…" marking a cut.
std::string quoted(std::string_view text, std::size_t characters);

// Every match of PROTECTED_TOKEN in `text`, as finditer gives them, in time linear in the
// text (the pattern run as one alternation is quadratic on long runs of word characters).
std::vector<core::Pattern::Match> protected_token_matches(std::string_view text);

} // namespace proof_pass
