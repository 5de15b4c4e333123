// A stand-in for nvidia-smi: the adapter query and the status table from a script
// (README.md beside this file).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// A script beside the program wins over the one the environment names. With neither, the empty
// object it returns holds no question, so main prints the driver failure.
Json load_script(const std::string& program) {
    // "/opt/a/nvidia-smi" gives the prefix "/opt/a/". Without a slash, npos + 1 wraps to 0, the
    // prefix is empty and the working directory is searched.
    const std::string beside =
        program.substr(0, program.find_last_of('/') + 1) + "fake-nvidia-smi.json";
    std::string path = beside;
    if (!std::ifstream(beside).good()) {
        const char* named = std::getenv("ONDRIVEL_FAKE_NVIDIA_SMI");
        if (named == nullptr || *named == '\0') {
            return Json::object();
        }
        path = named;
    }
    // A named file that cannot be opened leaves the text empty, and parsing empty text throws, so
    // main ends with status 3.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
}

// The text as UTF-8, or with `latin1` each character below U+0100 as one byte.
std::string bytes_of(const std::string& text, bool latin1) {
    if (!latin1) {
        return text;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // These two lead bytes cover U+0080 to U+00FF. "é" is C3 A9: 3 << 6 gives C0, the low six
        // bits of A9 give 29, together E9.
        if (byte == 0xC2 || byte == 0xC3) {
            out.push_back(static_cast<char>(((byte & 0x03) << 6) |
                                            (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Waits first, then writes both streams, and returns the exit code that main passes on. An entry
// without keys prints nothing and succeeds at once.
int answer(const Json& entry) {
    const long delay = entry.value("delay_ms", 0L);
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    const bool latin1 = entry.value("latin1", false);
    const std::string out = bytes_of(entry.value("stdout", std::string()), latin1);
    const std::string err = bytes_of(entry.value("stderr", std::string()), latin1);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return entry.value("exit", 0);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    Json script;
    try {
        script = load_script(argv[0]);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "fake nvidia-smi: %s\n", failure.what());
        return 3;
    }
    std::string question;
    if (words.empty()) {
        // The query must match word for word and in this order; other arguments end with status 2.
        question = "table";
    } else if (words == std::vector<std::string>{"--query-gpu=name,driver_version",
                                                 "--format=csv,noheader"}) {
        question = "query";
    } else {
        std::printf("Invalid combination of input arguments. Please run 'nvidia-smi -h' for "
                    "help.\n");
        return 2;
    }
    // A script may hold one question only: with just "table", the query fails as if no driver were
    // loaded.
    if (!script.contains(question)) {
        std::printf("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA "
                    "driver. Make sure that the latest NVIDIA driver is installed and running.\n");
        return 9;
    }
    return answer(script[question]);
}
