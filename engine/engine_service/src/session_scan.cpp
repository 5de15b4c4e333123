// The scan action: a new review cycle over a .drp project file (file mode). The live
// scan through the running editor is not part of this build and is refused after the
// previous scan has been dropped, like any failed scan.
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "offline_drp/offline_drp.hpp"
#include "request_path.hpp"

#include <system_error>

namespace engine_service {

namespace {

constexpr const char* LIVE_UNAVAILABLE = "Эта операция пока недоступна в этой версии программы.";
constexpr const char* BAD_FILE = "Выберите существующий файл проекта .drp.";

} // namespace

void BackendSession::_scan(const core::Json& file) {
    scan = nullptr;
    resolve.reset();
    disconnected_project = core::Json::object();
    _clear_review();
    // The client shows an empty list while the scan runs, also when the path is refused.
    core::Json event = core::Json::object();
    event["type"] = "snapshot";
    event["snapshot"] = snapshot();
    emit(event);

    if (!core::py_truthy(file)) {
        throw core::ValueError(LIVE_UNAVAILABLE);
    }
    const std::filesystem::path path = request_path(file, BAD_FILE);
    std::error_code code;
    if (core::ascii_lower(core::path_suffix(path)) != ".drp" ||
        !std::filesystem::is_regular_file(path, code)) {
        throw core::ValueError(BAD_FILE);
    }
    scan = offline_drp::scan_offline_drp(path);
    const auto entries = scan.find("entries");
    const std::size_t count = entries != scan.end() && entries->is_array() ? entries->size() : 0;
    status = "Найдено текстовых полей: " + std::to_string(count) + ". Можно запускать проверку.";
    last_apply = nullptr;
}

} // namespace engine_service
