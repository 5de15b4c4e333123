// HTTPS access, digests and progress lines of model_host.
//
// Entry points:
//   _status()         one status text to the progress callback, or to standard output
//   _open()           an HTTPS GET whose body is read in blocks
//   _head_headers()   the headers of one HTTPS HEAD answer, redirects not followed
//   _head_answer()    its status and headers
//   _resolve_location() a redirect's address resolved against the address it answered
//   _json_from_url()  one JSON document over HTTPS
//   sha256()          a file's SHA-256 in one streaming pass
//   _good_digest()    whether a text is 64 hexadecimal digits
//
// Every request carries the User-Agent "Ondrivel-R10", verifies the server's
// certificate, follows at most a few redirects and only to https addresses, and takes
// no proxy from the environment for loopback addresses. Transport failures are OSError
// kinds (TimeoutError for time-outs, HTTPError for error statuses) whose text is a
// sentence of our own.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace model_host {

// A progress callback: takes one status text; whatever it raises ends the operation.
using ProgressCallback = std::function<void(const std::string&)>;

// An HTTP error status after redirects; status() is the code. what() is "HTTP " + the code,
// then ": " and the code's meaning in Russian words where our table knows it, then ".".
class HTTPError : public core::OSError {
public:
    HTTPError(int status, std::string message)
        : core::OSError("HTTPError", std::move(message)), m_status(status) {}
    int status() const noexcept { return m_status; }

private:
    int m_status;
};

// Request headers in the order they are sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An open response with a final status in 200..299. The body is read in blocks; the
// transfer is closed by close() or the destructor.
class HttpResponse {
public:
    struct Transfer;
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();

    // The final status code.
    int status() const noexcept;
    // The first header of that name (compared without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // Up to `max_bytes` of the body; fewer when the data arrive slowly, empty at the end
    // (also when the server closed early: the caller compares with the length it was
    // told). Raises TimeoutError when no data arrive within the time-out, OSError when
    // the connection breaks.
    std::string read(std::size_t max_bytes);
    // Ends the transfer; reading afterwards gives nothing.
    void close() noexcept;

private:
    std::unique_ptr<Transfer> m_transfer;
};

// Sends `message` to `progress`; without one, prints it on its own line and flushes,
// except a DownloadProgressLine ("@@download|..."), which is dropped.
void _status(const ProgressCallback& progress, const std::string& message);

// Opens a GET of `url` with "User-Agent: Ondrivel-R10" and then `headers` (a header of
// the same name replaces the default). `timeout` bounds the connection set-up and every
// wait for data. Raises the transport's OSError kinds; HTTPError for a final status
// outside 200..299; ValueError for a header with a line break.
std::unique_ptr<HttpResponse> _open(const std::string& url, const HttpHeaders& headers = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(50));

// The headers of the first answer to a HEAD request of `url` (a redirect is not followed;
// statuses 200..399 are answers), with the same rules as _open. Raises the errors of
// _open.
HttpHeaders _head_headers(const std::string& url,
                          std::chrono::milliseconds timeout = std::chrono::seconds(50));

// The status and headers of that first answer.
struct HeadAnswer {
    int status = 0;
    HttpHeaders headers;

    // The first header of that name (compared without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};
HeadAnswer _head_answer(const std::string& url,
                        std::chrono::milliseconds timeout = std::chrono::seconds(50));

// A Location header's address, absolute or relative, resolved against the address it
// answered. Raises OSError "Неверный адрес." for one that cannot be resolved.
std::string _resolve_location(const std::string& base, const std::string& location);

// Reads one JSON document (a map or a list) from `url` with an 18-second time-out; at
// most 32 MiB. Raises the errors of _open, and JSONDecodeError with a sentence for a
// body that is not JSON.
core::Json _json_from_url(const std::string& url);

// The SHA-256 of a file's whole content in lower-case hexadecimal, read in blocks of
// 4194304 bytes. Raises OSError kinds.
std::string sha256(const std::filesystem::path& path);

// True exactly when `value` is 64 hexadecimal digits of either case, nothing around them.
bool _good_digest(std::string_view value) noexcept;

// Sizes the download and hash code share.
inline constexpr std::size_t HASH_BLOCK_BYTES = 4194304;

} // namespace model_host
