// The check action: every editable title of the scan goes to the local model, and the
// answers become title states, explanations and pending proposals.
//
// Sections: the check itself; the acceptance of its results.
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/catalog.hpp"
#include "model_host/owned_servers.hpp"
#include "model_host/prepare.hpp"
#include "model_host/server_start.hpp"
#include "proof_pass/proof_pass.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

namespace engine_service {

namespace {

constexpr const char* NO_ANSWER = "Нет единственного подтверждённого ответа для этого титра.";
constexpr const char* OTHER_TEXT = "Ответ относится к другому тексту или имеет неверный формат.";
constexpr const char* UNKNOWN_STATE = "Неизвестное состояние ответа модели.";
constexpr const char* CHECK_AGAIN = "Требуется повторная проверка.";
constexpr const char* NO_CHANGE_NEEDED = "Проверено — изменений не требуется.";

bool is_mode(const core::Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& modes = proof_pass::MODE_DESCRIPTIONS();
    return std::any_of(modes.begin(), modes.end(), [&](const auto& mode) {
        return mode.first == value.get_ref<const std::string&>();
    });
}

bool is_model_key(const core::Json& value) {
    return value.is_string() && std::find(MODEL_KEYS.begin(), MODEL_KEYS.end(),
                                          value.get_ref<const std::string&>()) != MODEL_KEYS.end();
}

const core::Json* member(const core::Json& record, const char* key) {
    if (!record.is_object()) {
        return nullptr;
    }
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// The text of a record's member when it is present and true in the host's sense.
std::string text_if_set(const core::Json& record, const char* key) {
    const core::Json* value = member(record, key);
    return value != nullptr && core::py_truthy(*value) ? core::py_str(*value) : std::string();
}

// The scan's entries; an empty list when it has none.
const core::Json& scan_entries(const core::Json& scan) {
    static const core::Json none = core::Json::array();
    const core::Json* entries = member(scan, "entries");
    return entries != nullptr && entries->is_array() ? *entries : none;
}

// Editable entries that carry the two keys every title has; entries that break the scan
// format are never sent, as the Snapshot never shows them editable.
bool checkable(const core::Json& entry) {
    return _editable(entry) && entry.contains("id") && entry.contains("original_text");
}

// Results that come faster than this share one SnapshotEvent: a Snapshot of a large
// project is megabytes, and the client needs no more than a few a second.
constexpr std::chrono::milliseconds SNAPSHOT_PACE(150);
// How long a server whose connection broke is given to show that its process ended.
constexpr std::chrono::milliseconds SERVER_END_GRACE(250);

std::string checked_count(std::size_t answered, std::size_t total) {
    return "Проверено титров: " + std::to_string(answered) + " из " + std::to_string(total) +
           ", остальные сохранили прежнее состояние.";
}

// One title's verdict on its answers.
struct Judged {
    std::string id;
    std::string state;
    std::string explanation;
};

// The table of rules for one title, given how many answers its id got and the first of
// them; a clean, confirmed answer goes to `usable`.
Judged judge(const core::Json& entry, std::string id, std::size_t answers, const core::Json* answer,
             core::Json& usable) {
    Judged verdict{std::move(id), "error", NO_ANSWER};
    if (answers != 1 || answer == nullptr) {
        return verdict;
    }
    const core::Json* text = member(*answer, "text");
    const core::Json* matches = member(*answer, "matches");
    const core::Json* given_status = member(*answer, "status");
    const core::Json status_value = given_status != nullptr ? *given_status : core::Json("ok");
    const core::Json* checked = member(*answer, "checked");
    const std::string warning = text_if_set(*answer, "warning");
    if (text == nullptr || !core::py_equal(*text, entry["original_text"]) || matches == nullptr ||
        !matches->is_array()) {
        verdict.explanation = OTHER_TEXT;
    } else if (status_value != "ok" && status_value != "warning" && status_value != "error") {
        verdict.explanation = UNKNOWN_STATE;
    } else if (status_value != "ok" || (checked != nullptr && core::is_exactly_false(*checked)) ||
               !warning.empty()) {
        verdict.state = status_value == "error" ? "error" : "warning";
        verdict.explanation = !warning.empty() ? warning : text_if_set(*answer, "error");
        if (verdict.explanation.empty()) {
            verdict.explanation = CHECK_AGAIN;
        }
    } else {
        verdict.state = "ok";
        verdict.explanation = text_if_set(*answer, "note");
        if (verdict.explanation.empty()) {
            verdict.explanation = NO_CHANGE_NEEDED;
        }
        usable.push_back(*answer);
    }
    return verdict;
}

// What the review service made of the usable answers: its warnings turn titles that are
// still "ok" into "warning"; the proposals of titles still "ok" are kept, their reasons as
// the explanation. Returns the kept proposals, in the order given.
std::vector<decision_book::Proposal>
settle(std::vector<Judged>& judged, const std::unordered_map<std::string, std::size_t>& place,
       decision_book::CollectedProposals collected) {
    for (const auto& [id, warning] : collected.warnings) {
        const auto at = place.find(id);
        if (at != place.end() && judged[at->second].state == "ok") {
            judged[at->second].state = "warning";
            judged[at->second].explanation = warning;
        }
    }
    std::vector<decision_book::Proposal> kept;
    for (decision_book::Proposal& proposal : collected.proposals) {
        const auto at = place.find(proposal.title_id);
        if (at == place.end() || judged[at->second].state != "ok") {
            continue;
        }
        std::string reasons;
        for (const std::string& reason : proposal.reasons) {
            reasons += (reasons.empty() ? "" : "\n") + reason;
        }
        judged[at->second].explanation = std::move(reasons);
        kept.push_back(std::move(proposal));
    }
    return kept;
}

} // namespace

// ---- the check itself

void BackendSession::_check(const core::Json& params) {
    // After an apply the check goes on with what was written: the corrected file, or the
    // corrected copy now open in the editor.
    if (applied && core::py_truthy(scan)) {
        const core::Json* mode = member(scan, "mode");
        if (mode != nullptr && *mode == "file") {
            std::string written = text_if_set(last_apply, "output");
            if (written.empty()) {
                written = text_if_set(last_apply, "corrected_drp");
            }
            _scan(core::Json(written));
        } else {
            _scan(nullptr);
        }
    }
    _need_scan();

    const core::Json* given_mode = member(params, "mode");
    const core::Json* given_model = member(params, "model");
    const core::Json mode = given_mode != nullptr ? *given_mode : core::Json("editor");
    const core::Json model = given_model != nullptr ? *given_model : settings["selected_model"];
    if (!is_mode(mode) || !is_model_key(model)) {
        throw core::ValueError("Выберите поддерживаемые режим проверки и модель.");
    }
    const std::string model_key = model.get<std::string>();
    // The choice stays saved even when the check then fails.
    core::Json next = settings;
    next["selected_model"] = model_key;
    store_settings(std::move(next));

    const bool use_context = core::py_truthy(settings["use_context"]);
    core::Json items = core::Json::array();
    for (const core::Json& entry : scan_entries(scan)) {
        if (!checkable(entry)) {
            continue;
        }
        core::Json item = entry;
        item["new_text"] = entry["original_text"];
        if (!use_context) {
            item["sequence_file"] = "isolated:" + core::py_str(entry["id"]);
        }
        items.push_back(std::move(item));
    }
    if (items.empty()) {
        throw core::ValueError("В этом таймлайне нет текстов, доступных для проверки.");
    }

    // The server is made ready before the review is touched: a model that is missing, an
    // engine that does not start or a cancel while it starts leave every decision and
    // manual edit as it was.
    model_host::prepare_local_ai(model_key,
                                 [this](const std::string& text) { _progress(core::Json(text)); },
                                 {.downloads = model_host::Downloads::forbidden,
                                  .backend_mode = settings["device"].get<std::string>()});

    // From here the review is cleared for the new results, and each title takes its
    // result as soon as it is final. A check that fails on the way (a cancel between
    // titles among them) keeps the titles answered and gives every other title back its
    // earlier state, explanation, proposal, decision and manual edit.
    const std::vector<decision_book::Proposal> earlier_proposals = proposals;
    const core::Json earlier_decisions = decisions;
    const core::Json earlier_states = states;
    const core::Json earlier_explanations = explanations;
    const std::optional<std::string> earlier_mode = checked_mode;
    const std::optional<std::string> earlier_model = checked_model;
    const bool earlier_applied = applied;

    // The scan entry each result is judged against, and how many results its id gets.
    struct Checked {
        const core::Json* entry = nullptr;
        std::size_t items = 0;
    };
    std::unordered_map<std::string, Checked> by_id;
    for (const core::Json& entry : scan_entries(scan)) {
        if (checkable(entry)) {
            Checked& title = by_id[core::py_str(entry["id"])];
            if (title.entry == nullptr) {
                title.entry = &entry;
            }
            ++title.items;
        }
    }

    core::Json results = core::Json::array();
    std::set<std::string> answered;
    using Clock = std::chrono::steady_clock;
    Clock::time_point shown = Clock::now();
    bool unshown = false;
    const auto show_results = [&](bool now) {
        if (unshown && (now || Clock::now() - shown >= SNAPSHOT_PACE)) {
            _emit_snapshot();
            shown = Clock::now();
            unshown = false;
        }
    };

    const auto restore_unanswered = [&] {
        std::vector<decision_book::Proposal> answered_proposals;
        for (decision_book::Proposal& proposal : proposals) {
            if (answered.contains(proposal.title_id)) {
                answered_proposals.push_back(std::move(proposal));
            }
        }
        core::Json next_states = earlier_states;
        core::Json next_explanations = earlier_explanations;
        core::Json next_decisions = earlier_decisions;
        for (const std::string& id : answered) {
            next_states.erase(id);
            next_explanations.erase(id);
            next_decisions.erase(id);
            if (states.contains(id)) {
                next_states[id] = states[id];
            }
            if (explanations.contains(id)) {
                next_explanations[id] = explanations[id];
            }
            if (decisions.contains(id)) {
                next_decisions[id] = decisions[id];
            }
        }
        proposals.clear();
        for (const decision_book::Proposal& proposal : earlier_proposals) {
            if (!answered.contains(proposal.title_id)) {
                proposals.push_back(proposal);
            }
        }
        for (decision_book::Proposal& proposal : answered_proposals) {
            place_proposal(std::move(proposal));
        }
        states = std::move(next_states);
        explanations = std::move(next_explanations);
        decisions = std::move(next_decisions);
        checked_mode = earlier_mode;
        checked_model = earlier_model;
        applied = earlier_applied;
    };

    proof_pass::ModelCheckOptions options;
    options.mode = mode.get<std::string>();
    options.endpoint = model_host::endpoint_for(model_key);
    options.expected_model = model_host::model_info(model_key)->alias;
    options.progress = [&](std::int64_t done, std::int64_t total, const std::string&) {
        _progress(core::Json("Проверено " + std::to_string(done) + "/" + std::to_string(total)),
                  core::Json(done), core::Json(total));
        // A retry means the title takes long: what was answered shows meanwhile.
        show_results(false);
    };
    options.on_result = [&](const core::Json& result) {
        // A result that comes after the user cancelled is not taken: the titles keep what
        // the user saw when asking to stop.
        if (cancel_event->is_set()) {
            throw Cancelled(std::string(CANCELLED_TEXT));
        }
        const std::string id = core::py_str(result["id"]);
        const auto found = by_id.find(id);
        if (found != by_id.end()) {
            accept_answer(*found->second.entry, found->second.items, result);
            answered.insert(id);
        }
        results.push_back(result);
        unshown = true;
        show_results(results.size() == items.size());
    };
    options.server_running = [&model_key] {
        return !model_host::owned_server_ended(model_key, SERVER_END_GRACE);
    };
    // The library's words stay in the action log: standard error reaches the window.
    options.log = [this](const std::string& line) { _log("check", line); };
    const auto count = static_cast<std::int64_t>(items.size());
    try {
        _clear_review();
        for (const core::Json& item : items) {
            states[core::py_str(item["id"])] = "checking";
        }
        status = "Выполняется проверка титров…";
        _emit_snapshot();

        // The server log the user is pointed to: the one of the backend that ran.
        std::string backend = "cpu";
        const auto server_log = [&] {
            if (const model_host::OwnedServer* server = model_host::owned_server(model_key)) {
                backend = server->backend;
            }
            return model_host::server_log_path(model_key, backend).string();
        };
        const auto stopped = [&] {
            return core::RuntimeError(
                "Локальная модель остановилась во время проверки, и перезапуск не помог. " +
                checked_count(answered.size(), items.size()) + " Журнал сервера: " + server_log());
        };
        bool restarted = false;
        for (;;) {
            options.first_title = results.size();
            try {
                proof_pass::model_check(items, options);
                break;
            } catch (const proof_pass::ServerGoneError& gone) {
                // The server is started once more, as the check began it, and the pass goes
                // on from the title it was at.
                _log("check", std::string("the model server is gone: ") + gone.what());
                if (restarted) {
                    throw stopped();
                }
                restarted = true;
                // Notes the backend that ran, for the sentence if no server starts again.
                server_log();
                show_results(true);
                _progress(core::Json(
                    "Локальная модель остановилась во время проверки. Запускаю её снова…"));
                try {
                    model_host::prepare_local_ai(
                        model_key, [this](const std::string& text) { _progress(core::Json(text)); },
                        {.downloads = model_host::Downloads::forbidden,
                         .backend_mode = settings["device"].get<std::string>()});
                } catch (const Cancelled&) {
                    throw;
                } catch (const core::Error& failure) {
                    // A cancel during the start ends that start as a failure.
                    if (cancel_event->is_set()) {
                        throw Cancelled(std::string(CANCELLED_TEXT));
                    }
                    _log("check",
                         "the model server did not start again: " + failure.kind_and_message());
                    throw stopped();
                }
            }
        }
        _progress(core::Json("Проверка завершена."), core::Json(count), core::Json(count));
        _accept_results(results);
    } catch (const Cancelled&) {
        restore_unanswered();
        failure_status = "Проверка отменена. " + checked_count(answered.size(), items.size());
        throw;
    } catch (...) {
        // Whatever ends the check, the titles answered keep their results.
        restore_unanswered();
        throw;
    }
    checked_mode = mode.get<std::string>();
    checked_model = model_key;
}

void BackendSession::accept_answer(const core::Json& entry, std::size_t answers,
                                   const core::Json& answer) {
    core::Json usable = core::Json::array();
    std::vector<Judged> judged{judge(entry, core::py_str(entry["id"]), answers, &answer, usable)};
    const std::string& id = judged.front().id;
    std::vector<decision_book::Proposal> kept;
    if (!usable.empty()) {
        // The title alone, judged by the review service as a whole scan would be.
        core::Json alone = core::Json::object();
        alone["entries"] = core::Json::array({entry});
        kept = settle(judged, {{id, 0}}, decision_book::collect_proposals(alone, usable));
    }
    states[id] = judged.front().state;
    explanations[id] = std::move(judged.front().explanation);
    erase_proposal(id);
    decisions.erase(id);
    for (decision_book::Proposal& proposal : kept) {
        place_proposal(std::move(proposal));
        decisions[id] = "pending";
    }
}

// ---- the acceptance of its results

void BackendSession::_accept_results(const core::Json& results) {
    // Answers by title id; anything that is no record, or has no id, belongs to no title.
    std::unordered_map<std::string, std::vector<const core::Json*>> answers;
    if (results.is_array()) {
        for (const core::Json& result : results) {
            if (result.is_object() && result.contains("id")) {
                answers[core::py_str(result["id"])].push_back(&result);
            }
        }
    }

    // Each editable title is judged on its own answer; only a clean, confirmed one may
    // bring a proposal. Everything is built aside and replaces the review at the end.
    std::vector<Judged> judged;
    std::unordered_map<std::string, std::size_t> place;
    core::Json usable = core::Json::array();
    for (const core::Json& entry : scan_entries(scan)) {
        if (!checkable(entry)) {
            continue;
        }
        std::string id = core::py_str(entry["id"]);
        if (place.contains(id)) {
            // A second entry of one id shares the first one's state.
            continue;
        }
        const auto found = answers.find(id);
        const bool any = found != answers.end();
        place.emplace(id, judged.size());
        judged.push_back(judge(entry, std::move(id), any ? found->second.size() : 0,
                               any ? found->second.front() : nullptr, usable));
    }
    std::vector<decision_book::Proposal> kept =
        settle(judged, place, decision_book::collect_proposals(scan, usable));

    core::Json next_states = core::Json::object();
    core::Json next_explanations = core::Json::object();
    core::Json next_decisions = core::Json::object();
    std::size_t ok = 0;
    for (Judged& verdict : judged) {
        if (verdict.state == "ok") {
            ++ok;
        }
        next_states[verdict.id] = verdict.state;
        next_explanations[verdict.id] = std::move(verdict.explanation);
    }
    for (const decision_book::Proposal& proposal : kept) {
        next_decisions[proposal.title_id] = "pending";
    }
    const std::size_t total = judged.size();
    std::string sentence = "Проверено " + std::to_string(ok) + "/" + std::to_string(total) +
                           ". Предложений: " + std::to_string(kept.size()) + ".";
    if (ok == total && kept.empty()) {
        sentence = "Проверка завершена. Изменений не требуется.";
    }

    proposals = std::move(kept);
    decisions = std::move(next_decisions);
    states = std::move(next_states);
    explanations = std::move(next_explanations);
    status = std::move(sentence);
}

} // namespace engine_service
