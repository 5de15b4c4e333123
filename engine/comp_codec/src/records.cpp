// Title rows of one tool text: the walk from the root table through groups and text tools
// down to each StyledText input, and the decision whether its literal may be rewritten.
#include "layers.hpp"

#include <algorithm>
#include <deque>
#include <forward_list>
#include <unordered_set>

namespace comp_codec::detail {

namespace {

bool is_one_of(const std::optional<std::string_view>& text,
               std::initializer_list<std::string_view> names) noexcept {
    if (!text) {
        return false;
    }
    for (const std::string_view name : names) {
        if (*text == name) {
            return true;
        }
    }
    return false;
}

// For each field of one table: how many earlier fields share its key, and how many fields
// in all carry its key.
struct KeyCounts {
    std::vector<std::size_t> occurrence;
    std::vector<std::size_t> total;
    std::vector<std::size_t> order; // scratch

    void count(const std::vector<Field>& fields) {
        const std::size_t size = fields.size();
        occurrence.assign(size, 0);
        total.assign(size, 1);
        // Tables hold a few dozen fields at most in practice: compare them pairwise. A
        // table of thousands (keyframes, or a hostile text) is sorted by key instead.
        if (size <= 32) {
            for (std::size_t i = 0; i < size; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (fields[j].key == fields[i].key) {
                        ++occurrence[i];
                    }
                }
            }
            for (std::size_t i = 0; i < size; ++i) {
                for (std::size_t j = i + 1; j < size; ++j) {
                    if (fields[j].key == fields[i].key) {
                        ++total[i];
                        ++total[j];
                    }
                }
            }
            return;
        }
        order.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return fields[a].key < fields[b].key;
        });
        for (std::size_t run = 0; run < size;) {
            std::size_t next = run + 1;
            while (next < size && fields[order[next]].key == fields[order[run]].key) {
                ++next;
            }
            for (std::size_t k = run; k < next; ++k) {
                occurrence[order[k]] = k - run;
                total[order[k]] = next - run;
            }
            run = next;
        }
    }
};

class RecordWalk {
public:
    RecordWalk(const Part& part, const LuaTables& tables, std::size_t& identifier_bytes)
        : m_part(part), m_tables(tables), m_identifier_bytes(identifier_bytes) {}

    // Visits the table opened at token `opening` and everything below it. `tool_table` says
    // the table is the body of a tool (a value with a type name in front).
    void walk(std::size_t opening, std::size_t depth, bool static_context,
              bool tool_table = false) {
        if (depth > static_cast<std::size_t>(MAX_DEPTH)) {
            refuse("Fusion group nesting exceeds limit");
        }
        // One set of buffers per depth, reused by every table met at that depth.
        if (m_levels.size() <= depth) {
            m_levels.resize(depth + 1);
        }
        Level& level = m_levels[depth];
        m_tables.fields(opening, level.fields);
        level.counts.count(level.fields);
        const std::vector<Field>& fields = level.fields;
        for (std::size_t index = 0; index < fields.size(); ++index) {
            const Field& field = fields[index];
            const std::size_t occurrence = m_levels[depth].counts.occurrence[index];
            // A tool keeps stored versions of itself (and of other tools) under its
            // CustomData; they are not on screen, so nothing below it is a title.
            if (tool_table && field.key == "CustomData") {
                continue;
            }
            m_path.push_back(occurrence == 0 ? field.key : label(field.key, occurrence + 1));
            m_path_bytes += m_path.back().size();
            const bool child_static =
                static_context && complete_table(field) && m_levels[depth].counts.total[index] == 1;
            const bool text_tool = is_one_of(field.constructor, {"TextPlus", "Text3D"});
            const bool on_tool_path = text_tool || is_group(field);
            if (on_tool_path) {
                m_tool_path.push_back(field.key);
                m_tool_bytes += field.key.size();
            }
            if (text_tool) {
                inspect_tool(field, child_static);
            }
            if (field.table) {
                walk(*field.table, depth + 1, child_static, is_tool(field));
            }
            if (on_tool_path) {
                m_tool_bytes -= m_tool_path.back().size();
                m_tool_path.pop_back();
            }
            m_path_bytes -= m_path.back().size();
            m_path.pop_back();
        }
    }

