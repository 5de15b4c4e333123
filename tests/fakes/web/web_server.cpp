// Sections: the test authority (OpenSSL keys and certificates); connections; the server.
#include "web_server.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace fakes {

namespace {

std::string lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

[[noreturn]] void openssl_failure(const char* what) {
    throw std::runtime_error(std::string("test authority: ") + what);
}

// The caller owns the key; both callers put it straight into Keys, which frees it.
EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        openssl_failure("key generation");
    }
    return key;
}

// For a self-signed certificate, pass the same one as issuer and subject. The context lets values
// such as "hash" and "keyid:always" be computed from the two certificates, so the issuer must
// already have its key identifier when the latter is used.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        openssl_failure("extension");
    }
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(extension);
}

// Leaves out issuer, extensions and signature, which the TestAuthority constructor adds in that
// order. The caller owns the result.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago until a day from now, so a clock slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return certificate;
}

} // namespace

// Owns the four OpenSSL objects. The free functions accept null, so a constructor that throws
// halfway still releases what it had made.
struct TestAuthority::Keys {
    EVP_PKEY* ca_key = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* server_key = nullptr;
    X509* server = nullptr;
    ~Keys() {
        X509_free(server);
        EVP_PKEY_free(server_key);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }
};

// Builds a self-signed CA, then a server certificate signed by its key, and writes only the CA
// certificate to disk for clients to trust. Each signature covers the fields set before it, so
// names and extensions must be complete by then.
TestAuthority::TestAuthority(const std::filesystem::path& folder)
    : m_ca_file(folder / "test-ca.pem"), m_keys(std::make_unique<Keys>()) {
    // Shared by all authorities of the process, so certificates from the same issuer name get
    // different serials: 1 and 2 for the first authority, 3 and 4 for the next.
    static long serial = 1;
    Keys& keys = *m_keys;
    keys.ca_key = new_key();
    keys.ca = new_certificate(keys.ca_key, "Ondrivel Test Authority", serial++);
    X509_set_issuer_name(keys.ca, X509_get_subject_name(keys.ca));
    add_extension(keys.ca, keys.ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(keys.ca, keys.ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the server certificate is made, whose authority key identifier is taken from
    // this one.
    add_extension(keys.ca, keys.ca, NID_subject_key_identifier, "hash");
    if (X509_sign(keys.ca, keys.ca_key, EVP_sha256()) == 0) {
        openssl_failure("CA signature");
    }
    keys.server_key = new_key();
    keys.server = new_certificate(keys.server_key, "127.0.0.1", serial++);
    X509_set_issuer_name(keys.server, X509_get_subject_name(keys.ca));
    add_extension(keys.server, keys.ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(keys.server, keys.ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(keys.server, keys.ca, NID_ext_key_usage, "serverAuth");
    add_extension(keys.server, keys.ca, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(keys.server, keys.ca_key, EVP_sha256()) == 0) {
        openssl_failure("server signature");
    }
    std::filesystem::create_directories(folder);
    FILE* file = std::fopen(m_ca_file.c_str(), "w");
    if (file == nullptr || PEM_write_X509(file, keys.ca) != 1) {
        if (file != nullptr) {
            std::fclose(file);
        }
        openssl_failure("writing the CA file");
    }
    std::fclose(file);
}

// Defined here because the unique_ptr can delete Keys only where that type is complete.
TestAuthority::~TestAuthority() = default;

Reply ok(std::string body) {
    Reply reply;
    reply.body = std::move(body);
    return reply;
}

// Range handling is off, so the body goes out whole with the given status whatever range is asked
// for.
Reply status_reply(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.ranges = false;
    return reply;
}

// The offset matters for short_body, reset and stall, where handle stops sending at that byte; the
// other faults ignore it.
Reply faulty(std::string body, Fault fault, std::size_t at) {
    Reply reply;
    reply.body = std::move(body);
    reply.fault = fault;
    reply.fault_at = at;
    return reply;
}

// Header names are compared without regard to case, and the first of several equal names wins.
std::optional<std::string> Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) {
            return value;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Connections

namespace {

// One accepted client, with or without TLS. It owns the descriptor and the SSL object, so it
// cannot be copied: a second owner would close them twice. Failures are kept in m_broken and not
// thrown, and callers check broken() or the result of send().
class Connection {
public:
    Connection(int fd, SSL_CTX* context) : m_fd(fd) {
        if (context != nullptr) {
            m_ssl = SSL_new(context);
            SSL_set_fd(m_ssl, fd);
            // The handshake runs inside the constructor, so socket timeouts have to be set before.
            // On failure the thread's OpenSSL error queue is emptied, so that an old entry is not
            // taken for the error of a later connection.
            if (SSL_accept(m_ssl) != 1) {
                ERR_clear_error();
                m_broken = true;
            }
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (m_ssl != nullptr) {
            // The closing TLS alert is sent only on a working connection that is meant to end in
            // order; after a failure or for a reset it is left out.
            if (!m_broken && !m_reset) {
                SSL_shutdown(m_ssl);
            }
            SSL_free(m_ssl);
        }
        ::close(m_fd);
    }

    bool broken() const noexcept { return m_broken; }

    // Reads the request head (up to the blank line); empty when the client went away.
    std::string read_head() {
        std::string head;
        char buffer[4096];
        // The whole head is searched each time because the blank line may be split between two
        // reads. The size limit ends the loop for a head that never finishes, and what has arrived
        // is then returned as it is.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const int got = receive(buffer, sizeof buffer);
            // Zero or less covers a closed connection, an error and a receive timeout alike; a
            // partial head is dropped.
            if (got <= 0) {
                return {};
            }
            head.append(buffer, static_cast<std::size_t>(got));
        }
        return head;
    }

    bool send(std::string_view bytes) {
        // A call may take only part of the bytes, so the rest is offered again until nothing is
        // left or a write fails.
        while (!bytes.empty() && !m_broken) {
            int sent = 0;
            if (m_ssl != nullptr) {
                sent = SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
            } else {
                // MSG_NOSIGNAL turns a vanished client into an error result. SSL_write has no such
                // flag and relies on SIGPIPE being ignored by the WebServer constructor.
                sent = static_cast<int>(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            }
            if (sent <= 0) {
                ERR_clear_error();
                m_broken = true;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return !m_broken;
    }

    // Closes with a TCP reset instead of an orderly end.
    void reset() {
        // Keeps the destructor from sending the TLS closing alert. The reset itself goes out when
        // the destructor closes the descriptor, because a zero linger time discards unsent data.
        m_reset = true;
        struct linger hard {};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }

    // Waits until the client closes or `wake` becomes readable.
    void wait_for_close(int wake) {
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {wake, POLLIN, 0}};
            // The timeout of 100 ms only starts another round; neither it nor an interrupted call
            // ends the wait.
            if (::poll(fds, 2, 100) < 0 && errno != EINTR) {
                return;
            }
            // Checked before the client, so a stopping server ends the wait first. The byte is
            // left in the pipe for accept_loop to see.
            if (fds[1].revents != 0) {
                return;
            }
            if (fds[0].revents != 0) {
                char buffer[4096];
                // Data the client still sends is read and thrown away; only a close, an error or a
                // receive timeout ends the wait here.
                if (receive(buffer, sizeof buffer) <= 0) {
                    return;
                }
            }
        }
    }

private:
    int receive(char* buffer, int size) {
        if (m_broken) {
            return -1;
        }
        if (m_ssl != nullptr) {
            const int got = SSL_read(m_ssl, buffer, size);
            if (got <= 0) {
                ERR_clear_error();
            }
            return got;
        }
        return static_cast<int>(::recv(m_fd, buffer, static_cast<std::size_t>(size), 0));
    }

    int m_fd;
    SSL* m_ssl = nullptr;
    // Set by a failed handshake or write and never cleared; from then on send and receive refuse
    // to touch the connection.
    bool m_broken = false;
    bool m_reset = false;
};

struct ParsedHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Splits the request line at its first two spaces, "GET /a HTTP/1.1" giving "GET" and "/a", and
// the later lines at their first colon. Stops at the blank line, so body bytes that came with the
// head are not taken for headers.
ParsedHead parse_head(const std::string& head) {
    ParsedHead parsed;
    std::size_t at = 0;
    bool first = true;
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) {
            break;
        }
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            const std::size_t second = line.find(' ', space + 1);
            parsed.method = line.substr(0, space);
            parsed.target = line.substr(space + 1, second - space - 1);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // Only leading blanks go. For a value of blanks alone the search gives npos, and
        // everything is erased.
        value.erase(0, value.find_first_not_of(" \t"));
        parsed.headers.emplace_back(line.substr(0, colon), value);
    }
    return parsed;
}

const char* reason_of(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The start offset of "Range: bytes=N-", or nothing.
std::optional<std::size_t> range_start(const std::optional<std::string>& header) {
    if (!header || !header->starts_with("bytes=") || !header->ends_with("-")) {
        return std::nullopt;
    }
    // Six characters of prefix and one dash leave the digits: "bytes=100-" has 10 characters, so 3
    // are taken. "bytes=-" leaves none, and "bytes=0-99" fails the test above, so both get the
    // full body.
    const std::string digits = header->substr(6, header->size() - 7);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoull(digits));
}

} // namespace

// ---------------------------------------------------------------------------------------
// The server

WebServer::WebServer(const TestAuthority* authority, std::uint16_t port) : m_authority(authority) {
    // Applies to the whole process, not just this server. Without it, a TLS write to a closed
    // connection would end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, which getsockname reads back below.
    address.sin_port = htons(port);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0) {
        // Saved first, since close may overwrite errno.
        const int code = errno;
        ::close(m_listener);
        throw std::system_error(code, std::generic_category(), "bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listener);
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // Started last, because the loop uses the listener and the wake pipe from its first round.
    m_thread = std::thread([this] { accept_loop(); });
}

// The byte is never read, so the pipe stays readable for both accept_loop and a stalled
// connection. The thread is joined before the descriptors are closed, as it may still be polling
// them.
WebServer::~WebServer() {
    [[maybe_unused]] const ssize_t written = ::write(m_wake[1], "x", 1);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string WebServer::origin() const {
    return std::string(m_authority != nullptr ? "https://" : "http://") + host();
}

std::string WebServer::host() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

// Replaces an earlier reply for the same target and may be called while the server runs. The match
// is exact and includes a query string.
void WebServer::serve(const std::string& target, Reply reply) {
    const std::lock_guard lock(m_mutex);
    m_routes[target] = std::move(reply);
}

void WebServer::redirect(const std::string& target, const std::string& location) {
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    reply.ranges = false;
    serve(target, std::move(reply));
}

// Hands out a copy, so the caller can look through it while the server thread goes on recording.
std::vector<Request> WebServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t WebServer::request_count() const {
    const std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void WebServer::clear_requests() {
    const std::lock_guard lock(m_mutex);
    m_requests.clear();
}

// Connections are handled one after another on this thread, so while one is slow or stalled the
// next waits in the listen queue. Only the wake pipe or a failing poll ends the loop.
void WebServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            handle(client);
        }
    }
}

void WebServer::handle(int client) {
    // Each single receive or send may take ten seconds, so a silent client cannot hold the server
    // thread for good. Set before Connection is built, whose handshake already reads.
    timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Declared before the connection, so it is destroyed after it. For plain HTTP the pointer
    // stays null, which SSL_CTX_free accepts.
    struct ContextOwner {
        SSL_CTX* context = nullptr;
        ~ContextOwner() { SSL_CTX_free(context); }
    } owner;
    if (m_authority != nullptr) {
        owner.context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(owner.context, m_authority->keys().server);
        SSL_CTX_use_PrivateKey(owner.context, m_authority->keys().server_key);
    }
    Connection connection(client, owner.context);
    if (connection.broken()) {
        return;
    }
    const std::string head = connection.read_head();
    if (head.empty()) {
        return;
    }
    ParsedHead parsed = parse_head(head);
    Request request{parsed.method, parsed.target, parsed.headers};
    Reply reply;
    {
        const std::lock_guard lock(m_mutex);
        // Recorded before the lookup and the answer, so requests() also lists unknown targets and
        // requests whose answer breaks off.
        m_requests.push_back(request);
        const auto found = m_routes.find(parsed.target);
        if (found != m_routes.end()) {
            // Copied under the lock, so a later serve() does not change an answer already on its
            // way.
            reply = found->second;
        } else {
            reply.status = 404;
            reply.body = "not found";
            reply.ranges = false;
        }
    }

    int status = reply.status;
    std::string body = reply.body;
    std::string content_range;
    const std::size_t full = reply.body.size();
    if (status == 200 && reply.ranges) {
        if (const auto start = range_start(request.header("Range"))) {
            if (*start < full) {
                status = 206;
                body = reply.body.substr(*start);
                const std::size_t shown =
                    reply.fault == Fault::wrong_content_range ? *start + 1 : *start;
                content_range = "bytes " + std::to_string(shown) + "-" + std::to_string(full - 1) +
                                "/" + std::to_string(full);
            } else {
                status = 416;
                body.clear();
                content_range = "bytes */" + std::to_string(full);
            }
        }
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                           "\r\nConnection: close\r\n";
    // The length is that of the body after the range cut but before the body faults below, so
    // short_body sends fewer bytes than announced and long_body more.
    if (reply.fault != Fault::no_length) {
        response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (!content_range.empty()) {
        response += "Content-Range: " + content_range + "\r\n";
    }
    for (const auto& [name, value] : reply.headers) {
        response += name + ": " + value + "\r\n";
    }
    response += "\r\n";
    if (!connection.send(response)) {
        return;
    }
    // A HEAD answer has the headers of a GET, no body.
    std::size_t sending = request.method == "HEAD" ? 0 : body.size();
    if (reply.fault == Fault::short_body || reply.fault == Fault::reset ||
        reply.fault == Fault::stall) {
        // The offset counts within the bytes being sent, so after the range cut; one beyond the
        // end sends everything.
        sending = std::min(reply.fault_at, body.size());
    }
    if (reply.fault == Fault::long_body) {
        body += std::string(4096, 'X');
        sending = body.size();
    }
    for (std::size_t at = 0; at < sending;) {
        // chunk_bytes must be above zero, or the position would never advance.
        const std::size_t piece = std::min(reply.chunk_bytes, sending - at);
        if (!connection.send(std::string_view(body).substr(at, piece))) {
            return;
        }
        at += piece;
        // Pauses only between pieces, not after the last.
        if (reply.chunk_pause.count() > 0 && at < sending) {
            std::this_thread::sleep_for(reply.chunk_pause);
        }
    }
    // Comes after the loop, so the bytes before the fault have been handed to the socket. A short
    // body needs no step here: the destructor simply closes early.
    if (reply.fault == Fault::reset) {
        connection.reset();
    } else if (reply.fault == Fault::stall) {
        connection.wait_for_close(m_wake[0]);
    }
}

} // namespace fakes
