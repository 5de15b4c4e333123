#include "core/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace core {

namespace {

std::string to_text(const icu::UnicodeString& value) {
    std::string out;
    value.toUTF8String(out);
    return out;
}

icu::UnicodeString from_text(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

std::string casefold(std::string_view text) {
    icu::UnicodeString value = from_text(text);
    value.foldCase(U_FOLD_CASE_DEFAULT);
    return to_text(value);
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString value = from_text(text);
    value.toLower(icu::Locale::getRoot());
    return to_text(value);
}

std::string unicode_upper(std::string_view text) {
    icu::UnicodeString value = from_text(text);
    value.toUpper(icu::Locale::getRoot());
    return to_text(value);
}

std::string capitalize(std::string_view text) {
    icu::UnicodeString value = from_text(text);
    // The whole text is one unit, and its first character is title-cased even when it is
    // not a letter, as the host does.
    value.toTitle(nullptr, icu::Locale::getRoot(),
                  U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    return to_text(value);
}

} // namespace core
