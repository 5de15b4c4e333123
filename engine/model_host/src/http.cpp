// Sections: progress lines; the transfer (libcurl multi, pulled block by block); _open;
// _json_from_url; digests.
#include "model_host/http.hpp"

#include "core/files.hpp"
#include "core/py.hpp"
#include "curl_support.hpp"
#include "model_host/settings.hpp"
#include "seams.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace model_host {

// ---------------------------------------------------------------------------------------
// Progress lines

void _status(const ProgressCallback& progress, const std::string& message) {
    if (progress) {
        progress(message);
        return;
    }
    // Download progress lines are meant for a callback; without one they are dropped instead of
    // filling the console.
    if (message.starts_with("@@download|")) {
        return;
    }
    // Written by length, so a percent sign or a zero byte in the message has no special effect.
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed so that the line shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// The transfer

namespace {

using Clock = std::chrono::steady_clock;

// Counts the header bytes of the whole transfer, with redirects and interim answers added
// together, since the counter is not reset between them.
constexpr std::size_t MAX_HEADER_BYTES = 262144;
constexpr long MAX_REDIRECTS = 5;
// A read returns what has arrived after this long, so a slow connection still reaches
// the caller's progress callback (and its cancellation) between blocks.
constexpr auto PARTIAL_READ_AFTER = std::chrono::milliseconds(200);

// Turns the blank line that ends a header block into an empty view, which is what on_header_line()
// tests for.
std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Header names are case-insensitive in HTTP, so "location" matches "Location".
bool same_name(std::string_view a, std::string_view b) {
    return core::ascii_lower(a) == core::ascii_lower(b);
}

// Loopback never goes through a proxy; the user's own exceptions stay.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            list += ",";
            list += value;
            break;
        }
    }
    return list;
}

} // namespace

// The state of one request, shared by the libcurl callbacks that fill it and the reader that
// empties it. Nothing runs in the background: data move only while pump() runs, on the caller's
// thread. libcurl holds a raw pointer to this object, so it must stay at one address; it therefore
// lives in a unique_ptr and can't be copied.
struct HttpResponse::Transfer {
    // Members are destroyed in reverse order, so the header list and the easy handle go before the
    // multi handle. The destructor has detached the easy handle by then.
    detail::CurlMulti multi;
    detail::CurlEasy easy;
    // libcurl does not copy this list, so it has to live as long as the transfer.
    detail::CurlList request_headers;
    bool attached = false;
    bool follow_redirects = true;
    std::chrono::milliseconds timeout{0};

    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool headers_done = false;
    std::size_t header_bytes = 0;
    bool header_overflow = false;

    std::string body;
    // Bytes of `body` before this position have already been handed out.
    std::size_t body_offset = 0;
    // Once this many unread bytes wait, the body callback pauses the transfer, which keeps memory
    // bounded when the caller reads slowly. read() sets it to its own block size.
    std::size_t pause_above = 65536;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    // Time of the last sign of life from the server. The time-out is measured from here, so it
    // limits silence and not the length of the whole transfer.
    Clock::time_point last_activity = Clock::now();

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { detach(); }

    // Can be called twice: only an attached handle is removed.
    void detach() noexcept {
        if (attached) {
            curl_multi_remove_handle(multi.get(), easy.get());
            attached = false;
        }
    }

    std::size_t available() const noexcept { return body.size() - body_offset; }

    // Tells whether libcurl will go on to another address, so that the headers seen so far are not
    // the final ones. A 3xx answer without Location is final, and so is 304.
    bool follows(long code) const {
        if (!follow_redirects || code < 300 || code > 399 || code == 304) {
            return false;
        }
        return std::any_of(headers.begin(), headers.end(),
                           [](const auto& entry) { return same_name(entry.first, "Location"); });
    }

