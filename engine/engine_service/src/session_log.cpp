// The action log "application.log" with one earlier generation, and the progress
// callback through which a requested cancel takes effect.
#include "engine_service/session.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

namespace engine_service {

namespace {

constexpr std::uintmax_t MAX_LOG_BYTES = 2000000;

// int() of a progress count: integers as they are, floats cut toward zero, integer texts.
std::int64_t progress_count(const core::Json& value) {
    core::IntRefusal why = core::IntRefusal::none;
    if (const std::optional<std::int64_t> count = core::py_int_of(value, why)) {
        return *count;
    }
    switch (why) {
    case core::IntRefusal::too_large:
        throw core::ValueError("Счётчик прогресса слишком велик");
    case core::IntRefusal::float_out_of_range:
        throw core::ValueError("cannot convert float " +
                               core::py_float_repr(std::trunc(value.get<double>())) +
                               " to integer");
    case core::IntRefusal::not_an_integer_text:
        throw core::ValueError("invalid literal for int() with base 10: " + core::py_repr(value));
    case core::IntRefusal::none:
    case core::IntRefusal::wrong_type:
        break;
    }
    throw core::TypeError("int() argument must be a string or a real number");
}

// bytes / 1e6 with one digit after the point, correctly rounded (ties to even), without
// the locale's decimal separator.
std::string megabytes_text(std::int64_t bytes) {
    char text[64];
    const auto written =
        std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1000000.0,
                      std::chars_format::fixed, 1);
    return std::string(text, written.ptr);
}

} // namespace

void BackendSession::_log(std::string_view action, std::string_view message) noexcept {
    try {
        std::error_code code;
        std::filesystem::create_directories(log_dir, code);
        if (code) {
            return;
        }
        const std::filesystem::path current = log_dir / "application.log";
        const std::uintmax_t size = std::filesystem::file_size(current, code);
        if (!code && size > MAX_LOG_BYTES) {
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
    // "@@download|<name>|<done>|<all>": split at the first three bars; the last part
    // keeps any further bar and then does not parse.
    static constexpr std::string_view marker = "@@download|";
    if (text.starts_with(marker)) {
        const std::size_t first = marker.size() - 1;
        const std::size_t second = text.find('|', first + 1);
        const std::size_t third = second == std::string::npos ? second : text.find('|', second + 1);
        if (third != std::string::npos) {
            const std::string name = text.substr(first + 1, second - first - 1);
            const auto done =
                core::py_int(std::string_view(text).substr(second + 1, third - second - 1));
            const auto all = core::py_int(std::string_view(text).substr(third + 1));
            if (done && all) {
                event["message"] = "Загрузка " + name + ": " + megabytes_text(*done) + " МБ";
                event["current"] = *done;
                event["total"] = *all;
            }
        }
    }
    emit(event);
}

} // namespace engine_service
