// Module-level constants and the failure kind of a cancelled operation.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace engine_service {

// The largest request line in bytes, its line feed included.
inline constexpr std::size_t MAX_LINE_BYTES = 8388608;

// The models offered for checking, in the order of the Snapshot's model rows.
inline constexpr std::array<std::string_view, 2> MODEL_KEYS = {"27b", "9b"};

// The EngineSettings defaults, in the settings' fixed key order.
const core::Json& DEFAULT_SETTINGS();

// The 21 action names a request may carry.
inline constexpr std::array<std::string_view, 21> COMMANDS = {
    "snapshot",     "scan",         "open_drp", "check",         "review",         "review_all",
    "review_many",  "manual",       "apply",    "export_report", "model_select",   "model_install",
    "model_remove", "model_import", "diagnose", "settings_set",  "settings_reset", "open_logs",
    "poll",         "cancel",       "shutdown"};

// Whether `name` is exactly one of COMMANDS.
bool is_command(std::string_view name) noexcept;

// The text of a cancelled operation.
inline constexpr std::string_view CANCELLED_TEXT = "Операция отменена. Проект не изменён.";

// A cancelled operation; carries the text of whoever raises it.
ONDRIVEL_ERROR_KIND(Cancelled, core::RuntimeError);

} // namespace engine_service
