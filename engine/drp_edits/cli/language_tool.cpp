/*
 * Checks the grammar of titles by posting them one at a time to a LanguageTool server on the same
 * computer and reshaping its answers into JSON records. grammar_check chooses the address and
 * builds a LanguageToolChecker, whose constructor validates that address and probes the server
 * before any text is sent. Probe and checks all go through State::request, which reuses one curl
 * handle, so calls on one checker must not overlap. Any failure leaves as an exception, and the
 * report gathered so far is lost with it.
 */
#include "language_tool.hpp"

#include "core/errors.hpp"
#include "core/handles.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <curl/curl.h>
#include <exception>

namespace drp_edits::cli {

namespace {

// Largest answer accepted from the checker.
constexpr std::size_t MAX_ANSWER_BYTES = 64u << 20;
constexpr long CONNECT_TIMEOUT_SECONDS = 5;
// Covers the whole transfer, including the time spent connecting.
constexpr long REQUEST_TIMEOUT_SECONDS = 300;

using Curl = core::UniqueHandle<CURL*, curl_easy_cleanup>;
using CurlUrl = core::UniqueHandle<CURLU*, curl_url_cleanup>;
using CurlText = core::UniqueHandle<char*, curl_free>;
using CurlHeaders = core::UniqueHandle<curl_slist*, curl_slist_free_all>;

// The one address family the checker may live at: this computer.
bool loopback_host(std::string host) {
    if (host == "localhost") {
        return true;
    }
    // libcurl returns an IPv6 host in brackets, as in "[::1]", but inet_pton accepts only the bare
    // address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // Other names are refused without a DNS lookup, even if they would resolve to this computer.
    return false;
}

// The base address without a trailing "/"; refuses one that is not http(s) on loopback.
std::string checked_base(const std::string& url) {
    const std::string refusal =
        "LanguageTool server address must be on this computer (http://127.0.0.1, ::1 or "
        "localhost): " +
        url;
    CurlUrl parsed(curl_url());
    if (!parsed) {
        throw std::bad_alloc();
    }
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw core::ValueError(refusal);
    }
    // Gives an empty string for a part the address lacks, which is what the tests for user and
    // query below rely on. libcurl allocates the text, and CurlText frees it even if making the
    // string throws.
    const auto part = [&](CURLUPart which) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
            return std::string();
        }
        CurlText owned(text);
        return std::string(owned.get());
    };
    const std::string scheme = part(CURLUPART_SCHEME);
    // A query must be absent because request paths are appended to the end of the base and would
    // become part of it.
    if ((scheme != "http" && scheme != "https") || !loopback_host(part(CURLUPART_HOST)) ||
        !part(CURLUPART_USER).empty() || !part(CURLUPART_QUERY).empty()) {
        throw core::ValueError(refusal);
    }
    std::string base = url;
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

struct Answer {
    long status = 0;
    std::string body;
    bool too_large = false;
};

// Called by libcurl for each block received. Returning less than the block's size makes libcurl
// abort the transfer, and the flag tells an oversized answer from other failures. No exception may
// cross the C code of libcurl, hence noexcept and the catch.
size_t collect(char* data, size_t size, size_t count, void* user) noexcept {
    auto& answer = *static_cast<Answer*>(user);
    const std::size_t bytes = size * count;
    if (answer.body.size() + bytes > MAX_ANSWER_BYTES) {
        answer.too_large = true;
        return 0;
    }
    try {
        answer.body.append(data, bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return bytes;
}

// Percent-encodes a value so that it cannot end its form field: "a&b" becomes "a%26b". libcurl
// measures the text with strlen when the length is 0, so even an empty view must point at a
// terminated buffer.
std::string form_value(CURL* curl, std::string_view text) {
    CurlText escaped(curl_easy_escape(curl, text.data(), static_cast<int>(text.size())));
    if (!escaped) {
        throw std::bad_alloc();
    }
    return escaped.get();
}

// Returns a shared null value if `record` is not an object or lacks the name, so lookups can be
// chained without checks between them. Otherwise the reference points into `record`, which must
// outlive it.
const core::Json& member(const core::Json& record, const char* name) {
    static const core::Json none;
    if (!record.is_object()) {
        return none;
    }
    const auto found = record.find(name);
    return found == record.end() ? none : *found;
}

} // namespace

struct LanguageToolChecker::State {
    std::string base;
    std::string language;
    Curl curl;
    CurlHeaders headers;

    // One request; `form` empty means GET. Raises core::OSError for transport failures.
    Answer request(const std::string& path, const std::string* form) {
        // Clears the options of the previous request, which still point at its finished Answer and
        // form, but keeps open connections for reuse.
        curl_easy_reset(curl.get());
        Answer answer;
        const std::string url = base + path;
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        // The checker is on this computer: no proxy may see the texts, no redirect may
        // lead elsewhere.
        curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
        // Only a null pointer leaves the request a GET; an empty string would still be posted.
        if (form != nullptr) {
            // The whole form goes at once, without waiting for "100 Continue".
            curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
            // libcurl keeps this pointer without copying the data, so the form must stay alive and
            // unchanged until the transfer ends.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, form->c_str());
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(form->size()));
        }
        const CURLcode result = curl_easy_perform(curl.get());
        // Must come before the test of `result`: an aborted write is also a curl error and would
        // be reported as a transport failure.
        if (answer.too_large) {
            throw core::ValueError("LanguageTool answer is larger than " +
                                   std::to_string(MAX_ANSWER_BYTES) + " bytes");
        }
        if (result != CURLE_OK) {
            throw core::OSError(std::string("LanguageTool server ") + url + ": " +
                                curl_easy_strerror(result));
        }
        // HTTP error statuses do not count as curl failures here, so callers must check the status
        // themselves.
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }
};

