// The timeline watcher behind `poll`: a live scan belongs to the project and timeline
// that were open when it was read. Once the editor shows anything else, the scan and its
// review are set aside, and the watcher goes on looking: when the editor shows the scanned
// project and timeline again, they come back as they were.
#include "engine_service/session.hpp"

#include "core/py.hpp"
#include "editor_link/resolve_bridge.hpp"

#include <algorithm>
#include <utility>

namespace engine_service {

namespace {

// What the editor shows now: its project (empty when it cannot be read) and the identity
// of its active timeline.
struct Shown {
    editor_link::Handle project;
    std::string name;
    core::Json timeline = {{"name", ""}};
};

Shown what_the_editor_shows(const editor_link::Handle& resolve) {
    Shown shown;
    try {
        const editor_link::ActiveContext context = editor_link::active_context(resolve);
        shown.timeline = editor_link::timeline_identity(context.timeline);
        shown.name = editor_link::object_name(context.project);
        shown.project = context.project;
    } catch (const std::exception&) {
        // Resolve closed, nothing open, a failed or unexpected answer: nothing is shown.
        shown = Shown();
    }
    return shown;
}

// Whether the editor shows the project and timeline of `scan`: the corrected copy once
// the scan was applied.
bool shows_the_scan(const Shown& shown, const core::Json& scan, bool applied,
                    const core::Json& last_apply) {
    if (!shown.project) {
        return false;
    }
    core::Json expected = scan.contains("project_name") ? scan["project_name"] : core::Json();
    if (applied) {
        expected = last_apply.is_object() && last_apply.contains("corrected_project")
                       ? last_apply["corrected_project"]
                       : core::Json();
    }
    const core::Json scanned = scan.contains("timeline") ? scan["timeline"] : core::Json();
    return expected.is_string() && shown.name == expected.get_ref<const std::string&>() &&
           core::py_equal(shown.timeline, scanned);
}

std::string timeline_name_of(const core::Json& scan) {
    const auto timeline = scan.find("timeline");
    if (timeline == scan.end() || !timeline->is_object() || !timeline->contains("name")) {
        return "";
    }
    return core::py_str((*timeline)["name"]);
}

} // namespace

void BackendSession::_poll() {
    const bool watching = !core::is_exactly_false(settings["watch_timeline"]);
    const bool file_mode = scan.is_object() && scan.contains("mode") && scan["mode"] == "file";
    if (!watching || !resolve || file_mode) {
        return;
    }
    if (core::py_truthy(scan)) {
        const Shown shown = what_the_editor_shows(resolve);
        if (shows_the_scan(shown, scan, applied, last_apply)) {
            return;
        }
        set_aside_review();
        show_disconnected(shown.project, shown.timeline["name"]);
        const std::string timeline = timeline_name_of(set_aside->scan);
        const bool reviewed = !set_aside->states.empty() || !set_aside->proposals.empty() ||
                              !set_aside->decisions.empty();
        status = !reviewed ? "Активный проект или таймлайн изменился. Обновите список титров."
                           : "В Resolve открыт другой проект или таймлайн. Результаты проверки "
                             "таймлайна «" +
                                 timeline + "» сохранены: вернитесь к нему, чтобы продолжить.";
        return;
    }
    if (!set_aside) {
        return;
    }
    // The set-aside review waits for its timeline; the project shown follows the editor.
    const Shown shown = what_the_editor_shows(resolve);
    if (!shows_the_scan(shown, set_aside->scan, set_aside->applied, set_aside->last_apply)) {
        show_disconnected(shown.project, shown.timeline["name"]);
        return;
    }
    SetAsideReview review = std::move(*set_aside);
    set_aside.reset();
    scan = std::move(review.scan);
    proposals = std::move(review.proposals);
    decisions = std::move(review.decisions);
    states = std::move(review.states);
    explanations = std::move(review.explanations);
    checked_mode = std::move(review.checked_mode);
    checked_model = std::move(review.checked_model);
    last_apply = std::move(review.last_apply);
    applied = review.applied;
    disconnected_project = core::Json::object();
    status = "Открыт таймлайн «" + timeline_name_of(scan) +
             "» — список титров и результаты проверки восстановлены.";
}

void BackendSession::set_aside_review() {
    SetAsideReview review;
    review.scan = std::move(scan);
    review.proposals = std::move(proposals);
    review.decisions = std::move(decisions);
    review.states = std::move(states);
    review.explanations = std::move(explanations);
    review.checked_mode = std::move(checked_mode);
    review.checked_model = std::move(checked_model);
    review.last_apply = last_apply;
    review.applied = applied;
    set_aside = std::move(review);
    _clear_review();
}

void BackendSession::show_disconnected(const editor_link::Handle& shown,
                                       const core::Json& timeline) {
    core::Json project = core::Json::object();
    project["name"] = shown ? editor_link::object_name(shown) : std::string();
    project["timeline"] = timeline;
    project["source"] = "live";
    project["connected"] = static_cast<bool>(shown);
    project["tracks"] = 0;
    if (set_aside) {
        // What the set-aside review belongs to and holds, so the window can say so and ask
        // before a new scan drops it.
        const core::Json& kept = set_aside->scan;
        core::Json name = kept.contains("project_name") ? kept["project_name"] : core::Json("");
        if (set_aside->applied && set_aside->last_apply.is_object() &&
            set_aside->last_apply.contains("corrected_project")) {
            name = set_aside->last_apply["corrected_project"];
        }
        project["kept_project"] = std::move(name);
        project["kept_timeline"] = timeline_name_of(kept);
        // Counted as the window counts a review it shows: once applied, what was written, what
        // the user decided and what the model found in order are done, and only the proposals
        // nobody decided on remain. Titles the model checked took its time whether or not they
        // got a proposal.
        const auto& decided = set_aside->decisions;
        const auto undecided = [&decided](const decision_book::Proposal& proposal) {
            const auto decision = decided.find(proposal.title_id);
            return decision == decided.end() || *decision == "pending";
        };
        const auto& kept_proposals = set_aside->proposals;
        std::ptrdiff_t kept_decisions = 0;
        std::ptrdiff_t checked = 0;
        if (!set_aside->applied) {
            kept_decisions = std::count_if(decided.begin(), decided.end(), [](const core::Json& d) {
                return d == "accepted" || d == "rejected";
            });
            checked = std::count(set_aside->states.begin(), set_aside->states.end(), "ok");
        }
        project["kept_proposals"] =
            set_aside->applied
                ? std::count_if(kept_proposals.begin(), kept_proposals.end(), undecided)
                : static_cast<std::ptrdiff_t>(kept_proposals.size());
        project["kept_decisions"] = kept_decisions;
        project["kept_checked"] = checked;
    }
    disconnected_project = std::move(project);
}

} // namespace engine_service
