// The product's engine with the model runtime's test seams taken from the environment, for
// tests over pipes that start model servers: each model gets the free port a test chose in
// place of the catalogue's fixed one, waits are short, and the display adapters of this
// computer stay out of sight. Built into an application folder of its own, it reads the
// spelling dictionaries of the real one.
//
//   ONDRIVEL_TEST_MODEL_PORTS  "27b=41234,9b=41235"
//   ONDRIVEL_TEST_DRM_ROOT     the folder listed in place of /sys/class/drm
#include "engine_service/engine_service.hpp"
#include "ru_hints/ru_hints.hpp"
#include "seams.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

extern "C" void on_terminate_signal(int /*signal*/) {
    engine_service::signal_stop();
}

void set_seams() {
    using namespace std::chrono_literals;
    model_host::seams::Seams& seams = model_host::seams::current();
    seams.readiness_interval = 20ms;
    seams.evidence_interval = 20ms;
    seams.terminate_timeout = 2s;
    if (const char* root = std::getenv("ONDRIVEL_TEST_DRM_ROOT")) {
        seams.drm_root = root;
        seams.pci_ids = std::filesystem::path(root) / "no-pci-ids";
    }
    if (const char* ports = std::getenv("ONDRIVEL_TEST_MODEL_PORTS")) {
        model_host::seams::pin_model_ports(ports);
    }
    const std::filesystem::path data = ONDRIVEL_ENGINE_DATA_DIR;
    ru_hints::set_engine_hint_data(
        ru_hints::HintData{data / "ru_morphology", data / "ru_frequency" / "ru.json.gz"});
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    try {
        set_seams();
        return engine_service::run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "seamed engine: %s\n", failure.what());
        return 1;
    }
}
