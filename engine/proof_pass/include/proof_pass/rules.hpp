// The proofreading pass's fixed ground: its failure kinds, the attempt limit, the word and
// protected-token patterns, the Cyrillic abbreviations and the model's instructions.
// Everything here is built once and never changes.
#pragma once

#include "core/errors.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace proof_pass {

// A check step failed in a way the user is to read; carries one Russian sentence.
ONDRIVEL_ERROR_KIND(LocalCheckError, core::RuntimeError);
// A readable answer that does not settle the title (the title ends as a warning).
ONDRIVEL_ERROR_KIND(UnresolvedTextError, LocalCheckError);
// The server cut the answer at the output limit (the next attempt gets a larger budget).
ONDRIVEL_ERROR_KIND(TruncatedAnswerError, LocalCheckError);
// The model server is gone (its process ended, or it refuses connections): the pass ends
// at the title it was at, so the caller can start the server again and go on from there.
ONDRIVEL_ERROR_KIND(ServerGoneError, LocalCheckError);

// The most requests made for one title, the first included.
inline constexpr int MAX_ATTEMPTS = 3;

// A Russian word, optionally hyphenated, not glued to any other word character.
inline constexpr std::string_view CYRILLIC_WORD = R"((?<!\w)[а-яёА-ЯЁ]+(?:-[а-яёА-ЯЁ]+)*(?!\w))";

// Links, e-mail addresses, Latin words and identifiers, numbers with units and
// placeholders: what a correction must keep word for word. The first alternative that
// matches at a position wins.
inline constexpr std::string_view PROTECTED_TOKEN =
    R"(https?://[^\s]+|www\.[^\s]+|[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}|)"
    R"((?<!\w)[A-Za-z][A-Za-z0-9]*(?:[._/#-][A-Za-z0-9]+)*[+#]*|)"
    R"((?<!\d)\d+(?:[.,:/-]\d+)*(?:[A-Za-zА-Яа-яЁё%°]+(?:/[A-Za-zА-Яа-яЁё]+)*)?(?!\d)|)"
    R"(\{\{[^{}\n]+\}\}|\{[A-Za-z_][\w.]*\}|%\d*\.?\d*[sdf])";

// The 52 abbreviations kept verbatim and never given spelling hints (case-sensitive).
const std::set<std::string, std::less<>>& CYRILLIC_ABBREVIATIONS();

// Check mode -> the instruction sent under "режим", in the order spelling, editor, style.
const std::array<std::pair<std::string_view, std::string_view>, 3>& MODE_DESCRIPTIONS();
// The instruction of a mode, or an empty view for a mode that is not a key.
std::string_view mode_description(std::string_view mode) noexcept;

// The system instruction of every chat request: 20 lines, each ending with a line feed.
extern const std::string_view SYSTEM_PROMPT;

} // namespace proof_pass
