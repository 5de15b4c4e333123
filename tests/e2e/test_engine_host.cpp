// An engine host for the protocol tests: the product's request loop with two slow,
// chatty actions in place of "check" and "scan", so tests can cancel a running action
// and see where printed text goes.
#include "engine_service/engine_service.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {

std::optional<core::Json> slow_actions(engine_service::BackendSession& session,
                                       const std::string& action, const core::Json& params) {
    if (action == "check") {
        const int steps = params.value("steps", 200);
        for (int step = 0; step < steps; ++step) {
            session._progress("step", step, steps);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else if (action == "scan") {
        std::printf("printed by printf\n");
        std::cout << "printed by cout" << std::endl;
        [[maybe_unused]] const ssize_t wrote = ::write(1, "written to fd 1\n", 16);
    } else {
        return std::nullopt;
    }
    core::Json result = core::Json::object();
    result["ok"] = true;
    result["snapshot"] = session.snapshot();
    result["message"] = "done";
    return result;
}

extern "C" void on_terminate(int) {
    engine_service::signal_stop();
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_terminate);
    engine_service::RunOptions options;
    options.dispatch_override = slow_actions;
    return engine_service::run(options);
}
