/*
 * Turns the raw text of a model's answer into a corrected title, or throws with a Russian sentence
 * saying why the answer is refused. _parse_model_result works in a fixed order: peel off the
 * wrapping, read the JSON, check the field types, compare the proposal with the original, then
 * test what the answer claims against what it changed. The letter-case repair sits before the
 * token and equality checks because both compare exact text. Malformed or damaging answers raise
 * LocalCheckError, contradictory or undecided ones UnresolvedTextError. Nothing is kept between
 * calls except the compiled patterns.
 */
#include "proof_pass/answer_guards.hpp"

#include "answer_json.hpp"
#include "patterns.hpp"
#include "proof_pass/rules.hpp"

#include "core/py.hpp"
#include "core/text_case.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace proof_pass {

namespace {

constexpr std::size_t MAX_EXPLANATION = 240;
// How much of a repeated key the refusal quotes: the sentence goes back to the model.
constexpr std::size_t MAX_QUOTED_KEY = 100;

// The lazy `.*?` stops at the first closing tag, and DOT_ALL lets the block span several lines. A
// block that is never closed does not match, stays in the text and makes the JSON reading fail.
const core::Pattern& reasoning_block() {
    static const core::Pattern pattern(R"(^\s*<think>.*?</think>\s*)", core::Pattern::DOT_ALL);
    return pattern;
}

// Phrases meaning that nothing was wrong. They are written in small letters and matched against a
// whole note part, so the caller must fold the case and split the note first; a phrase with
// further words around it does not count.
const std::array<core::Pattern, 7>& neutral_patterns() {
    static const std::array<core::Pattern, 7> patterns{
        core::Pattern(
            R"((?:(?:орфографических|грамматических|пунктуационных|стилистических)\s+)*)"
            R"((?:ошибок|опечаток|замечаний)\s+(?:нет|не (?:найдено|обнаружено|выявлено)|)"
            R"(не обнаружены))"),
        core::Pattern(R"((?:(?:исходный|данный|целевой)\s+)?текст\s+(?:корректен|верен|правильный|)"
                      R"(написан (?:правильно|корректно)|без ошибок))"),
        core::Pattern(R"((?:исправления|изменения|правки)\s+не (?:нужны|требуются|необходимы))"),
        core::Pattern(R"((?:исправлений|изменений|правок)\s+не требуется)"),
        core::Pattern(R"((?:текст (?:оставлен|сохран[её]н)\s+)?без (?:изменений|исправлений))"),
        core::Pattern(R"(no (?:errors|changes|corrections)(?: (?:found|required|needed))?)"),
        core::Pattern(R"((?:the )?text is correct)"),
    };
    return patterns;
}

// Phrases saying that something was wrong or was changed, searched for anywhere in the note. The
// lookbehinds expect exactly one blank after the negation, so "не исправлено" is no claim, but
// with two blanks it would be one; the caller therefore collapses white space first.
const std::array<core::Pattern, 7>& claim_patterns() {
    static const std::array<core::Pattern, 7> patterns{
        core::Pattern(
            R"((?<!не )\b(?:исправлен[аоы]?|замен[её]н[аоы]?|добавлен[аоы]?|удал[её]н[аоы]?|)"
            R"(убран[аоы]?|поставлен[аоы]?)\b)"),
        core::Pattern(R"((?<!не )\b(?:обнаружен[аоы]?|найден[аоы]?|допущен[аоы]?|есть|имеется)\s+)"
                      R"((?:(?:орфографическ|грамматическ|пунктуационн|стилистическ)\w*\s+)?)"
                      R"((?:ошибк|опечатк)\w*)"),
        core::Pattern(R"(\b(?:ошибка|опечатка)\s*:)"),
        core::Pattern(R"((?<!не )\b(?:нужно|необходимо|следует|надо)\s+)"
                      R"((?:исправить|заменить|написать|добавить|поставить)\b)"),
        core::Pattern(R"((?<!no )\b(?:error|typo|mistake)\s+(?:found|detected|corrected)\b)"),
        core::Pattern(R"(\b(?:corrected|fixed|replaced|added|removed)\b)"),
        core::Pattern(R"((?:→|⇒|->))"),
    };
    return patterns;
}

// Counting bytes is enough for line feeds and carriage returns: in UTF-8 an ASCII byte never
// occurs inside a longer character.
std::size_t count_of(std::string_view text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The lines of a text, each with its terminator (CR LF is one).
std::vector<std::u32string> lines_with_ends(const std::u32string& text) {
    std::vector<std::u32string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_line_break(text[i])) {
            continue;
        }
        // Stepping over the line feed here keeps the pair in one line; otherwise the line feed
        // would count as an empty line of its own. "a\r\nb" gives "a\r\n" and "b".
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
            ++i;
        }
        lines.push_back(text.substr(start, i + 1 - start));
        start = i + 1;
    }
    // A last line without a terminator is kept, but a text that ends in a terminator gets no empty
    // line after it, and an empty text has no lines.
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// The letter ё needs its own test because its code point lies outside the run from а to я; the
// same holds for the capital Ё below.
bool is_small_cyrillic(char32_t c) {
    return (c >= U'а' && c <= U'я') || c == U'ё';
}
bool is_capital_cyrillic(char32_t c) {
    return (c >= U'А' && c <= U'Я') || c == U'Ё';
}

