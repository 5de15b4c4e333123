// Persistent engine for the native client. UTF-8 JSON lines over inherited pipes.
//
// Resolve calls stay on one thread. The engine owns the scan, immutable proposals
// and review decisions; the client cannot submit an arbitrary scan for writing.
//
// Entry points:
//   run()            the engine's request loop; returns 0 after an orderly stop
//   signal_stop()    async-signal-safe: end the loop as at the end of input
//   validated_body() the check of one EngineRequest
//   _load_line()     reads and parses one request line
#pragma once

#include "core/json.hpp"
#include "engine_service/constants.hpp"
#include "engine_service/session.hpp"

#include <functional>
#include <optional>
#include <string>

namespace engine_service {

class LineSource;

// Runs the request loop on `input_fd` and `output_fd` until shutdown, end of input or a
// refused line; stops the owned model servers on every way out. Raises only when a
// failure escapes the loop (a result line that cannot be written, a failed start).
struct RunOptions {
    int input_fd = 0;
    int output_fd = 1;
    // Handles an action before the session does when it returns a result. Lets test
    // hosts add slow actions; the product leaves it empty.
    std::function<std::optional<core::Json>(BackendSession&, const std::string& action,
                                            const core::Json& params)>
        dispatch_override;
};
int run(const RunOptions& options = {});

// Makes a running loop stop as at the end of its input. Safe inside a signal handler.
void signal_stop() noexcept;

// Returns the request when it is a well-formed EngineRequest; raises ValueError
// "Некорректная команда клиента." otherwise.
const core::Json& validated_body(const core::Json& request);

// Reads one line (at most MAX_LINE_BYTES + 1 bytes) and parses it: the object, or
// nothing at the end of the input. Raises ValueError for an oversized line or a value
// that is not an object, JSONDecodeError for a line that is not JSON or nests deeper than
// core::MAX_JSON_DEPTH. `large_integers`, when given, receives the top-level integer
// literals beyond 64 bits, so that an answer can echo them as received.
std::optional<core::Json> _load_line(LineSource& stream,
                                     core::LargeIntegers* large_integers = nullptr);

} // namespace engine_service
