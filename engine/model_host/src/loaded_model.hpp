// The loopback question "which model does the server at this address serve".
#pragma once

#include <optional>
#include <string>

namespace model_host::detail {

// The id of the model the server at `endpoint` has loaded (the proofreading pass's own
// question), or nothing when anything fails: no server, a refusal, a time-out, an answer
// that is not the model list or names none.
std::optional<std::string> loaded_model_id(const std::string& endpoint);

} // namespace model_host::detail
