// Proposals from check results: the UTF-16 position conversion, one title's matches
// into a proposal, and the collection over a whole scan.
#include "decision_book/decision_book.hpp"

#include "convert.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

namespace decision_book {

namespace {

// Counts characters, not bytes: reasons_of cuts with it through utf8_prefix, so a Cyrillic reason
// of full length takes 440 bytes.
constexpr std::size_t MAX_REASON_CHARACTERS = 220;
constexpr std::size_t MAX_PROPOSED_CHARACTERS = 250000;
constexpr const char* DEFAULT_REASON = "Предлагается исправление";

// One word replacement, with start and end as character indexes into the original text, end
// exclusive. start == end is a pure insertion. proposal_from_matches keeps start <= end by
// refusing negative lengths before it converts either position.
struct WordEdit {
    std::size_t start;
    std::size_t end;
    std::string replacement;
};

// A match's suggestions, when they are a list; anything else offers no suggestion.
const core::Json* first_text_suggestion(const core::Json& match) {
    const auto found = match.find("suggestions");
    if (found == match.end() || !found->is_array() || found->empty()) {
        return nullptr;
    }
    // Only the first suggestion counts: if it is not a text, later ones are not tried. The
    // returned pointer points into the match, so it is valid only as long as that match.
    const core::Json& first = found->front();
    return first.is_string() ? &first : nullptr;
}

// Gives the distinct reasons in the order they first appear. A message that is absent or falsy,
// such as an empty text, is replaced by the default reason, so a non-empty match list gives at
// least one.
std::vector<std::string> reasons_of(const core::Json& matches) {
    std::vector<std::string> reasons;
    for (const core::Json& match : matches) {
        const auto message = match.find("message");
        std::string reason = message != match.end() && core::py_truthy(*message)
                                 ? core::py_str(*message)
                                 : std::string(DEFAULT_REASON);
        // Cutting comes before the comparison, so two long messages that differ only after
        // character 220 become one reason.
        reason = core::utf8_prefix(reason, MAX_REASON_CHARACTERS);
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
            reasons.push_back(std::move(reason));
        }
    }
    return reasons;
}

// The position of a word match: offset or error_length absent or not an integer.
std::int64_t position_of(const core::Json& match, const char* key) {
    // int_of raises TypeError and required raises KeyError; both become a ReviewError here.
    // collect_proposals turns a ReviewError into a warning for one title, while a KeyError would
    // end the whole collection. The first error is kept as the cause.
    try {
        return int_of(required(match, key), key);
    } catch (const core::Error&) {
        ReviewError refused("Невозможно определить позицию замены");
        refused.set_cause(std::current_exception());
        throw refused;
    }
}

// Sorts the caller's edits in place, refuses clashes, then applies them to a character copy of the
// text. The indexes must already lie inside the original text.
std::string apply_edits(const std::string& original, std::vector<WordEdit>& edits) {
    std::sort(edits.begin(), edits.end(), [](const WordEdit& a, const WordEdit& b) {
        return std::tie(a.start, a.end, a.replacement) < std::tie(b.start, b.end, b.replacement);
    });
    for (std::size_t i = 1; i < edits.size(); ++i) {
        // Checking neighbours is enough because the list is sorted by start and no edit ends
        // before it starts. Ranges that only touch, [0,3) and [3,5), pass since 3 > 3 is false.
        // The equal-start test is needed for an insertion [4,4) beside [4,6), where 4 > 4 is also
        // false but the order of the results would be ambiguous.
        const WordEdit& before = edits[i - 1];
        const WordEdit& after = edits[i];
        if (before.end > after.start || before.start == after.start) {
            throw ReviewError("Пересекающиеся предложения для одного титра");
        }
    }
    std::u32string text = core::to_u32(original);
    // Going from the last edit to the first keeps the remaining indexes valid: a replacement of
    // another length moves only the text after it, which is already done.
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
        text.replace(edit->start, edit->end - edit->start, core::to_u32(edit->replacement));
    }
    return core::to_utf8(text);
}

// Characters above U+FFFF are stored in UTF-16 as a surrogate pair, hence two units.
std::uint64_t utf16_width(char32_t character) {
    return character > 0xFFFF ? 2u : 1u;
}