// The explanation's neutral-note split: runs of . ; , ! and LF.
const core::Pattern& note_separators() {
    static const core::Pattern pattern("[.;,!\n]+");
    return pattern;
}

const core::Pattern& white_space_run() {
    static const core::Pattern pattern(R"(\s+)");
    return pattern;
}

// Trims on code points rather than bytes, since the two long dashes take several bytes each in
// UTF-8. "— ошибок нет" becomes "ошибок нет"; a part made up of these marks alone becomes empty.
std::string strip_note_part(const std::string& part) {
    std::u32string points = core::to_u32(part);
    const auto strippable = [](char32_t c) {
        return c == U' ' || c == U'.' || c == U'!' || c == U'—' || c == U'–' || c == U'-';
    };
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && strippable(points[begin])) {
        ++begin;
    }
    while (end > begin && strippable(points[end - 1])) {
        --end;
    }
    return core::to_utf8(std::u32string_view(points).substr(begin, end - begin));
}

} // namespace

// Puts a proposal back into capitals line by line wherever the matching original line was in
// capitals, so a model that answers "Привет" for "ПРИВЕТ" has changed nothing. Lines are paired by
// position, which is why a differing line count returns the proposal as it came.
std::string _display_case(std::string_view original, std::string_view proposed) {
    const std::vector<std::u32string> original_lines = lines_with_ends(core::to_u32(original));
    std::vector<std::u32string> proposed_lines = lines_with_ends(core::to_u32(proposed));
    if (original_lines.size() != proposed_lines.size()) {
        return std::string(proposed);
    }
    std::u32string joined;
    for (std::size_t i = 0; i < proposed_lines.size(); ++i) {
        std::size_t letters = 0;
        bool all_capitals = true;
        for (const char32_t c : original_lines[i]) {
            if (is_small_cyrillic(c)) {
                ++letters;
                all_capitals = false;
            } else if (is_capital_cyrillic(c)) {
                ++letters;
            }
        }
        std::u32string& line = proposed_lines[i];
        // One capital letter may just open a sentence, so two are needed before a line counts as
        // capitals. Other scripts are ignored on both sides: "НОВЫЙ iPhone" qualifies, and the
        // Latin word keeps its case.
        if (letters >= 2 && all_capitals) {
            for (char32_t& c : line) {
                if (c == U'ё') {
                    c = U'Ё';
                } else if (c >= U'а' && c <= U'я') {
                    c = c - U'а' + U'А';
                }
            }
        }
        joined += line;
    }
    return core::to_utf8(joined);
}

