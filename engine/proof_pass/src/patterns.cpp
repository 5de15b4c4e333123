#include "patterns.hpp"

#include "proof_pass/rules.hpp"

#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <optional>

namespace proof_pass {

namespace {

// PROTECTED_TOKEN in three parts: the links (alternatives 1 and 2), the e-mail address
// (alternative 3) and the rest, each part keeping its alternatives' order.
constexpr std::string_view LINKS = R"(https?://[^\s]+|www\.[^\s]+)";
constexpr std::string_view MAIL_LOCAL_RUN = R"([\w.+-]+)";
constexpr std::string_view MAIL_DOMAIN = R"(@[\w.-]+\.[A-Za-z]{2,})";
constexpr std::string_view OTHERS =
    R"((?<!\w)[A-Za-z][A-Za-z0-9]*(?:[._/#-][A-Za-z0-9]+)*[+#]*|)"
    R"((?<!\d)\d+(?:[.,:/-]\d+)*(?:[A-Za-zА-Яа-яЁё%°]+(?:/[A-Za-zА-Яа-яЁё]+)*)?(?!\d)|)"
    R"(\{\{[^{}\n]+\}\}|\{[A-Za-z_][\w.]*\}|%\d*\.?\d*[sdf])";

const core::Pattern& links_and_others() {
    static const core::Pattern pattern(std::string(LINKS) + "|" + std::string(OTHERS));
    return pattern;
}
const core::Pattern& links_only() {
    static const core::Pattern pattern(LINKS);
    return pattern;
}
const core::Pattern& mail_local_runs() {
    static const core::Pattern pattern(MAIL_LOCAL_RUN);
    return pattern;
}
const core::Pattern& mail_domain() {
    static const core::Pattern pattern(MAIL_DOMAIN);
    return pattern;
}

// The e-mail alternative from each start position. Its local part is a greedy run of
// [\w.+-] that must be followed directly by "@", which is no member of the run: so it
// matches at a position exactly when the whole run containing that position ends at an
// "@" with a valid domain after it, and the match ends where that domain ends. One test
// per run replaces a scan of the run from every position in it.
class MailFinder {
public:
    explicit MailFinder(std::string_view text) {
        for (const core::Pattern::Match& run : mail_local_runs().find_all(text)) {
            core::Pattern::Match domain{};
            if (mail_domain().match_prefix(text, run.end, domain)) {
                m_runs.push_back(Mailbox{run.start, run.end, domain.end});
            }
        }
    }

    // The leftmost e-mail match that starts at or after `from`.
    std::optional<core::Pattern::Match> first_from(std::size_t from) const {
        const auto found =
            std::upper_bound(m_runs.begin(), m_runs.end(), from,
                             [](std::size_t at, const Mailbox& box) { return at < box.run_end; });
        if (found == m_runs.end()) {
            return std::nullopt;
        }
        return core::Pattern::Match{std::max(found->run_start, from), found->domain_end};
    }

private:
    struct Mailbox {
        std::size_t run_start;
        std::size_t run_end;
        std::size_t domain_end;
    };
    std::vector<Mailbox> m_runs;
};

} // namespace

const core::Pattern& cyrillic_word_pattern() {
    static const core::Pattern pattern(CYRILLIC_WORD);
    return pattern;
}

std::vector<std::string> cyrillic_words(std::string_view text) {
    std::vector<std::string> words;
    for (const core::Pattern::Match& match : cyrillic_word_pattern().find_all(text)) {
        words.emplace_back(text.substr(match.start, match.end - match.start));
    }
    return words;
}

namespace {

bool russian_capital(char32_t c) noexcept {
    return (c >= U'А' && c <= U'Я') || c == U'Ё';
}
bool russian_small(char32_t c) noexcept {
    return (c >= U'а' && c <= U'я') || c == U'ё';
}

} // namespace

bool starts_with_capital(std::string_view word) {
    const std::u32string points = core::to_u32(core::utf8_prefix(word, 1));
    return !points.empty() && russian_capital(points[0]);
}

bool all_capitals(std::string_view word) {
    bool cased = false;
    for (const char32_t c : core::to_u32(word)) {
        if (russian_small(c)) {
            return false;
        }
        cased = cased || russian_capital(c);
    }
    return cased;
}

bool title_cased(std::string_view word) {
    const std::u32string points = core::to_u32(word);
    return !points.empty() && russian_capital(points[0]) &&
           std::none_of(points.begin() + 1, points.end(), russian_capital);
}

std::string quoted(std::string_view text, std::size_t characters) {
    const std::string valid = core::utf8_replace_invalid(text);
    if (core::code_point_count(valid) <= characters) {
        return valid;
    }
    return core::utf8_prefix(valid, characters) + "…";
}

bool is_line_break(char32_t c) noexcept {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

namespace {

bool ends_a_sentence(char32_t c) noexcept {
    return c == U'.' || c == U'!' || c == U'?' || c == U'…';
}

// What may stand before the first word of a line or sentence: blanks, the dashes of
// dialogue and lists, quotes and brackets (closing ones too, as in «Стой!» Сдесь).
bool leads_a_word(char32_t c) noexcept {
    if (core::is_py_space(c)) {
        return !is_line_break(c);
    }
    // Dashes (hyphen-minus to minus sign), quotes of every form, brackets.
    constexpr std::u32string_view leads = U"-‐‑‒–—―−\"'`«»‘’‚‛“”„‟‹›()[]{}";
    return leads.find(c) != std::u32string_view::npos;
}

} // namespace

bool opens_line_or_sentence(std::string_view text, std::size_t start) {
    bool spaced = false;
    std::size_t at = std::min(start, text.size());
    // Back over the code points before the word; the walk stops at the first one that is
    // no lead, so the words of a text walk over disjoint runs.
    while (at > 0) {
        std::size_t begin = at - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        const std::u32string point = core::to_u32(text.substr(begin, at - begin));
        const char32_t c = point.empty() ? U'\0' : point.front();
        if (is_line_break(c)) {
            return true;
        }
        if (ends_a_sentence(c)) {
            return spaced;
        }
        if (!leads_a_word(c)) {
            return false;
        }
        spaced = spaced || core::is_py_space(c);
        at = begin;
    }
    return true;
}

std::vector<core::Pattern::Match> protected_token_matches(std::string_view text) {
    core::require_utf8(text);
    const MailFinder mail(text);
    std::vector<core::Pattern::Match> matches;
    std::optional<core::Pattern::Match> other;
    std::size_t from = 0;
    while (from < text.size()) {
        // The leftmost match of the other alternatives stays valid while it lies ahead.
        if (!other || other->start < from) {
            other.reset();
            core::Pattern::Match found{};
            if (links_and_others().search_from(text, from, found)) {
                other = found;
            }
        }
        const std::optional<core::Pattern::Match> address = mail.first_from(from);
        std::optional<core::Pattern::Match> chosen;
        if (address && (!other || address->start < other->start)) {
            chosen = address;
        } else if (address && other && address->start == other->start) {
            // At one position a link wins over an address, an address over the rest.
            core::Pattern::Match link{};
            chosen = links_only().match_prefix(text, other->start, link) ? *other : *address;
        } else {
            chosen = other;
        }
        if (!chosen) {
            break;
        }
        matches.push_back(*chosen);
        from = chosen->end;
    }
    return matches;
}

} // namespace proof_pass
