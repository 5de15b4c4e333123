// The part of llama-server's command line this stand-in knows, parsed and refused the
// way llama.cpp's argument parser does it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fake_llama {

struct Arguments {
    std::string model = "models/7B/ggml-model-f16.gguf";
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string alias;
    int context = 4096;
    std::vector<int> gpu_layers; // one entry per -ngl given
    std::string fit = "on";
    int parallel = 1;
    bool jinja = true;
    std::string reasoning = "auto";
    int threads = -1;
    int verbosity = 3;
    std::string log_colors = "auto";
    bool list_devices = false;
    bool version = false;
    bool help = false;
};

// What went wrong: the text printed to standard error before exit code 1.
struct ArgumentError {
    std::string text;
};

// Takes argv without the program name (and without the "serve" of the unified program).
// Returns the arguments, or the refusal llama.cpp prints.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& argv,
                                         ArgumentError& error);

// The usage text of every option this stand-in knows.
std::string full_usage();

} // namespace fake_llama