// Lists what must survive a correction, in text order and with repeats, so that comparing two
// lists also catches a swapped or dropped token: "5 iPhone" gives "5", "iPhone", while "iPhone 5"
// gives the reverse.
std::vector<std::string> _protected_tokens(std::string_view text) {
    struct Entry {
        std::size_t start;
        std::size_t end;
        std::string text;
    };
    std::vector<Entry> entries;
    for (const core::Pattern::Match& match : protected_token_matches(text)) {
        entries.push_back({match.start, match.end,
                           std::string(text.substr(match.start, match.end - match.start))});
    }
    // Remembers where the pattern's tokens end, since abbreviations are appended to the same
    // vector below and need not be tested against each other.
    const std::size_t token_count = entries.size();
    const auto& abbreviations = CYRILLIC_ABBREVIATIONS();
    for (const core::Pattern::Match& match : cyrillic_word_pattern().find_all(text)) {
        const std::string_view word = text.substr(match.start, match.end - match.start);
        if (abbreviations.find(word) == abbreviations.end()) {
            continue;
        }
        // An abbreviation that starts inside a token already found, such as one in the path of a
        // link, is part of that token and would otherwise be listed twice.
        const bool covered =
            std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(token_count),
                        [&](const Entry& entry) {
                            return entry.start <= match.start && match.start < entry.end;
                        });
        if (!covered) {
            entries.push_back({match.start, match.end, std::string(word)});
        }
    }
    // The abbreviations were added after all the pattern's tokens, so the list has to be sorted
    // back into text order.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.start, a.end, a.text) < std::tie(b.start, b.end, b.text);
    });
    std::vector<std::string> tokens;
    tokens.reserve(entries.size());
    for (Entry& entry : entries) {
        tokens.push_back(std::move(entry.text));
    }
    return tokens;
}

// Tells whether every part of the note is a neutral phrase. "Ошибок нет. Текст корректен." splits
// into two parts that both match; a single part that matches nothing makes the whole note count as
// unclear.
bool _neutral_legacy_note(std::string_view explanation) {
    const std::string folded = core::casefold(explanation);
    std::vector<std::string> parts;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        std::string part = strip_note_part(folded.substr(start, end - start));
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
    };
    for (const core::Pattern::Match& separator : note_separators().find_all(folded)) {
        take(separator.start);
        start = separator.end;
    }
    // The text after the last separator has no separator of its own to close it.
    take(folded.size());
    // A note of nothing but punctuation says nothing, and all_of would be true for an empty list.
    if (parts.empty()) {
        return false;
    }
    return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
        const auto& patterns = neutral_patterns();
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const core::Pattern& pattern) { return pattern.full_match(part); });
    });
}

bool _claims_unapplied_change(std::string_view explanation) {
    const std::string normal = white_space_run().replace_all(core::casefold(explanation), " ");
    const auto& patterns = claim_patterns();
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const core::Pattern& pattern) { return pattern.search(normal); });
}

