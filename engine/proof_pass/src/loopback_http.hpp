// Loopback HTTP through libcurl: the address rules of the model server and one bounded
// request. Nothing here reads proxy settings, follows a redirect or asks a resolver.
#pragma once

#include <cstdint>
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

// One request to `target`: POST of `body` when given, else GET, with the two headers of
// the exchange. `timeout_seconds` bounds the connection and each wait for data; the
// whole exchange is bounded by twice that. Raises core::TimeoutError or core::OSError
// (transport failures, a body over MAX_REPLY_BYTES) with curl's description.
HttpReply loopback_request(const LoopbackTarget& target, const std::string* body,
                           long timeout_seconds);

} // namespace proof_pass
