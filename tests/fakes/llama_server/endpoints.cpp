/*
 * Turns one parsed HTTP request into the Response that the connection code sends, or into an order
 * to break the connection instead. answer() picks the route; a chat request goes on to chat(),
 * which finds the scripted step for its title, and then to step_answer(), which builds the reply
 * from that step. Until set_ready() has been called no route is looked at and the reply is 503.
 * answer() can run on several threads at once: m_slot lets one scripted chat answer through at a
 * time and also guards the per-title counters and the id counter, while m_record_lock guards the
 * request log.
 */
#include "endpoints.hpp"

#include <ctime>
#include <fstream>
#include <thread>

namespace fake_llama {

namespace {

constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// The replace handler swaps bytes that are no valid UTF-8 for U+FFFD, where the strict default
// would make dump() throw. Indent -1 keeps the JSON on one line without blanks, the form in which
// the tests compare bodies as text.
Response json_response(int status, const Json& body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", JSON_TYPE);
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

Response error_response(int status, const std::string& message, const std::string& type) {
    Json error = Json::object();
    error["code"] = status;
    error["message"] = message;
    error["type"] = type;
    return json_response(status, Json{{"error", error}});
}

// Sets its keys in the order message, type, code, unlike error_response(): the loading test
// compares this body as text, so building it with that helper would change the bytes.
Response loading() {
    Json error = Json::object();
    error["message"] = "Loading model";
    error["type"] = "unavailable_error";
    error["code"] = 503;
    return json_response(503, Json{{"error", error}});
}

// Whitespace inside the object as the grammar lets a model write it: a blank line after
// the brace, an indented key, blanks around one colon.
std::string grammar_spaced(const Json& object) {
    // The position of a key picks its spacing: the first is written tight, the second follows a
    // blank line and 16 blanks with " : " after it, the later ones follow a tab with ": ". So
    // {"a":1,"b":2,"c":3} has "a":1 then "b" : 2 then "c": 3, and an empty object becomes "{ }".
    std::string out = "{";
    std::size_t index = 0;
    for (const auto& [key, value] : object.items()) {
        const std::string key_text = Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        const std::string value_text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (index == 0) {
            out += key_text + ":" + value_text;
        } else if (index == 1) {
            out += ",\n\n                " + key_text + " : " + value_text;
        } else {
            out += ",\t" + key_text + ": " + value_text;
        }
        ++index;
    }
    return out + " }";
}

// Cuts to at most `bytes` bytes without splitting a character. A byte of the form 10xxxxxx
// continues a character, so the cut moves left until it stands before a first byte: "aé" is 61 C3
// A9, and a cut at 2 would part C3 from A9, so it falls back to 1 and leaves "a".
std::string utf8_cut(const std::string& text, std::size_t bytes) {
    if (bytes >= text.size()) {
        return text;
    }
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) {
        --bytes;
    }
    return text.substr(0, bytes);
}

// Looks a key up without throwing: a value that is no object and a key that is missing both give
// the shared null. The result refers into `object`, so it must not outlive it.
const Json& member(const Json& object, const char* name) {
    static const Json absent;
    if (!object.is_object()) {
        return absent;
    }
    const auto found = object.find(name);
    return found == object.end() ? absent : *found;
}

} // namespace

// Rounds up, so 0 bytes cost 0 tokens, 1 to 4 bytes cost 1 and 5 bytes cost 2. step_answer()
// relies on the factor of four when it turns a token limit back into a byte count.
long tokens_of(const std::string& text) {
    return static_cast<long>((text.size() + 3) / 4);
}

// Keeps references to the arguments and the script, so both must outlive this object. Without an
// alias the server goes by its model argument.
Endpoints::Endpoints(const Arguments& arguments, const Script& script)
    : m_arguments(arguments), m_script(script),
      m_alias(arguments.alias.empty() ? arguments.model : arguments.alias) {}

void Endpoints::record(const Request& request, Json timing) {
    if (m_script.record.empty()) {
        return;
    }
    // One JSON object per line. Headers and body are added only when the script asks for them; of
    // a header sent twice the last value stays.
    Json line = Json::object();
    line["method"] = request.method;
    line["path"] = request.target;
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        headers[name] = value;
    }
    if (m_script.record_bodies) {
        line["headers"] = std::move(headers);
        line["body"] = request.body;
    }
    line["handle_us"] = std::move(timing);
    // Held until the line is written, so that lines of parallel requests do not mix. `file` is
    // destroyed before the guard, which flushes and closes it while the lock is still held.
    const std::lock_guard<std::mutex> guard(m_record_lock);
    std::ofstream file(m_script.record, std::ios::app | std::ios::binary);
    file << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

Response Endpoints::answer(const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    Response response;
    // Without a '?' find() gives npos and substr() keeps the whole target; "/health?x=1" is routed
    // as "/health".
    const std::string path = request.target.substr(0, request.target.find('?'));
    // Checked before the routes, so an unknown path also gets 503 rather than 404 while the model
    // loads.
    if (!m_ready) {
        response = loading();
    } else if (request.method == "GET" && (path == "/health" || path == "/v1/health")) {
        response = json_response(200, Json{{"status", "ok"}});
    } else if (request.method == "GET" && (path == "/v1/models" || path == "/models")) {
        if (m_script.models_body) {
            response = json_response(200, *m_script.models_body);
        } else {
            Json model = Json::parse(R"({"name":"","model":"","modified_at":"","size":"",
                "digest":"","type":"model","description":"","tags":[""],
                "capabilities":["completion"],"parameters":"","details":{"parent_model":"",
                "format":"gguf","family":"","families":[""],"parameter_size":"",
                "quantization_level":""}})");
            model["name"] = m_alias;
            model["model"] = m_alias;
            Json data = Json::object();
            data["id"] = m_alias;
            data["aliases"] = Json::array({m_alias});
            data["tags"] = Json::array();
            data["object"] = "model";
            data["created"] = static_cast<long long>(std::time(nullptr));
            data["owned_by"] = "llamacpp";
            data["meta"] = Json::parse(R"({"vocab_type":1,"n_vocab":32000,"n_ctx":4096,
                "n_ctx_train":4096,"n_embd":64,"n_params":4170048,"size":16680192,
                "ftype":"all F32"})");
            // Replaces the 4096 of the template with the context size the server was started with,
            // the same number chat() holds prompts against.
            data["meta"]["n_ctx"] = m_arguments.context;
            Json body = Json::object();
            body["models"] = Json::array({model});
            body["object"] = "list";
            body["data"] = Json::array({data});
            response = json_response(200, body);
        }
    } else if (request.method == "POST" &&
               (path == "/v1/chat/completions" || path == "/chat/completions")) {
        response = chat(request);
    } else {
        response = error_response(404, "File Not Found", "not_found_error");
    }
    // Written before the reply goes back to the connection code, so a request whose step kills the
    // process before answering still leaves its line. The time includes the wait for the slot and
    // the scripted delay.
    record(request, std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count());
    return response;
}