bool is_blank(const std::string& text) {
    return core::py_strip(text).empty();
}

} // namespace

// The order of these assignments is the order of the fields in the dumped record, which the tests
// compare as text, so moving a line changes the output.
core::Json Proposal::to_json() const {
    core::Json record = core::Json::object();
    record["title_id"] = title_id;
    record["original"] = original;
    record["proposed"] = proposed;
    record["reasons"] = reasons;
    record["kind"] = kind;
    record["track"] = track;
    record["start"] = start;
    record["clip_name"] = clip_name;
    record["replacements"] = replacements;
    return record;
}

// Turns a UTF-16 offset into a character index by adding up character widths. The end of the text
// is a valid position and gives the number of characters, so ranges may reach the end and
// insertions may be made there.
std::size_t utf16_to_python_index(std::string_view text, std::int64_t units) {
    if (units < 0) {
        throw ReviewError("Некорректное смещение UTF-16");
    }
    const std::u32string characters = core::to_u32(text);
    std::uint64_t length = 0;
    for (const char32_t character : characters) {
        length += utf16_width(character);
    }
    const auto wanted = static_cast<std::uint64_t>(units);
    // This check also bounds the loop below: as wanted is at most the total width, the walk stops
    // before index can pass the last character.
    if (wanted > length) {
        throw ReviewError("Замена выходит за границу титра");
    }
    std::uint64_t walked = 0;
    std::size_t index = 0;
    while (walked < wanted) {
        walked += utf16_width(characters[index]);
        ++index;
    }
    // The walk overshoots only when the position falls between the two halves of a pair. For
    // widths 1, 1, 2, 1 and position 3 it goes 1, 2, 4 and stops at 4, which is not 3.
    if (walked != wanted) {
        ReviewError refused("Замена попадает внутрь суррогатной пары UTF-16");
        refused.set_cause(std::make_exception_ptr(core::UnicodeDecodeError(
            "UTF-16 position " + std::to_string(wanted) + " splits a surrogate pair")));
        throw refused;
    }
    return index;
}

