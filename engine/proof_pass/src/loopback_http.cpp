/*
 * Carries out one HTTP exchange with a server on this computer through libcurl, after checking
 * that the address names this computer. split_url takes an address apart without judging it,
 * loopback_target turns the parts into host, port and path or throws LocalCheckError, and
 * loopback_request sends to that target. While libcurl runs, two callbacks gather body and headers
 * in a Transfer and refuse more than their limits. Oversized replies become core::OSError and
 * libcurl's failures TransportError, whose kind transport_cause can later find again under another
 * error.
 */
#include "loopback_http.hpp"

#include "proof_pass/exchange.hpp"
#include "proof_pass/rules.hpp"

#include "core/handles.hpp"
#include "core/py.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>

namespace proof_pass {

namespace {

using Curl = core::UniqueHandle<CURL*, curl_easy_cleanup>;
using CurlList = core::UniqueHandle<curl_slist*, curl_slist_free_all>;

// Response headers are small; more than this is a hostile or broken server.
constexpr std::size_t MAX_HEADER_BYTES = 65536;

// Plain ASCII ranges, so the current locale has no say in what counts as a letter.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Brackets hold an IPv6 address and nothing else (an IPv4 address in brackets is no URL).
bool is_ipv6_literal(const std::string& text) {
    // inet_pton returns 1 only when the whole text is a valid address of the given family.
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Shared by loopback_request and the two callbacks, which get its address from libcurl, so it has
// to outlive the transfer. The flags are needed because a callback can only make libcurl stop, not
// tell it why.
struct Transfer {
    HttpReply reply;
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
};

// Must not throw, since the exception would have to cross libcurl's C code. Returning fewer bytes
// than were offered makes libcurl end the transfer with a write error.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Compares with the room that is left instead of adding the sizes. The stored body never
    // exceeds the limit, so the subtraction cannot wrap.
    if (bytes > MAX_REPLY_BYTES - transfer.reply.body.size()) {
        transfer.body_too_large = true;
        return 0;
    }
    try {
        transfer.reply.body.append(data, bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return bytes;
}

// libcurl calls this once per header line, the status line included. header_bytes adds up all
// lines of the exchange, so many small headers reach the limit just as one large header does.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.header_bytes += bytes;
    if (transfer.header_bytes > MAX_HEADER_BYTES) {
        transfer.headers_too_large = true;
        return 0;
    }
    const std::string_view line(data, bytes);
    // An exchange can bring several status lines, for instance an interim 100 before the final
    // one. Each replaces the reason, so the last stays.
    if (line.substr(0, 5) == "HTTP/") {
        // "HTTP/1.1 404 Not Found\r\n": the text after the code, printable ASCII only.
        std::string reason;
        const std::size_t code_start = line.find(' ');
        // The reason begins after the second space. A line such as "HTTP/1.1 200" has none, and
        // the reason is then left as it was.
        const std::size_t reason_start =
            code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string_view::npos) {
            for (const char c : line.substr(reason_start + 1)) {
                // Drops the closing CR and LF along with other bytes outside printable ASCII, and
                // keeps 100 characters at most.
                if (c >= 0x20 && c < 0x7F && reason.size() < 100) {
                    reason.push_back(c);
                }
            }
        }
        try {
            transfer.reply.reason = core::py_strip(reason);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    return bytes;
}

// Has to run before the first handle is made. If the initialisation throws, call_once does not
// mark it as done, and the next request tries again.
void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::bad_alloc();
        }
    });
}

// curl_easy_setopt takes variadic arguments and does not convert them, so the type of value has to
// be the one the option reads: long for plain numbers, curl_off_t for the _LARGE options.
template <typename Value> void set(CURL* curl, CURLoption option, Value value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        throw std::logic_error("libcurl refused an option of the loopback exchange");
    }
}

