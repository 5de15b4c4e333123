// A stand-in for llama.cpp's llama-server (and the unified "llama serve"): the command
// line, start-up, log lines, exit codes and HTTP answers the real server gives, with the
// model's answers and the timing taken from a script. README.md describes the script.
#include "arguments.hpp"
#include "endpoints.hpp"
#include "http.hpp"
#include "log.hpp"
#include "script.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace fake_llama;
using Clock = std::chrono::steady_clock;

// Zero and negative delays return at once, so callers pass script values without testing them.
void sleep_ms(long milliseconds) {
    if (milliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

// Ends the process from whichever thread calls it. `_Exit` runs no destructors or atexit handlers,
// so objects on main's stack are not torn down while detached threads still use them. It need not
// flush stdio either, hence the explicit flush first.
[[noreturn]] void leave(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

std::string buffer_line(const std::string& name, double mib) {
    char text[128];
    std::snprintf(text, sizeof text, "load_tensors: %12s model buffer size = %8.2f MiB",
                  name.c_str(), mib);
    return text;
}

// The model-loading block of the log (printed only at verbosity 4 and above).
void print_load_block(const Log& log, const Arguments& arguments, const Script& script) {
    log.entry('I', "load_tensors: loading model tensors, this can take a while... (load_mode = "
                   "mmap)");
    // With several values the last one wins. None at all, or a negative one, stands for every
    // layer plus the output layer, which is why the total is `n_layer + 1` throughout.
    const int requested = arguments.gpu_layers.empty() ? -1 : arguments.gpu_layers.back();
    const int layers = requested < 0 ? script.n_layer + 1 : requested;
    // "no_device" also counts as capable here: the offload lines appear, but `device_mib` stays
    // zero and the whole model is shown in the CPU buffer. Only the buffer lines tell that case
    // from real offloading.
    const bool gpu_capable = script.gpu != "none";
    double device_mib = 0.0;
    if (gpu_capable) {
        const int offloaded = std::min(layers, script.n_layer + 1);
        if (layers > script.n_layer) {
            log.entry('I', "load_tensors: offloading output layer to GPU");
        }
        if (offloaded > 0) {
            log.entry('I', "load_tensors: offloading " +
                               std::to_string(std::max(0, std::min(layers, script.n_layer) - 1)) +
                               " repeating layers to GPU");
        }
        log.entry('I', "load_tensors: offloaded " + std::to_string(offloaded) + "/" +
                           std::to_string(script.n_layer + 1) + " layers to GPU");
        if (script.gpu == "device" && offloaded > 0) {
            // The device's share is proportional to the layers offloaded. With n_layer 3,
            // model_mib 400 and 2 layers requested, 2/4 of the model gives 200.00 MiB on the
            // device and 200.50 on the CPU line below.
            device_mib = script.model_mib * offloaded / (script.n_layer + 1);
        }
    }
    if (device_mib > 0.0) {
        // Only the first device is ever shown as holding layers. `front()` relies on the list
        // having an entry; load_script adds one when a script asks for "device" without listing
        // any.
        log.entry('I', buffer_line(script.devices.front().name, device_mib));
        log.entry('I', buffer_line("CPU_Mapped", script.model_mib - device_mib + 0.5));
    } else {
        log.entry('I', buffer_line("CPU_Mapped", script.model_mib));
    }
    const std::string where = device_mib > 0.0 ? script.devices.front().name : "CPU";
    log.entry('I',
              "llama_context: " + std::string(std::max<std::size_t>(0, 10 - where.size()), ' ') +
                  where + "  output buffer size =     0.12 MiB");
    log.entry('I',
              "llama_kv_cache: " + std::string(std::max<std::size_t>(0, 10 - where.size()), ' ') +
                  where + " KV buffer size =     1.00 MiB");
    log.entry('I',
              "sched_reserve: " + std::string(std::max<std::size_t>(0, 10 - where.size()), ' ') +
                  where + " compute buffer size =     5.01 MiB");
}

// The failure lines of a model that cannot be loaded, twice as the real server prints
// them (the fitting step's trial load, then the load itself).
[[noreturn]] void fail_model(const Log& log, const std::string& path, const std::string& cause) {
    for (int round = 0; round < 2; ++round) {
        log.entry('E', cause);
        log.entry('E', "llama_model_load: error loading model: llama_model_loader: failed to load "
                       "model from " +
                           path);
        log.entry('E', "llama_model_load_from_file_impl: failed to load model");
        if (round == 0) {
            log.entry('E', "common_fit_params: encountered an error while trying to fit params to "
                           "free device memory: failed to load model");
        }
    }
    log.entry('E', "srv    load_model: failed to load model, '" + path + "'");
    log.entry('E', "srv  llama_server: exiting due to model loading error");
    // Ending here rather than returning is what lets check_model go on without a return after each
    // failure.
    leave(1);
}

// Returns only if the file opens and begins with the four bytes "GGUF"; nothing after them is
// read, so a tiny file with that start passes as a model. Every other outcome ends the process
// through fail_model.
void check_model(const Log& log, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fail_model(log, path,
                   "gguf_init_from_file: failed to open GGUF file '" + path + "' (" +
                       std::strerror(ENOENT) + ")");
    }
    char magic[4] = {};
    file.read(magic, 4);
    if (file.gcount() < 4 || std::string(magic, 4) != "GGUF") {
        std::string shown(magic, static_cast<std::size_t>(file.gcount()));
        for (char& c : shown) {
            if (c < 0x20 || c > 0x7e) {
                c = '?';
            }
        }
        fail_model(log, path,
                   "gguf_init_from_reader: invalid magic characters: '" + shown +
                       "', expected 'GGUF'");
    }
}

// Goes to standard output, unlike the log. The heading is printed even when there is nothing to
// list, so a caller sees an empty list rather than no output.
void print_devices(const Script& script) {
    std::printf("Available devices:\n");
    if (script.gpu == "device") {
        for (const Device& device : script.devices) {
            std::printf("  %s: %s (%ld MiB, %ld MiB free)\n", device.name.c_str(),
                        device.description.c_str(), device.total_mib, device.free_mib);
        }
    }
}

// The caller must have blocked both signals before any thread starts; sigwait then takes them in
// an ordinary thread, where logging and locking are allowed, unlike in a signal handler. `log` is
// held by reference and must live until the process ends, while `set` is copied because this
// function returns at once.
void watch_signals(const Log& log, bool ignore_terminate) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    std::thread([set, &log, ignore_terminate] {
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) != 0) {
                continue;
            }
            if (ignore_terminate) {
                // The signal has already been consumed, so looping discards it. This covers SIGINT
                // as well as SIGTERM.
                continue;
            }
            log.entry('I', "srv    operator(): operator(): cleaning up before exit...");
            leave(0);
        }
    }).detach();
}