// Returns no proposal when there is nothing to change and throws when the input cannot be trusted
// to describe a change. The matches are either one full rewrite or a set of word edits, and the
// two kinds may not be mixed.
std::optional<Proposal> proposal_from_matches(const core::Json& title, const core::Json& matches) {
    // The original text is checked before the matches, so a title with a non-text original is
    // refused even when its match list is empty.
    const core::Json& original_value = required(title, "original_text");
    if (!original_value.is_string()) {
        throw ReviewError("Исходный текст титра не является строкой");
    }
    const std::string& original = original_value.get_ref<const std::string&>();
    core::require_utf8(original);
    if (!core::py_truthy(matches)) {
        return std::nullopt;
    }
    if (!matches.is_array() || std::any_of(matches.begin(), matches.end(),
                                           [](const core::Json& m) { return !m.is_object(); })) {
        throw ReviewError("Некорректный список исправлений");
    }
    std::size_t rewrites = 0;
    for (const core::Json& match : matches) {
        const auto kind = match.find("kind");
        if (kind != match.end() && *kind == "rewrite") {
            ++rewrites;
        }
    }
    // Reasons are gathered from the whole list, so a word match without a usable suggestion still
    // contributes its message although it makes no edit.
    std::vector<std::string> reasons = reasons_of(matches);

    std::string proposed;
    std::int64_t replacements = 1;
    if (rewrites > 0) {
        // A rewrite must be the only match. Its result replaces the whole text, so positions of
        // other matches, or a second rewrite, would have no clear meaning.
        if (matches.size() != 1) {
            throw ReviewError("Нельзя смешивать полную замену и пословные исправления");
        }
        const core::Json* suggestion = first_text_suggestion(matches.front());
        if (suggestion == nullptr) {
            return std::nullopt;
        }
        proposed = suggestion->get<std::string>();
    } else {
        std::vector<WordEdit> edits;
        for (const core::Json& match : matches) {
            const core::Json* suggestion = first_text_suggestion(match);
            if (suggestion == nullptr) {
                continue;
            }
            const std::int64_t offset = position_of(match, "offset");
            const std::int64_t length = position_of(match, "error_length");
            if (length < 0) {
                throw ReviewError("Отрицательная длина замены");
            }
            // Converting the start first also refuses a negative offset. The sum below therefore
            // adds two non-negative numbers, and comparing offset with max - length cannot itself
            // overflow. With offset 1 and length 9223372036854775807, 1 > 0 holds, the end is set
            // to the maximum and the conversion refuses it as past the end.
            const std::size_t start = utf16_to_python_index(original, offset);
            // A sum beyond 64 bits is past the end of any text.
            const std::int64_t end_units =
                offset > std::numeric_limits<std::int64_t>::max() - length
                    ? std::numeric_limits<std::int64_t>::max()
                    : offset + length;
            const std::size_t end = utf16_to_python_index(original, end_units);
            edits.push_back({start, end, suggestion->get<std::string>()});
        }
        if (edits.empty()) {
            return std::nullopt;
        }
        proposed = apply_edits(original, edits);
        replacements = static_cast<std::int64_t>(edits.size());
    }

    // This comes before the content checks, so a suggestion equal to the original gives no
    // proposal rather than an error, even if that text is blank.
    if (proposed == original) {
        return std::nullopt;
    }
    core::require_utf8(proposed);
    if (is_blank(proposed) || proposed.find('\0') != std::string::npos ||
        core::code_point_count(proposed) > MAX_PROPOSED_CHARACTERS) {
        throw ReviewError("Предложение удаляет титр или содержит недопустимые данные");
    }

    Proposal proposal;
    // The id is stored as text, so a numeric 12 becomes "12". ReviewSession and the warnings use
    // the same text form as their key.
    proposal.title_id = core::py_str(required(title, "id"));
    proposal.original = original;
    proposal.proposed = std::move(proposed);
    proposal.reasons = std::move(reasons);
    const auto kind = title.find("kind");
    proposal.kind = kind != title.end() ? core::py_str(*kind) : std::string("Text");
    const auto track = title.find("track");
    // The default is used only when the field is absent. A field that is present but null goes to
    // int_of and raises TypeError.
    proposal.track = track != title.end() ? int_of(*track, "track") : 0;
    const auto start = title.find("start");
    proposal.start = start != title.end() ? int_of(*start, "start") : 0;
    const auto clip_name = title.find("clip_name");
    proposal.clip_name = clip_name != title.end() ? core::py_str(*clip_name) : std::string();
    proposal.replacements = replacements;
    return proposal;
}

