// BackendSession's construction, the review-state guards, dispatch and the review
// actions. Settings, log and progress, the Snapshot and the report live beside it.
#include "engine_service/session.hpp"

#include "core/errors.hpp"
#include "core/py.hpp"
#include "engine_service/constants.hpp"
#include "model_host/model_host.hpp"
#include "model_host/prepare.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace engine_service {

namespace {

constexpr const char* UNAVAILABLE = "Эта операция пока недоступна в этой версии программы.";
constexpr const char* DECISION_SAVED = "Решение сохранено. Запись выполняется кнопкой «Применить».";

// A missing parameter reads as null, so it takes the same path as an explicit null. The result may
// point into `params` and must not outlive it.
const core::Json& param(const core::Json& params, const char* key) {
    static const core::Json absent = nullptr;
    const auto found = params.find(key);
    return found == params.end() ? absent : *found;
}

// The servers the model runtime has started in this process so far.
std::uint64_t server_starts() {
    const std::optional<model_host::ServerStartRecord> start = model_host::last_server_start();
    return start ? start->number : 0;
}

// "applied", which _apply writes into the decisions, is not among these, so a request cannot set
// it.
bool is_decision(const core::Json& value) {
    return value.is_string() && (value == "accepted" || value == "rejected" || value == "pending");
}

// Gives each of `ids` the decision as decisions[id] = decision for one id after the other
// would (a title already decided keeps its place, a new one comes last), with one look-up
// for each title instead of a search of the map.
void set_decisions(core::Json& decisions, const std::vector<std::string>& ids,
                   const core::Json& decision) {
    // A null value has no object to refer to, and get_ref below would throw on it.
    if (decisions.is_null()) {
        decisions = core::Json::object();
    }
    // The set holds views of the strings in `ids`, which must stay unchanged until the function
    // ends.
    std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
    for (auto& [id, value] : decisions.get_ref<core::Json::object_t&>()) {
        if (wanted.erase(id) > 0) {
            value = decision;
        }
    }
    for (const std::string& id : ids) {
        // Erasing here as well adds a repeated id once: with "a" already decided and ids a, b, b,
        // the loop above updates "a" and this one appends a single "b".
        if (wanted.erase(id) > 0) {
            // Known to be new: added without the map's own search for it.
            decisions.get_ref<core::Json::object_t&>().emplace_back(id, decision);
        }
    }
}

} // namespace

// A missing flag does not block, so an empty object counts as editable. `editable` and `supported`
// block when exactly false, while `read_only` blocks on any truthy value.
bool _editable(const core::Json& row) noexcept {
    if (!row.is_object()) {
        return false;
    }
    const auto editable = row.find("editable");
    const auto read_only = row.find("read_only");
    const auto supported = row.find("supported");
    return !(editable != row.end() && core::is_exactly_false(*editable)) &&
           !(read_only != row.end() && core::py_truthy(*read_only)) &&
           !(supported != row.end() && core::is_exactly_false(*supported));
}

// Options left empty get working defaults: `emit` becomes a function that does nothing and
// `cancel_event` a new event, so the session can use both without testing them.
BackendSession::BackendSession(BackendSessionOptions options)
    : state_dir(options.state_dir.empty() ? model_host::ROOT() : std::move(options.state_dir)),
      emit(options.emit ? std::move(options.emit) : Emit([](const core::Json&) {})),
      emit_text(std::move(options.emit_text)),
      cancel_event(options.cancel_event ? std::move(options.cancel_event)
                                        : std::make_shared<CancelEvent>()),
      settings(DEFAULT_SETTINGS()), gpu_start_number(server_starts()) {
    // Called in the body, once state_dir and the default settings are in place.
    _load_settings();
    log_dir = state_dir / "logs";
}

// The number of server starts is stored along with the detected value, so it can be told later
// whether another server has started since.
void BackendSession::keep_gpu(core::Json detected) {
    gpu = std::move(detected);
    gpu_start_number = server_starts();
}

// ---- guards of the review state

void BackendSession::_clear_review() {
    // Drops what a check, manual edits and an apply have left, but keeps the scan itself. Clearing
    // `applied` also lifts the second guard of _need_scan, so this belongs where a new review
    // begins.
    proposals.clear();
    decisions = core::Json::object();
    states = core::Json::object();
    explanations = core::Json::object();
    checked_mode.reset();
    checked_model.reset();
    applied = false;
}

// Called first by the actions that change or apply the review. After an apply they are refused
// until `applied` is cleared, because the corrections have been written and the scan held here
// still has the earlier text.
void BackendSession::_need_scan() const {
    if (!core::py_truthy(scan)) {
        throw core::ValueError("Сначала обновите список титров из Resolve.");
    }
    if (applied) {
        throw core::ValueError(
            "Исправления уже применены. Обновите список перед следующей правкой.");
    }
}