// The deadline counts from process start, not from this call. With exit_after_ms 500 and
// start_delay_ms 2000 the process therefore ends during the start delay, before it listens. A
// deadline already past fires immediately. `log` and `script` are references to main's locals.
void schedule_exit(const Log& log, const Script& script, Clock::time_point start) {
    if (!script.exit_after_ms) {
        return;
    }
    std::thread([&log, &script, start] {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(*script.exit_after_ms));
        for (const std::string& line : script.exit_lines) {
            log.entry('E', line);
        }
        leave(script.exit_code);
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string program = argv[0];
    // Without a slash `find_last_of` gives npos, and npos + 1 wraps to 0, so the whole name is
    // kept. "/opt/llama-server.exe" ends up as "llama-server".
    program = program.substr(program.find_last_of('/') + 1);
    if (program.size() > 4 && program.substr(program.size() - 4) == ".exe") {
        program.resize(program.size() - 4);
    }
    // The unified program takes a subcommand: "serve" (or "server"), or "cli" for the
    // device listing.
    if (program == "llama") {
        if (words.empty() || (words[0] != "serve" && words[0] != "server" && words[0] != "cli")) {
            Log::plain(words.empty() ? "error: no subcommand given (serve, cli, ...)"
                                     : "error: unknown subcommand: " + words[0]);
            return 1;
        }
        words.erase(words.begin());
    }
    ArgumentError error;
    // Arguments are parsed before the script is read, so a bad command line exits with 1 even when
    // the script is broken too.
    const std::optional<Arguments> parsed = parse_arguments(words, error);
    if (!parsed) {
        Log::plain(error.text);
        return 1;
    }
    const Arguments& arguments = *parsed;
    Script script;
    try {
        script = load_script(argv[0]);
    } catch (const std::exception& failure) {
        Log::plain(std::string("fake llama-server: ") + failure.what());
        // A separate exit code keeps a faulty script apart from the failures the server itself
        // reports with 1.
        return 2;
    }
    // An older build stops at the first flag it does not know, as the real one does.
    for (const std::string& word : words) {
        // Whole words are compared, flag values included. This runs before the help, version and
        // device branches, so a refused flag wins over them.
        if (std::find(script.refuse_flags.begin(), script.refuse_flags.end(), word) !=
            script.refuse_flags.end()) {
            Log::plain("error: invalid argument: " + word);
            return 1;
        }
    }
    if (arguments.help) {
        std::printf("%s", full_usage().c_str());
        return 0;
    }
    if (arguments.version) {
        Log::plain("version: 12017 (0fa4e1c2b)");
        Log::plain("built with GNU 12.2.0 for Linux x86_64");
        return 0;
    }
    // Device listing ends before signals are blocked and before the exit timer starts, so SIGTERM
    // keeps its default effect here and exit_after_ms plays no part.
    if (arguments.list_devices) {
        sleep_ms(script.list_devices_ms);
        print_devices(script);
        std::fflush(stdout);
        return script.list_devices_exit;
    }

    // Must come before the first thread is created, because threads inherit the mask. A thread
    // with SIGTERM unblocked could receive it with the default action, ending the process without
    // the clean-up line and defeating `ignore_sigterm`.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Writing to a peer that has hung up then returns an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    const Log log(start);
    watch_signals(log, script.ignore_sigterm);
    schedule_exit(log, script, start);
    sleep_ms(script.start_delay_ms);

    if (script.gpu == "none") {
        // The three lines repeat for each value in `gpu_layers`: two values give six lines, none
        // gives silence.
        for (std::size_t i = 0; i < arguments.gpu_layers.size(); ++i) {
            Log::plain("warning: no usable GPU found, --gpu-layers option will be ignored");
            Log::plain("warning: one possible reason is that llama.cpp was compiled without GPU "
                       "support");
            Log::plain("warning: consult docs/build.md for compilation instructions");
        }
    }
    log.entry('I', "cmn  common_param: common_params_print_info: verbosity = " +
                       std::to_string(arguments.verbosity) + " (adjust with the `-lv N` CLI arg)");
    const bool verbose = arguments.verbosity >= 4;
    if (verbose) {
        log.entry('I', "cmn  common_param: device_info:");
        if (script.gpu == "device") {
            for (const Device& device : script.devices) {
                std::string name = device.name;
                // Pads short names to the width of the CPU entry below, "CUDA0" to eight
                // characters; longer names stay whole.
                name.resize(std::max<std::size_t>(name.size(), 8), ' ');
                log.entry('I', "cmn  common_param:   - " + name + ": " + device.description + " (" +
                                   std::to_string(device.total_mib) + " MiB, " +
                                   std::to_string(device.free_mib) + " MiB free)");
            }
        }
        log.entry('I', "cmn  common_param:   - CPU     : Fake Processor @ 2.60GHz (24102 MiB, "
                       "24102 MiB free)");
    }
    log.entry('W', "srv  llama_server: -----------------");
    log.entry('W', "srv  llama_server: CORS is set to allow all origins ('*') and no API key is "
                   "set");

    // The port is bound before the model is checked, so a taken port is reported ahead of a bad
    // model, and requests can arrive while the model still counts as loading.
    HttpServer server;
    if (!server.listen(arguments.host, arguments.port)) {
        log.entry('E', "srv         start: couldn't bind HTTP server socket, hostname: " +
                           arguments.host + ", port: " + std::to_string(arguments.port));
        log.entry('E', "srv  llama_server: exiting due to HTTP server error");
        leave(1);
    }
    Endpoints endpoints(arguments, script);
    server.serve([&endpoints, &script](const Request& request) {
        // The request is held without a reply. The loop is there because `pause` returns after a
        // handled signal. The references are valid because main never returns once serving has
        // begun.
        while (script.never_answer) {
            pause();
        }
        return endpoints.answer(request);
    });

    log.entry('I', "srv    load_model: loading model '" + arguments.model + "'");
    check_model(log, arguments.model);
    // The load block appears either here, in its natural place, or after the delay further down,
    // never both.
    if (verbose && script.evidence_delay_ms == 0) {
        print_load_block(log, arguments, script);
    }
    log.entry('I', "cmn          init: llama threadpool init, n_threads = " +
                       std::to_string(arguments.threads));
    log.entry('I',
              "srv    load_model: initializing, n_slots = " + std::to_string(arguments.parallel) +
                  ", n_ctx_slot = " + std::to_string(arguments.context) + ", kv_unified = 'false'");
    sleep_ms(script.load_ms);
    // With `never_ready` the process keeps running and serving, but readiness is never set and the
    // listening line never appears.
    if (!script.never_ready) {
        endpoints.set_ready();
        log.entry('I', "srv  llama_server: model loaded");
        log.entry('I',
                  "srv  llama_server: listening on http://" +
                      (arguments.host.find(':') != std::string::npos ? "[" + arguments.host + "]"
                                                                     : arguments.host) +
                      ":" + std::to_string(server.port()));
    }
    if (verbose && script.evidence_delay_ms > 0) {
        // The delay starts after the ready step, so a reader sees the server listening before the
        // evidence of offloading. It also runs when `never_ready` is set.
        sleep_ms(script.evidence_delay_ms);
        print_load_block(log, arguments, script);
    }
    // Returning would destroy the log, script, endpoints and server while other threads use them.
    // From here the process ends through `leave` in the signal or exit thread.
    for (;;) {
        pause();
    }
}
