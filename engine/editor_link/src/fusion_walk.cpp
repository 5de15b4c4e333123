// Fusion tool walk and static-text proof. Every call into the editor goes through
// safe_call: a doubt about an input refuses it with a reason instead of failing.
#include "fusion_walk.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace editor_link {

namespace {

// Serves both as the attribute and input name on a tool and as the INPS_ID that marks the right
// input in a list.
constexpr const char* STYLED_TEXT = "StyledText";

// The largest time at which a text is sampled; times beyond it are not frames.
constexpr double MAX_SAMPLE_TIME = 1e10;

py::object empty_map() {
    return py::dict();
}

// The map answer of GetAttrs, or an empty map for anything else.
py::object attributes(const py::handle& object) {
    py::object attrs = bridge::safe_call(object, "GetAttrs", empty_map());
    return bridge::is_map(attrs) ? attrs : empty_map();
}

// A key that is present with an empty or zero value counts as not set, which lets _tool_metadata
// go on to its next source.
bool attribute_set(const py::handle& attrs, const char* key) {
    const std::optional<py::object> value = bridge::map_get(attrs, key);
    return value && bridge::is_set(*value);
}

std::string attribute_text(const py::handle& attrs, const char* key) {
    const std::optional<py::object> value = bridge::map_get(attrs, key);
    return value ? bridge::text_form(*value) : std::string();
}

// None stands for a failed call as well as for no answer, so a tool that rejects the argument is
// asked again without it. An empty list is a real answer and is not retried.
std::vector<py::object> children_of(const py::handle& tool) {
    py::object raw = bridge::safe_call(tool, "GetChildrenList", py::none(), false);
    if (raw.is_none()) {
        raw = bridge::safe_call(tool, "GetChildrenList", py::none());
    }
    return bridge::values(raw);
}

// A tool with everything the sort needs, read once beforehand, so that comparing makes no calls
// into the editor and the order cannot change while sorting.
struct Triple {
    py::object tool;
    ToolMetadata metadata;
    std::vector<py::object> children;
};

// Depth-first walk over a tool tree that appends one row per distinct tool. The visited set and
// the count are shared by all levels, so the limit holds for the whole composition and a group
// that contains itself cannot loop.
class Walk {
public:
    explicit Walk(std::vector<WalkRow>& rows) : m_rows(rows) {}

    void walk(const std::vector<py::object>& items, const std::vector<std::string>& prefix,
              int depth) {
        // Checked before anything of this level is read. The top level is depth 0, so depth
        // MAX_FUSION_DEPTH is still accepted.
        if (depth > MAX_FUSION_DEPTH) {
            throw ResolveWorkflowError("Слишком большая вложенность групп Fusion");
        }
        std::vector<Triple> level;
        level.reserve(items.size());
        for (const py::object& item : items) {
            level.push_back(Triple{item, _tool_metadata(item), children_of(item)});
        }
        // Groups come first, then names in byte order, so "Text10" stands before "Text2". Ties
        // keep the editor's order. Groups first also decides paths: if the same Text1 object is
        // listed at the top and inside Group1, it is reached as Group1/Text1 and the top-level
        // copy is skipped as visited.
        std::stable_sort(level.begin(), level.end(), [](const Triple& a, const Triple& b) {
            const bool a_group = !a.children.empty();
            const bool b_group = !b.children.empty();
            if (a_group != b_group) {
                return a_group;
            }
            if (a.metadata.name != b.metadata.name) {
                return a.metadata.name < b.metadata.name;
            }
            return a.metadata.registry_id < b.metadata.registry_id;
        });
        for (Triple& triple : level) {
            if (!m_visited.insert(triple.tool.ptr()).second) {
                continue;
            }
            // Counts distinct tools only, since repeats were skipped above.
            if (++m_count > MAX_FUSION_TOOLS) {
                throw ResolveWorkflowError("Превышен безопасный лимит узлов Fusion");
            }
            std::vector<std::string> path = prefix;
            // The path needs a non-empty element for each level, so an unnamed tool goes by its
            // registry id, and by "?" when that is missing too.
            path.push_back(!triple.metadata.name.empty()          ? triple.metadata.name
                           : !triple.metadata.registry_id.empty() ? triple.metadata.registry_id
                                                                  : std::string("?"));
            // The row is added before the children are walked, so a group precedes its contents in
            // the result.
            m_rows.push_back(WalkRow{path, triple.tool, triple.metadata.registry_id});
            if (!triple.children.empty()) {
                walk(triple.children, path, depth + 1);
            }
        }
    }

private:
    std::vector<WalkRow>& m_rows;
    // Yielded handles stay alive in the rows, so their addresses stay theirs.
    std::unordered_set<const PyObject*> m_visited;
    std::size_t m_count = 0;
};

} // namespace

