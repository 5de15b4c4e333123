// The connection to the running DaVinci Resolve through its scripting module
// `DaVinciResolveScript`, which lives in an embedded, isolated Python interpreter owned by
// this module alone. Objects of the scripting module never leave editor_link: the rest of
// the engine holds them as opaque Handles and sees plain records.
//
// Entry points:
//   connect_resolve()        the application object of a Resolve that already runs
//   active_context()         project manager, open project and active timeline
//   timeline_identity()      {name, uuid} of a timeline
//   object_name()            the text form of an object's GetName()
//   _safe_name()             a project name as a safe file-name part
//
// Everything here runs on the engine's main thread; the interpreter is driven from that
// thread only.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace editor_link {

// The live link's refusals: one Russian sentence for the user, with no prefix.
ONDRIVEL_ERROR_KIND(ResolveWorkflowError, core::RuntimeError);

// A failure raised inside the scripting module: its kind is the failure's own class name
// ("AttributeError", "RuntimeError", ...) and its message the failure's own text.
class ScriptError : public core::RuntimeError {
public:
    ScriptError(std::string kind, std::string message)
        : core::RuntimeError(std::move(kind), std::move(message)) {}
};

// One object of the scripting module (application, project manager, project, timeline,
// item, composition, tool). Copies refer to the same object; an empty Handle holds none.
class Handle {
public:
    struct Impl;

    Handle() noexcept;
    explicit Handle(std::shared_ptr<Impl> impl) noexcept;
    Handle(const Handle&) noexcept;
    Handle(Handle&&) noexcept;
    Handle& operator=(const Handle&) noexcept;
    Handle& operator=(Handle&&) noexcept;
    ~Handle();

    explicit operator bool() const noexcept { return m_impl != nullptr; }
    Impl* impl() const noexcept { return m_impl.get(); }
    // The same scripting object (identity, never equality of names).
    bool same_object(const Handle& other) const noexcept;

private:
    std::shared_ptr<Impl> m_impl;
};

// Loads DaVinciResolveScript from the candidate folders (RESOLVE_SCRIPT_API, then the
// editor's fixed install folders; every absolute, existing one is put at the front of the
// interpreter's search path, so a later candidate is searched first) and returns
// scriptapp("Resolve"). Starts the interpreter on first use. Raises ResolveWorkflowError
// when the module is in none of those folders, when scriptapp fails ("Ошибка подключения к
// API Resolve: ..."), and when it answers no application; other failures while the module
// loads pass as ScriptError.
Handle connect_resolve();

// connect_resolve with its own candidate folders, in the same order of precedence.
Handle connect_resolve_from(const std::vector<std::string>& candidates);

// The candidate folders of connect_resolve, in order: RESOLVE_SCRIPT_API first.
std::vector<std::string> resolve_script_candidates();

struct ActiveContext {
    Handle project_manager;
    Handle project;
    Handle timeline;
};

// Takes the application object; returns the project manager, the open project and its
// active timeline. Raises ResolveWorkflowError for the first that is missing, and the
// ScriptError of a failed call unchanged.
ActiveContext active_context(const Handle& resolve);

// Takes a timeline; returns {"name", "uuid"} as texts, each empty when Resolve gives no
// value or its call fails. Never raises.
core::Json timeline_identity(const Handle& timeline);

// The text form of `object`.GetName(), called directly: its failure reaches the caller as
// ScriptError.
std::string object_name(const Handle& object);

// Takes a project name; returns it with path separators, characters that file names
// refuse and every control character replaced by "_", cut to 90 characters, trimmed;
// "Resolve_Project" when nothing is left.
std::string _safe_name(std::string_view name);

} // namespace editor_link
