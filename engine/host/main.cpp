// ondrivel-engine: the engine process. It runs the request loop once and ends with its
// result.
#include "engine_service/engine_service.hpp"

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

extern "C" void on_terminate_signal(int /*signal*/) {
    engine_service::signal_stop();
}

} // namespace

int main() {
    // A client that went away must show up as a write error, not kill the engine.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    try {
        return engine_service::run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ondrivel-engine: %s\n", failure.what());
        return 1;
    }
}
