// The review transaction: every proposal decided once, in order, then the edit copy.
#include "decision_book/decision_book.hpp"

#include "convert.hpp"
#include "core/py.hpp"

#include <algorithm>
#include <set>

namespace decision_book {

namespace {

const core::Json &entries_of(const core::Json &scan) {
    const core::Json &entries = required(scan, "entries");
    if (!entries.is_array()) {
        throw core::TypeError("Список титров должен быть списком");
    }
    return entries;
}

} // namespace

// Checks the proposals against the scan and throws before any are stored. The session keeps only
// the address of the scan, so the caller must keep it alive as long as build_scan_for_apply may be
// called.
ReviewSession::ReviewSession(const core::Json &scan, std::vector<Proposal> proposals)
    : m_scan(&scan) {
    const core::Json &entries = entries_of(scan);
    std::set<std::string> known;
    for (const core::Json &entry : entries) {
        known.insert(core::py_str(required(entry, "id")));
    }
    std::set<std::string> seen;
    for (const Proposal &proposal : proposals) {
        // The insert runs first and fails on a repeated id; otherwise the id must exist in the
        // scan. Unique ids matter later, because decisions are stored by id and lookups take the
        // first proposal that matches.
        if (!seen.insert(proposal.title_id).second || known.count(proposal.title_id) == 0) {
            throw ReviewError("Повторяющийся или неизвестный идентификатор титра");
        }
    }
    // A scan may repeat an id; every entry a proposal would be written to must agree.
    for (const core::Json &entry : entries) {
        const std::string id = core::py_str(required(entry, "id"));
        if (seen.count(id) == 0) {
            continue;
        }
        // The search cannot fail: seen was filled from these same proposals, and ids outside it
        // were skipped above.
        const auto &proposal = *std::find_if(proposals.begin(), proposals.end(),
                                             [&](const Proposal &p) { return p.title_id == id; });
        const core::Json &original = required(entry, "original_text");
        if (!original.is_string() || original.get_ref<const std::string &>() != proposal.original) {
            throw ReviewError("Проверенный текст отличается от исходного");
        }
    }
    // A separate pass after the text check, so when both problems exist the text mismatch is the
    // one reported.
    for (const core::Json &entry : entries) {
        if (seen.count(core::py_str(required(entry, "id"))) != 0 && is_read_only_entry(entry)) {
            throw ReviewError("Нельзя применить правку к полю только для чтения");
        }
    }
    m_proposals = std::move(proposals);
}

// Counts accepted proposals only; a rejected one has a decision too, but its value is false.
std::size_t ReviewSession::changed_count() const noexcept {
    return static_cast<std::size_t>(std::count_if(m_decisions.begin(), m_decisions.end(),
                                                  [](const auto &entry) { return entry.second; }));
}

// Starts from an empty set, so earlier rejections are replaced by acceptance as well.
void ReviewSession::accept_all() {
    m_decisions.clear();
    for (const Proposal &proposal : m_proposals) {
        m_decisions[proposal.title_id] = true;
    }
}

void ReviewSession::decide(std::string_view title_id, bool accept) {
    if (complete()) {
        throw ReviewError("Все решения уже приняты");
    }
    // The next proposal is the first in list order without a decision. With proposals "1" and "2",
    // deciding "2" first is refused, and so is deciding "1" twice.
    const auto pending =
        std::find_if(m_proposals.begin(), m_proposals.end(),
                     [&](const Proposal &p) { return m_decisions.count(p.title_id) == 0; });
    if (pending == m_proposals.end() || pending->title_id != title_id) {
        throw ReviewError("Правки необходимо подтверждать по порядку");
    }
    m_decisions[pending->title_id] = accept;
}

core::Json ReviewSession::build_scan_for_apply() const {
    if (!complete()) {
        throw ReviewError("Не все предложения просмотрены");
    }
    // Edits go into a full copy, so the caller's scan keeps its contents.
    core::Json result = *m_scan;
    core::Json &entries = result["entries"];
    if (!entries.is_array()) {
        throw core::TypeError("Список титров должен быть списком");
    }
    for (core::Json &entry : entries) {
        const std::string key = core::py_str(required(entry, "id"));
        // Taken as a copy because new_text is added to the same record below, which may move its
        // stored values and break a reference.
        const core::Json original = required(entry, "original_text");
        const auto decided = m_decisions.find(key);
        if (decided != m_decisions.end() && decided->second) {
            const auto &proposal =
                *std::find_if(m_proposals.begin(), m_proposals.end(),
                              [&](const Proposal &p) { return p.title_id == key; });
            // The texts were compared in the constructor, but the scan belongs to the caller and
            // may have changed since, so they are compared again before writing.
            if (!original.is_string() ||
                original.get_ref<const std::string &>() != proposal.original) {
                throw ReviewError("Исходный текст изменился");
            }
            entry["new_text"] = proposal.proposed;
        } else {
            // Rejected entries and those without a proposal get their own text, so every entry in
            // the result has new_text.
            entry["new_text"] = original;
        }
    }
    return result;
}

} // namespace decision_book
