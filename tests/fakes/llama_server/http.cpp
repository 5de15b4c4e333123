/*
 * Accepts TCP connections and serves HTTP/1.1 on them, each on a detached thread of its own. The
 * accept loop hands a socket to serve_connection(), which reads a request, passes it to the
 * handler and then sends the reply or breaks the connection as the Response orders, until one side
 * wants to close. Bytes that arrive beyond one request stay in the connection's buffer and begin
 * the next. listen() must succeed before serve() is called; after that the threads share only the
 * handler and the count of open connections.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fake_llama {

namespace {

// The header limit is tested before each further read, so the buffer can pass it by one read of up
// to 65536 bytes. The idle time-out holds for one wait for data, not for a whole request.
constexpr std::size_t MAX_HEADER_BYTES = 65536;
constexpr std::size_t MAX_BODY_BYTES = 64u << 20;
constexpr int IDLE_TIMEOUT_MS = 5000;
constexpr int MAX_CONNECTIONS = 128;

// Raised by the accept thread and lowered by the connection threads, hence atomic.
std::atomic<int> g_connections{0};

// Changes ASCII letters only and ignores the locale, which is enough to compare header names.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Text of blanks alone gives npos for `begin`, which substr() would answer with an exception, so
// it is turned into an empty string first.
std::string trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    const std::size_t end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// Owns the socket: the destructor closes it, so serve_connection() can leave at whatever point it
// likes without closing by hand.
class Connection {
public:
    explicit Connection(int fd) : m_fd(fd) {}
    ~Connection() { ::close(m_fd); }

    // Reads more bytes into the buffer; false at end, error or idle time-out.
    bool fill() {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, IDLE_TIMEOUT_MS) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    // Closes with a TCP reset rather than an orderly end.
    void reset() {
        // Lingering for zero seconds makes the later close() drop unsent data and send a reset.
        // Nothing happens until the destructor closes the socket, so the caller has to return
        // after this.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

    // send() may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a client that has gone into an error here; otherwise SIGPIPE would end
    // the process.
    bool send_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent =
                ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // One request; false when the connection ends or the request is unusable.
    bool read_request(Request& request, int& refusal) {
        // Zero with a false result means there is nobody to answer: the client closed or fell
        // silent. Another value is the status to send before closing.
        refusal = 0;
        std::size_t header_end;
        while ((header_end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (m_buffer.size() > MAX_HEADER_BYTES) {
                refusal = 431;
                return false;
            }
            if (!fill()) {
                return false;
            }
        }
        const std::string head = m_buffer.substr(0, header_end);
        // The four bytes of the blank line go too, so the buffer now begins with the body.
        m_buffer.erase(0, header_end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t first = request_line.find(' ');
        // In "GET /health HTTP/1.1" the blanks stand at 3 and 11, so the target is the 7
        // characters from position 4.
        const std::size_t second = request_line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            refusal = 400;
            return false;
        }
        request.method = request_line.substr(0, first);
        request.target = request_line.substr(first + 1, second - first - 1);
        request.headers.clear();
        request.body.clear();
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers.emplace_back(lower(line.substr(0, colon)),
                                             trim(line.substr(colon + 1)));
            }
        }
        const auto header = [&](const char* name) -> const std::string* {
            for (const auto& [key, value] : request.headers) {
                if (key == name) {
                    return &value;
                }
            }
            return nullptr;
        };
        // Must go out before the body is read: a client that sent this header may hold its body
        // back until it sees the reply, and both sides would wait.
        if (const std::string* expect = header("expect");
            expect != nullptr && lower(*expect) == "100-continue") {
            send_all("HTTP/1.1 100 Continue\r\n\r\n");
        }
        // Looked at before Content-Length, so the chunk sizes decide where the body ends when a
        // request carries both headers.
        if (const std::string* encoding = header("transfer-encoding");
            encoding != nullptr && lower(*encoding).find("chunked") != std::string::npos) {
            return read_chunked(request.body, refusal);
        }
        std::size_t length = 0;
        if (const std::string* value = header("content-length")) {
            try {
                length = std::stoull(*value);
            } catch (const std::exception&) {
                refusal = 400;
                return false;
            }
        }
        // Refused from the announced length, before the rest of the body is read. The unread bytes
        // are no trouble, because a refusal ends the connection.
        if (length > MAX_BODY_BYTES) {
            refusal = 413;
            return false;
        }
        while (m_buffer.size() < length) {
            if (!fill()) {
                return false;
            }
        }
        request.body = m_buffer.substr(0, length);
        // Removes this body only; what follows belongs to the next request on the connection.
        m_buffer.erase(0, length);
        return true;
    }

    bool keep_alive(const Request& request) const {
        for (const auto& [key, value] : request.headers) {
            if (key == "connection" && lower(value) == "close") {
                return false;
            }
        }
        return true;
    }

private:
    // Reads chunks of a hexadecimal size line, the data and a line end, until a chunk of size 0.
    // For "5", "hello", "0" the body is "hello" and the buffer is left at the next request.
    bool read_chunked(std::string& body, int& refusal) {
        for (;;) {
            std::size_t line_end;
            while ((line_end = m_buffer.find("\r\n")) == std::string::npos) {
                if (!fill()) {
                    return false;
                }
            }
            std::size_t size = 0;
            try {
                // Parsing stops at the first character that is no hexadecimal digit, so an
                // extension is passed over: "1a;x=1" gives 26.
                size = std::stoull(m_buffer.substr(0, line_end), nullptr, 16);
            } catch (const std::exception&) {
                refusal = 400;
                return false;
            }
            m_buffer.erase(0, line_end + 2);
            // Tests the sum so far, so many small chunks meet the same bound as one large body.
            if (body.size() + size > MAX_BODY_BYTES) {
                refusal = 413;
                return false;
            }
            // The two extra bytes are the line end after the data; erasing them puts the next size
            // line at the front.
            while (m_buffer.size() < size + 2) {
                if (!fill()) {
                    return false;
                }
            }
            body += m_buffer.substr(0, size);
            m_buffer.erase(0, size + 2);
            if (size == 0) {
                return true;
            }
        }
    }

    int m_fd;
    std::string m_buffer;
};

std::string serialize(const Response& response, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (keep_alive) {
        out += "Keep-Alive: timeout=5, max=100\r\n";
    } else {
        out += "Connection: close\r\n";
    }
    if (response.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        constexpr std::size_t CHUNK = 65536;
        // A body of 150000 bytes goes out as chunks of 10000, 10000 and 49f0 in hexadecimal. An
        // empty body gets no chunk here, as a size of 0 would already mean the end.
        for (std::size_t at = 0; at < response.body.size(); at += CHUNK) {
            const std::string piece = response.body.substr(at, CHUNK);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    out += response.body;
    return out;
}

// Asks the Response for its faults in a fixed order: delay, death before the answer, close, reset,
// raw bytes, and only then a normal or cut answer. Leaving by return closes the socket through the
// Connection.
void serve_connection(int fd, const Handler& handler) {
    Connection connection(fd);
    for (;;) {
        Request request;
        int refusal = 0;
        if (!connection.read_request(request, refusal)) {
            if (refusal != 0) {
                Response response;
                response.status = refusal;
                connection.send_all(serialize(response, false));
            }
            return;
        }
        const Response response = handler(request);
        if (response.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(response.delay_ms));
        }
        // A process that is killed leaves its connections to the kernel, as a crash does.
        if (response.death == Response::Death::before_answer) {
            ::kill(::getpid(), SIGKILL);
        }
        if (response.close_without_answer) {
            return;
        }
        if (response.reset_connection) {
            connection.reset();
            return;
        }
        if (response.raw) {
            connection.send_all(response.body);
            return;
        }
        // A cut answer must end the connection, or the client would go on waiting for the bytes it
        // was promised.
        const bool keep_alive = connection.keep_alive(request) && !response.cut_body;
        std::string answer = serialize(response, keep_alive);
        if (response.cut_body) {
            // The header was written for the whole body: with 100 bytes Content-Length says 100
            // and the last 50 are dropped.
            answer.resize(answer.size() - response.body.size() / 2);
        }
        const bool sent = connection.send_all(answer);
        if (response.death == Response::Death::after_answer) {
            ::kill(::getpid(), SIGKILL);
        }
        if (!sent || !keep_alive) {
            return;
        }
    }
}

} // namespace

const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

// Takes numeric IPv4 and IPv6 addresses and the word "localhost"; no name is looked up, and other
// hosts fail with EADDRNOTAVAIL.
bool HttpServer::listen(const std::string& host, int port) {
    const std::string address = host == "localhost" ? "127.0.0.1" : host;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        errno = EADDRNOTAVAIL;
        return false;
    }
    m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return false;
    }
    // As the real server's HTTP library does: a server started again binds its port while
    // the connections of the one before wait out their TIME_WAIT; a port another server
    // listens on is still refused.
    const int reuse = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(m_fd, 64) != 0) {
        // close() may change errno, so the reason for the failed bind or listen is put aside and
        // restored for the caller.
        const int saved = errno;
        ::close(m_fd);
        m_fd = -1;
        errno = saved;
        return false;
    }
    // With port 0 the kernel has picked the port, and only the bound socket knows which.
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    m_port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                               : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return true;
}

// Returns at once. The threads are detached and keep the handler alive together, but whatever it
// refers to must live as long as they run.
void HttpServer::serve(Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::thread([fd = m_fd, shared] {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            // An interrupted call or a client that gave up before it was accepted is no reason to
            // stop; other errors end the accept loop.
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            // At the limit the client is closed without an answer. The count goes up on this
            // thread, before the new one starts, so the next check already sees it.
            if (g_connections.load() >= MAX_CONNECTIONS) {
                ::close(client);
                continue;
            }
            // Turns off the kernel's gathering of small writes, so short answers leave without
            // that delay.
            const int yes = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            ++g_connections;
            std::thread([client, shared] {
                serve_connection(client, *shared);
                --g_connections;
            }).detach();
        }
    }).detach();
}

} // namespace fake_llama
