// Connecting to the running editor, the active project and timeline, timeline identity
// and the safe form of a project name.
#include "bridge.hpp"

#include "core/py.hpp"
#include "core/utf8.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace editor_link {

namespace {

// Name under which the module is looked up, both among the modules already loaded and in the
// candidate folders.
constexpr const char* MODULE_NAME = "DaVinciResolveScript";
constexpr const char* NOT_FOUND =
    "Модуль DaVinciResolveScript не найден. Проверьте, что DaVinci Resolve установлен "
    "полностью, вместе с его модулями для сценариев (Developer/Scripting/Modules).";
constexpr const char* UNREACHABLE =
    "Resolve недоступен. Откройте DaVinci Resolve и разрешите External Scripting: Local.";

// Decodes the path with the interpreter's file system encoding, so the result compares equal to an
// entry Python itself would hold for the same folder. The decoder returns a new reference, which
// the py::object takes over; null means a Python error is pending, and it is turned into
// ScriptError.
py::object path_text(const std::string& path) {
    PyObject* const text =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) {
        throw bridge::script_error(py::error_already_set());
    }
    return py::reinterpret_steal<py::object>(text);
}

// The search path may hold objects other than text; those are passed over instead of being
// compared.
bool listed(const py::list& search_path, const py::object& entry) {
    for (const py::handle item : search_path) {
        if (bridge::is_text(item) && item.equal(entry)) {
            return true;
        }
    }
    return false;
}

// Puts the usable candidates at the front of the search path (a later one ends up ahead
// of an earlier one) and returns them. A candidate that is not an absolute path on this
// system is never used: it would name a folder relative to the working folder.
std::vector<py::object> insert_candidates(const std::vector<std::string>& candidates,
                                          py::list& search_path) {
    std::vector<py::object> usable;
    for (const std::string& candidate : candidates) {
        // An unset RESOLVE_SCRIPT_API arrives here as an empty text. A path with an embedded NUL
        // is dropped too, because system calls would read it only up to that byte.
        if (candidate.empty() || candidate.find('\0') != std::string::npos) {
            continue;
        }
        const std::filesystem::path folder(candidate);
        std::error_code code;
        if (!folder.is_absolute() || !std::filesystem::is_directory(folder, code)) {
            continue;
        }
        py::object entry = path_text(candidate);
        // Recorded even when the search path already holds it, since load_module searches only
        // folders found in this list.
        usable.push_back(entry);
        if (!listed(search_path, entry)) {
            // With new folders A then B, the search path begins B, A, and load_module then looks
            // in B first. A folder already listed keeps its old place.
            search_path.insert(0, entry);
        }
    }
    return usable;
}

// The module from the candidate folders, searched in the order they stand on the search
// path; a module already loaded is reused.
py::object load_module(const std::vector<py::object>& usable, const py::list& search_path) {
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains(MODULE_NAME)) {
        return modules[MODULE_NAME];
    }
    // Narrows the search to candidate folders, keeping the order of the search path. A module of
    // the same name elsewhere on the path is therefore not picked up. With no usable candidate the
    // list stays empty, which finds nothing; it does not fall back to the whole search path as
    // None would.
    py::list folders;
    for (const py::handle item : search_path) {
        for (const py::object& candidate : usable) {
            if (bridge::is_text(item) && item.equal(candidate)) {
                folders.append(item);
                break;
            }
        }
    }
    try {
        const py::object finder = py::module_::import("importlib.machinery").attr("PathFinder");
        const py::object spec = finder.attr("find_spec")(MODULE_NAME, folders);
        // PathFinder reports a missing module with None, not with an exception. The cause is built
        // by hand so that the error still carries what a failed import would say.
        if (spec.is_none()) {
            ResolveWorkflowError error(NOT_FOUND);
            error.set_cause(std::make_exception_ptr(ScriptError(
                "ModuleNotFoundError", std::string("No module named '") + MODULE_NAME + "'")));
            throw error;
        }
        py::object module = py::module_::import("importlib.util").attr("module_from_spec")(spec);
        // Registered before its code runs, as an ordinary import does, so that code which imports
        // the module by name during execution gets this object and does not start a second load.
        modules[MODULE_NAME] = module;
        try {
            spec.attr("loader").attr("exec_module")(module);
        } catch (const py::error_already_set&) {
            // A module that failed to run is not kept, as an import would not keep it.
            if (modules.contains(MODULE_NAME)) {
                PyDict_DelItemString(modules.ptr(), MODULE_NAME);
            }
            // Passes the Python failure on to the outer handler, which converts it to ScriptError
            // after the entry has been removed.
            throw;
        }
        return module;
    } catch (const py::error_already_set& failure) {
        throw bridge::script_error(failure);
    }
}

} // namespace

