/*
 * Compiles a regular expression written in the host's dialect with PCRE2 and runs it over UTF-8
 * text, reporting results as byte offsets into the subject. The constructor rewrites the source,
 * then compiles it once; matching only reads the compiled code. Each matching call makes its own
 * match block, hands it to match_at, and reads spans or groups from it afterwards. Iteration over
 * successive matches lives in each_match, on which find_all, replace_all and for_each_groups are
 * built.
 */
#include "core/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/utf8.hpp"

#include <new>
#include <stdexcept>

namespace core {

namespace {

// U+0009-000D, U+001C-001F, space, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F and U+3000, written for the inside of a class.
constexpr std::string_view SPACE_CLASS_BODY = "\\x{9}-\\x{d}\\x{1c}-\\x{1f}\\x{20}\\x{85}\\x{a0}"
                                              "\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
                                              "\\x{202f}\\x{205f}\\x{3000}";

// PCRE2 writes a zero-terminated text into the buffer and cuts it short if it does not fit, so the
// result can be read as a C string. The size is counted in code units, which equals sizeof here
// because the unit width is 8.
std::string pcre2_message(int code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return reinterpret_cast<const char*>(message);
}

} // namespace

// Copies the pattern while tracking whether the scan is inside a character class, and replaces
// each \s with an explicit list of spaces. Outside a class the list needs its own brackets; inside
// one it is added bare, so [\s,] stays a single class. Other text passes through unchanged.
std::string host_pattern_source(std::string_view source) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\' && i + 1 < source.size()) {
            const char next = source[++i];
            if (next == 's') {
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

struct Pattern::Code {
    pcre2_code* code = nullptr;
    // pcre2_code_free accepts null, so this also works when compilation failed and the constructor
    // threw.
    ~Code() { pcre2_code_free(code); }
};

// One match block, reused by every match of a call.
struct Pattern::MatchData {
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (data == nullptr) {
            throw std::bad_alloc();
        }
    }
    // The block is owned through a raw pointer, so a copy would free it twice.
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    ~MatchData() { pcre2_match_data_free(data); }

    Match whole() const {
        const PCRE2_SIZE* spans = pcre2_get_ovector_pointer(data);
        return Match{spans[0], spans[1]};
    }
    // The groups of the last match into `groups` (resized to the pattern's group count).
    void groups(std::string_view subject, Groups& groups) const {
        const PCRE2_SIZE* spans = pcre2_get_ovector_pointer(data);
        const std::uint32_t pairs = pcre2_get_ovector_count(data);
        groups.resize(pairs);
        for (std::uint32_t i = 0; i < pairs; ++i) {
            const PCRE2_SIZE from = spans[2 * i];
            groups[i] = from == PCRE2_UNSET ? std::string_view{}
                                            : subject.substr(from, spans[2 * i + 1] - from);
        }
    }

    pcre2_match_data* data;
};

Pattern::Pattern(std::string_view source, std::uint32_t flags) : m_code(std::make_unique<Code>()) {
    const std::string translated = host_pattern_source(source);
    // UTF makes PCRE2 read pattern and subject as code points, although offsets are still bytes.
    // UCP makes classes such as \w and \d follow Unicode properties instead of ASCII.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if ((flags & DOT_ALL) != 0) {
        options |= PCRE2_DOTALL;
    }
    if ((flags & IGNORE_CASE) != 0) {
        options |= PCRE2_CASELESS;
    }
    if ((flags & MULTILINE) != 0) {
        options |= PCRE2_MULTILINE;
    }
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    m_code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                 options, &error_code, &error_offset, nullptr);
    // The reported offset counts bytes in the translated pattern, so after an expanded \s it is
    // larger than the position in the caller's source.
    if (m_code->code == nullptr) {
        throw std::logic_error("pattern does not compile at " + std::to_string(error_offset) +
                               ": " + pcre2_message(error_code));
    }
    // JIT is an optimisation only; without it the interpreter gives the same matches.
    pcre2_jit_compile(m_code->code, PCRE2_JIT_COMPLETE);
}

