// The pass's only road to the network: the local model server on the loopback address.
//
//   validate_local_url()   a server address -> its base form, or a refusal
//   loaded_model()         the id of the model the server has loaded
//   _request_json()        one JSON request over loopback HTTP -> the reply's object
//   _reply_object()        a reply body -> its JSON object, or the exchange's refusal
//   _completion_content()  the text the model wrote in a chat-completion answer
//   _stopped_at_context_end()  whether a cut answer ran into the end of the context
//   _answer_schema()       the strict answer format for one title text
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proof_pass {

// The default server address; the runtime always passes the chosen model's own.
inline constexpr std::string_view DEFAULT_ENDPOINT = "http://127.0.0.1:18191";

// Takes a server address; returns it without trailing "/" and without a trailing "/v1",
// spelled as given. Raises LocalCheckError for an address that is not plain HTTP on
// localhost, 127.0.0.1 or [::1], that carries credentials, a query, a fragment or another
// path, or that lacks a port from 1 to 65535.
std::string validate_local_url(std::string_view value);

// Takes a server address and a time-out (as _request_json's: the connection and each wait
// for data; the whole question at most twice that); returns the id (as text) of the first
// model of "/v1/models". Raises LocalCheckError as validate_local_url and _request_json
// do, and when the answer names no model.
std::string loaded_model(std::string_view endpoint = DEFAULT_ENDPOINT,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Takes a loopback URL, an optional JSON payload (POSTed in the host's JSON form with
// non-ASCII kept; a GET without it) and a time-out in whole seconds that bounds the
// connection and each wait for data; returns the reply's JSON object. Raises
// LocalCheckError "ИИ-сервер вернул неожиданный тип JSON." for another JSON value and
// "Не удалось связаться с локальным ИИ: " + a Russian description (the failure as its
// cause, libcurl's own text included) for every other failure: a refused, broken or
// timed-out connection, a status other than 2xx (redirects are not followed), a body over
// 4000000 bytes, invalid UTF-8 or JSON; LocalCheckError PROMPT_OVER_CONTEXT (the status as
// its cause) when the server's error body says the prompt exceeds its context. A payload
// that cannot be written raises core::ValueError or core::UnicodeEncodeError unchanged.
core::Json _request_json(std::string_view url, const std::optional<core::Json>& payload = {},
                         long timeout_seconds = 100);

// Takes the body of a 2xx reply; returns its JSON object. Raises LocalCheckError as
// _request_json does for a body that is not strict UTF-8 JSON or not an object.
core::Json _reply_object(std::string_view body);

// Takes a chat-completion answer and the loaded model's id; returns the first choice's
// message content ("" when absent or null). Raises TruncatedAnswerError for an answer cut
// by the output limit and LocalCheckError for another model, no usable choice, an
// unfinished answer, a refusal or tool calls.
std::string _completion_content(const core::Json& answer, std::string_view model_id);

// Takes a chat-completion answer cut by a limit and the request's output budget; returns
// whether the server generated fewer tokens than the budget (its usage.completion_tokens,
// else timings.predicted_n), so that the end of its context, not the budget, cut the
// answer. False when the answer carries neither count.
bool _stopped_at_context_end(const core::Json& answer, std::int64_t budget);

// Takes the title text being checked; returns a new strict answer format (the request's
// "response_format") whose corrected_text may hold max(110, 2n + 30) characters.
core::Json _answer_schema(std::string_view original);

// The reason a title ends at once when its request does not fit the server's context.
inline constexpr std::string_view PROMPT_OVER_CONTEXT =
    "Титр вместе с соседними титрами слишком длинный для контекста модели. "
    "Разделите титр на несколько титров.";

// The largest reply body read, in bytes.
inline constexpr std::size_t MAX_REPLY_BYTES = 4000000;

} // namespace proof_pass
