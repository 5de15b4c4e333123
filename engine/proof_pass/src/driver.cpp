/*
 * Runs a proofreading pass: puts a list of titles into context order, asks a model server on this
 * computer about those that are not blank, and returns JSON results in that order. model_check
 * settles mode, endpoint, loaded model and items before the first chat request, then hands one
 * title after another to check_title. There an answer is parsed and checked against the neighbours
 * and the dictionary hints; a rejected one goes back to the model with the reason until one passes
 * or the attempts run out. Pass carries what stays fixed for the run, TitleOutcome what one title
 * gathers.
 */
#include "proof_pass/proof_pass.hpp"

#include "check_items.hpp"
#include "loopback_http.hpp"
#include "patterns.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

namespace proof_pass {

namespace {

// loopback_request takes this as the limit for connecting and for a stall, and lets the whole
// exchange last twice as long, so one chat request can hold the pass for 360 seconds.
constexpr long CHAT_TIMEOUT_SECONDS = 180;
constexpr std::int64_t MIN_OUTPUT_TOKENS = 512;
// Serves twice: as the slack on top of the title's length in first_budget, and as the least growth
// of the budget after a truncated answer.
constexpr std::int64_t BUDGET_STEP = 256;
constexpr std::size_t RETRY_PROGRESS_CHARACTERS = 25;
constexpr std::size_t PREVIOUS_ANSWER_CHARACTERS = 2000;

// Starts with a space because check_title appends it directly to the sentence that says why the
// last answer was refused.
constexpr std::string_view RETRY_INSTRUCTION =
    " Верни полный JSON с decision и окончательной строкой. Если исходник корректен, выбери "
    "unchanged и сохрани его точно; пояснение об отсутствии ошибок допустимо. Если требуется "
    "исправление, выбери corrected и внеси его в corrected_text.";

// The output budget of a title's first request: its UTF-8 length + 256, within 512..2048.
std::int64_t first_budget(std::string_view text) noexcept {
    // size() counts bytes, and a Cyrillic letter takes two. A title of 100 such letters wants 200
    // + 256 = 456 and is raised to 512; one of 300 letters gets 600 + 256 = 856.
    const auto wanted = static_cast<std::int64_t>(text.size()) + BUDGET_STEP;
    return std::max(MIN_OUTPUT_TOKENS, std::min(MAX_OUTPUT_TOKENS, wanted));
}

// The body of one chat request, keys in their fixed order.
core::Json chat_request(std::string_view model_id, std::string_view mode, std::int64_t budget,
                        std::string_view text, const core::Json& request) {
    core::Json system = core::Json::object();
    system["role"] = "system";
    system["content"] = std::string(SYSTEM_PROMPT);
    core::Json user = core::Json::object();
    user["role"] = "user";
    // The request travels as JSON text inside the message's content string, so the finished body
    // holds JSON within JSON.
    user["content"] = core::dump_spaced(request);
    core::Json kwargs = core::Json::object();
    kwargs["enable_thinking"] = false;
    core::Json body = core::Json::object();
    body["model"] = std::string(model_id);
    body["messages"] = core::Json::array({std::move(system), std::move(user)});
    body["temperature"] = mode == "style" ? 0.1 : 0.0;
    body["max_tokens"] = budget;
    body["stream"] = false;
    // The schema is built per title, since its limit on the corrected text grows with the title's
    // length.
    body["response_format"] = _answer_schema(text);
    body["chat_template_kwargs"] = std::move(kwargs);
    return body;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) {
            out += ", ";
        }
        out += word;
    }
    return out;
}

// The working state of one title: what becomes its CheckResult.
struct TitleOutcome {
    // The defaults form the complete result of a blank title, which check_title returns before any
    // request: ok, unchanged, no matches, 0 attempts.
    core::Json matches = core::Json::array();
    std::string status = "ok";
    std::string warning;
    std::int64_t attempts = 0;
    // Taken over from an accepted answer; check_title replaces it with "unresolved" whenever the
    // status does not end as "ok".
    std::string decision = "unchanged";
    std::string note;
};

// What stays the same for every title of one run. model_check creates it with model_id and rule_id
// empty and fills them in once the server has named its model, before the first title is checked.
struct Pass {
    // The result of validate_local_url: no trailing slash and no "/v1", so a full API path can be
    // appended as it is.
    std::string base;
    std::string model_id;
    std::string mode;
    std::string rule_id;
    // A reference, not a copy: the caller's options have to live as long as the pass.
    const ModelCheckOptions& options;
};