// Defined here because Code is complete only in this file, and the unique_ptr needs the full type
// to delete it.
Pattern::~Pattern() = default;

// PCRE2_NO_UTF_CHECK turns off the library's validation, so the subject must already be valid
// UTF-8 and offset must fall on a character boundary. Failures other than "no match", such as an
// exceeded match limit, throw, so they cannot be mistaken for a negative answer.
bool Pattern::match_at(std::string_view subject, std::size_t offset, std::uint32_t options,
                       MatchData& data) const {
    const int result =
        pcre2_match(m_code->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                    offset, options | PCRE2_NO_UTF_CHECK, data.data, nullptr);
    if (result == PCRE2_ERROR_NOMATCH) {
        return false;
    }
    if (result < 0) {
        throw std::runtime_error("pattern match failed: " + pcre2_message(result));
    }
    return true;
}

void Pattern::each_match(std::string_view subject,
                         const std::function<void(const MatchData&)>& visit) const {
    MatchData data(m_code->code);
    std::size_t offset = 0;
    // An offset equal to the size is still tried, because a pattern may match empty text at the
    // end. With a* on "baac" the spans are 0-0, 1-3, 3-3 and 4-4; the next offset, 5, ends the
    // loop.
    while (offset <= subject.size() && match_at(subject, offset, 0, data)) {
        visit(data);
        const Match found = data.whole();
        if (found.end > found.start) {
            offset = found.end;
            continue;
        }
        // An empty match: step over one whole character.
        offset = found.end + 1;
        // Skips UTF-8 continuation bytes (10xxxxxx). After an empty match before a two-byte
        // character at 0, offset 1 is inside that character and moves on to 2.
        while (offset < subject.size() &&
               (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) {
            ++offset;
        }
    }
}

std::vector<Pattern::Match> Pattern::find_all(std::string_view subject) const {
    require_utf8(subject);
    std::vector<Match> matches;
    each_match(subject, [&](const MatchData& data) { matches.push_back(data.whole()); });
    return matches;
}

bool Pattern::search(std::string_view subject) const {
    require_utf8(subject);
    MatchData data(m_code->code);
    return match_at(subject, 0, 0, data);
}

bool Pattern::full_match(std::string_view subject) const {
    require_utf8(subject);
    MatchData data(m_code->code);
    // The end anchor takes part in backtracking, so a|ab fully matches "ab": the first alternative
    // stops too early and the second is tried.
    return match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data);
}

// The replacement is inserted literally, with no group references. Text between matches is copied
// from the end of the previous one: \d+ with "#" turns "a1b22" into "a#b#".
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

// The whole subject is passed along with the offset, so spans count from the start of the subject
// and a lookbehind can see text before the offset. `found` is left untouched when nothing matches.
bool Pattern::search_from(std::string_view subject, std::size_t offset, Match& found) const {
    MatchData data(m_code->code);
    if (!match_at(subject, offset, 0, data)) {
        return false;
    }
    found = data.whole();
    return true;
}

// The match must begin exactly at offset but may end anywhere. This differs from a leading ^,
// which without MULTILINE matches only at the start of the subject.
bool Pattern::match_prefix(std::string_view subject, std::size_t offset, Match& found) const {
    MatchData data(m_code->code);
    if (!match_at(subject, offset, PCRE2_ANCHORED, data)) {
        return false;
    }
    found = data.whole();
    return true;
}

std::optional<Pattern::Groups> Pattern::first_groups(std::string_view subject) const {
    MatchData data(m_code->code);
    if (!match_at(subject, 0, 0, data)) {
        return std::nullopt;
    }
    Groups groups;
    data.groups(subject, groups);
    return groups;
}

void Pattern::for_each_groups(std::string_view subject,
                              const std::function<void(const Groups&)>& visit) const {
    // One vector serves all the visits and is overwritten by the next match, so a visitor must
    // copy whatever it wants to keep.
    Groups groups;
    each_match(subject, [&](const MatchData& data) {
        data.groups(subject, groups);
        visit(groups);
    });
}

} // namespace core