    std::vector<Record> take_records() { return std::move(m_records); }

private:
    struct Level {
        std::vector<Field> fields;
        KeyCounts counts;
    };

    // "key#n", kept for the walk's life.
    std::string_view label(std::string_view key, std::size_t number) {
        std::string text(key);
        text += "#" + std::to_string(number);
        m_labels.push_front(std::move(text));
        return m_labels.front();
    }

    bool complete_table(const Field& field) const {
        return field.table && m_tables.pairs()[*field.table] + 1 == field.end;
    }

    // A value with a type name in front of its table: a tool, a group or a macro.
    static bool is_tool(const Field& field) {
        return field.table && field.constructor &&
               !is_one_of(field.constructor, {"ordered", "Input", "InstanceInput"});
    }

    bool is_group(const Field& field) {
        if (is_one_of(field.constructor, {"GroupOperator", "MacroOperator"})) {
            return true;
        }
        if (!field.constructor ||
            is_one_of(field.constructor, {"ordered", "Input", "InstanceInput"}) || !field.table) {
            return false;
        }
        m_tables.fields(*field.table, m_scratch);
        for (const Field& inner : m_scratch) {
            if (inner.key == "Tools" && inner.table) {
                return true;
            }
        }
        return false;
    }

    bool is_string_token(std::size_t index) const {
        return m_tables.tokens()[index].kind == TokenKind::string;
    }

    // Appends the rows of one text tool; the current path ends with the tool.
    void inspect_tool(const Field& tool, bool static_context) {
        const TokenList& tokens = m_tables.tokens();
        for (const Field& group : m_tables.fields(*tool.table)) {
            if (group.key != "Inputs" || !group.table) {
                continue;
            }
            const bool group_editable =
                complete_table(group) && (!group.constructor || *group.constructor == "ordered");
            for (const Field& input : m_tables.fields(*group.table)) {
                if (input.key != "StyledText") {
                    continue;
                }
                std::vector<Field> value_fields;
                if (input.table) {
                    value_fields = m_tables.fields(*input.table);
                }
                std::size_t values = 0;
                std::vector<std::size_t> literals;
                bool driven = false;
                for (const Field& value : value_fields) {
                    if (value.key == "Value") {
                        ++values;
                        if (value.end == value.begin + 1 && is_string_token(value.begin)) {
                            literals.push_back(value.begin);
                        }
                    }
                    if (value.key == "SourceOp" || value.key == "Source" ||
                        value.key == "Expression" || value.key == "KeyFrames") {
                        driven = true;
                    }
                }
                const bool direct =
                    !input.table && input.end == input.begin + 1 && is_string_token(input.begin);
                const Token* literal = nullptr;
                if (literals.size() == 1) {
                    literal = &tokens[literals.front()];
                } else if (direct) {
                    literal = &tokens[input.begin];
                }
                const bool supported_input =
                    direct || (complete_table(input) &&
                               (!input.constructor || *input.constructor == "Input"));
                const bool editable = literal != nullptr && !driven && values <= 1 &&
                                      supported_input && static_context && group_editable;
                std::optional<std::string_view> text;
                if (literal != nullptr) {
                    text = m_tables.value(static_cast<std::size_t>(literal - tokens.data()));
                    if (!text || text->size() > static_cast<std::size_t>(MAX_TEXT_BYTES)) {
                        refuse("Fusion title text exceeds size limit", literal->start);
                    }
                }
                add_record(tool, literal, text, editable);
            }
        }
    }

