/*
 * Passes the process arguments on and returns the resulting exit status.
 */
#include "command_line.hpp"

int main(int argc, char** argv) {
    return model_host_cli::run_command_line(argc, argv);
}
