// Loopback HTTP through libcurl: the address rules of the model server and one bounded
// request. Nothing here reads proxy settings, follows a redirect or asks a resolver.
#pragma once

#include "core/errors.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proof_pass {

// A URL split the way the host's urlsplit does, for the parts the address rules read.
struct SplitUrl {
    std::string scheme;   // lower case
    std::string hostname; // lower case, without brackets
    bool has_userinfo = false;
    bool has_port_separator = false;
    std::string port; // the text after the host's ":", possibly empty
    std::string path;
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    bool malformed = false; // unbalanced or invalid brackets
};

SplitUrl split_url(std::string_view url);

// Where a request goes: one of "localhost", "127.0.0.1", "::1", a port, and the path
// with its query.
struct LoopbackTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string path_and_query;
};

// The address messages, in the order the rules check them.
inline constexpr std::string_view NOT_LOCAL_MESSAGE =
    "Для приватности ИИ-сервер должен быть локальным: http://127.0.0.1:18191";
inline constexpr std::string_view BAD_ADDRESS_MESSAGE =
    "Недопустимый адрес ИИ-сервера. Укажите http://127.0.0.1:18191";
inline constexpr std::string_view NO_PORT_MESSAGE = "Укажите порт локального сервера.";

// Takes a URL; returns its loopback target. `base_only` also refuses every path but "",
// "/" and "/v1" and any query. Raises LocalCheckError with the messages above.
LoopbackTarget loopback_target(std::string_view url, bool base_only);

struct HttpReply {
    long status = 0;
    std::string reason; // the status line's text after the code
    std::string body;
};

// How an exchange failed before an answer could be read.
enum class Transport {
    refused,     // nothing listens on the port
    timed_out,   // no connection or no data within the time-out
    empty_reply, // the connection closed before any answer
    reset,       // the connection broke while sending or receiving
    cut,         // the connection closed inside the answer
    garbled,     // bytes that are no HTTP answer
    other,       // whatever else libcurl can report
};

// A transport failure: what() is libcurl's own description, kept for the engine's log and
// never shown to the user; transport() says which of the failures above it is.
class TransportError : public core::OSError {
public:
    TransportError(Transport transport, std::string description);
    Transport transport() const noexcept { return m_transport; }

private:
    Transport m_transport;
};

// The transport failure that caused `failure` (directly or as its cause), if any, with
// libcurl's description.
struct TransportCause {
    Transport transport;
    std::string description;
};
std::optional<TransportCause> transport_cause(const core::Error& failure);

// The sentence the user reads for a transport failure.
std::string_view transport_sentence(Transport transport) noexcept;

// One request to `target`: POST of `body` when given, else GET, with the two headers of
// the exchange. `timeout` bounds the connection and each wait for data (a wait for data
// at least a second); the whole exchange is bounded by twice `timeout`. Raises
// TransportError for a failed transfer and core::OSError (with our sentence) for a reply
// over MAX_REPLY_BYTES or headers over their own bound.
HttpReply loopback_request(const LoopbackTarget& target, const std::string* body,
                           std::chrono::milliseconds timeout);

} // namespace proof_pass
