// The strict JSON reader of model answers: RFC 8259, one value, and every object checked
// for a repeated key once it is complete (inner objects before the ones holding them).
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace proof_pass {

struct AnswerJson {
    // The value read, when the text is one JSON value.
    std::optional<core::Json> value;
    // The first repeated key of the first complete object that has one.
    std::optional<std::string> repeated_key;
    // The reader's own description of a syntax error.
    std::string syntax_error;
};

// Reads `text`; never raises for bad input (the caller chooses the refusal).
AnswerJson read_answer_json(std::string_view text);

} // namespace proof_pass
