// Conversions of record values the way the checker's records are read.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <string>

namespace decision_book {

// int() of a record value: integers as they are, booleans 0/1, finite fractional
// numbers cut toward zero, texts that spell a whole decimal number. Raises TypeError
// for anything else (null, lists, records, other texts, values beyond 64 bits).
std::int64_t int_of(const core::Json &value, const char *what);

// The value of `key` in `record`; raises KeyError when absent, TypeError when `record`
// is not a record.
const core::Json &required(const core::Json &record, const char *key);

// The truth rule of the scan's editability flags shared by proposals and the review
// transaction: read-only when `read_only` is true in the host's sense, or `editable` or
// `supported` is exactly false.
bool is_read_only_entry(const core::Json &entry);

} // namespace decision_book
