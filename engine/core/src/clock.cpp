/*
 * Formats a system-clock instant as ISO 8601 text in UTC, cut to microseconds.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>

namespace core {

std::string engine_time_text(std::chrono::system_clock::time_point when) {
    const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(when);
    // Flooring keeps the fraction within 0 to 999999 even for instants before 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    const auto fraction = (micros - seconds).count();
    const std::time_t stamp = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    ::gmtime_r(&stamp, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = text;
    // A whole second gets no fraction; 5 microseconds gives ".000005".
    if (fraction != 0) {
        char digits[32];
        std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
        out += digits;
    }
    return out + "+00:00";
}

} // namespace core
