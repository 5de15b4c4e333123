// model_host_exit_host: a stand-in engine for the exit tests of the owned-server
// registry. It starts two servers (fake_server_child, the first ignoring SIGTERM),
// registers them, prints their process ids on one line and then either returns from
// main after a line on standard input ("return") or waits to be killed ("wait").
#include "model_host/model_host.hpp"
#include "seams.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: model_host_exit_host CHILD return|wait\n");
        return 2;
    }
    const std::string child = argv[1];
    const std::string mode = argv[2];
    model_host::seams::current().terminate_timeout = std::chrono::milliseconds(300);
    model_host::ServerProcess stubborn =
        model_host::ServerProcess::spawn({.program = child, .arguments = {"--ignore-term"}});
    model_host::ServerProcess polite = model_host::ServerProcess::spawn({.program = child});
    const int stubborn_pid = stubborn.pid();
    const int polite_pid = polite.pid();
    model_host::register_owned_server("9b", std::move(stubborn), "cpu");
    model_host::register_owned_server("27b", std::move(polite), "vulkan");
    // Give the stubborn child time to ignore SIGTERM before anything can send it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("%d %d\n", stubborn_pid, polite_pid);
    std::fflush(stdout);
    if (mode == "wait") {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
