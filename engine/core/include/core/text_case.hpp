// Unicode case mapping of Russian (and any other) text, as the host's casefold() and
// lower() give it. ASCII-only comparisons use ascii_lower (core/py.hpp) instead.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Full Unicode case folding of valid UTF-8 text ("ß" -> "ss", "Ё" -> "ё").
std::string casefold(std::string_view text);

// Full Unicode lower case of valid UTF-8 text, independent of any locale.
std::string unicode_lower(std::string_view text);

// Full Unicode upper case of valid UTF-8 text, independent of any locale ("ß" -> "SS").
std::string unicode_upper(std::string_view text);

// The host's capitalize(): the first character in title case, every other in lower case
// ("ёлКА" -> "Ёлка"), whatever the first character is.
std::string capitalize(std::string_view text);

} // namespace core
