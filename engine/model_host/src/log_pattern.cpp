/*
 * Searches UTF-8 text with PCRE2 and turns captured digit runs into numbers. The constructor
 * rewrites the source, compiles it once and keeps the compiled code for the object's life, while
 * each search allocates its own match data. Groups come out as views into the subject, so the
 * subject must outlive them. remove_all is built on for_each; search runs a single match by
 * itself. The two number functions first reduce their text to ASCII digits and points and then
 * parse that form.
 */
#include "log_pattern.hpp"

// The PCRE2 header reads this macro to map generic names such as pcre2_compile to the 8-bit
// library, so it has to be defined before the include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/utf8.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>
#include <stdexcept>

namespace model_host::detail {

namespace {

// U+0009-000D, U+001C-001F, space, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
constexpr std::string_view SPACE_CLASS =
    "[\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}"
    "\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";

// The patterns here use "\s" only outside character classes.
std::string translated(std::string_view source) {
    std::string out;
    for (std::size_t i = 0; i < source.size(); ++i) {
        // A backslash and the character after it are consumed as a pair. In a pattern holding two
        // backslashes and an s, the second backslash therefore does not start a new escape, and
        // the s stays a plain letter. A lone backslash at the end is copied as it is and left for
        // the compiler to reject.
        if (source[i] == '\\' && i + 1 < source.size()) {
            if (source[i + 1] == 's') {
                out += SPACE_CLASS;
            } else {
                out.push_back(source[i]);
                out.push_back(source[i + 1]);
            }
            ++i;
            continue;
        }
        out.push_back(source[i]);
    }
    return out;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

} // namespace

// Owns the compiled pattern. pcre2_code_free does nothing for null, so the destructor also works
// when compilation failed and the constructor threw.
struct LogPattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

LogPattern::LogPattern(std::string_view source, std::uint32_t flags)
    : m_code(std::make_unique<Code>()) {
    const std::string pattern = translated(source);
    // UTF makes matching go by code points instead of bytes; UCP gives "\d" and "\b" their Unicode
    // meanings, without which they would know ASCII digits and letters only.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if ((flags & IGNORE_CASE) != 0) {
        options |= PCRE2_CASELESS;
    }
    if ((flags & MULTILINE) != 0) {
        options |= PCRE2_MULTILINE;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 options, &error_code, &error_offset, nullptr);
    if (m_code->code == nullptr) {
        throw std::logic_error("pattern does not compile: " + pattern);
    }
    // Without the JIT the interpreter gives the same matches, only slower.
    pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE);
}

// Defaulted here, not in the header, because unique_ptr needs the complete Code type to delete it.
LogPattern::~LogPattern() = default;

// Each search resumes where the last match ended. One Groups vector is refilled for each match, so
// a visitor that keeps groups has to copy them before it returns.
void LogPattern::for_each(std::string_view subject,
                          const std::function<void(const Groups&)>& visit) const {
    MatchData data(pcre2_match_data_create_from_pattern(m_code->code, nullptr),
                   &pcre2_match_data_free);
    if (!data) {
        throw std::bad_alloc();
    }
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    Groups groups(pairs);
    PCRE2_SIZE start = 0;
    // The bound is inclusive so that a pattern able to match nothing is also tried at the very
    // end, and once on an empty subject.
    while (start <= subject.size()) {
        // Skipping PCRE2's own UTF check makes valid UTF-8 a hard precondition. Passing an offset
        // instead of a shortened subject lets "\b" and lookbehind see the text before the start.
        const int found = pcre2_match(m_code->code, text, subject.size(), start, PCRE2_NO_UTF_CHECK,
                                      data.get(), nullptr);
        if (found == PCRE2_ERROR_NOMATCH) {
            return;
        }
        if (found < 0) {
            throw std::runtime_error("pattern match failed");
        }
        const PCRE2_SIZE* spans = pcre2_get_ovector_pointer(data.get());
        for (std::uint32_t i = 0; i < pairs; ++i) {
            const PCRE2_SIZE from = spans[2 * i];
            // Spans hold start and end offsets in pairs: {4, 9, 4, 6} gives substr(4, 5) for the
            // whole match and substr(4, 2) for the first capture.
            groups[i] = from == PCRE2_UNSET ? std::string_view{}
                                            : subject.substr(from, spans[2 * i + 1] - from);
        }
        visit(groups);
        const PCRE2_SIZE end = spans[1];
        if (end == spans[0]) {
            // An empty match: step over one whole character.
            if (end >= subject.size()) {
                return;
            }
            // Continuation bytes look like 10xxxxxx. After an empty match at 0 in "éa" (bytes C3
            // A9 61), next goes from 1 to 2 and matching resumes at the "a". Stopping at 1 would
            // start a match inside a character.
            std::size_t next = end + 1;
            while (next < subject.size() &&
                   (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) {
                ++next;
            }
            start = next;
        } else {
            start = end;
        }
    }
}

// The views point into the subject, not into the match data, so they stay usable after the match
// data is freed here.
std::optional<LogPattern::Groups> LogPattern::search(std::string_view subject) const {
    std::optional<Groups> first;
    MatchData data(pcre2_match_data_create_from_pattern(m_code->code, nullptr),
                   &pcre2_match_data_free);
    if (!data) {
        throw std::bad_alloc();
    }
    const int found = pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                  subject.size(), 0, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (found == PCRE2_ERROR_NOMATCH) {
        return first;
    }
    if (found < 0) {
        throw std::runtime_error("pattern match failed");
    }
    const PCRE2_SIZE* spans = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    Groups groups;
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const PCRE2_SIZE from = spans[2 * i];
        groups.push_back(from == PCRE2_UNSET ? std::string_view{}
                                             : subject.substr(from, spans[2 * i + 1] - from));
    }
    first = std::move(groups);
    return first;
}

