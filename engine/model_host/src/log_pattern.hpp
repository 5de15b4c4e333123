// Patterns over server logs and program output, written as the runtime's patterns are
// written: "\s" is the host's white-space set, "\d" and "\b" have their Unicode meanings.
// PCRE2 in UTF mode; subjects must be valid UTF-8 (callers decode with replacement).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model_host::detail {

class LogPattern {
public:
    enum Flags : std::uint32_t { NONE = 0, IGNORE_CASE = 1, MULTILINE = 2 };

    // Compiles `source`; a pattern that does not compile is a bug and raises
    // std::logic_error.
    LogPattern(std::string_view source, std::uint32_t flags);
    LogPattern(const LogPattern&) = delete;
    LogPattern& operator=(const LogPattern&) = delete;
    ~LogPattern();

    // The groups of a match: [0] the whole match, then each capture (empty when unset).
    using Groups = std::vector<std::string_view>;

    // Calls `visit` for every match, left to right, without overlaps.
    void for_each(std::string_view subject, const std::function<void(const Groups&)>& visit) const;
    // The first match, or nothing.
    std::optional<Groups> search(std::string_view subject) const;
    // The subject with every match removed.
    std::string remove_all(std::string_view subject) const;

private:
    struct Code;
    std::unique_ptr<Code> m_code;
};

// The value of a run of decimal digits of any script, saturated at the int64 maximum;
// nothing for an empty run or a character that is no decimal digit.
std::optional<std::int64_t> digits_value(std::string_view digits);

// A decimal number written with digits of any script and at most one point, at least one
// digit ("1.", ".5" and "12" are numbers; "." and "1.2.3" are not).
std::optional<double> decimal_number(std::string_view text);

} // namespace model_host::detail