LanguageToolChecker::LanguageToolChecker(std::string base_url, std::string language)
    : m_state(std::make_unique<State>()) {
    m_state->base = checked_base(base_url);
    m_state->language = std::move(language);
    m_state->curl.reset(curl_easy_init());
    // A header name with nothing after the colon tells libcurl to leave that header out.
    m_state->headers.reset(curl_slist_append(nullptr, "Expect:"));
    if (!m_state->curl || !m_state->headers) {
        throw std::bad_alloc();
    }
    try {
        const Answer answer = m_state->request("/v2/languages", nullptr);
        if (answer.status != 200) {
            throw core::OSError("LanguageTool server " + m_state->base + " answered HTTP " +
                                std::to_string(answer.status));
        }
    } catch (const core::OSError&) {
        // An unreachable server and a status other than 200 both end here as one message that
        // LanguageTool is missing, with the original error kept as the cause. A refused address is
        // thrown earlier and keeps its own message.
        core::RuntimeError missing{std::string(LANGUAGE_TOOL_MISSING)};
        missing.set_cause(std::current_exception());
        throw missing;
    }
}

// Defined here because std::unique_ptr needs the complete State to delete it.
LanguageToolChecker::~LanguageToolChecker() = default;

core::Json LanguageToolChecker::check(std::string_view text) {
    const std::string form = "text=" + form_value(m_state->curl.get(), text) +
                             "&language=" + form_value(m_state->curl.get(), m_state->language);
    const Answer answer = m_state->request("/v2/check", &form);
    if (answer.status != 200) {
        // Quotes at most 500 bytes of the body, so a long error page cannot flood the message.
        throw core::RuntimeError("LanguageTool refused the check (HTTP " +
                                 std::to_string(answer.status) +
                                 "): " + answer.body.substr(0, 500));
    }
    const core::Json reply = core::parse_json(answer.body);
    // `matches` refers into `reply`, so `reply` has to live until the loop is done.
    const core::Json& matches = member(reply, "matches");
    if (!matches.is_array()) {
        throw core::ValueError("LanguageTool answer has no list of matches");
    }
    core::Json records = core::Json::array();
    for (const core::Json& match : matches) {
        core::Json suggestions = core::Json::array();
        const core::Json& replacements = member(match, "replacements");
        if (replacements.is_array()) {
            for (const core::Json& replacement : replacements) {
                if (suggestions.size() == MAX_SUGGESTIONS) {
                    break;
                }
                suggestions.push_back(member(replacement, "value"));
            }
        }
        core::Json record = core::Json::object();
        record["message"] = member(match, "message");
        record["rule_id"] = member(member(match, "rule"), "id");
        // Offset and length are passed on in the server's own units, without conversion. Fields
        // missing from a match become null and do not cause an error.
        record["offset"] = member(match, "offset");
        record["error_length"] = member(match, "length");
        record["suggestions"] = std::move(suggestions);
        records.push_back(std::move(record));
    }
    return records;
}

core::Json grammar_check(const core::Json& titles, std::string_view language) {
    const char* configured = std::getenv(LANGUAGE_TOOL_URL_VARIABLE);
    const std::string url = configured != nullptr && *configured != '\0'
                                ? std::string(configured)
                                : std::string(LANGUAGE_TOOL_DEFAULT_URL);
    // Built before the titles are looked at, so an absent server is reported even for an empty or
    // malformed list.
    LanguageToolChecker checker(url, std::string(language));
    core::Json report = core::Json::array();
    if (!titles.is_array()) {
        throw core::TypeError("The titles to check must be a list");
    }
    for (const core::Json& title : titles) {
        if (!title.is_object()) {
            throw core::TypeError("A title to check must be an object");
        }
        // The subscripts below rely on these keys. Only their presence is checked, so a null id
        // passes through to the report.
        for (const char* name : {"id", "sequence_file", "new_text"}) {
            if (!title.contains(name)) {
                throw core::KeyError(std::string("'") + name + "'");
            }
        }
        const core::Json& text = title["new_text"];
        if (!text.is_string()) {
            throw core::TypeError("A title's new_text must be a string");
        }
        core::Json record = core::Json::object();
        record["id"] = title["id"];
        record["sequence_file"] = title["sequence_file"];
        record["text"] = text;
        // Each title is sent before the next one is validated, so a malformed entry stops the run
        // after earlier texts have already been checked.
        record["matches"] = checker.check(text.get_ref<const std::string&>());
        report.push_back(std::move(record));
    }
    return report;
}

} // namespace drp_edits::cli