    void add_record(const Field& tool, const Token* literal,
                    const std::optional<std::string_view>& text, bool editable) {
        // Ids and paths repeat the keys above them; charge them before they are built.
        const std::size_t labels = m_path.size() + 2;
        m_identifier_bytes += 2 * (m_part.key.size() + m_path_bytes) + m_tool_bytes +
                              tool.key.size() + 8 * labels + 32;
        if (m_identifier_bytes > static_cast<std::size_t>(MAX_RAW_BYTES)) {
            refuse("Fusion title identifiers exceed size limit");
        }
        std::vector<std::string> id_labels;
        id_labels.reserve(labels);
        id_labels.push_back(m_part.key);
        id_labels.insert(id_labels.end(), m_path.begin(), m_path.end());
        id_labels.emplace_back("StyledText");
        std::string node_path;
        for (std::size_t index = 0; index < m_path.size(); ++index) {
            if (index > 0) {
                node_path.push_back('/');
            }
            node_path += m_path[index];
        }
        core::Json tool_path = core::Json::array();
        for (const std::string_view key : m_tool_path) {
            tool_path.push_back(std::string(key));
        }
        core::Json title = core::Json::object();
        title["id"] = compact_json_array(id_labels);
        title["original_text"] = text ? std::string(*text) : std::string();
        title["kind"] = *tool.constructor == "Text3D" ? "Text3D" : "Text+";
        title["node_name"] = std::string(tool.key);
        title["node_path"] = std::move(node_path);
        title["composition_key"] = m_part.key;
        title["tool_path"] = std::move(tool_path);
        title["editable"] = editable;
        title["read_only"] = !editable;
        if (!editable) {
            title["reason"] = READ_ONLY_REASON;
        }
        // The kept token locates the literal in the part's text; its decoded value, kept
        // by the token list, is the row's original_text.
        std::optional<Token> kept;
        if (literal != nullptr) {
            kept = *literal;
            kept->decoded = 0;
        }
        m_records.push_back(Record{std::move(title), kept});
    }

    const Part& m_part;
    const LuaTables& m_tables;
    std::size_t& m_identifier_bytes;
    std::deque<Level> m_levels; // grows at its end only: references to levels stay valid
    std::vector<Field> m_scratch;
    std::vector<std::string_view> m_path;
    std::forward_list<std::string> m_labels;
    std::size_t m_path_bytes = 0;
    std::vector<std::string_view> m_tool_path;
    std::size_t m_tool_bytes = 0;
    std::vector<Record> m_records;
};

} // namespace

std::string compact_json_array(const std::vector<std::string>& labels) {
    return core::dump_protocol(core::Json(labels));
}

std::vector<Record> _records(const Part& part) {
    std::size_t identifier_bytes = 0;
    return _records(part, identifier_bytes);
}

std::vector<Record> _records(const Part& part, std::size_t& identifier_bytes) {
    // A part's text was checked as UTF-8 when the part was decoded.
    const LuaTables tables(part.text, Utf8Text::checked);
    const TokenList& tokens = tables.tokens();
    std::size_t root = 0;
    while (root < tokens.size() &&
           !(tokens[root].kind == TokenKind::punct && tokens[root].text == "{")) {
        ++root;
    }
    if (root == tokens.size()) {
        refuse("No Fusion tool table");
    }
    const std::size_t closing = tables.pairs()[root];
    std::size_t last = tokens.size();
    if (last > closing + 1 && tokens[last - 1].text == std::string_view("\0", 1)) {
        --last;
    }
    for (std::size_t index = closing + 1; index < last; ++index) {
        if (tokens[index].text != ";") {
            refuse("Unsupported expression after Fusion root table", tokens[index].start);
        }
    }
    RecordWalk walk(part, tables, identifier_bytes);
    walk.walk(root, 0, true);
    std::vector<Record> records = walk.take_records();
    std::unordered_set<std::string> ids;
    for (const Record& record : records) {
        if (!ids.insert(record.title["id"].get<std::string>()).second) {
            refuse("Ambiguous duplicate Fusion text inputs");
        }
    }
    return records;
}

} // namespace comp_codec::detail
