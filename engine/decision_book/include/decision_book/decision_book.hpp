// Review decisions: check results become immutable proposals, and the review
// transaction decides which of them reach the scan copy that is written.
//
// Entry points:
//   collect_proposals()      check results of a scan -> proposals in scan order + warnings
//   proposal_from_matches()  one title and its matches -> a proposal, or nothing
//   utf16_to_python_index()  a UTF-16 position of a text -> its character position
//   ReviewSession            the apply transaction: decide(), build_scan_for_apply()
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace decision_book {

// A refused proposal or decision; carries one Russian sentence.
ONDRIVEL_ERROR_KIND(ReviewError, core::ValueError);

// One title's correction. Owners hand it out as const&, so it never changes once made.
struct Proposal {
    std::string title_id;
    std::string original;
    std::string proposed;
    std::vector<std::string> reasons;
    std::string kind;
    std::int64_t track = 0;
    std::int64_t start = 0;
    std::string clip_name;
    std::int64_t replacements = 1;

    // The record form, keys in field order, `reasons` as a list.
    core::Json to_json() const;

    bool operator==(const Proposal &) const = default;
};

struct CollectedProposals {
    std::vector<Proposal> proposals;             // in the order of the scan's entries
    std::map<std::string, std::string> warnings; // title id -> warning text
};

// Takes a scan document (its `entries` are read) and the list of CheckResult rows;
// returns the proposals in scan order and one warning per unusable title. Raises
// KeyError for a scan without `entries`, an entry without `id` (or, when it is compared,
// without `original_text`), and passes on failures of proposal_from_matches other than
// ReviewError and TypeError (an invalid UTF-8 text, for example).
CollectedProposals collect_proposals(const core::Json &scan, const core::Json &checked);

// Takes a title record (`id`, `original_text`, optional `kind`, `track`, `start`,
// `clip_name`) and a list of CheckMatch records; returns the proposal, or nothing when
// the matches change nothing. Raises ReviewError for inconsistent matches, TypeError for
// a title field of the wrong type, KeyError for a title without `id` or `original_text`.
std::optional<Proposal> proposal_from_matches(const core::Json &title, const core::Json &matches);

// Takes a valid UTF-8 text and a position in its UTF-16 code units; returns the number
// of characters before that position. Raises ReviewError for a negative position, one
// past the end or one inside a surrogate pair.
std::size_t utf16_to_python_index(std::string_view text, std::int64_t units);

// The apply transaction over one scan and its proposals: every proposal is decided once,
// in order, before the edit copy can be built. The scan is held by reference and never
// written: it must outlive the session.
class ReviewSession {
public:
    // Raises ReviewError for repeated or unknown title ids, a proposal whose original is
    // not its entry's text, or a proposal for a read-only entry; KeyError for entries
    // without `id` or `original_text`.
    ReviewSession(const core::Json &scan, std::vector<Proposal> proposals);

    // Whether every proposal has a decision.
    bool complete() const noexcept { return m_decisions.size() == m_proposals.size(); }
    // The number of accepted proposals.
    std::size_t changed_count() const noexcept;
    // The proposals in decision order.
    const std::vector<Proposal> &proposals() const noexcept { return m_proposals; }

    // Accepts every proposal, overwriting earlier decisions.
    void accept_all();
    // Records the decision of the next undecided proposal; raises ReviewError when all
    // are decided or `title_id` is not that proposal's.
    void decide(std::string_view title_id, bool accept);
    // A deep copy of the scan with every entry's `new_text` set: the accepted proposal's
    // text, else the entry's own. Raises ReviewError before every proposal is decided or
    // when an accepted entry's text changed since construction.
    core::Json build_scan_for_apply() const;

private:
    const core::Json *m_scan;
    std::vector<Proposal> m_proposals;
    std::map<std::string, bool> m_decisions;
};

} // namespace decision_book