    void on_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A status line starts a new response, so the headers of a redirect or an interim
            // answer don't mix with those of the final one.
            headers.clear();
            status = 0;
            const std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200.
                // Text that is not a number gives status 0, which start_transfer() refuses.
                const std::optional<std::int64_t> code =
                    core::py_int(line.substr(space + 1, std::min<std::size_t>(3, line.size())));
                status = code ? static_cast<long>(*code) : 0;
            }
            return;
        }
        if (line.empty()) {
            // The end of one response's headers: an interim answer or a redirect that
            // libcurl follows is not the final response.
            if ((status >= 100 && status < 200) || follows(status)) {
                return;
            }
            headers_done = true;
            return;
        }
        // A line that begins with a space or tab continues the value of the header before it; the
        // parts are joined with one space.
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().second += " ";
            headers.back().second += trim_spaces(line);
            return;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        headers.emplace_back(std::string(trim_spaces(line.substr(0, colon))),
                             std::string(trim_spaces(line.substr(colon + 1))));
    }

    static std::size_t header_callback(char* data, std::size_t size, std::size_t count,
                                       void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        self->last_activity = Clock::now();
        self->header_bytes += bytes;
        // Returning a count other than the one received makes libcurl abort the transfer. The flag
        // keeps the real reason, as libcurl itself would report only a write error.
        if (self->header_bytes > MAX_HEADER_BYTES) {
            self->header_overflow = true;
            return 0;
        }
        self->on_header_line(trim_line(std::string_view(data, bytes)));
        return bytes;
    }

    static std::size_t body_callback(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        self->last_activity = Clock::now();
        // Body data prove that the headers are over, even if no blank line was recognised as the
        // end.
        self->headers_done = true;
        // Nothing is stored when pausing, because libcurl delivers the same data again after the
        // transfer resumes; appending first would duplicate them. The test comes before the
        // append, so the buffer can exceed the limit by one delivery.
        if (self->available() >= self->pause_above) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Everything has been read, so the buffer is reused from its start instead of growing.
        if (self->body_offset > 0 && self->body_offset == self->body.size()) {
            self->body.clear();
            self->body_offset = 0;
        }
        self->body.append(data, bytes);
        return bytes;
    }

    // Drives the transfer until `enough()` holds or it ends. Raises TimeoutError when no
    // data arrive for the time-out.
    template <typename Enough> void pump(Enough enough) {
        // `enough` has to hold by the time the buffer reaches pause_above; otherwise the loop
        // would resume and pause again without progress. Both callers keep to this: read() asks
        // for no more than pause_above, and start_transfer() waits only for the headers.
        while (!enough() && !done) {
            if (paused) {
                // Cleared before the call, since curl_easy_pause may run the body callback at once
                // and that may set it again. For the same reason the loop then goes back to test
                // `enough`.
                paused = false;
                curl_easy_pause(easy.get(), CURLPAUSE_CONT);
                continue;
            }
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi.get(), &running);
            if (performed == CURLM_OUT_OF_MEMORY) {
                throw std::bad_alloc();
            }
            if (performed != CURLM_OK) {
                throw core::OSError("Ошибка сети (код " + std::to_string(performed) + ").");
            }
            int queued = 0;
            // Only one easy handle is attached, so a finished message can only be about this
            // transfer.
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            // Tested before the time-out, so data or an end that has just arrived is not reported
            // as silence.
            if (enough() || done) {
                return;
            }
            const auto idle = Clock::now() - last_activity;
            if (idle >= timeout) {
                throw core::TimeoutError("Сервер не ответил вовремя.");
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - idle);
            // At least 1 ms avoids a busy loop, and at most 100 ms lets a condition that depends
            // on time, such as the partial read, be tested again soon: 18000 ms left still waits
            // only 100.
            const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 100));
            curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        }
    }

    [[noreturn]] void throw_failure() const {
        // Comes first because the result code for this case says only that a callback refused the
        // data.
        if (header_overflow) {
            throw core::OSError("Сервер прислал слишком длинные заголовки.");
        }
        detail::throw_transport_failure(result);
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : m_transfer(std::move(transfer)) {}

// Defined here because the unique_ptr needs the complete Transfer type to delete it.
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const noexcept {
    // Gives 0 once the response is closed.
    return static_cast<int>(m_transfer ? m_transfer->status : 0);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    if (!m_transfer) {
        return std::nullopt;
    }
    // The first header of that name wins if it was sent more than once.
    for (const auto& [key, value] : m_transfer->headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Returns up to max_bytes, and an empty string at the end of the body, after close() or when zero
// bytes are asked for. It may return less than asked before the end, so callers loop until it is
// empty.
std::string HttpResponse::read(std::size_t max_bytes) {
    if (!m_transfer || max_bytes == 0) {
        return {};
    }
    Transfer& transfer = *m_transfer;
    transfer.pause_above = max_bytes;
    const auto started = Clock::now();
    // The silence is counted from this call, so time the caller spent on the previous block is not
    // held against the server.
    transfer.last_activity = started;
    // Ends with a full block, or with whatever is there after 200 ms: if 300000 bytes of a
    // requested 1048576 have come by then, those are returned. With nothing received it waits on
    // until data, the end or the time-out.
    transfer.pump([&] {
        return transfer.available() >= max_bytes ||
               (transfer.available() > 0 && Clock::now() - started >= PARTIAL_READ_AFTER);
    });
    // Reached only when the transfer has ended. Bytes that arrived before a failure are handed out
    // first, and the error is raised by the later call that finds the buffer empty.
    if (transfer.available() == 0) {
        // A body that ends before its announced length reads as the end; the caller
        // compares the count with what was announced.
        if (transfer.done && transfer.result != CURLE_OK && transfer.result != CURLE_PARTIAL_FILE) {
            transfer.throw_failure();
        }
        return {};
    }
    const std::size_t take = std::min(max_bytes, transfer.available());
    std::string block = transfer.body.substr(transfer.body_offset, take);
    transfer.body_offset += take;
    // Drops the consumed text in one go; until then only the offset moves, so the rest is not
    // shifted at each read.
    if (transfer.body_offset == transfer.body.size()) {
        transfer.body.clear();
        transfer.body_offset = 0;
    }
    return block;
}

void HttpResponse::close() noexcept {
    // Destroying the transfer also detaches it from libcurl, so an unfinished download stops here.
    m_transfer.reset();
}

// ---------------------------------------------------------------------------------------
// _open

namespace {

enum class Method { get, head };

// Starts a request and drives it until the final answer's headers are in.
std::unique_ptr<HttpResponse::Transfer> start_transfer(const std::string& url,
                                                       const HttpHeaders& headers,
                                                       std::chrono::milliseconds timeout,
                                                       Method method, bool follow_redirects) {
    // The default stands first, so a caller's own User-Agent replaces it in the loop below. The
    // same holds for a name given twice: the last value is sent, once.
    HttpHeaders sent{{"User-Agent", "Ondrivel-R10"}};
    for (const auto& header : headers) {
        const std::string& name = header.first;
        const std::string& value = header.second;
        const auto line_break = [](std::string_view text) {
            // The explicit length keeps the zero byte in the set. A line break inside a name or
            // value would otherwise start a new header line in the request.
            return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
        };
        if (name.empty() || line_break(name) || line_break(value) ||
            name.find(':') != std::string::npos) {
            throw core::ValueError("Недопустимый заголовок запроса.");
        }
        const auto same = std::find_if(sent.begin(), sent.end(), [&](const auto& entry) {
            return same_name(entry.first, name);
        });
        if (same != sent.end()) {
            same->second = value;
        } else {
            sent.emplace_back(name, value);
        }
    }
    // Refused before any handle is created; the fourth character of the set is the space.
    if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
        throw core::OSError("Неверный адрес.");
    }

    auto transfer = std::make_unique<HttpResponse::Transfer>();
    transfer->follow_redirects = follow_redirects;
    transfer->easy = detail::new_easy();
    transfer->multi.reset(curl_multi_init());
    if (!transfer->multi) {
        throw std::bad_alloc();
    }
    // This one value limits both the connection phase and the silence that pump() allows.
    transfer->timeout = seams::http_timeout(timeout);
    for (const auto& [name, value] : sent) {
        detail::append_header(transfer->request_headers, name + ": " + value);
    }
    // Without a file of its own the request uses libcurl's default authorities. libcurl copies
    // string options, so these locals need not outlive the function.
    const std::optional<std::filesystem::path> authorities = ca_file();
    const std::string no_proxy = no_proxy_list();

    CURL* easy = transfer->easy.get();
    // Every option is checked, so a request never starts with a setting that libcurl refused, such
    // as the limit to https.
    const auto set = [](CURLcode code) {
        if (code == CURLE_OUT_OF_MEMORY) {
            throw std::bad_alloc();
        }
        if (code != CURLE_OK) {
            detail::throw_transport_failure(code);
        }
    };
    set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L));
    if (method == Method::head) {
        set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    }
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS));
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_headers.get()));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(transfer->timeout.count())));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    if (authorities) {
        set(curl_easy_setopt(easy, CURLOPT_CAINFO, authorities->c_str()));
    }
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::header_callback));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::body_callback));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()));

    if (curl_multi_add_handle(transfer->multi.get(), easy) != CURLM_OK) {
        throw std::bad_alloc();
    }
    // Set only after the handle was added, so that detach() never removes one that was not.
    transfer->attached = true;
    // Restarts the clock, which had been running since the object was created.
    transfer->last_activity = Clock::now();
    HttpResponse::Transfer& running = *transfer;
    // Some of the body may already be in the buffer when this returns; read() hands it out later.
    running.pump([&] { return running.headers_done; });
    if (!running.headers_done) {
        // A transfer that ended without an error but without final headers has no result code to
        // report, so it gets its own message.
        if (running.done && running.result == CURLE_OK) {
            throw core::OSError("Сервер не прислал ответ.");
        }
        running.throw_failure();
    }
    // When redirects are not followed, a 3xx answer is a valid result and the caller can look at
    // its Location: 302 passes for _head_answer() but raises HTTPError for _open().
    const long last_good = follow_redirects ? 299 : 399;
    if (running.status < 200 || running.status > last_good) {
        // The code stays as it is; its words are the interface's, so the window can show
        // them in either language.
        const std::string words = detail::status_words(running.status);
        throw HTTPError(static_cast<int>(running.status),
                        "HTTP " + std::to_string(running.status) +
                            (words.empty() ? std::string() : ": " + words) + ".");
    }
    return transfer;
}

} // namespace

