/*
 * Reads server names, the model hub's base address and an optional file path from environment
 * variables. An unset or empty variable selects a built-in public host, or no path at all, while a
 * malformed server value throws core::ValueError instead of falling back. Every getter reads the
 * environment again, so a change takes effect at the next call.
 */
#include "model_host/settings.hpp"

#include "core/errors.hpp"

#include <cstdlib>
#include <string_view>

namespace model_host {

namespace {

std::optional<std::string> setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Takes a host with an optional port: "localhost:8080" passes, while "a:b:1" fails because the
// port check meets the second colon.
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-') {
        return false;
    }
    for (const char c : host) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '-') {
            return false;
        }
    }
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) {
        return false;
    }
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::string host_setting(const char* name, const char* fallback) {
    const std::optional<std::string> value = setting(name);
    if (!value) {
        return fallback;
    }
    if (!is_host_name(*value)) {
        throw core::ValueError(std::string("Настройка ") + name +
                               " должна быть именем сервера, например github.com.");
    }
    return *value;
}

} // namespace

std::string model_hub_base() {
    const std::optional<std::string> value = setting("ONDRIVEL_MODEL_HUB_URL");
    if (!value) {
        return "https://huggingface.co/";
    }
    const std::string_view text = *value;
    // Without the HTTPS prefix rest stays empty, so no slash is found and the value is rejected
    // below.
    const std::string_view rest =
        text.starts_with("https://") ? text.substr(8) : std::string_view{};
    const std::size_t slash = rest.find('/');
    // The closing slash is required because model_download_url appends the repository name
    // directly to this base.
    bool clean = text.size() <= 2048 && text.ends_with('/') && slash != std::string_view::npos &&
                 is_host_name(rest.substr(0, slash));
    for (const char c : text) {
        // The cast keeps bytes above 0x7F from turning negative where char is signed; they pass,
        // while spaces and control characters do not.
        clean = clean && static_cast<unsigned char>(c) > 0x20 && c != 0x7F;
    }
    if (!clean) {
        throw core::ValueError("Настройка ONDRIVEL_MODEL_HUB_URL должна быть адресом HTTPS, "
                               "который оканчивается на «/».");
    }
    return *value;
}

std::string release_api_host() {
    return host_setting("ONDRIVEL_RELEASES_API_HOST", "api.github.com");
}

std::string release_web_host() {
    return host_setting("ONDRIVEL_RELEASES_WEB_HOST", "github.com");
}

std::optional<std::filesystem::path> ca_file() {
    const std::optional<std::string> value = setting("ONDRIVEL_CA_FILE");
    if (!value) {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

} // namespace model_host