// Name and registry id each have their own chain of sources and share TOOLS_ID as the second one.
// GetID is called only when both registry attributes are unset. Nothing found leaves an empty
// text, which the walk handles.
ToolMetadata _tool_metadata(const py::handle& tool) {
    const py::object attrs = attributes(tool);
    ToolMetadata metadata;
    if (attribute_set(attrs, "TOOLS_Name")) {
        metadata.name = attribute_text(attrs, "TOOLS_Name");
    } else if (attribute_set(attrs, "TOOLS_ID")) {
        metadata.name = attribute_text(attrs, "TOOLS_ID");
    }
    if (attribute_set(attrs, "TOOLS_RegID")) {
        metadata.registry_id = attribute_text(attrs, "TOOLS_RegID");
    } else if (attribute_set(attrs, "TOOLS_ID")) {
        metadata.registry_id = attribute_text(attrs, "TOOLS_ID");
    } else {
        const py::object identifier = bridge::safe_call(tool, "GetID", py::str(""));
        metadata.registry_id = bridge::set_text_form(identifier);
    }
    return metadata;
}

// Finds the object that describes the text input, as opposed to the text itself. None tells
// _static_text that the state of the input cannot be checked.
py::object _styled_input(const py::handle& tool) {
    py::object attribute = py::none();
    try {
        attribute = tool.attr(STYLED_TEXT);
    } catch (const py::error_already_set& failure) {
        // Only ordinary failures mean that the attribute is absent; something like SystemExit is
        // passed on as ScriptError.
        if (!bridge::is_ordinary(failure)) {
            throw bridge::script_error(failure);
        }
    }
    // Attribute access may give the current value instead of an input object. A plain value has no
    // state to ask for, so the search goes on through the input list.
    if (!attribute.is_none() && !bridge::is_plain(attribute)) {
        return attribute;
    }
    for (const py::object& input :
         bridge::values(bridge::safe_call(tool, "GetInputList", py::none()))) {
        const py::object attrs = bridge::safe_call(input, "GetAttrs", empty_map());
        const std::optional<py::object> id = bridge::map_get(attrs, "INPS_ID");
        if (id && bridge::utf8_text(*id) == std::optional<std::string>(STYLED_TEXT)) {
            return input;
        }
    }
    return py::none();
}

