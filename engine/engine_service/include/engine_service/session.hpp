// BackendSession: the engine's one stateful object. It owns the scan, the review state,
// the settings and the status sentence, and runs every action on the main thread.
#pragma once

#include "core/json.hpp"
#include "engine_service/cancel_event.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace engine_service {

// Sends one event object (ProgressEvent or SnapshotEvent) to the client.
using Emit = std::function<void(const core::Json&)>;

struct BackendSessionOptions {
    std::filesystem::path state_dir;            // empty: model_host's ROOT
    Emit emit;                                  // empty: events are dropped
    std::shared_ptr<CancelEvent> cancel_event;  // empty: a new flag that is not set
};

class BackendSession {
public:
    // Loads nothing but the settings; creates no folder and writes no file.
    explicit BackendSession(BackendSessionOptions options = {});

    // The whole visible state as a new Snapshot object. Never throws.
    core::Json snapshot() const noexcept;

    // Runs one ordinary action; returns its success ActionResult or raises the failure
    // whose text the client shows.
    core::Json dispatch(const std::string& action, const core::Json& params);

    // Appends "<time> <action>: <message>" to the action log; never fails because of the
    // file system.
    void _log(std::string_view action, std::string_view message) noexcept;

    // The engine's progress callback: raises Cancelled when the cancel flag is set,
    // otherwise emits one ProgressEvent (download lines become a megabyte text).
    void _progress(const core::Json& message, const core::Json& current = nullptr,
                   const core::Json& total = nullptr);

    // State, in the order the constructor sets it.
    std::filesystem::path state_dir;
    Emit emit;
    std::shared_ptr<CancelEvent> cancel_event;
    core::Json settings;
    core::Json scan;  // null when there is none
    core::Json decisions = core::Json::object();
    core::Json states = core::Json::object();
    core::Json explanations = core::Json::object();
    std::optional<std::string> checked_mode;
    std::optional<std::string> checked_model;
    core::Json last_apply;  // null when there is none
    bool applied = false;
    core::Json gpu;  // null before the first diagnosis
    std::string status = "Откройте проект в DaVinci Resolve и обновите список титров.";
    core::Json disconnected_project = core::Json::object();
    std::filesystem::path log_dir;

private:
    core::Json build_snapshot() const;
};

}  // namespace engine_service