std::vector<std::string> resolve_script_candidates() {
    const char* const configured = std::getenv("RESOLVE_SCRIPT_API");
    // Lists the folders of every supported system together; insert_candidates keeps those that are
    // absolute and exist on the current one. The null check is needed because a std::string cannot
    // be built from a null pointer.
    return {configured != nullptr ? configured : "",
            "C:\\ProgramData\\Blackmagic Design\\DaVinci Resolve\\Support\\Developer\\Scripting\\"
            "Modules",
            "C:\\Program Files\\Blackmagic Design\\DaVinci Resolve\\Developer\\Scripting\\Modules",
            "/opt/resolve/Developer/Scripting/Modules",
            "/Library/Application Support/Blackmagic Design/DaVinci Resolve/Developer/Scripting/"
            "Modules"};
}

Handle connect_resolve() {
    return connect_resolve_from(resolve_script_candidates());
}

// The interpreter has to be started before any Python object is touched, and the search path
// extended before load_module filters it. A failing scriptapp call becomes a ResolveWorkflowError
// that keeps the script failure as its cause.
Handle connect_resolve_from(const std::vector<std::string>& candidates) {
    bridge::start_interpreter();
    py::list search_path = py::module_::import("sys").attr("path");
    const std::vector<py::object> usable = insert_candidates(candidates, search_path);
    const py::object module = load_module(usable, search_path);
    py::object application;
    try {
        application = module.attr("scriptapp")("Resolve");
    } catch (const py::error_already_set& failure) {
        const ScriptError cause = bridge::script_error(failure);
        ResolveWorkflowError error(std::string("Ошибка подключения к API Resolve: ") +
                                   cause.what());
        error.set_cause(std::make_exception_ptr(cause));
        throw error;
    }
    // scriptapp can also return without raising and still give no application, so an unset answer
    // is reported separately from a failed call.
    if (!bridge::is_set(application)) {
        throw ResolveWorkflowError(UNREACHABLE);
    }
    return bridge::wrap(std::move(application));
}

// Walks from manager to project to timeline, each object obtained from the one before. A call that
// fails raises ScriptError, while an unset answer raises ResolveWorkflowError naming the missing
// step. The context is filled only after all three are present, so a caller never gets a partial
// one.
ActiveContext active_context(const Handle& resolve) {
    ActiveContext context;
    py::object manager = bridge::call(bridge::unwrap(resolve), "GetProjectManager");
    if (!bridge::is_set(manager)) {
        throw ResolveWorkflowError("Нет менеджера проектов Resolve.");
    }
    py::object project = bridge::call(manager, "GetCurrentProject");
    if (!bridge::is_set(project)) {
        throw ResolveWorkflowError("В Resolve не открыт проект.");
    }
    py::object timeline = bridge::call(project, "GetCurrentTimeline");
    if (!bridge::is_set(timeline)) {
        throw ResolveWorkflowError("В Resolve нет открытого активного таймлайна.");
    }
    // Moved only now because manager and project were still needed for the calls above.
    context.project_manager = bridge::wrap(std::move(manager));
    context.project = bridge::wrap(std::move(project));
    context.timeline = bridge::wrap(std::move(timeline));
    return context;
}

// Does not fail on an ordinary script failure: a name or id that cannot be read becomes the empty
// text, so both keys are present in the result.
core::Json timeline_identity(const Handle& timeline) {
    const py::object object = bridge::unwrap(timeline);
    const py::object empty = py::str("");
    core::Json identity = core::Json::object();
    identity["name"] = bridge::set_text_form(bridge::safe_call(object, "GetName", empty));
    identity["uuid"] = bridge::set_text_form(bridge::safe_call(object, "GetUniqueId", empty));
    return identity;
}

// Unlike timeline_identity, a failing GetName is raised here as ScriptError and not replaced by an
// empty text.
std::string object_name(const Handle& object) {
    return bridge::text_form(bridge::call(bridge::unwrap(object), "GetName"));
}

// Works on code points, so a replaced or cut character is never split inside its UTF-8 bytes.
// "A/B:C" becomes "A_B_C". Control characters turn into underscores before the strip, so a leading
// tab stays as "_" while a leading space is removed.
std::string _safe_name(std::string_view name) {
    std::u32string text = core::to_u32(core::utf8_replace_invalid(name));
    for (char32_t& character : text) {
        switch (character) {
        case U'\\':
        case U'/':
        case U':':
        case U'*':
        case U'?':
        case U'"':
        case U'<':
        case U'>':
        case U'|':
            character = U'_';
            break;
        default:
            if (character < 0x20 || character == 0x7F) {
                character = U'_';
            }
        }
    }
    // Cut before stripping, so a space left at the end by the cut is removed as well. The limit
    // counts code points; the UTF-8 result can be longer than 90 bytes.
    if (text.size() > 90) {
        text.resize(90);
    }
    const std::string trimmed = core::py_strip(core::to_utf8(text));
    return trimmed.empty() ? std::string("Resolve_Project") : trimmed;
}

} // namespace editor_link