// Proves that the text is a constant before it may be offered for change. It reads the text, asks
// the input about expressions, keyframes and connections, then samples the text at several times.
// The first doubt ends with a reason and no text.
StaticText _static_text(const py::handle& tool, const py::handle& comp) {
    const auto refuse = [](const char* reason) { return StaticText{std::nullopt, reason}; };
    py::object read = bridge::safe_call(tool, "GetInput", py::none(), STYLED_TEXT);
    // Some answers come only when a time is given, so a read without text is repeated at time 0.
    if (!bridge::is_text(read)) {
        read = bridge::safe_call(tool, "GetInput", py::none(), STYLED_TEXT, 0);
    }
    const std::optional<std::string> text = bridge::utf8_text(read);
    if (!text) {
        return refuse("StyledText нельзя прочитать как простую строку");
    }

    const py::object input = _styled_input(tool);
    if (input.is_none()) {
        return refuse("API не предоставил состояние входа StyledText; безопасная запись не "
                      "подтверждена");
    }
    // None is a valid answer here, for example for no expression. The marker is a fresh object
    // compared by identity, so only a failed call can match it and be refused.
    const py::object failed = bridge::marker();
    py::object attrs = bridge::safe_call(input, "GetAttrs", failed);
    const py::object expression = bridge::safe_call(input, "GetExpression", failed);
    const py::object keyframes = bridge::safe_call(input, "GetKeyFrames", failed);
    const py::object connection = bridge::safe_call(input, "GetConnectedOutput", failed);
    if (attrs.is(failed) || expression.is(failed) || keyframes.is(failed) ||
        connection.is(failed)) {
        return refuse("Не удалось проверить анимацию/выражение входа StyledText");
    }
    // An answer that is not a map carries no flags. The checks on expression, keyframes and
    // connection still apply.
    if (!bridge::is_map(attrs)) {
        attrs = empty_map();
    }
    if (attribute_set(attrs, "INPB_Disabled")) {
        return refuse("Вход StyledText недоступен для записи");
    }
    if (bridge::is_set(expression)) {
        return refuse("StyledText вычисляется выражением; автоматическая замена запрещена");
    }
    if (bridge::is_set(keyframes)) {
        return refuse("StyledText содержит ключевые кадры; автоматическая замена запрещена");
    }
    // Either sign is enough: a connected output, or the flag in the attributes when no output is
    // returned.
    if (bridge::is_set(connection) || attribute_set(attrs, "INPB_Connected")) {
        return refuse("StyledText управляется подключением/модификатором; автоматическая "
                      "замена запрещена");
    }

    // Equal times count once, the first spelling kept; ascending order.
    std::map<double, py::object> times;
    // Fixed times are always sampled, even when the composition gives no range. A composition from
    // 0.0 to 250 adds only 250, as 0.0 equals the 0 already there, and the samples run at 0, 100,
    // 250 and 1000.
    for (const int fixed : {0, 100, 1000}) {
        times.emplace(fixed, py::int_(fixed));
    }
    const py::object comp_attrs = attributes(comp);
    for (const char* key :
         {"COMPN_GlobalStart", "COMPN_GlobalEnd", "COMPN_RenderStart", "COMPN_RenderEnd"}) {
        const std::optional<py::object> value = bridge::map_get(comp_attrs, key);
        if (!value) {
            continue;
        }
        if (const std::optional<double> time = bridge::finite_number(*value, MAX_SAMPLE_TIME)) {
            times.emplace(*time, *value);
        }
    }
    for (const auto& [time, spelling] : times) {
        const py::object sample =
            bridge::safe_call(tool, "GetInput", py::none(), STYLED_TEXT, spelling);
        // A time that gives no text proves nothing either way, so it is skipped; the first read
        // already established that there is a text.
        if (!bridge::is_text(sample)) {
            continue;
        }
        // Compared with the first read, so one differing sample is enough to refuse. A sample with
        // lone surrogates converts to nothing and differs as well.
        if (bridge::utf8_text(sample) != text) {
            return refuse("Анимированный StyledText: значения зависят от времени");
        }
    }
    // Length is counted in code points, not bytes, so a Cyrillic text is not held to half the
    // limit.
    if (core::code_point_count(*text) > MAX_STYLED_TEXT_CHARS ||
        text->find('\0') != std::string::npos) {
        return refuse("Недопустимая длина или содержимое текстового параметра");
    }
    return StaticText{text, {}};
}

// An empty tool list is a valid answer and gives no rows; only None from both forms of the call is
// an error. Limits exceeded inside the walk also throw, and the rows gathered so far are then
// discarded.
std::vector<WalkRow> _walk_fusion_tools(const py::handle& comp) {
    py::object raw = bridge::safe_call(comp, "GetToolList", py::none(), false);
    if (raw.is_none()) {
        raw = bridge::safe_call(comp, "GetToolList", py::none());
    }
    if (raw.is_none()) {
        throw ResolveWorkflowError("API не вернул список узлов Fusion");
    }
    std::vector<WalkRow> rows;
    Walk(rows).walk(bridge::values(raw), {}, 0);
    return rows;
}

} // namespace editor_link
