// A small web server for tests: HTTPS (or plain HTTP) on 127.0.0.1 with a test
// certificate authority made at test time. It serves scripted answers by request target,
// honours "Range: bytes=N-" where a route allows it, injects transport faults on purpose
// and records every request it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

// A certificate authority and the server certificate it signs for 127.0.0.1 and
// localhost, made fresh in memory; ca_file() is its certificate in PEM form.
class TestAuthority {
public:
    explicit TestAuthority(const std::filesystem::path& folder);
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;
    ~TestAuthority();

    const std::filesystem::path& ca_file() const noexcept { return m_ca_file; }

    struct Keys;
    const Keys& keys() const noexcept { return *m_keys; }

private:
    std::filesystem::path m_ca_file;
    std::unique_ptr<Keys> m_keys;
};

enum class Fault {
    none,
    short_body,          // announces the whole length, sends `fault_at` bytes, closes
    long_body,           // announces the length, sends 4096 bytes more
    reset,               // sends `fault_at` bytes, then resets the connection
    no_length,           // no Content-Length; the end of the body is the close
    wrong_content_range, // a 206 whose Content-Range starts one byte late
    stall,               // sends the headers (and `fault_at` bytes), then nothing
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{}; // sent after the defaults
    std::string body{};
    bool ranges = true; // answer "Range: bytes=N-" with 206 / 416
    Fault fault = Fault::none;
    std::size_t fault_at = 0;
    std::size_t chunk_bytes = 65536;          // body written in pieces of this size
    std::chrono::milliseconds chunk_pause{0}; // pause between pieces
};

// A 200 with `body`; a reply of another status; a reply with a fault after `at` bytes.
Reply ok(std::string body);
Reply status_reply(int status, std::string body = {});
Reply faulty(std::string body, Fault fault, std::size_t at = 0);

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(const std::string& name) const;
};

class WebServer {
public:
    // HTTPS with `authority`'s server certificate, or plain HTTP when it is null. Port 0
    // takes an ephemeral port; a fixed port that is taken raises std::system_error.
    explicit WebServer(const TestAuthority* authority, std::uint16_t port = 0);
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    ~WebServer();

    std::uint16_t port() const noexcept { return m_port; }
    // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>".
    std::string origin() const;
    // "127.0.0.1:<port>".
    std::string host() const;

    // Answers requests whose target (path and query) is exactly `target`. Unknown targets
    // get 404.
    void serve(const std::string& target, Reply reply);
    // A 302 to `location`.
    void redirect(const std::string& target, const std::string& location);

    std::vector<Request> requests() const;
    std::size_t request_count() const;
    void clear_requests();

private:
    void accept_loop();
    void handle(int client);

    const TestAuthority* m_authority;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, Reply> m_routes;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

} // namespace fakes
