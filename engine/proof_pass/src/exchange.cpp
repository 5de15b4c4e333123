/*
 * Speaks the model server's JSON protocol and turns what goes wrong into LocalCheckError, with a
 * sentence for the user and, where there is one, the underlying failure as its cause. request_json
 * is the common path: it serialises the payload, checks the address, sends, judges the status and
 * passes the body to _reply_object. loaded_model and _request_json both go through it. A chat
 * request carries the format from _answer_schema; its reply goes to _completion_content for the
 * text, and to _stopped_at_context_end if the answer was cut.
 */
#include "proof_pass/exchange.hpp"

#include "loopback_http.hpp"
#include "patterns.hpp"
#include "proof_pass/rules.hpp"

#include "core/py.hpp"
#include "core/utf8.hpp"

namespace proof_pass {

namespace {

// The descriptions that follow it begin in lower case, because they finish this sentence.
constexpr std::string_view CONTACT_FAILED = "Не удалось связаться с локальным ИИ: ";
// How much of a server's own error message is quoted after the status.
constexpr std::size_t MAX_QUOTED_MESSAGE = 300;
// How much of an unknown finish reason a sentence quotes.
constexpr std::size_t MAX_QUOTED_REASON = 100;

// Callers inside a handler pass std::current_exception(), which is null anywhere else; the status
// check in request_json builds its cause by hand instead.
[[noreturn]] void fail_contact(const std::string& description, std::exception_ptr cause) {
    LocalCheckError failure(std::string(CONTACT_FAILED) + description);
    failure.set_cause(std::move(cause));
    throw failure;
}

// The server's JSON error form, {"error": {"message": ..., "type": ...}}: its two texts,
// empty when absent.
struct ServerError {
    std::string message;
    std::string type;
};

// Returns nothing if the body is not valid UTF-8, not JSON or has no "error" object. An "error"
// object without usable texts still gives a ServerError, with both fields empty.
std::optional<ServerError> server_error(const std::string& body) {
    if (!core::is_valid_utf8(body)) {
        return std::nullopt;
    }
    try {
        const core::Json value = core::parse_json(body);
        if (!value.is_object() || !value.contains("error") || !value["error"].is_object()) {
            return std::nullopt;
        }
        const core::Json& error = value["error"];
        ServerError found;
        if (error.contains("message") && error["message"].is_string()) {
            // Cut first and stripped afterwards, so that a space left at the cut goes as well.
            found.message = core::py_strip(core::utf8_prefix(
                error["message"].get_ref<const std::string&>(), MAX_QUOTED_MESSAGE));
        }
        if (error.contains("type") && error["type"].is_string()) {
            found.type = error["type"].get<std::string>();
        }
        return found;
    } catch (const core::JSONDecodeError&) {
        // A body that is not JSON adds nothing to the status.
        return std::nullopt;
    }
}

// "HTTP 400 Bad Request: <the server's error message>", the message only when the body
// is the server's JSON error form.
std::string status_description(const HttpReply& reply, const std::optional<ServerError>& error) {
    std::string description = "HTTP " + std::to_string(reply.status);
    if (!reply.reason.empty()) {
        description += " " + reply.reason;
    }
    if (error && !error->message.empty()) {
        description += ": " + error->message;
    }
    return description;
}

// Gives a shared null for a missing name, and for a value that is no object, so lookups can be
// nested without checks between them. The reference points into object, which must outlive it.
const core::Json& member(const core::Json& object, const char* name) {
    static const core::Json absent;
    const auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

} // namespace

// Returns the address in the form to which "/v1/..." paths are appended. An address ending in
// "/v1/" first loses the slash and then "/v1"; the slashes have to go first or the suffix would
// not match.
std::string validate_local_url(std::string_view value) {
    // Called for its checks alone: it throws on an unacceptable address, and its result is
    // dropped.
    loopback_target(value, true);
    std::string_view base = value;
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    if (base.size() >= 3 && base.substr(base.size() - 3) == "/v1") {
        base.remove_suffix(3);
    }
    return std::string(base);
}

namespace {

// Without a payload the request is a GET, with one a POST. Statuses outside 200 to 299 are
// failures, redirects among them, since loopback_request does not follow those.
core::Json request_json(std::string_view url, const std::optional<core::Json>& payload,
                        std::chrono::milliseconds timeout) {
    // Lives until the function returns, because loopback_request gets a pointer to the text and
    // libcurl reads it without copying.
    std::optional<std::string> body;
    if (payload) {
        body = core::dump_spaced(*payload);
    }
    // Stands outside the try, so an address error reaches the caller with its own message and not
    // as a failed contact.
    const LoopbackTarget target = loopback_target(url, false);
    HttpReply reply;
    try {
        // TransportError derives from OSError and has to be caught first. It shows the user a
        // fixed sentence; the plain OSError left for the second handler, for example a reply over
        // the size limit, shows its own text.
        reply = loopback_request(target, body ? &*body : nullptr, timeout);
    } catch (const TransportError& failure) {
        // libcurl's own words stay in the cause, for the log.
        fail_contact(std::string(transport_sentence(failure.transport())),
                     std::current_exception());
    } catch (const core::OSError& failure) {
        fail_contact(failure.what(), std::current_exception());
    }
    if (reply.status < 200 || reply.status > 299) {
        const std::optional<ServerError> error = server_error(reply.body);
        const std::string description = status_description(reply, error);
        auto cause = std::make_exception_ptr(core::OSError(description));
        // The server measured the prompt against its context: nothing about the
        // connection failed, and the same request would fail the same way again.
        if (error && error->type == "exceed_context_size_error") {
            // Thrown without the words about a failed contact. Its cause is a plain OSError, so
            // after_failed_exchange finds no transport failure in it and the pass goes on to the
            // next title.
            LocalCheckError too_long{std::string(PROMPT_OVER_CONTEXT)};
            too_long.set_cause(std::move(cause));
            throw too_long;
        }
        fail_contact(description, std::move(cause));
    }
    return _reply_object(reply.body);
}

} // namespace

core::Json _request_json(std::string_view url, const std::optional<core::Json>& payload,
                         long timeout_seconds) {
    return request_json(url, payload, std::chrono::seconds(timeout_seconds));
}

// Bytes that are not UTF-8 and text that is not JSON count as a failed contact and keep their
// cause. JSON that parses but is no object gets an error of its own, without a cause.
core::Json _reply_object(std::string_view body) {
    core::Json value;
    try {
        core::require_utf8(body);
    } catch (const core::UnicodeDecodeError&) {
        fail_contact("ответ сервера модели не в кодировке UTF-8.", std::current_exception());
    }
    try {
        value = core::parse_json(body);
    } catch (const core::JSONDecodeError&) {
        fail_contact("ответ сервера модели не читается как JSON.", std::current_exception());
    }
    if (!value.is_object()) {
        throw LocalCheckError("ИИ-сервер вернул неожиданный тип JSON.");
    }
    return value;
}

// Asks for the model list and returns the id of its first entry. By Python's rules of truth an id
// that is null, empty, zero or false counts as missing; another id that is not a string is turned
// into text.
std::string loaded_model(std::string_view endpoint, std::chrono::milliseconds timeout) {
    const std::string base = validate_local_url(endpoint);
    const core::Json answer = request_json(base + "/v1/models", std::nullopt, timeout);
    const core::Json& data = member(answer, "data");
    // A "data" that is set but is no list names no model either.
    if (!data.is_array() || data.empty() || !data[0].is_object() ||
        !core::py_truthy(member(data[0], "id"))) {
        throw LocalCheckError("Локальный сервер не сообщил имя загруженной модели.");
    }
    return core::py_str(data[0]["id"]);
}

// Returns the answer text of a finished reply and throws for anything else. Content that is null
// or missing gives an empty string, which is left to the parser of the answer.
std::string _completion_content(const core::Json& answer, std::string_view model_id) {
    if (!answer.is_object()) {
        throw LocalCheckError("ИИ вернул некорректный ответ.");
    }
    // A reply that names no model is accepted; one that does must match model_id exactly.
    const core::Json& model = member(answer, "model");
    if (core::py_truthy(model) &&
        !(model.is_string() && model.get_ref<const std::string&>() == model_id)) {
        throw LocalCheckError(
            "Ответ получен от другой модели. Повторите подключение к выбранной модели.");
    }
    const core::Json& choices = member(answer, "choices");
    if (!choices.is_array() || choices.empty() || !choices[0].is_object()) {
        throw LocalCheckError("ИИ не вернул результат проверки.");
    }
    const core::Json& choice = choices[0];
    const core::Json& reason = member(choice, "finish_reason");
    // Tested ahead of the general rule below, because check_title answers TruncatedAnswerError
    // with a larger budget and other errors with the same one. A missing or null reason passes
    // both tests.
    if (reason == "length" || reason == "max_tokens") {
        throw TruncatedAnswerError("Ответ модели оборван лимитом вывода; нужен полный результат.");
    }
    if (!reason.is_null() && reason != "stop") {
        throw LocalCheckError("Модель не завершила текстовую проверку: " +
                              quoted(core::py_str(reason), MAX_QUOTED_REASON));
    }
    const core::Json& message = member(choice, "message");
    // A content that is neither text nor null is no finished result either.
    if (!message.is_object() || core::py_truthy(member(message, "refusal")) ||
        core::py_truthy(member(message, "tool_calls")) ||
        !(member(message, "content").is_string() || member(message, "content").is_null())) {
        throw LocalCheckError("В ответе отсутствует законченный результат редактирования.");
    }
    const core::Json& content = member(message, "content");
    return content.is_string() ? content.get<std::string>() : std::string();
}

// Tells which limit cut an answer. With a budget of 512, a count of 300 means that the context ran
// out (true), and a count of 512 that the budget was spent (false).
bool _stopped_at_context_end(const core::Json& answer, std::int64_t budget) {
    if (!answer.is_object()) {
        return false;
    }
    // The server counts what it generated in "usage" (and again in "timings"); an answer
    // cut before its budget was spent was cut by the end of the context.
    const core::Json* count = &member(member(answer, "usage"), "completion_tokens");
    if (!core::is_integer(*count)) {
        count = &member(member(answer, "timings"), "predicted_n");
    }
    // Without a usable count the answer is treated as cut by its budget, so check_title may still
    // try a larger one.
    if (!core::is_integer(*count) || budget <= 0) {
        return false;
    }
    // Compared as unsigned, so that a count beyond the int64 range does not turn negative.
    if (count->is_number_unsigned()) {
        return count->get<std::uint64_t>() < static_cast<std::uint64_t>(budget);
    }
    const std::int64_t tokens = count->get<std::int64_t>();
    return tokens >= 0 && tokens < budget;
}

// Builds the response_format of a chat request: an object with exactly these three members, all of
// them required.
core::Json _answer_schema(std::string_view original) {
    // JSON Schema measures strings in characters, so the title is counted in code points and not
    // in bytes.
    const auto length = static_cast<std::int64_t>(core::code_point_count(original));
    core::Json decision = core::Json::object();
    decision["type"] = "string";
    decision["enum"] = core::Json::array({"unchanged", "corrected"});
    core::Json corrected = core::Json::object();
    corrected["type"] = "string";
    corrected["minLength"] = 1;
    // Leaves room for a correction longer than the title. Up to 40 characters the limit is 110, as
    // 2 * 40 + 30 is 110 too; a title of 100 characters allows 230.
    corrected["maxLength"] = std::max<std::int64_t>(110, 2 * length + 30);
    core::Json explanation = core::Json::object();
    explanation["type"] = "string";
    explanation["maxLength"] = 160;
    core::Json properties = core::Json::object();
    properties["decision"] = std::move(decision);
    properties["corrected_text"] = std::move(corrected);
    properties["explanation"] = std::move(explanation);
    core::Json schema = core::Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = core::Json::array({"decision", "corrected_text", "explanation"});
    schema["additionalProperties"] = false;
    core::Json json_schema = core::Json::object();
    json_schema["name"] = "proofreading_result";
    json_schema["strict"] = true;
    json_schema["schema"] = std::move(schema);
    core::Json format = core::Json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(json_schema);
    return format;
}

} // namespace proof_pass
