// The scan action: a new review cycle over the active timeline of the running editor
// (live mode) or over a .drp project file (file mode).
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "editor_link/live_scan.hpp"
#include "model_host/catalog.hpp"
#include "offline_drp/offline_drp.hpp"
#include "request_path.hpp"

#include <algorithm>
#include <system_error>

namespace engine_service {

namespace {

constexpr const char* BAD_FILE = "Выберите существующий файл проекта .drp.";

} // namespace

void BackendSession::_scan(const core::Json& file) {
    scan = nullptr;
    set_aside.reset();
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
    const core::Json none = core::Json::array();
    const core::Json& list = entries != scan.json().end() && entries->is_array() ? *entries : none;
    const std::size_t count = list.size();
    const bool any_editable = std::any_of(list.begin(), list.end(), [](const core::Json& entry) {
        return _editable(entry) && entry.contains("id") && entry.contains("original_text");
    });
    // The sentence says what the check needs next, as the check button does.
    const std::string found = std::to_string(count);
    if (!any_editable) {
        status = "Найдено текстовых полей: " + found +
                 ". Среди них нет текстов, доступных для проверки.";
    } else if (!selected_model_installed()) {
        status = "Найдено текстовых полей: " + found +
                 ". Для проверки установите модель на вкладке «Модели».";
    } else {
        status = "Найдено текстовых полей: " + found + ". Можно запускать проверку.";
    }
    last_apply = nullptr;
}

bool BackendSession::selected_model_installed() const {
    const core::Json& key = settings["selected_model"];
    const model_host::ModelCatalogEntry* entry =
        key.is_string() ? model_host::model_info(key.get_ref<const std::string&>()) : nullptr;
    std::error_code code;
    return entry != nullptr &&
           std::filesystem::is_regular_file(model_host::MODELS_DIR() / entry->filename, code) &&
           !code;
}

} // namespace engine_service
