// The fake llama-server (tests/fakes/llama_server) started for one test: a script file,
// a tiny GGUF file, a free port, and the requests it recorded.
#pragma once

#include "child_process.hpp"
#include "temp_dir.hpp"

#include "core/json.hpp"

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class FakeLlamaServer {
public:
    struct Options {
        std::string alias = "ondrivel-qwen35-4b";
        std::string host = "127.0.0.1";
        // 0: any free port, read from the "listening on" line.
        int port = 0;
        // Arguments after "-m MODEL --host 127.0.0.1 --port 0 --alias ALIAS"; the default
        // is the rest of the CPU command line of the model runtime.
        std::vector<std::string> arguments = {"-c",         "4096", "-ngl",    "0",
                                              "--parallel", "1",    "--jinja", "--reasoning",
                                              "off",        "-t",   "2"};
        // Wait until the server says it listens (it then answers /v1/models); without the
        // wait the constructor returns once the model starts loading, and `port` must be
        // given.
        bool wait_ready = true;
    };

    // Starts `program` (the fake's path) with `script` (its JSON script; "record" is set
    // here). Raises std::runtime_error when it does not listen within 20 seconds.
    FakeLlamaServer(const std::string& program, const core::Json& script, Options options);
    FakeLlamaServer(const std::string& program, const core::Json& script);
    FakeLlamaServer(const FakeLlamaServer&) = delete;
    FakeLlamaServer& operator=(const FakeLlamaServer&) = delete;
    // Stops the server (SIGTERM, then SIGKILL).
    ~FakeLlamaServer();

    int port() const noexcept { return m_port; }
    // "http://127.0.0.1:<port>" ("http://[::1]:<port>" for that host).
    std::string base_url() const;
    // Every request recorded so far: {"method", "path", "headers", "body", "handle_us"}.
    std::vector<core::Json> requests() const;
    // The parsed bodies of the chat requests, in order.
    std::vector<core::Json> chat_bodies() const;
    // What the server logged so far.
    std::string log();
    ChildProcess& process() { return *m_process; }

private:
    TempDir m_folder;
    std::unique_ptr<ChildProcess> m_process;
    int m_port = 0;
    std::string m_host;
};

} // namespace test_support
