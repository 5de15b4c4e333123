// Numbers as server logs and program output write them, in digits of any script: what the
// runtime's patterns (core::Pattern, whose "\\d" has its Unicode meaning) capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace model_host::detail {

// The value of a run of decimal digits of any script, saturated at the int64 maximum;
// nothing for an empty run or a character that is no decimal digit.
std::optional<std::int64_t> digits_value(std::string_view digits);

// A decimal number written with digits of any script and at most one point, at least one
// digit ("1.", ".5" and "12" are numbers; "." and "1.2.3" are not).
std::optional<double> decimal_number(std::string_view text);

} // namespace model_host::detail
