// Regular expressions written in the host's syntax, run by PCRE2 in UTF and UCP mode.
// "\s" (outside and inside classes) is rewritten into the host's white-space set; \w, \d
// and \b keep PCRE2's Unicode meanings (letters, numbers and the underscore; Nd digits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Pattern {
public:
    enum Flags : std::uint32_t { NONE = 0, DOT_ALL = 1, IGNORE_CASE = 2, MULTILINE = 4 };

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
    // The groups of a match: [0] the whole match, then each capture (empty when unset).
    using Groups = std::vector<std::string_view>;

    // These check the subject once per call (core::UnicodeDecodeError for invalid UTF-8),
    // never once per match: that check reads the whole subject.

    // Every non-overlapping match from the start, each search beginning where the last
    // match ended (an empty match moves on by one character).
    std::vector<Match> find_all(std::string_view subject) const;
    // Whether the pattern matches anywhere.
    bool search(std::string_view subject) const;
    // Whether one match covers the whole subject.
    bool full_match(std::string_view subject) const;
    // The subject with every match replaced by `replacement` (taken literally).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    // These take a subject that must be valid UTF-8 and do not check it: loops over one
    // subject, and callers that decoded outside text with replacement, check it once
    // themselves. An offset must be a character boundary.

    // The leftmost match that starts at or after byte `offset` (look-behinds see the text
    // before it).
    bool search_from(std::string_view subject, std::size_t offset, Match& found) const;
    // A match that starts exactly at byte `offset`.
    bool match_prefix(std::string_view subject, std::size_t offset, Match& found) const;
    // The groups of the first match, or nothing.
    std::optional<Groups> first_groups(std::string_view subject) const;
    // Calls `visit` with the groups of every match, as find_all finds them.
    void for_each_groups(std::string_view subject,
                         const std::function<void(const Groups&)>& visit) const;

private:
    struct Code;
    struct MatchData;
    bool match_at(std::string_view subject, std::size_t offset, std::uint32_t options,
                  MatchData& data) const;
    // Calls `visit` for every match from the start; the subject is not checked.
    void each_match(std::string_view subject,
                    const std::function<void(const MatchData&)>& visit) const;

    std::unique_ptr<Code> m_code;
};

// The source with every "\s" (outside and inside classes) spelled as the host's white
// space; kept apart for tests.
std::string host_pattern_source(std::string_view source);

} // namespace core
