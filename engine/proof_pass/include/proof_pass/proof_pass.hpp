// The proofreading pass: every title checked by the local model server, one strict chat
// request per attempt and up to MAX_ATTEMPTS attempts, every answer through the guards.
// It never changes a title; its CheckResults become proposals for review.
//
// Entry points:
//   model_check()        CheckItems -> CheckResults, in context order
//   _context_order()     the items sorted by scope, start, track and input position
//   _sort_number()       the one rule by which `start` and `track` become sort keys
// The exchange (exchange.hpp), the guards (answer_guards.hpp), the context and hints
// (title_context.hpp), the fixed rules (rules.hpp) and the dictionary-only pass
// (dictionary_check.hpp) have headers of their own.
#pragma once

#include "proof_pass/answer_guards.hpp"
#include "proof_pass/exchange.hpp"
#include "proof_pass/rules.hpp"
#include "proof_pass/title_context.hpp"

#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proof_pass {

// Called with (index, total, text) before a retry and after each title; whatever it
// raises ends the pass unchanged (the engine's cancellation included).
using CheckProgress = std::function<void(std::int64_t, std::int64_t, const std::string&)>;

struct ModelCheckOptions {
    std::string mode = "editor";
    std::string endpoint = std::string(DEFAULT_ENDPOINT);
    CheckProgress progress;
    // When set, the server must have loaded exactly this model.
    std::optional<std::string> expected_model;
    // The spelling-hint provider; empty means the module's own (_word_candidates).
    WordCandidates word_candidates;
    // Called with each title's CheckResult as soon as it is final (after its last
    // attempt), in context order, before the progress call that follows it; whatever it
    // raises ends the pass unchanged.
    std::function<void(const core::Json&)> on_result;
    // Asked after an exchange failed: whether the server's process still runs. Empty: it
    // counts as running, and only a refused connection shows the server gone.
    std::function<bool()> server_running;
    // The position in the context order to begin at: the titles before it are neither
    // checked nor returned, and the counts go on from there (the same titles checked on
    // after the server was started again; neighbours still come from every title).
    std::size_t first_title = 0;
    // Called with the failure under a failed exchange's sentence (the HTTP library's or a
    // parser's own words), for a log the user does not read; empty: standard error.
    std::function<void(const std::string&)> log;
};

// Takes a list of CheckItem records (`id`, `new_text`, optional `sequence_file`,
// `timeline_name`, `start`, `track`) and the options; returns one CheckResult per item in
// context order (from `first_title` on). Raises core::TypeError for titles that are not a
// list of records, core::KeyError for an item without `id` or `new_text` (both before any
// request), core::ValueError "Неизвестный режим проверки.", LocalCheckError for a refused
// endpoint, a failed model query or another model loaded, ServerGoneError (with the
// exchange's sentence) as soon as an exchange finds the server gone (a refused connection,
// or a failure while `server_running` says its process has ended) before the title at hand
// has a result, and whatever the progress callback, `on_result` or the hint provider
// raise. Other per-title failures become the title's status and warning.
core::Json model_check(const core::Json& titles, const ModelCheckOptions& options = {});

// Takes the CheckItems; returns them sorted by (scope, start, track, input position) as
// a new list. Raises core::TypeError for items that are not records.
core::Json _context_order(const core::Json& titles);

// A sort key of `start` or `track`: a number is itself (true and false count as 1 and 0),
// a text that holds a whole number in the host's int() form is that number, and anything
// else (absent, null, another text, a list, a record) counts as 0.
long double _sort_number(const core::Json& value) noexcept;

// The largest output budget of any request.
inline constexpr std::int64_t MAX_OUTPUT_TOKENS = 2048;

// The reason a title ends at once when its answer is cut at the budget it started with,
// the largest one.
inline constexpr std::string_view ANSWER_OVER_OUTPUT_CAP =
    "Титр слишком длинный: ответ модели не помещается в предел вывода 2048 токенов. "
    "Разделите титр на несколько титров.";

} // namespace proof_pass
