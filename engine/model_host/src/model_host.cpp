#include "model_host/model_host.hpp"

#include "core/files.hpp"

#include <cstdlib>

namespace model_host {

namespace {

std::filesystem::path compute_root() {
    const auto absolute_env = [](const char* name) -> std::filesystem::path {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            return {};
        }
        std::filesystem::path path(value);
        return path.is_absolute() ? path : std::filesystem::path{};
    };
    if (auto local = absolute_env("LOCALAPPDATA"); !local.empty()) {
        return local / "Ondrivel";
    }
    if (auto xdg = absolute_env("XDG_DATA_HOME"); !xdg.empty()) {
        return xdg / "Ondrivel";
    }
    // A relative home folder would move the data folder with the working folder: it is
    // made absolute once, here.
    std::error_code code;
    const std::filesystem::path home = std::filesystem::absolute(core::home_folder(), code);
    return (code ? core::home_folder() : home) / ".local" / "share" / "Ondrivel";
}

} // namespace

const std::filesystem::path& ROOT() {
    static const std::filesystem::path root = compute_root();
    return root;
}

} // namespace model_host
