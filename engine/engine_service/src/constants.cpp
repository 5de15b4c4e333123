/*
 * Supplies the default settings as one shared JSON object and checks names against COMMANDS by
 * exact, case-sensitive comparison.
 */
#include "engine_service/constants.hpp"

#include <algorithm>

namespace engine_service {

const core::Json& DEFAULT_SETTINGS() {
    // Built on the first call; initialization of a local static is thread-safe, so concurrent
    // first callers share one object.
    static const core::Json defaults = [] {
        core::Json settings = core::Json::object();
        settings["auto_connect"] = true;
        settings["watch_timeline"] = true;
        settings["backups"] = true;
        settings["save_audit"] = true;
        settings["use_context"] = true;
        settings["scale"] = 100;
        settings["device"] = "auto";
        settings["selected_model"] = "27b";
        return settings;
    }();
    return defaults;
}

bool is_command(std::string_view name) noexcept {
    return std::find(COMMANDS.begin(), COMMANDS.end(), name) != COMMANDS.end();
}

} // namespace engine_service
