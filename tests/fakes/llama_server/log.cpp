/*
 * Formats log entries and writes each as one line straight to descriptor 2, with no stdio buffer
 * in between. A mutex shared by the whole process is held for the full line, so entries from the
 * signal, exit and main threads don't mix.
 */
#include "log.hpp"

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace fake_llama {

namespace {

std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}

void write_line(const std::string& line) {
    const std::lock_guard<std::mutex> guard(output_lock());
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(2, line.data() + done, line.size() - done);
        // A short write continues from `done`; an error or zero drops the rest of the line instead
        // of failing the caller.
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

void Log::entry(char level, std::string_view text) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - m_start)
                             .count();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%lld.%02lld.%03lld.%03lld %c ",
                  static_cast<long long>(elapsed / 60000000),
                  static_cast<long long>(elapsed / 1000000 % 60),
                  static_cast<long long>(elapsed / 1000 % 1000),
                  static_cast<long long>(elapsed % 1000), level);
    write_line(std::string(stamp) + std::string(text) + "\n");
}

void Log::plain(std::string_view text) {
    write_line(std::string(text) + "\n");
}

} // namespace fake_llama
