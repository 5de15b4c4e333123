// Identity texts shared by the catalogue's readers.
#pragma once

#include <string>
#include <string_view>

namespace editor_link::detail {

// The identity form of a text: stripped, ASCII lower-cased, surrounding braces removed.
std::string normalise_identity(std::string_view text);

// Whether `text` is a whole UUID in 8-4-4-4-12 form; with `lower_only`, only the digits
// 0-9 and a-f count.
bool is_uuid_text(std::string_view text, bool lower_only) noexcept;

} // namespace editor_link::detail
