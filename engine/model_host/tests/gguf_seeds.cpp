// Writes the seed corpus of the GGUF header fuzzer into the folder named by its argument:
// small well-formed model files and the damaged forms the import refuses.
#include "gguf_fixture.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    using test_support::GgufSpec;
    const std::string whole = test_support::gguf_bytes();
    GgufSpec lying;
    lying.tensor_count = 1ULL << 40;
    GgufSpec beyond;
    beyond.last_offset_shift = 4096;
    GgufSpec nameless;
    nameless.architecture.reset();
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"model.gguf", whole},
        {"quantised.gguf", test_support::gguf_bytes(test_support::quantised_gguf_spec())},
        {"cut.gguf", whole.substr(0, whole.size() / 2)},
        {"cut_header.gguf", whole.substr(0, 40)},
        {"lying_count.gguf", test_support::gguf_bytes(lying)},
        {"data_beyond.gguf", test_support::gguf_bytes(beyond)},
        {"no_architecture.gguf", test_support::gguf_bytes(nameless)},
    };
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    return 0;
}
