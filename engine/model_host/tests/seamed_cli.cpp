// The model manager's command line with the runtime's model ports taken from the
// environment, so tests that serve a model do not meet on the catalogue's fixed ports:
//   ONDRIVEL_TEST_MODEL_PORTS  "27b=41234,9b=41235"
#include "command_line.hpp"
#include "seams.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    if (const char* ports = std::getenv("ONDRIVEL_TEST_MODEL_PORTS")) {
        model_host::seams::pin_model_ports(ports);
    }
    return model_host_cli::run_command_line(argc, argv);
}
