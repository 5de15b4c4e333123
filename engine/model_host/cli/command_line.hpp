// The model manager's command line as a function, so that the program and the test build
// with the runtime's seams share it.
#pragma once

namespace model_host_cli {

// Parses the arguments and runs the action; returns the exit status (argument errors end
// the process with status 2).
int run_command_line(int argc, char** argv);

} // namespace model_host_cli
