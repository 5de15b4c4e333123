// Time texts of the engine.
#pragma once

#include <chrono>
#include <string>

namespace core {

// UTC ISO 8601 text with "+00:00"; microseconds shown only when they are not zero:
// "2026-12-21T18:44:29.123456+00:00" or "2026-12-21T18:44:29+00:00".
std::string
engine_time_text(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

} // namespace core