Response Endpoints::chat(const Request& request) {
    Json body;
    try {
        body = Json::parse(request.body);
    } catch (const Json::parse_error& failure) {
        // A body that does not parse gives 500 with the parser's own message; a body that parses
        // but has no "messages" gives 400.
        return error_response(500, failure.what(), "server_error");
    }
    if (!body.is_object() || !body.contains("messages")) {
        return error_response(400, "'messages' is required", "invalid_request_error");
    }
    // The key must be tested before it is read, since operator[] on a const object requires it to
    // exist. The string "yes" is refused with "expected boolean, got string".
    const Json& kwargs = member(body, "chat_template_kwargs");
    if (kwargs.is_object() && kwargs.contains("enable_thinking") &&
        !kwargs["enable_thinking"].is_boolean()) {
        return error_response(400,
                              "invalid type for \"enable_thinking\" (expected boolean, got " +
                                  std::string(kwargs["enable_thinking"].type_name()) + ")",
                              "invalid_request_error");
    }
    // `prompt` joins the text of all messages for the token count, while `user` ends as the last
    // user message. Content that is no string adds nothing to either.
    std::string prompt;
    std::string user;
    if (body["messages"].is_array()) {
        for (const Json& message : body["messages"]) {
            const Json& content = member(message, "content");
            if (content.is_string()) {
                prompt += content.get<std::string>();
                if (member(message, "role") == "user") {
                    user = content.get<std::string>();
                }
            }
        }
    }
    // The scripted answers are keyed by the title text of the proofreading request.
    std::string title = user;
    try {
        const Json request_object = Json::parse(user);
        const Json& current = member(request_object, "текущий_титр_для_проверки");
        if (current.is_string()) {
            title = current.get<std::string>();
        }
    } catch (const Json::exception&) {
        // A user message that is no proofreading request is keyed as it is.
    }
    // Taken only after the checks above, so a malformed request is refused without waiting. It
    // stays held through the scripted delay to the end of the method.
    const std::lock_guard<std::mutex> slot(m_slot);
    // Counts from 0 for each title, and counts a request even if its prompt is then refused as too
    // long.
    const std::size_t index = m_seen[title]++;
    Json step;
    if (m_script.answers.contains(title)) {
        const Json& entry = m_script.answers[title];
        if (entry.is_array() && !entry.empty()) {
            // The last step of a list repeats: with three steps the requests get steps 0, 1, 2, 2,
            // 2. An entry that is no list serves each request for its title.
            step = entry[std::min(index, entry.size() - 1)];
        } else {
            step = entry;
        }
    } else if (m_script.default_step) {
        step = *m_script.default_step;
    } else {
        step = Json{{"result",
                     {{"decision", "unchanged"}, {"corrected_text", title}, {"explanation", ""}}}};
    }
    // A real tokenizer counts differently: a step may say what the prompt costs.
    const long prompt_tokens = step.contains("prompt_tokens") && step["prompt_tokens"].is_number()
                                   ? step["prompt_tokens"].get<long>()
                                   : tokens_of(prompt) + 10;
    // A prompt of exactly the context size passes and leaves no room for output. Without a
    // scripted count, 400 bytes of prompt cost 100 + 10 = 110 tokens.
    if (prompt_tokens > m_arguments.context) {
        Json error = Json::object();
        error["code"] = 400;
        error["message"] = "request (" + std::to_string(prompt_tokens) +
                           " tokens) exceeds the available context size (" +
                           std::to_string(m_arguments.context) + " tokens), try increasing it";
        error["type"] = "exceed_context_size_error";
        error["n_prompt_tokens"] = prompt_tokens;
        error["n_ctx"] = m_arguments.context;
        return json_response(400, Json{{"error", error}});
    }
    // The one slot generates one answer at a time: a slow answer holds the next back.
    Response response = step_answer(step, body, title, prompt_tokens);
    // Set here and not in step_answer(), whose branches return different Response objects, so that
    // both orders apply whichever branch built the answer.
    response.cut_body = step.value("cut", false);
    if (step.value("die", std::string()) == "after_answer") {
        response.death = Response::Death::after_answer;
    }
    // Sleeps while m_slot is held, which is what makes the next chat request wait. The delay is
    // then cleared, or the connection code would wait a second time.
    if (response.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(response.delay_ms));
        response.delay_ms = 0;
    }
    return response;
}