std::string LogPattern::remove_all(std::string_view subject) const {
    std::string out;
    out.reserve(subject.size());
    std::size_t kept = 0;
    // `kept` is the end of the last removed match, and the offset of a match is recovered from its
    // view's pointer. Removing "b" from "abcb" appends "a", sets kept to 2, appends "c", sets kept
    // to 4 and leaves an empty tail: "ac".
    for_each(subject, [&](const Groups& groups) {
        const auto at = static_cast<std::size_t>(groups[0].data() - subject.data());
        out.append(subject.substr(kept, at - kept));
        kept = at + groups[0].size();
    });
    out.append(subject.substr(kept));
    return out;
}

namespace {

// The ASCII form of a text of decimal digits (any script) and points; nothing when a
// character is neither.
std::optional<std::string> ascii_digits(std::string_view text) {
    if (!core::is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::string out;
    for (const char32_t code_point : core::to_u32(text)) {
        if (code_point == U'.') {
            out.push_back('.');
            continue;
        }
        // The Arabic-Indic digit three (U+0663) becomes '3'. A superscript two is no decimal
        // digit, so it makes the whole text fail.
        const std::int32_t value = u_charDigitValue(static_cast<UChar32>(code_point));
        if (value < 0 || value > 9 ||
            u_charType(static_cast<UChar32>(code_point)) != U_DECIMAL_DIGIT_NUMBER) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>('0' + value));
    }
    return out;
}

} // namespace

std::optional<std::int64_t> digits_value(std::string_view digits) {
    const std::optional<std::string> ascii = ascii_digits(digits);
    // ascii_digits lets points through, so they are refused here: "12.5" gives nothing.
    if (!ascii || ascii->empty() || ascii->find('.') != std::string::npos) {
        return std::nullopt;
    }
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const char c : *ascii) {
        const int digit = c - '0';
        // The test comes before the multiplication, so nothing overflows. At value
        // 922337203685477580, a digit 7 still fits and gives exactly MAX, while an 8 lowers the
        // bound to ...579 and saturates. Once at MAX, further digits keep it there.
        value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
    }
    return value;
}

std::optional<double> decimal_number(std::string_view text) {
    const std::optional<std::string> ascii = ascii_digits(text);
    if (!ascii || ascii->find_first_of("0123456789") == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t point = ascii->find('.');
    if (point != std::string::npos && ascii->find('.', point + 1) != std::string::npos) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto parsed = std::from_chars(ascii->data(), ascii->data() + ascii->size(), value,
                                        std::chars_format::fixed);
    // The whole text must be consumed, and a number too large for a double gives nothing instead
    // of infinity.
    if (parsed.ec != std::errc() || parsed.ptr != ascii->data() + ascii->size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace model_host::detail
