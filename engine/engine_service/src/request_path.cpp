#include "request_path.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"

#include <pwd.h>

namespace engine_service {

std::string expand_user(const std::string& text) {
    if (text.empty() || text.front() != '~') {
        return text;
    }
    const std::size_t slash = text.find('/');
    const std::string user =
        text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
    std::string home;
    if (user.empty()) {
        home = core::home_folder().string();
    } else {
        const passwd* entry = ::getpwnam(user.c_str());
        if (entry == nullptr || entry->pw_dir == nullptr) {
            return text;
        }
        home = entry->pw_dir;
    }
    // "~/" under a home of "/" must not become "//".
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    return home == "/" && !rest.empty() ? rest : home + rest;
}

std::filesystem::path request_path(const core::Json& value, const std::string& refusal) {
    const std::string text = core::py_str(value);
    const std::filesystem::path given = core::path_from_request(text, refusal);
    return core::with_os_errors([&] {
        const std::filesystem::path expanded = expand_user(given.string());
        // The empty path names the working folder, as the host's resolve() does.
        return std::filesystem::weakly_canonical(expanded.empty()
                                                     ? std::filesystem::current_path()
                                                     : std::filesystem::absolute(expanded));
    });
}

} // namespace engine_service
