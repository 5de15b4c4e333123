// model_host_port_bench [runs]: the time from a model preparation (the check's: the CPU
// backend, no downloads) to its sentence that another program holds the model's port, when
// that program takes connections and never answers, next to the floor: the same
// preparation when the program answers at once (a plain HTTP server that says 404). Before
// the port is asked, the preparation finds the engine and hashes a small model file, as it
// always does. Goal: the sentence within about 2 s for the silent listener.
#include "model_host/http.hpp"
#include "model_host/prepare.hpp"
#include "model_host/store.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/handles.hpp"
#include "seams.hpp"
#include "web_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Listens on 127.0.0.1 and never accepts: the system completes each connection and keeps
// what is sent, and no answer ever comes.
core::UniqueFd silent_listener(std::uint16_t& port) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("silent listener");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The median time of `runs` preparations of the 9B model against the port, and whether
// every one ended in the sentence that names another program.
struct Timing {
    double seconds = 0;
    bool named = true;
};

Timing time_to_sentence(int runs, std::uint16_t port) {
    model_host::seams::pin_model_port("9b", port);
    std::vector<double> times;
    Timing timing;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        std::string sentence;
        try {
            model_host::prepare_local_ai(
                "9b", [](const std::string&) {},
                {.downloads = model_host::Downloads::forbidden, .backend_mode = "cpu"});
        } catch (const core::Error& failure) {
            sentence = failure.what();
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        timing.named =
            timing.named && sentence.find("занят другой программой") != std::string::npos;
    }
    std::sort(times.begin(), times.end());
    timing.seconds = times[times.size() / 2];
    return timing;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ondrivel-port-bench-" + core::uuid4_hex());
    std::filesystem::create_directories(folder / "engine");
    ::setenv("LOCALAPPDATA", (folder / "data").c_str(), 1);
    // The engine is found and never run: the port check comes before the start.
    core::write_file_atomic(folder / "engine" / "llama-server", "", ".tmp");
    ::setenv("ONDRIVEL_LLAMA_EXE", (folder / "engine" / "llama-server").c_str(), 1);
    const std::filesystem::path model = model_host::_safe_model_path("9b");
    std::filesystem::create_directories(model.parent_path());
    core::write_file_atomic(model, "GGUF a small model", ".tmp");
    model_host::seams::pin_model_digest("9b", model_host::sha256(model));

    std::uint16_t silent_port = 0;
    const core::UniqueFd silent = silent_listener(silent_port);
    const Timing quiet = time_to_sentence(runs, silent_port);
    const fakes::WebServer answering(nullptr);
    const Timing floor = time_to_sentence(runs, answering.port());

    model_host::seams::reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!quiet.named || !floor.named) {
        std::printf("a preparation did not end in the sentence that names another program\n");
        return 1;
    }
    std::printf("port held by a listener that never answers: %6.3f s to the sentence (median of "
                "%d)\n",
                quiet.seconds, runs);
    std::printf("floor (the same preparation, the listener answers at once): %6.3f s  ratio "
                "%.0fx\n",
                floor.seconds, quiet.seconds / floor.seconds);
    std::printf("goal: the sentence within about 2 s\n");
    return 0;
}
