// The deterministic guards on one model answer: parse it, then accept it as a result for
// the title or refuse it with the reason that is fed back to the model.
//
//   _parse_model_result()      answer content + title text -> (corrected, explanation, decision)
//   _parse_model_answer()      the older two-value form of the same
//   _protected_tokens()        what a correction must keep verbatim, in text order
//   _display_case()            restores lines written in capitals
//   _neutral_legacy_note()     whether an explanation only says "no errors"
//   _claims_unapplied_change() whether an explanation claims an error or a fix
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proof_pass {

// An accepted answer.
struct ModelResult {
    std::string corrected; // the title text after the display-case rule
    std::string explanation;
    std::string decision; // "unchanged" or "corrected"

    bool operator==(const ModelResult&) const = default;
};

// Takes the message content of one answer and the title text; returns the accepted
// result. Raises LocalCheckError or UnresolvedTextError with the sentence that names the
// first guard the answer breaks.
ModelResult _parse_model_result(std::string_view content, std::string_view original);

// Takes the same; returns (corrected, explanation). Raises as _parse_model_result.
std::pair<std::string, std::string> _parse_model_answer(std::string_view content,
                                                        std::string_view original);

// Takes a text; returns its links, e-mail addresses, Latin words, numbers, placeholders
// and listed abbreviations in text order, repeats included.
std::vector<std::string> _protected_tokens(std::string_view text);

// Takes the title text and a proposal; returns the proposal with every line that the
// title writes in Cyrillic capitals written in capitals (unchanged when the line counts
// differ).
std::string _display_case(std::string_view original, std::string_view proposed);

// Takes an explanation; returns whether it consists only of neutral "no error" phrases.
bool _neutral_legacy_note(std::string_view explanation);

// Takes an explanation; returns whether it claims an error or a fix.
bool _claims_unapplied_change(std::string_view explanation);

} // namespace proof_pass
