/*
 * Translates patterns from the host's syntax, compiles them once with PCRE2 and runs them over
 * UTF-8 text. The constructor rewrites the source and keeps the compiled code; from then on every
 * public match method ends in match_at, which differs between them only in start offset and
 * anchoring. match_at skips PCRE2's own UTF-8 check, so the subject must be validated beforehand:
 * find_all, search and full_match do that themselves, and replace_all gets it through find_all.
 */
#include "pattern.hpp"

// Must stand before the include: it maps the generic pcre2_ names to the 8-bit library, which
// makes all offsets byte offsets.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/utf8.hpp"

#include <stdexcept>

namespace proof_pass {

namespace {

// U+0009-000D, U+001C-001F, space, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F and U+3000, written for the inside of a class.
constexpr std::string_view SPACE_CLASS_BODY = "\\x{9}-\\x{d}\\x{1c}-\\x{1f}\\x{20}\\x{85}\\x{a0}"
                                              "\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
                                              "\\x{202f}\\x{205f}\\x{3000}";

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

} // namespace

// Copies the source in one pass, tracking whether it is inside a class. An escape is consumed as a
// pair, so in "\\\\s" written as two backslashes and an s, the s stays a plain letter. A lone
// backslash at the end is copied as it is and left for the compiler to reject.
std::string host_pattern_source(std::string_view source) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            const char next = source[++i];
            if (next == 's') {
                // Inside a class only the members are spliced in, so "[^\s]" stays one negated
                // class; a nested "[" would be read as a literal member.
                if (in_class) {
                    out += SPACE_CLASS_BODY;
                } else {
                    out += "[";
                    out += SPACE_CLASS_BODY;
                    out += "]";
                }
            } else {
                out.push_back(c);
                out.push_back(next);
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out.push_back(c);
            // A "]" or "^]" right after the opening bracket is a member, not the end.
            if (i + 1 < source.size() && source[i + 1] == '^') {
                out.push_back(source[++i]);
            }
            if (i + 1 < source.size() && source[i + 1] == ']') {
                out.push_back(source[++i]);
            }
            continue;
        }
        if (in_class && c == ']') {
            in_class = false;
        }
        out.push_back(c);
    }
    return out;
}

// Owns the compiled code. Freeing null does nothing, so a constructor that throws after a failed
// compile still cleans up correctly.
struct Pattern::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view source, std::uint32_t flags) : m_code(std::make_unique<Code>()) {
    const std::string translated = host_pattern_source(source);
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if ((flags & DOT_ALL) != 0) {
        options |= PCRE2_DOTALL;
    }
    if ((flags & IGNORE_CASE) != 0) {
        options |= PCRE2_CASELESS;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                 options, &error_code, &error_offset, nullptr);
    if (m_code->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof message);
        throw std::logic_error("pattern does not compile at " + std::to_string(error_offset) +
                               ": " + reinterpret_cast<const char*>(message));
    }
    // JIT is an optimisation only; without it the interpreter gives the same matches.
    pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE);
}

// Defined here, where Code is a complete type, as unique_ptr needs that to delete it.
Pattern::~Pattern() = default;

bool Pattern::match_at(std::string_view subject, std::size_t offset, std::uint32_t options,
                       Match& found) const {
    // Match data is created for each call, so const calls share no mutable state.
    MatchData data(pcre2_match_data_create_from_pattern(m_code->code, nullptr),
                   &pcre2_match_data_free);
    if (!data) {
        throw std::bad_alloc();
    }
    const int result =
        pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                    offset, options | PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    if (result == PCRE2_ERROR_NOMATCH) {
        return false;
    }
    // Other negative results, such as an exceeded match limit, are raised so that they don't pass
    // for "no match".
    if (result < 0) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(result, message, sizeof message);
        throw std::runtime_error(std::string("pattern match failed: ") +
                                 reinterpret_cast<const char*>(message));
    }
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
    found = Match{vector[0], vector[1]};
    return true;
}

// For "a*" on "baac" the matches are 0-0, 1-3, 3-3 and 4-4.
std::vector<Pattern::Match> Pattern::find_all(std::string_view subject) const {
    core::require_utf8(subject);
    std::vector<Match> matches;
    std::size_t offset = 0;
    // An offset equal to the size is still tried, so an empty match at the very end is found; the
    // step after it ends the loop.
    while (offset <= subject.size()) {
        Match found{};
        if (!match_at(subject, offset, 0, found)) {
            break;
        }
        matches.push_back(found);
        if (found.end > found.start) {
            offset = found.end;
            continue;
        }
        // An empty match: step over one whole character.
        offset = found.end + 1;
        // Skips continuation bytes, since match_at needs an offset on a character boundary.
        while (offset < subject.size() &&
               (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) {
            ++offset;
        }
    }
    return matches;
}

bool Pattern::search(std::string_view subject) const {
    core::require_utf8(subject);
    Match found{};
    return match_at(subject, 0, 0, found);
}

// `found` is written only when the result is true.
bool Pattern::search_from(std::string_view subject, std::size_t offset, Match& found) const {
    return match_at(subject, offset, 0, found);
}

bool Pattern::match_prefix(std::string_view subject, std::size_t offset, Match& found) const {
    return match_at(subject, offset, PCRE2_ANCHORED, found);
}

// The end anchor takes part in backtracking, so "a|ab" matches all of "ab" although "a" is tried
// first.
bool Pattern::full_match(std::string_view subject) const {
    core::require_utf8(subject);
    Match found{};
    return match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, found);
}

// Copies the gaps between matches: "\s+" with "-" on "a  b" matches 1-3 and gives "a-b". An empty
// match inserts the replacement without removing text.
std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const Match& match : find_all(subject)) {
        out.append(subject.substr(copied, match.start - copied));
        out.append(replacement);
        copied = match.end;
    }
    out.append(subject.substr(copied));
    return out;
}

} // namespace proof_pass
