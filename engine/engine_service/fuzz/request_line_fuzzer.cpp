// Fuzz target: any bytes as the engine's input, answered by the real request loop. Every
// line it writes must be one JSON object of a known type, the ready line first, at most
// one fatal line, never more results than input lines; a crash, hang or unbounded memory
// fails the run. Actions are answered by a stand-in, so no input reaches files.
#include "engine_service/engine_service.hpp"

#include "core/json.hpp"
#include "temp_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::optional<core::Json> stand_in(engine_service::BackendSession& session,
                                   const std::string& action, const core::Json&) {
    if (action == "snapshot") {
        return std::nullopt; // the session's own answer
    }
    core::Json result = core::Json::object();
    result["ok"] = true;
    result["snapshot"] = session.snapshot();
    result["message"] = "done";
    return result;
}

int memory_file(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engine's settings and logs stay in a folder of this run, removed when it ends.
    static const test_support::TempDir data;
    ::setenv("LOCALAPPDATA", data.path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int input = memory_file("input");
    const int output = memory_file("output");
    if (input < 0 || output < 0 || ::write(input, data, size) != static_cast<ssize_t>(size) ||
        ::lseek(input, 0, SEEK_SET) != 0) {
        std::abort();
    }
    engine_service::RunOptions options;
    options.input_fd = input;
    options.output_fd = output;
    options.dispatch_override = stand_in;
    if (engine_service::run(options) != 0) {
        __builtin_trap();
    }
    // Output is a file, so a loop that writes much never waits for a reader.
    const off_t written = ::lseek(output, 0, SEEK_END);
    std::string lines(static_cast<std::size_t>(written), '\0');
    if (::pread(output, lines.data(), lines.size(), 0) != written) {
        std::abort();
    }
    ::close(input);
    ::close(output);
    std::size_t input_lines = 1;
    for (std::size_t i = 0; i < size; ++i) {
        input_lines += data[i] == '\n';
    }
    std::size_t readies = 0;
    std::size_t results = 0;
    std::size_t fatals = 0;
    std::size_t start = 0;
    while (start < lines.size()) {
        const std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) {
            __builtin_trap(); // every line ends with a line feed
        }
        const core::Json message =
            core::parse_json(std::string_view(lines).substr(start, end - start));
        const std::string type = message.at("type").get<std::string>();
        // Only a fatal line of a refused early line may come before the ready line.
        if (type != "ready" && type != "fatal" && readies == 0) {
            __builtin_trap();
        }
        readies += type == "ready";
        results += type == "result";
        fatals += type == "fatal";
        if (type != "ready" && type != "result" && type != "fatal" && type != "event") {
            __builtin_trap();
        }
        start = end + 1;
    }
    if (readies != 1 || fatals > 1 || results > input_lines) {
        __builtin_trap();
    }
    return 0;
}
