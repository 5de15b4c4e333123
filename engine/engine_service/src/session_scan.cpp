// The scan action: a new review cycle over the active timeline of the running editor
// (live mode) or over a .drp project file (file mode).
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "editor_link/live_scan.hpp"
#include "offline_drp/offline_drp.hpp"
#include "request_path.hpp"

#include <system_error>

namespace engine_service {

namespace {

constexpr const char* BAD_FILE = "Выберите существующий файл проекта .drp.";

} // namespace

void BackendSession::_scan(const core::Json& file) {
    scan = nullptr;
    resolve = editor_link::Handle();
    disconnected_project = core::Json::object();
    _clear_review();
    // The client shows an empty list while the scan runs, also when the path is refused.
    _emit_snapshot();

    if (core::py_truthy(file)) {
        const std::filesystem::path path = request_path(file, BAD_FILE);
        std::error_code code;
        if (core::ascii_lower(core::path_suffix(path)) != ".drp" ||
            !std::filesystem::is_regular_file(path, code)) {
            throw core::ValueError(BAD_FILE);
        }
        scan = offline_drp::scan_offline_drp(path);
    } else {
        resolve = editor_link::connect_resolve();
        try {
            scan = editor_link::scan_active(resolve);
        } catch (...) {
            // A failed live scan keeps no connection; the failure itself goes on.
            resolve = editor_link::Handle();
            throw;
        }
    }
    const auto entries = scan.find("entries");
    const std::size_t count = entries != scan.end() && entries->is_array() ? entries->size() : 0;
    status = "Найдено текстовых полей: " + std::to_string(count) + ". Можно запускать проверку.";
    last_apply = nullptr;
}

} // namespace engine_service
