// libcurl plumbing shared by the HTTPS client and the loopback readiness query: one
// global initialisation, owned handles and the sentences for transport failures.
#pragma once

#include "core/handles.hpp"

#include <curl/curl.h>
#include <string>

namespace model_host::detail {

using CurlEasy = core::UniqueHandle<CURL*, curl_easy_cleanup>;
using CurlMulti = core::UniqueHandle<CURLM*, curl_multi_cleanup>;
using CurlList = core::UniqueHandle<curl_slist*, curl_slist_free_all>;

// A new easy handle after curl's one-time global set-up; raises std::bad_alloc.
CurlEasy new_easy();

// Appends one header line; raises std::bad_alloc.
void append_header(CurlList& list, const std::string& line);

// Raises the OSError kind with our sentence for a failed transfer (TimeoutError for a
// time-out). Never returns.
[[noreturn]] void throw_transport_failure(CURLcode code);

// `reference` (an absolute address or one relative to `base`) as an absolute address.
// Raises OSError "Неверный адрес." when either cannot be read; std::bad_alloc.
std::string resolve_url(const std::string& base, const std::string& reference);

// What a status code means, in Russian words of our own table (never the server's text);
// empty for a code the table does not know.
std::string status_words(long status);

} // namespace model_host::detail
