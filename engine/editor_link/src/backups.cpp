// Project backups: a new archive the editor exports into the backup folder. A backup is
// never overwritten, renamed or deleted.
#include "editor_link/live_scan.hpp"

#include "bridge.hpp"
#include "core/files.hpp"
#include "paths.hpp"

#include <ctime>
#include <system_error>

namespace editor_link {

namespace {

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string(text, length);
}

} // namespace

const std::filesystem::path& BACKUP_ROOT() {
    static const std::filesystem::path root = core::home_folder() / "Ondrivel_Backups";
    return root;
}

std::filesystem::path _new_backup_path(std::string_view name, const std::filesystem::path& root) {
    core::with_os_errors([&] { std::filesystem::create_directories(root); });
    const std::string stem = _safe_name(name) + "__" + local_time_text() + "__";
    // The random part makes a clash all but impossible; a name that is taken anyway is
    // drawn again rather than handed to an export that would write over it.
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path = root / (stem + core::uuid4_hex().substr(0, 8) + ".drp");
        if (!detail::something_at(path) || attempt == 15) {
            if (detail::something_at(path)) {
                core::throw_os_error(EEXIST, path);
            }
            return path;
        }
    }
}

std::filesystem::path export_backup(const Handle& pm, const Handle& project,
                                    const std::filesystem::path& folder) {
    py::object name;
    try {
        name = py::str(bridge::call(bridge::unwrap(project), "GetName"));
    } catch (const py::error_already_set& failure) {
        throw bridge::script_error(failure);
    }
    const std::filesystem::path path = _new_backup_path(bridge::text_form(name), folder);
    const py::object written =
        bridge::call(bridge::unwrap(pm), "ExportProject", name, detail::path_object(path));
    if (!bridge::is_set(written)) {
        throw ResolveWorkflowError("Resolve не смог экспортировать резервную копию проекта.");
    }
    if (!detail::is_drp_sized(path)) {
        throw ResolveWorkflowError("Экспорт проекта не создал корректный файл DRP.");
    }
    return path;
}

} // namespace editor_link
