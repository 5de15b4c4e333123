// Bracket pairing and field splitting of a tools text; nothing is evaluated.
#include "layers.hpp"

namespace comp_codec::detail {

namespace {

bool is_punct(const Token &token, char c) noexcept {
    return token.kind == TokenKind::punct && token.text.size() == 1 && token.text[0] == c;
}

// Only the text is compared (a string token never reads as one punctuation character).
bool has_text(const Token &token, char c) noexcept {
    return token.text.size() == 1 && token.text[0] == c;
}

bool is_separator(const Token &token) noexcept {
    return has_text(token, ',') || has_text(token, ';');
}

} // namespace

LuaTables::LuaTables(std::string_view source)
    : m_source(source), m_tokens(_lex(source)), m_pairs(m_tokens.size(), NO_PAIR) {
    std::vector<std::size_t> open;
    for (std::size_t index = 0; index < m_tokens.size(); ++index) {
        const Token &token = m_tokens[index];
        if (token.kind != TokenKind::punct) {
            continue;
        }
        const char c = token.text.size() == 1 ? token.text[0] : '\0';
        if (c == '{' || c == '[' || c == '(') {
            open.push_back(index);
            if (open.size() > static_cast<std::size_t>(MAX_DEPTH)) {
                refuse("Fusion table nesting exceeds limit", index);
            }
            continue;
        }
        const char expected = c == '}' ? '{' : c == ']' ? '[' : c == ')' ? '(' : '\0';
        if (expected == '\0') {
            continue;
        }
        if (open.empty() || !is_punct(m_tokens[open.back()], expected)) {
            refuse("Unbalanced Fusion tables", index);
        }
        m_pairs[open.back()] = index;
        open.pop_back();
    }
    if (!open.empty()) {
        refuse("Unclosed Fusion table", open.back());
    }
}

std::vector<Field> LuaTables::fields(std::size_t opening) const {
    const std::size_t closing = m_pairs[opening];
    std::vector<Field> result;
    std::size_t cursor = opening + 1;
    std::size_t number = 0;
    while (cursor < closing) {
        if (is_separator(m_tokens[cursor])) {
            ++cursor;
            continue;
        }
        const std::size_t begin = cursor;
        std::size_t end = begin;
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
            if (key_close == begin + 2 && m_tokens[begin + 1].kind == TokenKind::string) {
                field.key = m_tokens[begin + 1].value.value_or(std::string());
            } else {
                for (std::size_t index = begin + 1; index < key_close; ++index) {
                    field.key += m_tokens[index].text;
                }
            }
            value_begin = key_close + 2;
        } else {
            field.key = "#" + std::to_string(number);
        }

        if (value_begin < end) {
            const Token &head = m_tokens[value_begin];
            if (has_text(head, '{')) {
                field.table = value_begin;
            } else if (head.kind == TokenKind::name) {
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
        field.begin = value_begin;
        field.end = end;
        result.push_back(std::move(field));
        ++number;
        cursor = end + 1;
    }
    return result;
}

} // namespace comp_codec::detail
