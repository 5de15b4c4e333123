#include "engine_service/session.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/model_host.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace engine_service {

BackendSession::BackendSession(BackendSessionOptions options)
    : state_dir(options.state_dir.empty() ? model_host::ROOT() : std::move(options.state_dir)),
      emit(options.emit ? std::move(options.emit) : Emit([](const core::Json&) {})),
      cancel_event(options.cancel_event ? std::move(options.cancel_event)
                                        : std::make_shared<CancelEvent>()),
      settings(DEFAULT_SETTINGS()),
      log_dir(state_dir / "logs") {}

core::Json BackendSession::snapshot() const noexcept {
    try {
        return build_snapshot();
    } catch (const std::exception&) {
        // A state that cannot be shown must not end the engine: fall back to the
        // fixed frame, which holds every key.
    }
    core::Json fallback = core::Json::object();
    try {
        fallback["project"] = core::Json::object();
        fallback["titles"] = core::Json::array();
        fallback["models"] = core::Json::array();
        fallback["selected_model"] = DEFAULT_SETTINGS()["selected_model"];
        fallback["settings"] = DEFAULT_SETTINGS();
        core::Json device = core::Json::object();
        device["name"] = "Устройство ещё не проверено";
        device["memory_text"] = "";
        device["message"] = "В режиме «Авто» движок выбирает доступное устройство.";
        device["mode"] = "auto";
        fallback["device"] = std::move(device);
        fallback["can_apply"] = false;
        fallback["status_message"] = status;
        fallback["warnings"] = core::Json::array();
        fallback["checked_mode"] = "";
        fallback["checked_model"] = "";
    } catch (...) {
    }
    return fallback;
}

core::Json BackendSession::build_snapshot() const {
    core::Json snapshot = core::Json::object();
    snapshot["project"] = disconnected_project;
    snapshot["titles"] = core::Json::array();
    snapshot["models"] = core::Json::array();
    snapshot["selected_model"] = settings["selected_model"];
    snapshot["settings"] = settings;
    const core::Json no_gpu = core::Json::object();
    const core::Json& gpu_record = gpu.is_object() ? gpu : no_gpu;
    core::Json device = core::Json::object();
    device["name"] = gpu_record.contains("name") ? core::py_str(gpu_record["name"])
                                                 : std::string("Устройство ещё не проверено");
    device["memory_text"] =
        gpu_record.contains("memory_text") ? core::py_str(gpu_record["memory_text"]) : std::string();
    device["message"] = gpu_record.contains("available") && core::py_truthy(gpu_record["available"])
                            ? "Доступность ускорения подтверждается при запуске модели."
                            : "В режиме «Авто» движок выбирает доступное устройство.";
    device["mode"] = settings["device"];
    snapshot["device"] = std::move(device);
    bool can_apply = false;
    for (const auto& decision : decisions) {
        can_apply = can_apply || decision == "accepted";
    }
    snapshot["can_apply"] = !applied && can_apply;
    snapshot["status_message"] = status;
    snapshot["warnings"] = core::Json::array();
    snapshot["checked_mode"] = checked_mode.value_or("");
    snapshot["checked_model"] = checked_model.value_or("");
    return snapshot;
}

core::Json BackendSession::dispatch(const std::string& action, const core::Json& /*params*/) {
    if (action == "snapshot") {
        core::Json result = core::Json::object();
        result["ok"] = true;
        result["snapshot"] = snapshot();
        result["message"] = status;
        return result;
    }
    throw core::ValueError("Эта операция пока недоступна в этой версии программы.");
}

void BackendSession::_log(std::string_view action, std::string_view message) noexcept {
    try {
        std::error_code code;
        std::filesystem::create_directories(log_dir, code);
        if (code) {
            return;
        }
        const std::filesystem::path current = log_dir / "application.log";
        const auto size = std::filesystem::file_size(current, code);
        if (!code && size > 2000000) {
            std::filesystem::rename(current, log_dir / "application.previous.log", code);
            if (code) {
                return;
            }
        }
        std::ofstream out(current, std::ios::app | std::ios::binary);
        if (!out) {
            return;
        }
        out << core::engine_time_text() << ' ' << action << ": " << message << '\n';
    } catch (const std::exception&) {
        // Logging never fails an action.
    }
}

namespace {

// int() of a progress count: integers as they are, floats cut toward zero, integer texts.
std::int64_t progress_count(const core::Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            throw core::ValueError("cannot convert float to integer");
        }
        return static_cast<std::int64_t>(std::trunc(number));
    }
    if (value.is_string()) {
        if (auto parsed = core::py_int(value.get<std::string>())) {
            return *parsed;
        }
        throw core::ValueError("invalid literal for int() with base 10: " + core::py_repr(value));
    }
    throw core::TypeError("int() argument must be a string or a real number");
}

// One digit after the point, correctly rounded with ties to even: bytes / 1e6.
std::string megabytes_text(std::int64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1000000.0);
    return text;
}

}  // namespace

void BackendSession::_progress(const core::Json& message, const core::Json& current,
                               const core::Json& total) {
    if (cancel_event->is_set()) {
        throw Cancelled(std::string(CANCELLED_TEXT));
    }
    const std::string text = core::py_str(message);
    core::Json event = core::Json::object();
    event["type"] = "progress";
    event["message"] = text;
    if (!current.is_null()) {
        event["current"] = progress_count(current);
    }
    if (!total.is_null()) {
        event["total"] = progress_count(total);
    }
    static constexpr std::string_view marker = "@@download|";
    if (text.rfind(marker, 0) == 0) {
        const std::size_t first = marker.size() - 1;
        const std::size_t second = text.find('|', first + 1);
        const std::size_t third = second == std::string::npos ? second : text.find('|', second + 1);
        if (third != std::string::npos) {
            const std::string name = text.substr(first + 1, second - first - 1);
            const auto done = core::py_int(text.substr(second + 1, third - second - 1));
            const auto all = core::py_int(text.substr(third + 1));
            if (done && all) {
                event["message"] = "Загрузка " + name + ": " + megabytes_text(*done) + " МБ";
                event["current"] = *done;
                event["total"] = *all;
            }
        }
    }
    emit(event);
}

}  // namespace engine_service