// Refuses, in this order, a session without a usable scan, an unknown id and a read-only entry.
// Where an id repeats, the first entry alone decides whether it may be edited. The reference
// points into `scan` and ends when the scan is replaced.
const core::Json& BackendSession::_row(const core::Json& key) {
    _need_scan();
    // The first entry of the id, found through the scan's index of titles.
    const std::size_t place = scan.first_place(core::py_str(key));
    if (place == ScanDocument::NO_PLACE) {
        throw core::ValueError("Титр отсутствует в текущем результате чтения.");
    }
    const core::Json& entry = scan["entries"][place];
    if (!_editable(entry)) {
        throw core::ValueError("Этот текст доступен только для чтения.");
    }
    return entry;
}

// ---- proposals in scan order

const decision_book::Proposal*
BackendSession::proposal_for(std::string_view title_id) const noexcept {
    const auto found = std::find_if(proposals.begin(), proposals.end(), [&](const auto& proposal) {
        return proposal.title_id == title_id;
    });
    return found == proposals.end() ? nullptr : &*found;
}

void BackendSession::erase_proposal(std::string_view title_id) {
    std::erase_if(proposals, [&](const auto& proposal) { return proposal.title_id == title_id; });
}

void BackendSession::place_proposal(decision_book::Proposal proposal) {
    // The first entry of an id holds its place, an id the scan lacks comes last; the apply
    // and the audit record follow this order.
    const auto place_of = [&](const std::string& id) { return scan.first_place(id); };
    // With proposals at places 0, 2 and 5, one at place 3 goes in before 5; one at an equal place
    // goes after those already there. An earlier proposal of the same title is not removed, so
    // callers erase it first.
    const std::size_t mine = place_of(proposal.title_id);
    const auto before = std::find_if(proposals.begin(), proposals.end(), [&](const auto& other) {
        return place_of(other.title_id) > mine;
    });
    proposals.insert(before, std::move(proposal));
}

// ---- dispatch

core::Json BackendSession::dispatch(const std::string& action, const core::Json& params) {
    // Performed before the snapshot and status are read, so both show the state after the action.
    // If it throws, no result is built.
    core::Json extras = perform(action, params);
    core::Json result = core::object_with_room(3 + extras.size());
    result["ok"] = true;
    result["snapshot"] = snapshot();
    result["message"] = status;
    // Added last, so an extra named like one of the three fixed keys would replace it.
    for (auto& [key, value] : extras.items()) {
        result[key] = std::move(value);
    }
    return result;
}

core::Json BackendSession::perform(const std::string& action, const core::Json& params) {
    // `params` must be an object even for commands that read nothing from it.
    if (!is_command(action) || !params.is_object() || action == "cancel" || action == "shutdown") {
        // cancel and shutdown are answered by the request loop and never come here.
        throw core::ValueError("Неизвестная команда или неверные параметры.");
    }
    // Cleared at the start so that a failure is not reported with the sentence a cancelled check
    // left earlier.
    failure_status.reset();
    core::Json extras = core::Json::object();
    if (action == "snapshot") {
        // No work: the result carries the current state.
    } else if (action == "scan") {
        // Null stands for no file path; open_drp goes through the same method with the path it was
        // given.
        _scan(nullptr);
    } else if (action == "open_drp") {
        _scan(param(params, "path"));
    } else if (action == "check") {
        _check(params);
    } else if (action == "apply") {
        extras = _apply(params);
    } else if (action == "review") {
        review(params, false);
    } else if (action == "review_all") {
        review(params, true);
    } else if (action == "review_many") {
        review_many(params);
    } else if (action == "manual") {
        manual(params);
    } else if (action == "export_report") {
        export_report(params, extras);
    } else if (action == "open_logs") {
        open_logs(extras);
    } else if (action == "model_select" || action == "model_install" || action == "model_remove" ||
               action == "model_import") {
        model_action(action, params);
    } else if (action == "settings_set") {
        settings_set(params);
    } else if (action == "settings_reset") {
        settings_reset();
    } else if (action == "poll") {
        _poll();
    } else if (action == "diagnose") {
        diagnose(params, extras);
    } else {
        // Reached by a name that is_command accepts but no branch above handles.
        throw core::ValueError(UNAVAILABLE);
    }
    // An action that throws never gets here, so "completed" is logged for those that returned.
    if (action != "poll" && action != "snapshot") {
        _log(action, "completed");
    }
    return extras;
}

// ---- review actions

