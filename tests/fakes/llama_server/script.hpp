// The scripted behaviour of one fake server run, read from the JSON file named by
// ONDRIVEL_FAKE_LLAMA_SCRIPT (README.md beside this file lists every key).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

using Json = nlohmann::ordered_json;

struct Device {
    std::string name; // "CUDA0", "Vulkan0"
    std::string description;
    long total_mib = 8192;
    long free_mib = 7000;
};

struct Script {
    long start_delay_ms = 0;
    long load_ms = 30;
    bool never_ready = false;
    std::optional<long> exit_after_ms;
    int exit_code = 0;
    std::vector<std::string> exit_lines;
    bool ignore_sigterm = false;
    std::string gpu = "none"; // "none", "no_device", "device"
    std::vector<Device> devices;
    int n_layer = 2;
    double model_mib = 15.91;
    long evidence_delay_ms = 0;
    std::string record;        // requests are appended here as JSON lines
    bool record_bodies = true; // false: method, path and timing only
    std::optional<Json> models_body;
    Json answers = Json::object(); // title text -> step or list of steps
    std::optional<Json> default_step;

    bool never_answer = false;             // accept connections, read requests, never answer
    long list_devices_ms = 0;              // how long --list-devices takes
    int list_devices_exit = 0;             // and its exit code
    std::vector<std::string> refuse_flags; // flags this build does not know yet
};

// Reads the script: "fake-llama-script.json" in the program's own folder when there is
// one (so copies installed per backend behave apart), else the file the environment
// names (none: the defaults). Raises std::runtime_error with a description for a file
// that cannot be read or is not one.
Script load_script(const std::string& program);

} // namespace fake_llama
