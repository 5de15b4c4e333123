#include "proof_pass/exchange.hpp"

#include "loopback_http.hpp"
#include "proof_pass/rules.hpp"

#include "core/py.hpp"
#include "core/utf8.hpp"

namespace proof_pass {

namespace {

constexpr std::string_view CONTACT_FAILED = "Не удалось связаться с локальным ИИ: ";
// How much of a server's own error message is quoted after the status.
constexpr std::size_t MAX_QUOTED_MESSAGE = 300;

[[noreturn]] void fail_contact(const std::string& description, std::exception_ptr cause) {
    LocalCheckError failure(std::string(CONTACT_FAILED) + description);
    failure.set_cause(std::move(cause));
    throw failure;
}

// "HTTP 400 Bad Request: <the server's error message>", the message only when the body
// is the server's JSON error form.
std::string status_description(const HttpReply& reply) {
    std::string description = "HTTP " + std::to_string(reply.status);
    if (!reply.reason.empty()) {
        description += " " + reply.reason;
    }
    if (!core::is_valid_utf8(reply.body)) {
        return description;
    }
    try {
        const core::Json body = core::parse_json(reply.body);
        if (body.is_object() && body.contains("error") && body["error"].is_object() &&
            body["error"].contains("message") && body["error"]["message"].is_string()) {
            const std::string message = core::py_strip(core::utf8_prefix(
                body["error"]["message"].get_ref<const std::string&>(), MAX_QUOTED_MESSAGE));
            if (!message.empty()) {
                description += ": " + message;
            }
        }
    } catch (const core::JSONDecodeError&) {
        // A body that is not JSON adds nothing to the status.
    }
    return description;
}

const core::Json& member(const core::Json& object, const char* name) {
    static const core::Json absent;
    const auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

} // namespace

std::string validate_local_url(std::string_view value) {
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

core::Json _request_json(std::string_view url, const std::optional<core::Json>& payload,
                         long timeout_seconds) {
    std::optional<std::string> body;
    if (payload) {
        body = core::dump_spaced(*payload);
    }
    const LoopbackTarget target = loopback_target(url, false);
    HttpReply reply;
    try {
        reply = loopback_request(target, body ? &*body : nullptr, timeout_seconds);
    } catch (const TransportError& failure) {
        // libcurl's own words stay in the cause, for the log.
        fail_contact(std::string(transport_sentence(failure.transport())),
                     std::current_exception());
    } catch (const core::OSError& failure) {
        fail_contact(failure.what(), std::current_exception());
    }
    if (reply.status < 200 || reply.status > 299) {
        const std::string description = status_description(reply);
        fail_contact(description, std::make_exception_ptr(core::OSError(description)));
    }
    core::Json value;
    try {
        core::require_utf8(reply.body);
    } catch (const core::UnicodeDecodeError&) {
        fail_contact("ответ сервера модели не в кодировке UTF-8.", std::current_exception());
    }
    try {
        value = core::parse_json(reply.body);
    } catch (const core::JSONDecodeError&) {
        fail_contact("ответ сервера модели не читается как JSON.", std::current_exception());
    }
    if (!value.is_object()) {
        throw LocalCheckError("ИИ-сервер вернул неожиданный тип JSON.");
    }
    return value;
}

std::string loaded_model(std::string_view endpoint) {
    const std::string base = validate_local_url(endpoint);
    const core::Json answer = _request_json(base + "/v1/models", std::nullopt, 5);
    const core::Json& data = member(answer, "data");
    // A "data" that is set but is no list names no model either.
    if (!data.is_array() || data.empty() || !data[0].is_object() ||
        !core::py_truthy(member(data[0], "id"))) {
        throw LocalCheckError("Локальный сервер не сообщил имя загруженной модели.");
    }
    return core::py_str(data[0]["id"]);
}

std::string _completion_content(const core::Json& answer, std::string_view model_id) {
    if (!answer.is_object()) {
        throw LocalCheckError("ИИ вернул некорректный ответ.");
    }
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
    if (reason == "length" || reason == "max_tokens") {
        throw TruncatedAnswerError("Ответ модели оборван лимитом вывода; нужен полный результат.");
    }
    if (!reason.is_null() && reason != "stop") {
        throw LocalCheckError("Модель не завершила текстовую проверку: " + core::py_str(reason));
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

core::Json _answer_schema(std::string_view original) {
    const auto length = static_cast<std::int64_t>(core::code_point_count(original));
    core::Json decision = core::Json::object();
    decision["type"] = "string";
    decision["enum"] = core::Json::array({"unchanged", "corrected"});
    core::Json corrected = core::Json::object();
    corrected["type"] = "string";
    corrected["minLength"] = 1;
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