// A failed exchange: the failure under the user's sentence (libcurl's own words, a
// parser's) goes to the engine's log only; a server that refuses connections, or whose
// process has ended, ends the pass instead of failing one title after another.
void after_failed_exchange(const Pass& pass, const LocalCheckError& failure) {
    // An exception_ptr can only be read by throwing it again. core::Error is caught first because
    // it also gives its kind; other standard exceptions give just their text.
    if (failure.cause()) {
        std::string line = "model_check: " + pass.base + ": ";
        try {
            std::rethrow_exception(failure.cause());
        } catch (const core::Error& cause) {
            line += cause.kind_and_message();
        } catch (const std::exception& cause) {
            line += cause.what();
        }
        if (pass.options.log) {
            pass.options.log(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    // A bad status, an unreadable body or an oversized reply carries no transport cause. The
    // server did respond, so the function returns here and only the current title fails.
    const std::optional<TransportCause> transport = transport_cause(failure);
    if (!transport) {
        return;
    }
    // server_running is optional and is asked only if the connection was not refused. A timeout
    // while the process still runs therefore costs one title, while the same timeout after the
    // process ended stops the pass.
    if (transport->transport == Transport::refused ||
        (pass.options.server_running && !pass.options.server_running())) {
        ServerGoneError gone(failure.what());
        gone.set_cause(failure.cause());
        throw gone;
    }
}

// Steps 10.4 to 10.6 of the answer check: context leaks and the dictionary's verdict on
// what the model kept or brought in.
void check_against_context(const Pass& pass, const std::string& text, const ModelResult& result,
                           const std::array<std::string, 2>& neighbors,
                           const std::vector<HintRecord>& hints) {
    // Comes before the comparison below, so unchanged and corrected answers both go through it.
    _check_context_leak(text, result.corrected, neighbors);
    if (result.corrected == text) {
        // An unchanged title is accepted only if the dictionary had no doubts about it. Otherwise
        // the throw makes check_title ask again, and if the model insists through the last attempt
        // the title ends with the status "warning".
        if (!hints.empty()) {
            std::vector<std::string> words;
            for (const HintRecord& hint : hints) {
                words.push_back(hint.word);
            }
            throw UnresolvedTextError(
                "Слова требуют дополнительной проверки написания: " + joined(words) +
                ". Модель оставила их без изменений; возможны незнакомые "
                "словарю имена/термины.");
        }
        return;
    }
    // The words are matched in the title as written and folded afterwards.
    std::set<std::string> known;
    for (const std::string& word : cyrillic_words(text)) {
        known.insert(core::casefold(word));
    }
    std::vector<std::string> fresh;
    // Only doubtful words that the correction brings in count against it. If the title already
    // held the hinted word, in whatever letter case, it is in known and does not reject the
    // answer.
    for (const HintRecord& hint : _spelling_hints(result.corrected, pass.options.word_candidates)) {
        if (known.count(core::casefold(hint.word)) == 0) {
            fresh.push_back(hint.word);
        }
    }
    if (!fresh.empty()) {
        throw UnresolvedTextError("Предложенная замена содержит новое сомнительное написание: " +
                                  joined(fresh) + ". Перепроверь замену, не придумывай слова.");
    }
}

// Checks one title at index p of the sorted order. A turn of the loop ends in one of three ways:
// an accepted answer breaks out with "ok", a failed exchange breaks out with "error", and a
// refused answer stores its reason in feedback for the next turn. ServerGoneError is not caught
// here and passes through to the caller of model_check.
TitleOutcome check_title(const Pass& pass, const core::Json& order, std::size_t p,
                         const std::string& text) {
    TitleOutcome outcome;
    if (core::py_strip(text).empty()) {
        return outcome;
    }
    const auto position = static_cast<std::int64_t>(p);
    const auto total = static_cast<std::int64_t>(order.size());
    // Neighbours come from the sorted order, so they are the titles before and after in context,
    // whatever their places in the input list.
    const std::array<std::string, 2> neighbors{_neighbor(order, position, -1),
                                               _neighbor(order, position, +1)};
    // Spelling hints enter the request here and the answer check below.
    const std::vector<HintRecord> hints = _spelling_hints(text, pass.options.word_candidates);
    core::Json hint_records = core::Json::array();
    for (const HintRecord& hint : hints) {
        hint_records.push_back(hint.to_json());
    }
    // Holds no retry fields. Each attempt works on a fresh copy, so a retry carries the latest
    // refusal only and earlier ones do not pile up in the prompt.
    core::Json base_request = core::Json::object();
    base_request["режим"] = std::string(mode_description(pass.mode));
    base_request["предыдущий_титр_для_контекста"] = neighbors[0];
    base_request["текущий_титр_для_проверки"] = text;
    base_request["следующий_титр_для_контекста"] = neighbors[1];
    base_request["защищённые_элементы_сохранить_дословно"] = _protected_tokens(text);
    base_request["словарные_подсказки_не_готовые_правки"] = std::move(hint_records);

    std::int64_t budget = first_budget(text);
    // Empty on the first attempt, which is how the loop tells a first request from a retry.
    std::string feedback;
    std::string previous_answer;
    const std::string url = pass.base + "/v1/chat/completions";
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        outcome.attempts = attempt + 1;
        core::Json request = base_request;
        if (!feedback.empty()) {
            request["повторная_проверка"] =
                "Предыдущий результат не принят: " + feedback + std::string(RETRY_INSTRUCTION);
            request["предыдущий_ответ_для_исправления"] =
                core::utf8_prefix(previous_answer, PREVIOUS_ANSWER_CHARACTERS);
            // Reports position, not position + 1, because the title is still unfinished;
            // model_check reports the higher number when it is done.
            if (pass.options.progress) {
                pass.options.progress(position, total,
                                      "Повтор " + std::to_string(attempt) + ": " +
                                          progress_text(text, RETRY_PROGRESS_CHARACTERS));
            }
        }
        core::Json reply;
        // The exchange has its own try, apart from the one for the answer: both catch
        // LocalCheckError, but a failure here ends the title while one below leads to another
        // attempt.
        try {
            reply =
                _request_json(url, chat_request(pass.model_id, pass.mode, budget, text, request),
                              CHAT_TIMEOUT_SECONDS);
        } catch (const LocalCheckError& failure) {
            after_failed_exchange(pass, failure);
            // A failed exchange is not the model's fault: no retry, no feedback.
            outcome.status = "error";
            outcome.warning = failure.what();
            break;
        }
        try {
            const std::string content = _completion_content(reply, pass.model_id);
            // Stored before the answer is parsed, so that an answer refused by the checks below
            // can be quoted in the next request.
            previous_answer = content;
            ModelResult result = _parse_model_result(content, text);
            check_against_context(pass, text, result, neighbors, hints);
            outcome.matches = core::Json::array();
            if (result.corrected != text) {
                core::Json match = core::Json::object();
                match["message"] = result.explanation.empty() ? "Предлагается исправление текста"
                                                              : result.explanation;
                match["rule_id"] = pass.rule_id;
                match["offset"] = 0;
                // The match replaces the whole title, and its length is counted in UTF-16 units:
                // ten letters and one emoji outside the basic plane give 12, not 11.
                match["error_length"] = static_cast<std::int64_t>(core::utf16_length(text));
                match["suggestions"] = core::Json::array({result.corrected});
                match["kind"] = "rewrite";
                outcome.matches.push_back(std::move(match));
            }
            outcome.status = "ok";
            outcome.warning.clear();
            // The explanation of a correction is already the match's message, so the note is kept
            // for unchanged titles only. This line must run before the next one, which moves
            // decision away.
            outcome.note = result.decision == "unchanged" ? result.explanation : std::string();
            outcome.decision = std::move(result.decision);
            break;
        } catch (const TruncatedAnswerError& failure) {
            feedback = outcome.warning = failure.what();
            outcome.status = "error";
            // A retry only adds to the prompt, and a title that needs the largest budget
            // from the start cannot get more: either way the next answer is cut again.
            if (_stopped_at_context_end(reply, budget)) {
                outcome.warning = std::string(PROMPT_OVER_CONTEXT);
                break;
            }
            // With the cap at 2048 this holds for titles of 1792 bytes or more, about 896 Cyrillic
            // letters.
            if (first_budget(text) >= MAX_OUTPUT_TOKENS) {
                outcome.warning = std::string(ANSWER_OVER_OUTPUT_CAP);
                break;
            }
            // A budget of 512 grows to 1024 and then 2048; 856 grows to 1712 and then stops at the
            // cap. Other refusals leave the budget as it is.
            budget = std::min(std::max(2 * budget, budget + BUDGET_STEP), MAX_OUTPUT_TOKENS);
        } catch (const UnresolvedTextError& failure) {
            feedback = outcome.warning = failure.what();
            // Marks a doubtful spelling apart from an unusable answer. Each attempt overwrites the
            // status, so the last one decides which of the two the title reports.
            outcome.status = "warning";
        } catch (const LocalCheckError& failure) {
            feedback = outcome.warning = failure.what();
            outcome.status = "error";
        }
    }
    // matches is still empty here, because only an accepted answer adds to it; the warning keeps
    // the reason of the last attempt behind the count.
    if (outcome.status != "ok") {
        outcome.warning = "Проверка не подтверждена. Попыток: " + std::to_string(outcome.attempts) +
                          ". " + outcome.warning;
        outcome.decision = "unresolved";
        outcome.note.clear();
    }
    return outcome;
}

} // namespace

// Turns whatever a title holds into a sort key: true is 1, numbers stand for themselves, strings
// go through py_int, and everything else, a missing member included, is 0.
long double _sort_number(const core::Json& value) noexcept {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0L : 0.0L;
    }
    // The JSON library reports unsigned values as integers too. They are left to the next branch,
    // since the large ones do not fit into int64.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return static_cast<long double>(value.get<std::int64_t>());
    }
    if (value.is_number_unsigned()) {
        return static_cast<long double>(value.get<std::uint64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // NaN compares false with everything and would break the ordering that std::sort requires,
        // so it becomes 0, and so do the infinities.
        return std::isfinite(number) ? static_cast<long double>(number) : 0.0L;
    }
    if (value.is_string()) {
        if (const auto number = core::py_int(value.get_ref<const std::string&>())) {
            return static_cast<long double>(*number);
        }
    }
    return 0.0L;
}

