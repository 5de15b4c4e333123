// The loopback question "which model does the server at this address serve".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace model_host::detail {

// How long a server that this process did not start is given to answer: a llama.cpp
// server lists its model within milliseconds, even while it generates, so a listener that
// says nothing for this long is taken for another program.
inline constexpr std::chrono::milliseconds FOREIGN_ANSWER_WAIT{400};

// The id of the model the server at `endpoint` has loaded (the proofreading pass's own
// question, with its `timeout`), or nothing when anything fails: no server, a refusal, a
// time-out, an answer that is not the model list or names none.
std::optional<std::string>
loaded_model_id(const std::string& endpoint,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// ready() of a catalogue key, asked with `timeout`.
bool serves_alias(std::string_view model_key, std::chrono::milliseconds timeout);

} // namespace model_host::detail
