// The timeline watcher behind `poll`: a live scan belongs to the project and timeline
// that were open when it was read; once the editor shows anything else, the scan and its
// review are dropped.
#include "engine_service/session.hpp"

#include "core/py.hpp"
#include "editor_link/resolve_bridge.hpp"

namespace engine_service {

void BackendSession::_poll() {
    const bool watching = !core::is_exactly_false(settings["watch_timeline"]);
    const bool file_mode = scan.is_object() && scan.contains("mode") && scan["mode"] == "file";
    if (!watching || !resolve || !core::py_truthy(scan) || file_mode) {
        return;
    }
    bool changed = false;
    editor_link::Handle project;
    core::Json identity = {{"name", ""}};
    try {
        const editor_link::ActiveContext context = editor_link::active_context(resolve);
        identity = editor_link::timeline_identity(context.timeline);
        core::Json expected = scan.contains("project_name") ? scan["project_name"] : core::Json();
        if (applied) {
            expected = last_apply.is_object() && last_apply.contains("corrected_project")
                           ? last_apply["corrected_project"]
                           : core::Json();
        }
        const std::string name = editor_link::object_name(context.project);
        project = context.project;
        const core::Json scanned = scan.contains("timeline") ? scan["timeline"] : core::Json();
        changed = !expected.is_string() || name != expected.get_ref<const std::string&>() ||
                  !core::py_equal(identity, scanned);
    } catch (const std::exception&) {
        // Resolve closed, nothing open, a failed or unexpected answer: the scan no longer
        // belongs to what the editor shows.
        changed = true;
        project = editor_link::Handle();
        identity = {{"name", ""}};
    }
    if (!changed) {
        return;
    }
    core::Json shown = core::Json::object();
    shown["name"] = project ? editor_link::object_name(project) : std::string();
    shown["timeline"] = identity["name"];
    shown["source"] = "live";
    shown["connected"] = static_cast<bool>(project);
    shown["tracks"] = 0;
    disconnected_project = std::move(shown);
    scan = nullptr;
    _clear_review();
    status = "Активный проект или таймлайн изменился. Обновите список титров.";
}

} // namespace engine_service