// Returns the titles grouped by scope and sorted within it by start, then track. Two titles of one
// scope that both start at 5, on tracks 2 and 1, come out with track 1 first.
core::Json _context_order(const core::Json& titles) {
    if (!titles.is_array()) {
        throw core::TypeError("The titles to check must be a list");
    }
    struct Key {
        std::pair<std::string, std::string> scope;
        long double start;
        long double track;
        // The last sort key. It keeps titles that are equal in all else in their input order,
        // which std::sort alone does not promise.
        std::size_t position;
    };
    std::vector<Key> keys;
    keys.reserve(titles.size());
    // Static because the lambda returns a reference to it for a missing member.
    static const core::Json absent;
    const auto member = [](const core::Json& item, const char* name) -> const core::Json& {
        const auto found = item.find(name);
        return found == item.end() ? absent : *found;
    };
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const core::Json& item = titles[i];
        keys.push_back(Key{_context_scope(item), _sort_number(member(item, "start")),
                           _sort_number(member(item, "track")), i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.scope, a.start, a.track, a.position) <
               std::tie(b.scope, b.start, b.track, b.position);
    });
    core::Json order = core::Json::array();
    for (const Key& key : keys) {
        order.push_back(titles[key.position]);
    }
    return order;
}

// Throws before any chat request if the list, mode, endpoint, model or an item is wrong. Later
// failures of single titles are reported in their results, and only a few, such as
// ServerGoneError, end the run with an exception.
core::Json model_check(const core::Json& titles, const ModelCheckOptions& options) {
    if (!titles.is_array()) {
        throw core::TypeError("The titles to check must be a list");
    }
    if (mode_description(options.mode).empty()) {
        throw core::ValueError("Неизвестный режим проверки.");
    }
    Pass pass{validate_local_url(options.endpoint), {}, options.mode, {}, options};
    try {
        pass.model_id = loaded_model(pass.base);
    } catch (const LocalCheckError& failure) {
        // Logs the cause and may throw ServerGoneError in place of the failure; if it returns, the
        // original exception goes on unchanged.
        after_failed_exchange(pass, failure);
        throw;
    }
    if (options.expected_model && pass.model_id != *options.expected_model) {
        throw LocalCheckError("Загружена другая модель: " + pass.model_id + "; ожидалась " +
                              *options.expected_model + ".");
    }
    // The mode is put into capitals by ASCII arithmetic, independent of the locale: "style" gives
    // LOCAL_LLM_STYLE.
    pass.rule_id = "LOCAL_LLM_";
    for (const char c : options.mode) {
        pass.rule_id.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    // Every item is checked before the first request, so a bad one costs no model time.
    require_check_items(titles);
    const core::Json order = _context_order(titles);
    const auto total = static_cast<std::int64_t>(order.size());
    core::Json results = core::Json::array();
    // first_title is an index into the sorted order, not into the caller's list. At or beyond the
    // end, the loop does not run and the result is an empty array.
    for (std::size_t p = options.first_title; p < order.size(); ++p) {
        const core::Json& item = order[p];
        const std::string text = item_text(item);
        TitleOutcome outcome = check_title(pass, order, p, text);
        core::Json result = core::Json::object();
        result["id"] = item["id"];
        result["text"] = text;
        result["matches"] = std::move(outcome.matches);
        result["status"] = outcome.status;
        result["checked"] = outcome.status == "ok";
        result["warning"] = std::move(outcome.warning);
        result["attempts"] = outcome.attempts;
        result["model"] = pass.model_id;
        result["decision"] = std::move(outcome.decision);
        result["note"] = std::move(outcome.note);
        // Called as soon as a title is done. If an exception ends the pass later, the results
        // array is lost with it, and this call is how the finished results got out.
        if (options.on_result) {
            options.on_result(result);
        }
        results.push_back(std::move(result));
        if (options.progress) {
            options.progress(static_cast<std::int64_t>(p) + 1, total,
                             progress_text(text, DONE_PROGRESS_CHARACTERS));
        }
    }
    return results;
}

} // namespace proof_pass
