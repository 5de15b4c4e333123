// The benchmarks' memory figures, read from the process's own status file.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// The value of `field` ("VmHWM:" for the peak resident set, "VmRSS:" for the resident set
// now) in the status file at `path`, in kB; -1 when the file or the field cannot be read.
inline long status_kilobytes(const char* field, const std::string& path = "/proc/self/status") {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

} // namespace bench