// The choice matters beyond the wording: after_failed_exchange ends the whole pass on refused, but
// for the other values it first asks whether the server still runs. Codes not listed, such as the
// write error of a callback that ran out of memory, become other.
Transport transport_of(CURLcode code) noexcept {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return Transport::refused;
    case CURLE_OPERATION_TIMEDOUT:
        return Transport::timed_out;
    case CURLE_GOT_NOTHING:
        return Transport::empty_reply;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return Transport::reset;
    case CURLE_PARTIAL_FILE:
        return Transport::cut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Transport::garbled;
    default:
        return Transport::other;
    }
}

// Each failure's name as the host gives it (logs show it) and the sentence the user reads,
// in the order of Transport.
struct TransportWords {
    const char* kind;
    std::string_view sentence;
};
// Indexed by the value of Transport, so a new value needs its row at the same place. The assertion
// below catches a wrong number of rows, but not a wrong order.
constexpr TransportWords TRANSPORT_WORDS[] = {
    {"ConnectionRefusedError", "сервер модели не принимает соединения."},
    {"TimeoutError", "сервер модели не ответил вовремя."},
    {"RemoteDisconnected", "сервер модели закрыл соединение, не ответив."},
    {"ConnectionResetError", "соединение с сервером модели прервано."},
    {"IncompleteRead", "ответ сервера модели оборвался на середине."},
    {"BadStatusLine", "сервер модели прислал непонятный ответ."},
    {"OSError", "обмен с сервером модели не удался."},
};
static_assert(std::size(TRANSPORT_WORDS) == static_cast<std::size_t>(Transport::other) + 1);

const TransportWords& words_of(Transport transport) noexcept {
    return TRANSPORT_WORDS[static_cast<std::size_t>(transport)];
}

} // namespace

TransportError::TransportError(Transport transport, std::string description)
    : core::OSError(words_of(transport).kind, std::move(description)), m_transport(transport) {}

