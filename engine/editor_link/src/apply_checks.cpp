// The guards and lookups of the live apply: the reviewed entries, the scanned project and
// timeline still open, a free name for the copy, and the scanned timeline inside it.
#include "editor_link/live_apply.hpp"

#include "bridge.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "fusion_walk.hpp"
#include "limits.hpp"
#include "records.hpp"

#include <set>
#include <unicode/uchar.h>

namespace editor_link {

namespace {

using core::Json;
using detail::field;
using detail::text_field;

// ---- the copy's name

// The marker without its leading blank.
constexpr std::string_view MARKER_TEXT = COPY_MARKER.substr(1);

// Decimal digits of every script count, not just 0 to 9, while superscripts and Roman numerals
// fall in other Unicode categories and do not.
bool is_digit(char32_t character) {
    return u_charType(static_cast<UChar32>(character)) == U_DECIMAL_DIGIT_NUMBER;
}

std::u32string rstrip(std::u32string text) {
    while (!text.empty() && core::is_py_space(text.back())) {
        text.pop_back();
    }
    return text;
}

bool ends_with(const std::u32string& text, const std::u32string& suffix) {
    // The size test must come first: with a shorter text the subtraction below would wrap around.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `original` without its trailing run of markers (each optionally followed by white space
// and a number), and without trailing white space.
std::string base_name(std::string_view original) {
    // Working in UTF-32 makes each element one whole character, so trimming and the digit test
    // never cut a UTF-8 sequence.
    const std::u32string marker = core::to_u32(MARKER_TEXT);
    std::u32string text = core::to_u32(original);
    // Each pass takes one marker off the end. With M for the marker, "Film M M 3" loses "M 3" in
    // the first pass and "M" in the second, and the third finds nothing more and returns "Film".
    for (;;) {
        std::u32string rest = rstrip(text);
        // A number after a marker belongs to it, with white space between.
        std::size_t digits = rest.size();
        while (digits > 0 && is_digit(rest[digits - 1])) {
            --digits;
        }
        // There must be digits, something before them, and white space at the join. The number is
        // dropped only if a marker precedes it, so "Film 3" keeps its 3.
        if (digits < rest.size() && digits > 0 && core::is_py_space(rest[digits - 1])) {
            const std::u32string before = rstrip(rest.substr(0, digits));
            if (ends_with(before, marker)) {
                text = before.substr(0, before.size() - marker.size());
                continue;
            }
        }
        if (ends_with(rest, marker)) {
            text = rest.substr(0, rest.size() - marker.size());
            continue;
        }
        // The result is empty when the name held nothing but markers and white space;
        // _new_project_name handles that case.
        return core::to_utf8(rstrip(text));
    }
}

} // namespace

// ---- _check_review

Json _check_review(const Json& scan) {
    if (!scan.is_object()) {
        throw core::TypeError("scan must be an object");
    }
    const Json& rows = field(scan, "entries");
    if (!rows.is_array()) {
        throw ResolveWorkflowError("Некорректный список титров");
    }
    // Ids are checked over all rows, unchanged ones included, before any text is looked at, so one
    // duplicate refuses the whole scan.
    std::set<std::string> ids;
    for (const Json& row : rows) {
        if (!row.is_object()) {
            throw ResolveWorkflowError("Повторяющийся или некорректный идентификатор титра");
        }
        // A missing id becomes an empty text and is refused below together with the duplicates.
        const std::string id = row.contains("id") ? core::py_str(row["id"]) : std::string();
        if (id.empty() || !ids.insert(id).second) {
            throw ResolveWorkflowError("Повторяющийся или некорректный идентификатор титра");
        }
    }
    Json edited = Json::array();
    for (const Json& row : rows) {
        const Json& original = field(row, "original_text");
        const Json& replacement = field(row, "new_text");
        if (!original.is_string() || !replacement.is_string()) {
            throw ResolveWorkflowError("Тексты титров должны быть строками");
        }
        // Unchanged rows skip the checks below, so an unsupported or overlong title does not block
        // the apply as long as nobody edited it.
        if (replacement == original) {
            continue;
        }
        const std::string& text = replacement.get_ref<const std::string&>();
        // Only an exact false in "supported" refuses the row. The length limit counts code points,
        // not bytes, so a Cyrillic letter counts once although UTF-8 stores it in two bytes. Text
        // of white space alone is refused too.
        if (core::is_exactly_false(field(row, "supported")) || core::py_strip(text).empty() ||
            core::code_point_count(text) > MAX_STYLED_TEXT_CHARS ||
            text.find('\0') != std::string::npos) {
            throw ResolveWorkflowError("Недопустимая длина, тип или содержимое текста");
        }
        if (!_from_drp(row)) {
            const Json& source = field(row, "source");
            if (!source.is_null() && source != "fusion") {
                throw ResolveWorkflowError("Неизвестный способ изменения титра: " +
                                           core::py_str(row["id"]));
            }
        }
        edited.push_back(row);
    }
    if (edited.empty()) {
        throw ResolveWorkflowError("Нет подтверждённых исправлений.");
    }
    return edited;
}

// ---- _project_still_selected

SelectedContext _project_still_selected(const Handle& pm, const Json& data) {
    const py::object project = bridge::call(bridge::unwrap(pm), "GetCurrentProject");
    // The first test short-circuits, so GetName is not called on a missing project.
    if (!bridge::is_set(project) ||
        bridge::text_form(bridge::call(project, "GetName")) != text_field(data, "project_name")) {
        throw ResolveWorkflowError(
            "Активный проект изменился после сканирования. Сканируйте снова.");
    }
    const py::object timeline = bridge::call(project, "GetCurrentTimeline");
    if (!bridge::is_set(timeline)) {
        throw ResolveWorkflowError("Активный таймлайн закрыт.");
    }
    SelectedContext selected{bridge::wrap(project), bridge::wrap(timeline)};
    const Json identity = timeline_identity(selected.timeline);
    const Json& scanned = field(data, "timeline");
    const std::string uuid = identity["uuid"].get<std::string>();
    const std::string scanned_uuid = text_field(scanned, "uuid");
    // The name must always match, but the uuids are compared only when both sides have one. An
    // empty uuid against "a1" passes on the name alone; "b2" against "a1" fails even under the
    // same name.
    if (identity["name"].get<std::string>() != text_field(scanned, "name") ||
        (!uuid.empty() && !scanned_uuid.empty() && uuid != scanned_uuid)) {
        throw ResolveWorkflowError("Таймлайн сменился после сканирования. Сканируйте снова.");
    }
    return selected;
}

// ---- _new_project_name

std::string _new_project_name(const Handle& pm, std::string_view original) {
    std::set<std::string> occupied;
    const py::object listed =
        bridge::safe_call(bridge::unwrap(pm), "GetProjectListInCurrentFolder", py::list());
    // Only a list of names is a list: a text would make every part of it "taken".
    if (bridge::is_sequence(listed)) {
        for (const py::object& name : bridge::values(listed)) {
            // A name that has no valid UTF-8 form is left out of the set instead of stopping the
            // search.
            if (std::optional<std::string> text = bridge::utf8_text(name)) {
                occupied.insert(std::move(*text));
            }
        }
    }
    // Stripping old markers first keeps a copy of a copy from piling them up.
    std::string base = base_name(original);
    if (base.empty()) {
        base = std::string(original);
    }
    const std::string candidate = base + std::string(COPY_MARKER);
    if (!occupied.contains(candidate)) {
        return candidate;
    }
    // Numbering starts at 2 because the candidate without a number counts as the first copy. The
    // bound ends the search with an error.
    for (int counter = 2; counter <= 9999; ++counter) {
        std::string numbered = candidate + " " + std::to_string(counter);
        if (!occupied.contains(numbered)) {
            return numbered;
        }
    }
    throw ResolveWorkflowError("Не удалось подобрать уникальное имя проекта");
}

// ---- _find_timeline

Handle _find_timeline(const Handle& project, const Json& old) {
    const py::object object = bridge::unwrap(project);
    const py::object direct = bridge::safe_call(object, "GetCurrentTimeline", py::none());
    const py::object raw_count = bridge::safe_call(object, "GetTimelineCount", py::none());
    std::vector<py::object> timelines;
    const std::optional<double> count = bridge::finite_number(raw_count, MAX_TIMELINES);
    // A count of 0 is a valid answer and leaves the list empty, which ends in the error below.
    // Only an unusable count, such as None, a bool, or one beyond MAX_TIMELINES, falls back to the
    // current timeline.
    if (count && *count >= 0) {
        const auto last = static_cast<std::int64_t>(*count);
        // The editor numbers timelines from 1, so the last index equals the count.
        for (std::int64_t index = 1; index <= last; ++index) {
            py::object timeline =
                bridge::safe_call(object, "GetTimelineByIndex", py::none(), index);
            if (!timeline.is_none()) {
                timelines.push_back(std::move(timeline));
            }
        }
    } else if (!direct.is_none()) {
        timelines.push_back(direct);
    }

    const std::string old_uuid = text_field(old, "uuid");
    const Json& old_name = field(old, "name");
    std::vector<py::object> by_uuid;
    std::vector<py::object> by_name;
    for (const py::object& timeline : timelines) {
        const Json identity = timeline_identity(bridge::wrap(timeline));
        if (!old_uuid.empty() && identity["uuid"] == old_uuid) {
            by_uuid.push_back(timeline);
        }
        if (old_name.is_string() && identity["name"] == old_name) {
            by_name.push_back(timeline);
        }
    }
    // Names decide only when no uuid matched. Two timelines called "Edit" are told apart by a
    // single uuid match; without one, both match by name and the search is refused as ambiguous.
    const std::vector<py::object>& matches = by_uuid.empty() ? by_name : by_uuid;
    if (matches.size() != 1) {
        throw ResolveWorkflowError("Импортированный проект не содержит однозначного совпадения "
                                   "активного таймлайна.");
    }
    const py::object& chosen = matches.front();
    // This compares Python object identity, so a separate object for the same timeline still goes
    // through SetCurrentTimeline.
    if (chosen.is(direct)) {
        return bridge::wrap(chosen);
    }
    const py::object answer = bridge::safe_call(object, "SetCurrentTimeline", py::none(), chosen);
    // Only an exact False counts as a refusal; None and other answers are accepted.
    if (bridge::is_exactly_false(answer)) {
        throw ResolveWorkflowError("Не удалось открыть прежний таймлайн в исправленном проекте.");
    }
    return bridge::wrap(chosen);
}

} // namespace editor_link