std::unique_ptr<HttpResponse> _open(const std::string& url, const HttpHeaders& headers,
                                    std::chrono::milliseconds timeout) {
    // Returns with the headers in; the body is fetched as the caller reads.
    return std::make_unique<HttpResponse>(start_transfer(url, headers, timeout, Method::get, true));
}

HeadAnswer _head_answer(const std::string& url, std::chrono::milliseconds timeout) {
    const std::unique_ptr<HttpResponse::Transfer> transfer =
        start_transfer(url, {}, timeout, Method::head, false);
    // The headers are copied out because the transfer ends with this function.
    return HeadAnswer{static_cast<int>(transfer->status), transfer->headers};
}

HttpHeaders _head_headers(const std::string& url, std::chrono::milliseconds timeout) {
    return _head_answer(url, timeout).headers;
}

std::optional<std::string> HeadAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string _resolve_location(const std::string& base, const std::string& location) {
    return detail::resolve_url(base, location);
}

// ---------------------------------------------------------------------------------------
// _json_from_url

namespace {

constexpr std::size_t MAX_JSON_BYTES = 33554432;
constexpr std::size_t MAX_JSON_DEPTH = 64;
// Limits the whole download. The time-out in pump() starts again with each piece of data, so a
// server that sends a few bytes at a time would never reach it.
constexpr auto JSON_TOTAL_TIME = std::chrono::seconds(120);

// Nesting depth of a JSON text, counted outside strings; the parser is not asked to
// build a value nested deeper than anything a release list holds.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets after it are still ignored.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Depth 64 passes and 65 fails with the limit used here.
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace

core::Json _json_from_url(const std::string& url) {
    const auto started = Clock::now();
    std::string text;
    {
        // The inner block closes the connection before the text is checked and parsed.
        std::unique_ptr<HttpResponse> response = _open(url, {}, std::chrono::seconds(18));
        for (;;) {
            std::string block = response->read(1048576);
            if (block.empty()) {
                break;
            }
            // Tested before the append, so the text never grows beyond the limit.
            if (text.size() + block.size() > MAX_JSON_BYTES) {
                throw core::OSError("Ответ сервера слишком велик.");
            }
            text += block;
            if (Clock::now() - started > JSON_TOTAL_TIME) {
                throw core::TimeoutError("Сервер не ответил вовремя.");
            }
        }
    }
    const std::string refusal = "Сервер прислал ответ, который не является документом JSON.";
    if (!nesting_within(text, MAX_JSON_DEPTH)) {
        throw core::JSONDecodeError(refusal);
    }
    // Any parse error becomes the same JSONDecodeError as excessive nesting, with the original
    // kept as its cause.
    try {
        return core::parse_json(text);
    } catch (const core::ValueError&) {
        core::JSONDecodeError failure(refusal);
        failure.set_cause(std::current_exception());
        throw failure;
    }
}

// ---------------------------------------------------------------------------------------
// Digests

std::string sha256(const std::filesystem::path& path) {
    return core::file_sha256(path, HASH_BLOCK_BYTES);
}

bool _good_digest(std::string_view value) noexcept {
    // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits. Both cases pass, so a comparison of
    // digests as text has to allow for that.
    if (value.size() != 64) {
        return false;
    }
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

} // namespace model_host
