// A small HTTP/1.1 server: keep-alive connections, Content-Length or chunked request
// bodies, "Expect: 100-continue", one thread per connection, bounded sizes.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fake_llama {

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;              // send the body in chunks, without Content-Length
    bool close_without_answer = false; // drop the connection instead of answering
    bool reset_connection = false;     // break the connection (a TCP reset) instead
    bool cut_body = false;             // promise the whole body, send half, then close
    bool raw = false;                  // send the body's bytes alone, no HTTP answer
    long delay_ms = 0;                 // wait before answering
    // The process is killed (SIGKILL) before the answer, or right after it was sent.
    enum class Death { none, before_answer, after_answer } death = Death::none;
};

using Handler = std::function<Response(const Request&)>;

class HttpServer {
public:
    HttpServer() = default;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (port 0: any free port); false with errno set.
    bool listen(const std::string& host, int port);
    int port() const noexcept { return m_port; }
    // Answers every connection with `handler` on threads of its own, from now on.
    void serve(Handler handler);

private:
    int m_fd = -1;
    int m_port = 0;
};

// "OK", "Not Found", ...
const char* reason_phrase(int status);

} // namespace fake_llama
