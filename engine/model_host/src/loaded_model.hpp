// The loopback question "which model does the server at this address serve".
#pragma once

#include <optional>
#include <string>

namespace model_host::detail {

// The id of the first model of GET <endpoint>/v1/models, or nothing when anything fails:
// no server, a refusal, a time-out, an answer that is not the model list or names none.
std::optional<std::string> loaded_model_id(const std::string& endpoint);

} // namespace model_host::detail
