#include "request_path.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"

namespace engine_service {

std::filesystem::path request_path(const core::Json& value, const std::string& refusal) {
    const std::string text = core::py_str(value);
    const std::filesystem::path given = core::path_from_request(text, refusal);
    return core::resolve_path(given);
}

} // namespace engine_service