// Returns the proposal with its note and decision, or throws at the first rule broken. The
// decision, has_errors and explanation fields may be absent; corrected_text must be there and be a
// string.
ModelResult _parse_model_result(std::string_view content, std::string_view original) {
    // 1-4: the answer text without reasoning block, outer white space or code fence.
    if (core::py_strip(content).empty()) {
        throw LocalCheckError("Модель не вернула исправленный текст (пустой ответ).");
    }
    std::string text = core::py_strip(reasoning_block().replace_all(content, ""));
    // Peels a code fence with an optional json label in either letter case, so a fenced object is
    // read like a bare one. The closing fence is removed if it ends the text; words after it stay
    // and fail the JSON reading.
    if (text.rfind("```", 0) == 0) {
        text.erase(0, 3);
        if (text.size() >= 4 && core::ascii_lower(text.substr(0, 4)) == "json") {
            text.erase(0, 4);
        }
        text = core::py_lstrip(text);
        if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) {
            text = core::py_rstrip(std::string_view(text).substr(0, text.size() - 3));
        }
    }

    // 5-9: one JSON object with the fields of the answer format.
    AnswerJson read = read_answer_json(text);
    // Tested before the missing value, because a repeated key also leaves the value empty and
    // would otherwise be reported as text that is not JSON.
    if (read.repeated_key) {
        throw LocalCheckError("Модель вернула неоднозначный JSON с повторяющимся полем: " +
                              quoted(*read.repeated_key, MAX_QUOTED_KEY));
    }
    if (!read.value) {
        LocalCheckError failure("Модель вернула не JSON; предложение отклонено.");
        failure.set_cause(std::make_exception_ptr(core::JSONDecodeError(read.syntax_error)));
        throw failure;
    }
    const core::Json& answer = *read.value;
    if (!answer.is_object() || !answer.contains("corrected_text") ||
        !answer["corrected_text"].is_string()) {
        throw LocalCheckError("Модель не вернула corrected_text; предложение отклонено.");
    }
    std::optional<std::string> decision;
    if (answer.contains("decision")) {
        const core::Json& value = answer["decision"];
        // A value of another type, null included, simply compares unequal to both words, so it is
        // refused here and the string read below cannot fail.
        if (value != "unchanged" && value != "corrected") {
            throw LocalCheckError("Поле decision должно быть unchanged или corrected.");
        }
        decision = value.get<std::string>();
    }
    std::string corrected = answer["corrected_text"].get<std::string>();
    std::string explanation;
    // A null explanation counts as absent, unlike a null decision.
    if (answer.contains("explanation") && !answer["explanation"].is_null()) {
        if (!answer["explanation"].is_string()) {
            throw LocalCheckError("Поле explanation должно быть строкой.");
        }
        explanation = answer["explanation"].get<std::string>();
    }
    explanation = core::py_strip(explanation);
    std::replace(explanation.begin(), explanation.end(), '\n', ' ');
    explanation = core::utf8_prefix(explanation, MAX_EXPLANATION);

    // 10-13: the proposal as a whole.
    if (core::py_strip(original).empty() || core::py_strip(corrected).empty() ||
        corrected.find('\0') != std::string::npos) {
        throw LocalCheckError("Предложение некорректно или удаляет весь титр.");
    }
    // Short titles get a fixed allowance of 110 characters, which holds up to an original of 40;
    // beyond that the bound grows, so 60 characters allow 2 * 60 + 30 = 150.
    const std::size_t limit = std::max<std::size_t>(110, 2 * core::code_point_count(original) + 30);
    if (core::code_point_count(corrected) > limit) {
        throw LocalCheckError("Модель слишком сильно увеличила титр; предложение отклонено.");
    }
    // The two characters are counted apart, so turning CR LF into a bare line feed is refused as
    // well.
    if (count_of(corrected, '\n') != count_of(original, '\n') ||
        count_of(corrected, '\r') != count_of(original, '\r')) {
        throw LocalCheckError("Модель изменила число переносов строк; предложение отклонено.");
    }

    // 14-19: what the proposal keeps and what its decision claims.
    corrected = _display_case(original, corrected);
    if (_protected_tokens(original) != _protected_tokens(corrected)) {
        throw LocalCheckError(
            "Модель изменила числа, ссылки, латинские названия или защищённые аббревиатуры.");
    }
    // Judged after the case repair, so a proposal that differed from a line of capitals by case
    // alone counts as unchanged, and a decision of "corrected" for it is refused.
    const bool changed = corrected != original;
    if (decision &&
        ((*decision == "corrected" && !changed) || (*decision == "unchanged" && changed))) {
        throw UnresolvedTextError("Решение модели не соответствует тексту: corrected требует "
                                  "реальной правки, unchanged — точного исходника.");
    }
    // Checked even when a decision is present, so both fields have to agree with the text.
    if (answer.contains("has_errors")) {
        const core::Json& has_errors = answer["has_errors"];
        if (!has_errors.is_boolean()) {
            throw LocalCheckError("Поле has_errors не является логическим значением.");
        }
        if (has_errors.get<bool>() != changed) {
            throw UnresolvedTextError(
                "Ответ противоречив: наличие ошибки не соответствует исправленной строке.");
        }
    }
    // With the text unchanged the note has to fit. A claimed correction is refused whatever the
    // decision says; without a decision the note must also be plainly neutral. An empty note
    // passes.
    if (!changed && !explanation.empty()) {
        if (_claims_unapplied_change(explanation)) {
            throw UnresolvedTextError(
                "В пояснении заявлена ошибка или выполненная правка, но текст не изменён. "
                "Исправь текст либо подтверди unchanged без заявления о невнесённой правке.");
        }
        if (!decision && !_neutral_legacy_note(explanation)) {
            throw UnresolvedTextError(
                "Текст не изменён, но из старого ответа неясно решение. Перепроверь исходник и "
                "укажи decision=unchanged для корректного текста либо corrected с фактической "
                "правкой.");
        }
    }
    // Without a stated decision, the comparison of the two texts supplies it.
    return ModelResult{std::move(corrected), std::move(explanation),
                       decision ? *decision : (changed ? "corrected" : "unchanged")};
}

// The same checks and exceptions for callers that need just the text and the note; the decision is
// dropped.
std::pair<std::string, std::string> _parse_model_answer(std::string_view content,
                                                        std::string_view original) {
    ModelResult result = _parse_model_result(content, original);
    return {std::move(result.corrected), std::move(result.explanation)};
}

} // namespace proof_pass