// The first matching key of the step wins, in the order close, reset, raw, die, status,
// huge_bytes, envelope; only a step with none of these gets a generated completion. The caller
// must hold m_slot, because m_next_id is changed here without a lock of its own.
Response Endpoints::step_answer(const Json& step, const Json& body, const std::string& title,
                                long prompt_tokens) {
    Response response;
    response.delay_ms = step.value("delay_ms", 0L);
    if (step.value("close", false)) {
        response.close_without_answer = true;
        return response;
    }
    if (step.value("reset", false)) {
        response.reset_connection = true;
        return response;
    }
    if (step.contains("raw")) {
        response.raw = true;
        response.body = step["raw"].get<std::string>();
        return response;
    }
    const std::string death = step.value("die", std::string());
    if (death == "before_answer") {
        response.death = Response::Death::before_answer;
        return response;
    }
    if (step.contains("status")) {
        response.status = step["status"].get<int>();
        if (step.contains("headers")) {
            for (const auto& [name, value] : step["headers"].items()) {
                response.headers.emplace_back(name, value.get<std::string>());
            }
        }
        // A string is sent as it stands, so a script can answer with text that is no JSON; other
        // values are dumped as JSON and a missing body is empty.
        const Json& raw = member(step, "body");
        response.body = raw.is_string() ? raw.get<std::string>() : raw.is_null() ? "" : raw.dump();
        // Bytes that are no UTF-8 text: each character below U+0100 is one byte.
        if (step.contains("body_latin1")) {
            response.body.clear();
            const std::string text = step["body_latin1"].get<std::string>();
            for (std::size_t i = 0; i < text.size(); ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                if (byte < 0x80) {
                    response.body.push_back(static_cast<char>(byte));
                } else if (i + 1 < text.size()) {
                    // A character from U+0080 to U+00FF is two bytes in UTF-8: the low two bits of
                    // the first and the low six of the second make up its value. C3 BF gives C0 |
                    // 3F = FF.
                    response.body.push_back(static_cast<char>(
                        ((byte & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F)));
                }
            }
        }
        response.chunked = step.value("chunked", false);
        return response;
    }
    // The frame around the padding takes 11 bytes, 9 before it and 2 after, so a size of 100 needs
    // 89 of padding. Sizes up to 11 give the bare frame.
    if (step.contains("huge_bytes")) {
        const auto size = step["huge_bytes"].get<std::size_t>();
        // {"pad": "xxx…"} of exactly `size` bytes.
        const std::string padding = size > 11 ? std::string(size - 11, 'x') : std::string();
        response.headers.emplace_back("Content-Type", JSON_TYPE);
        response.body = "{\"pad\": \"" + padding + "\"}";
        response.chunked = step.value("chunked", false);
        return response;
    }
    if (step.contains("envelope")) {
        Response raw = json_response(200, step["envelope"]);
        raw.delay_ms = response.delay_ms;
        return raw;
    }

    // The output budget and the context end cut the generation; the end token counts
    // too, so an answer exactly at the budget is complete and still reported as "length".
    const long budget_asked = body.contains("max_tokens") && body["max_tokens"].is_number_integer()
                                  ? body["max_tokens"].get<long>()
                                  : m_arguments.context;
    // Both bounds count output tokens: with a context of 4096, a prompt of 4000 and a budget of
    // 500 the limit is 96.
    const long limit =
        std::min(budget_asked, static_cast<long>(m_arguments.context) - prompt_tokens);
    std::string content;
    // Writes more than the limit allows so that the cut below must happen: a limit of 10 gives "{"
    // and 44 newlines, 12 tokens, which are then cut to 40 bytes.
    if (step.value("runs_on", false)) {
        // A model that never closes its object: the grammar lets it write blank lines
        // until a limit stops it.
        content = "{" + std::string(static_cast<std::size_t>(std::max(0L, limit) + 1) * 4, '\n');
    } else if (step.contains("content")) {
        content = step["content"].get<std::string>();
    } else {
        // Without a scripted result the title comes back as the corrected text. A scripted result
        // that lacks this key is left so.
        Json result = step.value("result", Json::object());
        if (!result.contains("corrected_text") && !step.contains("result")) {
            result["corrected_text"] = title;
        }
        content = step.value("spacing", std::string("grammar")) == "compact"
                      ? result.dump(-1, ' ', false, Json::error_handler_t::replace)
                      : grammar_spaced(result);
    }
    const long content_tokens = tokens_of(content);
    long completion_tokens = content_tokens + 1;
    Json finish_reason = "stop";
    // With a limit of 10, a content of 10 tokens makes 11 with the end token: "length", but uncut.
    // Only from 11 content tokens on is text lost, down to 40 bytes or a little less at a
    // character border.
    if (completion_tokens > limit) {
        finish_reason = "length";
        if (content_tokens > limit) {
            content = utf8_cut(content, static_cast<std::size_t>(std::max(0L, limit)) * 4);
        }
        completion_tokens = limit;
    }
    // Changes only the reported reason; the cut and the token counts above stay as computed.
    if (step.contains("finish_reason")) {
        finish_reason = step["finish_reason"];
    }
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = content;
    if (step.contains("message")) {
        message = step["message"];
    }
    Json choice = Json::object();
    // The word "absent" leaves the key out, which differs from a scripted null that is sent as
    // null.
    if (!(finish_reason.is_string() && finish_reason == "absent")) {
        choice["finish_reason"] = finish_reason;
    }
    choice["index"] = 0;
    choice["message"] = std::move(message);
    Json envelope = Json::object();
    envelope["choices"] = Json::array({std::move(choice)});
    envelope["created"] = static_cast<long long>(std::time(nullptr));
    // The server names itself whatever the request asked for.
    envelope["model"] = step.contains("model") ? step["model"] : Json(m_alias);
    envelope["system_fingerprint"] = "b12017-fake";
    envelope["object"] = "chat.completion";
    Json usage = Json::object();
    usage["completion_tokens"] = completion_tokens;
    usage["prompt_tokens"] = prompt_tokens;
    usage["total_tokens"] = completion_tokens + prompt_tokens;
    usage["prompt_tokens_details"] = Json{{"cached_tokens", 0}};
    envelope["usage"] = std::move(usage);
    envelope["id"] = "chatcmpl-fake" + std::to_string(++m_next_id);
    envelope["timings"] = Json{{"prompt_n", prompt_tokens}, {"predicted_n", completion_tokens}};
    Response built = json_response(200, envelope);
    // json_response() starts a fresh Response, so the delay read at the top has to be carried
    // over.
    built.delay_ms = response.delay_ms;
    return built;
}

} // namespace fake_llama
