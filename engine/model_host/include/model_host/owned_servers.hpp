// The model servers this engine process started, and their addresses.
//
// Entry points:
//   endpoint_for()          "http://127.0.0.1:<port>" of a catalogue model
//   register_owned_server() records a server the moment its process exists
//   stop_model()            stops and forgets this process's server of a model
//   stop_owned_ai()         stops every one of them (also at exit)
//   running_backend()       (catalog.hpp) the backend of a running owned server
//   ready()                 whether a model's port serves the model's alias
#pragma once

#include "model_host/server_process.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model_host {

// A registry entry: the server's process and the backend it was started for.
struct OwnedServer {
    ServerProcess process;
    std::string backend; // "cuda", "vulkan" or "cpu"
};

// "http://127.0.0.1:" + the model's port. Raises ValueError "Поддерживаются модели
// Qwen3.5: 4B, 9B, 27B." for a key outside the catalogue.
std::string endpoint_for(std::string_view model_key);

// Adds (or replaces) the entry of `model_key`. Registered keys keep their order.
void register_owned_server(const std::string& model_key, ServerProcess process,
                           const std::string& backend);

// Removes the entry of `model_key` without stopping anything and returns it.
std::optional<OwnedServer> release_owned_server(std::string_view model_key);

// True when this process registered a server for the key (running or not).
bool is_owned(std::string_view model_key);

// True when this process's server of the model has ended, waiting up to `grace` for one
// that is going down (a killed process closes its connections a moment before it ends).
// False without an entry, and for a server that still runs after `grace`.
bool owned_server_ended(std::string_view model_key, std::chrono::milliseconds grace);

// Model keys of the servers this engine process started, in the order they were added.
std::vector<std::string> owned_model_keys();

// The entry of `model_key`, or nullptr; valid until the registry changes.
OwnedServer* owned_server(std::string_view model_key);

struct TerminateOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(7);
};

// Ends the process: nothing when it has ended; else SIGTERM, a wait of `timeout`, then
// SIGKILL and up to 3 seconds more. Errors of the operating system end it silently;
// raises TimeoutExpired when the process outlives the kill.
void _terminate(ServerProcess& process, const TerminateOptions& options = {});

// Stops and forgets this process's server of the model; does nothing without one. The
// entry is removed before the stop, so it never survives a failed one. Raises the
// TimeoutExpired of _terminate.
void stop_model(std::string_view model_key);

// Stops every server this engine process started, in start order. A server that cannot
// be stopped does not keep the others running: the first failure is raised after all
// were tried. Harmless when there is none; writes nothing to standard output.
void stop_owned_ai();

// True when the server on the model's loopback port reports the catalogue alias as its
// loaded model. Never raises for a catalogue key (no server, a refusal, a time-out or
// another answer give false); raises the ValueError of endpoint_for otherwise.
bool ready(std::string_view model_key = "4b");

// True when a server this process did not start serves the model on its port: another
// instance of the program. Asks briefly, so a silent listener costs well under a second.
bool served_elsewhere(std::string_view model_key);

} // namespace model_host
