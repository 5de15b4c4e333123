// The server's log: every entry one line on standard error, flushed as it is written,
// with the timestamp and level prefix llama.cpp uses ("0.00.014.538 I ...").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fake_llama {

class Log {
public:
    // Time zero of the timestamps: the start of the process.
    explicit Log(std::chrono::steady_clock::time_point start) : m_start(start) {}

    // One timestamped entry; `level` is 'I', 'W' or 'E'.
    void entry(char level, std::string_view text) const;
    // One line as it is, without timestamp (the early warnings, argument errors).
    static void plain(std::string_view text);

private:
    std::chrono::steady_clock::time_point m_start;
};

} // namespace fake_llama