// Looks at the failure itself and then at its direct cause, no deeper. A LocalCheckError made by
// fail_contact from a TransportError is found by the second step.
std::optional<TransportCause> transport_cause(const core::Error& failure) {
    if (const auto* transport = dynamic_cast<const TransportError*>(&failure)) {
        return TransportCause{transport->transport(), transport->what()};
    }
    if (!failure.cause()) {
        return std::nullopt;
    }
    // Throwing the stored exception again is the way to learn its type; a cause of another
    // standard type means that no transport failure lies behind it.
    try {
        std::rethrow_exception(failure.cause());
    } catch (const TransportError& cause) {
        return TransportCause{cause.transport(), cause.what()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string_view transport_sentence(Transport transport) noexcept {
    return words_of(transport).sentence;
}

// Never rejects an address: what cannot be right is marked malformed, and loopback_target decides.
// The has_ flags record that a separator was present even if nothing follows it.
SplitUrl split_url(std::string_view url) {
    SplitUrl parts;
    std::string_view rest = url;
    // Only text that starts with a letter and holds nothing but scheme characters is a scheme. An
    // address written as localhost:8080 thus gets the scheme "localhost", which loopback_target
    // refuses because it is not http.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        bool scheme_chars = true;
        for (const char c : rest.substr(0, colon)) {
            scheme_chars = scheme_chars && is_scheme_char(c);
        }
        if (scheme_chars) {
            parts.scheme = core::ascii_lower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        // Host and port end at the first "/", "?" or "#", so an address without a path can still
        // carry a query.
        const std::size_t end = rest.find_first_of("/?#", 2);
        netloc = rest.substr(2, end == std::string_view::npos ? end : end - 2);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const bool open = netloc.find('[') != std::string_view::npos;
        const bool close = netloc.find(']') != std::string_view::npos;
        if (open != close) {
            parts.malformed = true;
        }
    }
    // The fragment is cut off before the query is looked for, because a "?" behind "#" belongs to
    // the fragment: "/a?b#c?d" gives the path "/a" and the query "b".
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.has_query = true;
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);

    // The last "@" ends the user part, so the host is what follows it.
    const std::size_t at = netloc.rfind('@');
    parts.has_userinfo = at != std::string_view::npos;
    const std::string_view host_port =
        at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    std::string_view host;
    std::string_view after_host;
    // An IPv6 address has colons of its own, so brackets have to be handled before a colon can be
    // taken as the start of the port.
    if (const std::size_t open = host_port.find('['); open != std::string_view::npos) {
        const std::string_view bracketed = host_port.substr(open + 1);
        const std::size_t close = bracketed.find(']');
        host = bracketed.substr(0, close);
        after_host =
            close == std::string_view::npos ? std::string_view() : bracketed.substr(close + 1);
        if (!is_ipv6_literal(std::string(host))) {
            parts.malformed = true;
        }
        const std::size_t separator = after_host.find(':');
        after_host =
            separator == std::string_view::npos ? std::string_view() : after_host.substr(separator);
    } else {
        // Without brackets the first colon ends the host, so a bare "::1" leaves the host empty
        // and is refused later.
        const std::size_t separator = host_port.find(':');
        host = host_port.substr(0, separator);
        after_host =
            separator == std::string_view::npos ? std::string_view() : host_port.substr(separator);
    }
    // Lower case lets loopback_target compare names directly, so "LOCALHOST" is accepted as well.
    parts.hostname = core::ascii_lower(host);
    if (!after_host.empty()) {
        parts.has_port_separator = true;
        parts.port = std::string(after_host.substr(1));
    }
    return parts;
}

// With base_only the address may end in slashes and have no path but "/v1", as a server's base
// address does. Without it, a path and a query are accepted, as in a full request address. The
// throws come in a fixed order: wrong host or scheme, wrong form, then the port.
LoopbackTarget loopback_target(std::string_view url, bool base_only) {
    std::string_view trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    const SplitUrl parts = split_url(base_only ? trimmed : url);
    // The host must be one of three exact spellings. No name is looked up, and a longer way of
    // writing "::1" is refused.
    if (parts.malformed || parts.scheme != "http" ||
        (parts.hostname != "localhost" && parts.hostname != "127.0.0.1" &&
         parts.hostname != "::1")) {
        throw LocalCheckError(std::string(NOT_LOCAL_MESSAGE));
    }
    // A "?" or "#" with nothing after it is still a query or fragment: the base form has
    // none, and a path appended to it would land in them.
    if (parts.has_userinfo || parts.has_fragment ||
        (base_only &&
         (parts.has_query || (!parts.path.empty() && parts.path != "/" && parts.path != "/v1"))) ||
        (!parts.path.empty() && parts.path.front() != '/')) {
        throw LocalCheckError(std::string(BAD_ADDRESS_MESSAGE));
    }
    // The port has to be written out: an address without one, or with a colon and nothing after
    // it, is not given the usual 80.
    std::uint32_t port = 0;
    bool digits = !parts.port.empty() && parts.port.size() <= 10;
    for (const char c : parts.port) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) {
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    if (!digits || port == 0 || port > 65535) {
        throw LocalCheckError(std::string(NO_PORT_MESSAGE));
    }
    LoopbackTarget target;
    target.host = parts.hostname;
    target.port = static_cast<std::uint16_t>(port);
    // An HTTP request line needs a path, so an empty one becomes "/".
    target.path_and_query = parts.path.empty() ? "/" : parts.path;
    if (parts.has_query) {
        target.path_and_query += "?" + parts.query;
    }
    return target;
}

// Sends one request, a GET if body is null and a POST otherwise, and returns the reply whatever
// its status; only a failed exchange throws. The timeout limits the connecting and a stall, twice
// its value the whole: 1500 ms gives a stall limit of 2 seconds, rounded up, and 3 seconds in all.
HttpReply loopback_request(const LoopbackTarget& target, const std::string* body,
                           std::chrono::milliseconds timeout) {
    curl_global();
    Curl curl(curl_easy_init());
    if (!curl) {
        throw std::bad_alloc();
    }
    const std::string port = std::to_string(target.port);
    // split_url took the brackets away, and a URL needs them around an IPv6 address.
    const std::string host = target.host == "::1" ? "[::1]" : target.host;
    // Put together from the checked parts and not taken from the caller's text, so libcurl
    // connects to the very host and port that were checked.
    const std::string url = "http://" + host + ":" + port + target.path_and_query;
    CurlList headers;
    // "Expect:" without a value removes the header that libcurl may add to larger POST requests,
    // and with it the wait for an interim 100 reply.
    for (const char* header :
         {"Content-Type: application/json", "User-Agent: Ondrivel-R03", "Expect:"}) {
        curl_slist* extended = curl_slist_append(headers.get(), header);
        if (extended == nullptr) {
            throw std::bad_alloc();
        }
        // curl_slist_append returns the head of the same list, so the old pointer is given up
        // before the new one is stored; reset alone would free the list in use. If appending
        // fails, headers still owns what was there.
        headers.release();
        headers.reset(extended);
    }
    // "localhost" is never looked up: it names this computer's two loopback addresses,
    // and the Host header keeps the name.
    CurlList resolve;
    if (target.host == "localhost") {
        resolve.reset(
            curl_slist_append(nullptr, ("localhost:" + port + ":127.0.0.1,[::1]").c_str()));
        if (!resolve) {
            throw std::bad_alloc();
        }
    }

    Transfer transfer;
    // Starts empty, which is how the code after the transfer sees that libcurl wrote no text of
    // its own.
    char error_text[CURL_ERROR_SIZE] = {};
    // The options below keep the exchange on this computer: http only, no redirects, and no proxy,
    // not even one named in the environment. Each request opens a new connection and closes it
    // afterwards.
    CURL* handle = curl.get();
    set(handle, CURLOPT_URL, url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http");
    set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_PROXY, "");
    set(handle, CURLOPT_NOPROXY, "*");
    if (resolve) {
        set(handle, CURLOPT_RESOLVE, resolve.get());
    }
    set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_FORBID_REUSE, 1L);
    set(handle, CURLOPT_FRESH_CONNECT, 1L);
    // libcurl measures a stalled transfer in whole seconds; a shorter question is held to
    // its time by the bound of the whole exchange.
    const long milliseconds = static_cast<long>(std::max<std::int64_t>(timeout.count(), 1));
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds);
    set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(handle, CURLOPT_LOW_SPEED_TIME, std::max(1L, (milliseconds + 999) / 1000));
    set(handle, CURLOPT_TIMEOUT_MS, 2 * milliseconds);
    set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));
    set(handle, CURLOPT_HTTPHEADER, headers.get());
    set(handle, CURLOPT_WRITEFUNCTION, collect_body);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_HEADERFUNCTION, collect_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_ERRORBUFFER, error_text);
    // libcurl keeps the pointer and does not copy the body, so the caller's string must stay
    // unchanged until the transfer ends. The size is given because otherwise libcurl would look
    // for a terminating zero.
    if (body != nullptr) {
        set(handle, CURLOPT_POST, 1L);
        set(handle, CURLOPT_POSTFIELDS, body->data());
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        set(handle, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode result = curl_easy_perform(handle);
    // The flags are read before the result code, since a callback that stops the transfer shows up
    // there as a mere write error. CURLE_FILESIZE_EXCEEDED covers a reply whose announced length
    // is already over the limit.
    if (transfer.body_too_large || result == CURLE_FILESIZE_EXCEEDED) {
        throw core::OSError("ответ сервера больше " + std::to_string(MAX_REPLY_BYTES) + " байт");
    }
    if (transfer.headers_too_large) {
        throw core::OSError("заголовки ответа больше " + std::to_string(MAX_HEADER_BYTES) +
                            " байт");
    }
    if (result != CURLE_OK) {
        throw TransportError(transport_of(result),
                             error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
    // The move is written out because a member of a local object is not moved on return by itself,
    // and the body can be large.
    return std::move(transfer.reply);
}

} // namespace proof_pass
