// Bracket pairing and field splitting of a tools text; nothing is evaluated.
#include "layers.hpp"

namespace comp_codec::detail {

namespace {

bool is_punct(const Token& token, char c) noexcept {
    return token.kind == TokenKind::punct && token.text.size() == 1 && token.text[0] == c;
}

// Only the text is compared (a string token never reads as one punctuation character).
bool has_text(const Token& token, char c) noexcept {
    return token.text.size() == 1 && token.text[0] == c;
}

bool is_separator(const Token& token) noexcept {
    return has_text(token, ',') || has_text(token, ';');
}

} // namespace

// Fills m_pairs in one pass with a stack of open brackets: an opening token's entry is the index
// of its closing token, and other entries stay NO_PAIR. In `{a={}}` the tokens are numbered 0 to
// 5, so entry 3 becomes 4 and entry 0 becomes 5.
LuaTables::LuaTables(std::string_view source, Utf8Text text)
    : m_source(source), m_tokens(_lex(source, text)), m_pairs(m_tokens.size(), NO_PAIR) {
    std::vector<std::size_t> open;
    const std::size_t count = m_tokens.size();
    const Token* tokens = m_tokens.data();
    for (std::size_t index = 0; index < count; ++index) {
        const Token& token = tokens[index];
        if (token.kind != TokenKind::punct) {
            continue;
        }
        char expected = '\0';
        switch (token.text[0]) {
        case '{':
        case '[':
        case '(':
            open.push_back(index);
            // Tested after the push, so MAX_DEPTH open brackets pass and one more is refused.
            if (open.size() > static_cast<std::size_t>(MAX_DEPTH)) {
                refuse("Fusion table nesting exceeds limit", index);
            }
            continue;
        case '}':
            expected = '{';
            break;
        case ']':
            expected = '[';
            break;
        case ')':
            expected = '(';
            break;
        default:
            continue;
        }
        // Only the innermost open bracket may close: in `{(})` the `}` meets `(` and is refused.
        if (open.empty() || !is_punct(tokens[open.back()], expected)) {
            refuse("Unbalanced Fusion tables", index);
        }
        m_pairs[open.back()] = index;
        open.pop_back();
    }
    // Past this check each opening bracket has a partner, which lets fields() jump over nested
    // tables without testing for a missing end.
    if (!open.empty()) {
        refuse("Unclosed Fusion table", open.back());
    }
}

// The returned view points into m_built_keys, so a key built here depends on this object and not
// on the Field that carries it.
std::string_view LuaTables::built_key(std::string key) const {
    m_built_keys.push_front(std::move(key));
    return m_built_keys.front();
}

namespace {

// "#0" to "#4095", the keys of unkeyed fields, built once.
constexpr std::size_t NUMBERED_KEYS = 4096;

const std::vector<std::string>& numbered_keys() {
    // Never changed after its first use, so views into these strings stay valid in Field::key.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> built;
        built.reserve(NUMBERED_KEYS);
        for (std::size_t number = 0; number < NUMBERED_KEYS; ++number) {
            built.push_back("#" + std::to_string(number));
        }
        return built;
    }();
    return keys;
}

} // namespace

std::vector<Field> LuaTables::fields(std::size_t opening) const {
    std::vector<Field> result;
    fields(opening, result);
    return result;
}

// `opening` must be the token index of an opening bracket. Fields are numbered by position, keyed
// or not: `{a=1, ["b"]=2, 3}` yields the keys a, b and #2.
void LuaTables::fields(std::size_t opening, std::vector<Field>& result) const {
    result.clear();
    const std::size_t closing = m_pairs[opening];
    std::size_t cursor = opening + 1;
    std::size_t number = 0;
    while (cursor < closing) {
        // Leading, repeated and trailing separators make no field and use up no number.
        if (is_separator(m_tokens[cursor])) {
            ++cursor;
            continue;
        }
        const std::size_t begin = cursor;
        std::size_t end = begin;
        // Steps over a nested bracket pair in one go, so in `{a={1,2},b=3}` the comma inside the
        // inner table doesn't end field a.
        while (end < closing && !is_separator(m_tokens[end])) {
            end = m_pairs[end] != NO_PAIR ? m_pairs[end] + 1 : end + 1;
        }

        Field field;
        std::size_t value_begin = begin;
        if (end - begin >= 2 && m_tokens[begin].kind == TokenKind::name &&
            has_text(m_tokens[begin + 1], '=')) {
            field.key = m_tokens[begin].text;
            value_begin = begin + 2;
        } else if (is_punct(m_tokens[begin], '[') && m_pairs[begin] + 1 < end &&
                   has_text(m_tokens[m_pairs[begin] + 1], '=')) {
            const std::size_t key_close = m_pairs[begin];
            // A quoted key takes its decoded value, so `["a"]=1` and `a=1` end up under the same
            // key.
            if (key_close == begin + 2 && m_tokens[begin + 1].kind == TokenKind::string) {
                field.key = m_tokens.value(begin + 1).value_or(std::string_view());
            } else if (key_close > begin + 1) {
                // The tokens' texts joined: the source itself when nothing stands between
                // them.
                const Token& first = m_tokens[begin + 1];
                const Token& last = m_tokens[key_close - 1];
                const std::string_view span(first.text.data(),
                                            static_cast<std::size_t>(last.text.data() +
                                                                     last.text.size() -
                                                                     first.text.data()));
                std::size_t joined = 0;
                for (std::size_t index = begin + 1; index < key_close; ++index) {
                    joined += m_tokens[index].text.size();
                }
                // Equal lengths mean no gap: `[- 1]` spans 3 bytes but joins to 2, so its key has
                // to be built as `-1`.
                if (joined == span.size()) {
                    field.key = span;
                } else {
                    std::string key;
                    key.reserve(joined);
                    for (std::size_t index = begin + 1; index < key_close; ++index) {
                        key += m_tokens[index].text;
                    }
                    field.key = built_key(std::move(key));
                }
            }
            value_begin = key_close + 2;
        } else if (number < NUMBERED_KEYS) {
            field.key = numbered_keys()[number];
        } else {
            field.key = built_key("#" + std::to_string(number));
        }

        if (value_begin < end) {
            const Token& head = m_tokens[value_begin];
            if (has_text(head, '{')) {
                field.table = value_begin;
            } else if (head.kind == TokenKind::name) {
                // Accepts `Name {` and `Name(...) {`. The constructor is set only along with a
                // table, so a bare name leaves both empty.
                std::size_t index = value_begin + 1;
                if (index < end && has_text(m_tokens[index], '(')) {
                    index = m_pairs[index] + 1;
                }
                if (index < end && has_text(m_tokens[index], '{')) {
                    field.table = index;
                    field.constructor = head.text;
                }
            }
        }
        // Covers the whole value, which may run on past the table's closing bracket; comparing the
        // two ends tells whether the table is all there is.
        field.begin = value_begin;
        field.end = end;
        result.push_back(field);
        ++number;
        cursor = end + 1;
    }
}

} // namespace comp_codec::detail