void BackendSession::review(const core::Json& params, bool every_proposal) {
    _need_scan();
    const core::Json& decision = param(params, "decision");
    if (!is_decision(decision)) {
        throw core::ValueError("Неизвестное решение по исправлению.");
    }
    std::vector<std::string> ids;
    if (every_proposal) {
        for (const auto& proposal : proposals) {
            ids.push_back(proposal.title_id);
        }
    } else {
        ids.push_back(core::py_str(param(params, "id")));
    }
    // A title the check could not settle has no proposal, yet the user may set it aside as
    // seen; it holds "rejected" (or nothing again with "pending") and is never written.
    if (!every_proposal && proposal_for(ids.front()) == nullptr && decision != "accepted" &&
        failed_title(ids.front())) {
        if (decision == "rejected") {
            decisions[ids.front()] = decision;
        } else {
            // A title without a proposal has no "pending" entry; going back to undecided means
            // having no entry at all.
            decisions.erase(ids.front());
        }
        status = DECISION_SAVED;
        return;
    }
    // The ids of every proposal have one each.
    if (ids.empty() || (!every_proposal && proposal_for(ids.front()) == nullptr)) {
        throw core::ValueError("Для выбранного титра нет предложения.");
    }
    set_decisions(decisions, ids, decision);
    status = DECISION_SAVED;
}

// True for a title that the last check left at "warning" or "error" and that the scan still holds
// as editable. The place is tested before it is used as an index into the entries.
bool BackendSession::failed_title(const std::string& title_id) const {
    const auto state = states.find(title_id);
    if (state == states.end() || (*state != "warning" && *state != "error")) {
        return false;
    }
    const std::size_t place = scan.first_place(title_id);
    return place != ScanDocument::NO_PLACE && _editable(scan["entries"][place]);
}

void BackendSession::review_many(const core::Json& params) {
    _need_scan();
    const core::Json& items = param(params, "items");
    // Each item must name a different title that has a proposal, so a list longer than the
    // proposals cannot be valid: with 3 proposals, 4 items are refused at once.
    if (!items.is_array() || items.empty() || items.size() > proposals.size()) {
        throw core::ValueError("Неверный список решений.");
    }
    // Decisions are gathered aside and stored after the whole list has passed, so one bad item
    // leaves the earlier decisions untouched.
    core::Json chosen = core::Json::object();
    for (const core::Json& item : items) {
        if (!item.is_object()) {
            throw core::ValueError("Неверное решение по исправлению.");
        }
        const std::string id = core::py_str(param(item, "id"));
        const core::Json& decision = param(item, "decision");
        // A second item for one title is refused, even if it repeats the same decision.
        if (proposal_for(id) == nullptr || chosen.contains(id) || !is_decision(decision)) {
            throw core::ValueError("Решение не соответствует текущему предложению.");
        }
        chosen[id] = decision;
    }
    for (auto& [id, decision] : chosen.items()) {
        decisions[id] = std::move(decision);
    }
    status = "Решения сохранены. Для записи нажмите «Применить».";
}

void BackendSession::manual(const core::Json& params) {
    const core::Json& row = _row(param(params, "id"));
    // The id is taken from the scan entry, so the maps below are keyed by the same text that the
    // check uses.
    const std::string title_id = core::py_str(row["id"]);
    const core::Json& text = param(params, "text");
    if (!text.is_string()) {
        throw core::ValueError("Исправленный текст должен быть строкой.");
    }
    // The edit is dressed as one match with one suggestion, so it becomes a proposal by the route
    // that matches take.
    core::Json match = core::Json::object();
    match["kind"] = "rewrite";
    match["suggestions"] = core::Json::array({text});
    match["message"] = "Ручная правка";
    std::optional<decision_book::Proposal> proposal =
        decision_book::proposal_from_matches(row, core::Json::array({match}));
    // The old proposal and decision go whether or not a new proposal was made. This comes after
    // the text is validated and the new proposal built, so a refused request loses nothing.
    erase_proposal(title_id);
    decisions.erase(title_id);
    if (proposal) {
        place_proposal(std::move(*proposal));
        // A manual edit is not accepted by being typed; _apply skips it until a review action sets
        // "accepted".
        decisions[title_id] = "pending";
        states[title_id] = "manual";
        explanations[title_id] = "Ручная правка. Примите её перед применением.";
        status = "Ручная правка подготовлена.";
    } else {
        // With no proposal made, the title also loses the state and explanation of an earlier
        // check, not just those of a manual edit.
        states.erase(title_id);
        explanations.erase(title_id);
        status = "Ручная правка отменена.";
    }
}

} // namespace engine_service
