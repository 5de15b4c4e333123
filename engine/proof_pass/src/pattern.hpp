// Regular expressions written in the host's syntax, run by PCRE2 in UTF and UCP mode.
// "\s" is rewritten into the host's white-space set; \w, \d and \b keep PCRE2's Unicode
// meanings (letters, numbers and the underscore; Nd digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace proof_pass {

class Pattern {
public:
    enum Flags : std::uint32_t { NONE = 0, DOT_ALL = 1, IGNORE_CASE = 2 };

    // Compiles `source`; a pattern that does not compile is a bug and raises
    // std::logic_error.
    explicit Pattern(std::string_view source, std::uint32_t flags = NONE);
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern();

    // A match as byte offsets of the subject; `end` is exclusive.
    struct Match {
        std::size_t start;
        std::size_t end;
    };

    // The subject is checked once per call (core::UnicodeDecodeError for invalid UTF-8),
    // never once per match: that check reads the whole subject.

    // Every non-overlapping match from the start, each search beginning where the last
    // match ended (an empty match moves on by one character).
    std::vector<Match> find_all(std::string_view subject) const;
    // Whether the pattern matches anywhere.
    bool search(std::string_view subject) const;
    // The leftmost match that starts at or after byte `offset` (look-behinds see the text
    // before it). The subject must be valid UTF-8 and `offset` a character boundary: these
    // two are not checked, so loops over one subject check it once themselves.
    bool search_from(std::string_view subject, std::size_t offset, Match& found) const;
    // A match that starts exactly at byte `offset`.
    bool match_prefix(std::string_view subject, std::size_t offset, Match& found) const;
    // Whether one match covers the whole subject.
    bool full_match(std::string_view subject) const;
    // The subject with every match replaced by `replacement` (taken literally).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    bool match_at(std::string_view subject, std::size_t offset, std::uint32_t options,
                  Match& found) const;

    struct Code;
    std::unique_ptr<Code> m_code;
};

// The source with every "\s" (outside and inside classes) spelled as the host's white
// space; kept apart for tests.
std::string host_pattern_source(std::string_view source);

} // namespace proof_pass
