// Which graphics adapter the machine has, asked afresh on every call.
//
// Entry points:
//   detected_gpu()         nvidia-smi's first adapter, else the system's adapter list
//   _nvidia_driver_info()  the driver and CUDA version lines of nvidia-smi
//   _adapter_names()       the system's adapter list (Linux: /sys/class/drm)
//   _adapter_info()        the first listed adapter that counts, by its name's words
//
// On Linux the system's list is read from /sys/class/drm/card*/device (PCI vendor and
// device numbers, named through the PCI name database when one is installed) in place of
// the Windows video-controller query. Output that is not valid UTF-8 is read with
// U+FFFD in place of the broken bytes.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model_host {

struct GpuInfo {
    bool available = false;
    std::string vendor;                    // "nvidia", "amd", "intel" or empty
    std::string name = "GPU не обнаружен"; // as the source reports it, trimmed
    std::int64_t driver_major = 0;         // NVIDIA driver's major version, else 0

    // {available, vendor, name, driver_major} in that order.
    core::Json to_json() const;
};

// nvidia-smi --query-gpu=name,driver_version --format=csv,noheader (7 s), else the first
// adapter of _adapter_names() that counts, else the no-adapter record. A missing tool or
// a time-out never raises.
GpuInfo detected_gpu();

// The first two lines of nvidia-smi's table that name the driver or CUDA version (12 s);
// else its trimmed standard error, else "код " + its exit code; or the failure's message
// when it cannot run.
std::string _nvidia_driver_info();

// The system's display adapters in its own order, names trimmed, empty names dropped.
std::vector<std::string> _adapter_names();

// The GpuInfo of the first name that passes the adapter-word rules (virtual and basic
// display adapters are skipped), or nothing.
std::optional<GpuInfo> _adapter_info(const std::vector<std::string>& names);

} // namespace model_host
