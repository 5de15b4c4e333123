/*
 * Builds the Script that steers the fake server: defaults first, then whatever a JSON file
 * overrides. A file beside the program takes precedence over the one named in the environment, and
 * with neither the defaults stand. Unreadable, malformed or wrongly typed input is thrown as
 * std::runtime_error, which main reports before any server thread starts.
 */
#include "script.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fake_llama {

namespace {

// A missing or null key leaves the default in `into`. `contains` has to come first, since indexing
// a const object with an absent key is not allowed. A value of the wrong type throws, and
// load_script adds the path to the message.
template <typename T> void take(const Json& from, const char* key, T& into) {
    if (from.contains(key) && !from[key].is_null()) {
        into = from[key].get<T>();
    }
}

} // namespace

Script load_script(const std::string& program) {
    Script script;
    // "/tmp/a/llama-server" looks for "/tmp/a/fake-llama-script.json"; a program name without a
    // slash looks in the current directory.
    const std::string beside =
        program.substr(0, program.find_last_of('/') + 1) + "fake-llama-script.json";
    const char* path = std::getenv("ONDRIVEL_FAKE_LLAMA_SCRIPT");
    if (std::ifstream(beside).good()) {
        // Points into `beside`, which must therefore stay alive and unchanged while `path` is
        // used.
        path = beside.c_str();
    }
    // Read before the early return so that recording works without a script; a "record" key in the
    // script replaces it later.
    if (const char* record = std::getenv("ONDRIVEL_FAKE_LLAMA_RECORD")) {
        script.record = record;
    }
    if (path == nullptr || *path == '\0') {
        return script;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(std::string("cannot read the script ") + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    Json root;
    try {
        root = Json::parse(text.str());
    } catch (const Json::exception& failure) {
        throw std::runtime_error(std::string("script ") + path + ": " + failure.what());
    }
    if (!root.is_object()) {
        throw std::runtime_error(std::string("script ") + path + " is not a JSON object");
    }
    try {
        take(root, "start_delay_ms", script.start_delay_ms);
        take(root, "load_ms", script.load_ms);
        take(root, "never_ready", script.never_ready);
        // Kept apart from `take` because absence has a meaning: no timed exit at all, whereas 0
        // means exit at once.
        if (root.contains("exit_after_ms") && !root["exit_after_ms"].is_null()) {
            script.exit_after_ms = root["exit_after_ms"].get<long>();
        }
        take(root, "exit_code", script.exit_code);
        take(root, "exit_lines", script.exit_lines);
        // Only the exact word "ignore" changes anything; other strings leave the normal exit.
        if (root.value("sigterm", std::string("exit")) == "ignore") {
            script.ignore_sigterm = true;
        }
        take(root, "gpu", script.gpu);
        // Order matters: the load block in the log uses the first device.
        if (root.contains("devices")) {
            for (const Json& item : root["devices"]) {
                Device device;
                take(item, "name", device.name);
                take(item, "description", device.description);
                take(item, "total_mib", device.total_mib);
                take(item, "free_mib", device.free_mib);
                script.devices.push_back(device);
            }
        }
        take(root, "n_layer", script.n_layer);
        take(root, "model_mib", script.model_mib);
        take(root, "evidence_delay_ms", script.evidence_delay_ms);
        take(root, "record", script.record);
        take(root, "record_bodies", script.record_bodies);
        // These three are kept as raw JSON, and their shape is not checked here.
        if (root.contains("models_body")) {
            script.models_body = root["models_body"];
        }
        if (root.contains("answers")) {
            script.answers = root["answers"];
        }
        if (root.contains("default")) {
            script.default_step = root["default"];
        }
        take(root, "never_answer", script.never_answer);
        take(root, "list_devices_ms", script.list_devices_ms);
        take(root, "list_devices_exit", script.list_devices_exit);
        take(root, "refuse_flags", script.refuse_flags);
    } catch (const Json::exception& failure) {
        throw std::runtime_error(std::string("script ") + path + ": " + failure.what());
    }
    // Checked on loading because later code only compares the string, so a misspelling would pass
    // silently as a GPU without a device.
    if (script.gpu != "none" && script.gpu != "no_device" && script.gpu != "device") {
        throw std::runtime_error("script: gpu must be none, no_device or device");
    }
    // Gives the device listing and the load block an entry to show when the script names none.
    if (script.gpu == "device" && script.devices.empty()) {
        script.devices.push_back(Device{"CUDA0", "NVIDIA GeForce RTX 4070", 12282, 11034});
    }
    return script;
}

} // namespace fake_llama