// Works in two steps: it indexes the check rows by id, then walks the scan entries, so proposals
// come out in scan order whatever the order of the rows. Trouble with one title becomes a warning
// under its id, while a malformed scan throws and gives no partial result.
CollectedProposals collect_proposals(const core::Json& scan, const core::Json& checked) {
    CollectedProposals collected;
    auto& warnings = collected.warnings;

    // Rows by title id; an id seen twice is dropped for good.
    std::map<std::string, const core::Json*> rows;
    // Remembers ids whose row was already removed. Without it a third row with the same id would
    // look like the first one and be accepted.
    std::set<std::string> duplicated;
    if (!checked.is_null() && !checked.is_array()) {
        throw core::TypeError("Результаты проверки должны быть списком");
    }
    if (checked.is_array()) {
        for (const core::Json& row : checked) {
            if (!row.is_object()) {
                continue;
            }
            const auto id = row.find("id");
            // Keys are compared as text, so rows with ids 1 and "1" count as duplicates of each
            // other.
            const std::string key = core::py_str(id != row.end() ? *id : core::Json(nullptr));
            if (duplicated.count(key) != 0) {
                continue;
            }
            if (rows.count(key) != 0) {
                rows.erase(key);
                duplicated.insert(key);
                warnings[key] = "Дублирующийся результат проверки проигнорирован.";
                continue;
            }
            // Stores a pointer into checked rather than a copy; the map is local, so it does not
            // outlive the argument.
            rows[key] = &row;
        }
    }

    const core::Json& entries = required(scan, "entries");
    if (!entries.is_array()) {
        throw core::TypeError("Список титров должен быть списком");
    }
    for (const core::Json& entry : entries) {
        const std::string id = core::py_str(required(entry, "id"));
        if (is_read_only_entry(entry)) {
            continue;
        }
        const auto kept = rows.find(id);
        if (kept == rows.end() || kept->second->empty()) {
            // emplace leaves an existing warning in place. A title whose rows were dropped as
            // duplicates keeps that message instead of being reported as not received.
            warnings.emplace(id, "Результат проверки этого титра не получен.");
            continue;
        }
        const core::Json& row = *kept->second;
        const auto text = row.find("text");
        // The row must carry the text that was checked, and it must equal the current one.
        // Otherwise its offsets could point at different words.
        if (text == row.end() || !core::py_equal(*text, required(entry, "original_text"))) {
            warnings[id] = "Титр изменился после проверки. Требуется повторная проверка.";
            continue;
        }
        const auto status = row.find("status");
        const auto checked_flag = row.find("checked");
        const auto warning = row.find("warning");
        // Absent status and checked fields count as good. Only a status other than "ok", a checked
        // value that is exactly false, or a truthy warning stops the row.
        const bool status_ok = status == row.end() || *status == "ok";
        const bool confirmed = checked_flag == row.end() || !core::is_exactly_false(*checked_flag);
        const bool warned = warning != row.end() && core::py_truthy(*warning);
        if (!status_ok || !confirmed || warned) {
            const auto error = row.find("error");
            if (warned) {
                warnings[id] = core::py_str(*warning);
            } else if (error != row.end() && core::py_truthy(*error)) {
                warnings[id] = core::py_str(*error);
            } else {
                warnings[id] = "Проверка титра не завершена; исправление не подтверждено.";
            }
            continue;
        }
        const auto matches = row.find("matches");
        if (matches != row.end() && !matches->is_array()) {
            warnings[id] = "Предложение отклонено: некорректный список исправлений.";
            continue;
        }
        const core::Json match_list = matches != row.end() ? *matches : core::Json::array();
        // The id and original text are known to be present by now. A TypeError here comes from
        // fields such as track or start, and it costs only this title its proposal.
        try {
            if (auto proposal = proposal_from_matches(entry, match_list)) {
                collected.proposals.push_back(std::move(*proposal));
            }
        } catch (const ReviewError& refused) {
            warnings[id] = std::string("Предложение отклонено: ") + refused.what();
        } catch (const core::TypeError& wrong_type) {
            warnings[id] = std::string("Предложение отклонено: ") + wrong_type.what();
        }
    }
    return collected;
}

// ---- conversions shared with the review transaction

std::int64_t int_of(const core::Json& value, const char* what) {
    // The reason for the refusal is not passed on: every value that cannot be converted gives the
    // same message with the field name in it.
    core::IntRefusal why = core::IntRefusal::none;
    if (const std::optional<std::int64_t> number = core::py_int_of(value, why)) {
        return *number;
    }
    throw core::TypeError(std::string("Поле ") + what + " должно быть целым числом");
}

// The result is a reference into record, so the record must stay alive and unchanged while it is
// used.
const core::Json& required(const core::Json& record, const char* key) {
    if (!record.is_object()) {
        throw core::TypeError("Запись титра должна быть объектом");
    }
    const auto found = record.find(key);
    if (found == record.end()) {
        throw core::KeyError(std::string("'") + key + "'");
    }
    return *found;
}

bool is_read_only_entry(const core::Json& entry) {
    if (!entry.is_object()) {
        throw core::TypeError("Запись титра должна быть объектом");
    }
    // The flags are not read alike. read_only counts with any truthy value, but the other two only
    // with a real false, so "editable": 0 leaves the entry editable.
    const auto read_only = entry.find("read_only");
    const auto editable = entry.find("editable");
    const auto supported = entry.find("supported");
    return (read_only != entry.end() && core::py_truthy(*read_only)) ||
           (editable != entry.end() && core::is_exactly_false(*editable)) ||
           (supported != entry.end() && core::is_exactly_false(*supported));
}

} // namespace decision_book
