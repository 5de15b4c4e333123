#include "tokenizer.hpp"

#include "core/errors.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace span_xml::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_name_start(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(unsigned char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
}

bool starts_with(std::string_view data, std::size_t pos, std::string_view prefix) noexcept {
    return data.size() - pos >= prefix.size() && data.compare(pos, prefix.size(), prefix) == 0;
}

// Finds a fixed terminator ("-->", "]]>", "?>", ">") at or after a position. Searches
// start at non-decreasing positions, so the last answer is reused whenever it still
// holds: a missing terminator or one far ahead is looked for once, not once per "<".
class Finder {
public:
    explicit Finder(std::string_view needle) noexcept : m_needle(needle) {}

    std::size_t find(std::string_view data, std::size_t from) noexcept {
        if (m_searched && from >= m_from && (m_found == npos || from <= m_found)) {
            return m_found;
        }
        m_searched = true;
        m_from = from;
        m_found = npos;
        if (from <= data.size()) {
            const void *hit =
                memmem(data.data() + from, data.size() - from, m_needle.data(), m_needle.size());
            if (hit != nullptr) {
                m_found = static_cast<std::size_t>(static_cast<const char *>(hit) - data.data());
            }
        }
        return m_found;
    }

private:
    std::string_view m_needle;
    bool m_searched = false;
    std::size_t m_from = 0;
    std::size_t m_found = npos;
};

std::size_t last_of(std::string_view data, char c) noexcept {
    const void *hit = memrchr(data.data(), c, data.size());
    return hit == nullptr ? npos
                          : static_cast<std::size_t>(static_cast<const char *>(hit) - data.data());
}

[[noreturn]] void refuse(const char *message, std::size_t offset) {
    core::ParseError error(message);
    error.set_offset(offset);
    throw error;
}

class Scanner {
public:
    Scanner(std::string_view xml, std::deque<Span> &spans, NormalizedSink &sink)
        : m_data(xml), m_spans(spans), m_sink(sink), m_last_gt(last_of(xml, '>')),
          m_last_quote(last_of(xml, '"')), m_last_apostrophe(last_of(xml, '\'')) {}

    void run() {
        std::size_t text_from = 0;
        std::size_t pos = 0;
        while (pos < m_data.size()) {
            const void *hit = std::memchr(m_data.data() + pos, '<', m_data.size() - pos);
            if (hit == nullptr) {
                break;
            }
            const auto lt =
                static_cast<std::size_t>(static_cast<const char *>(hit) - m_data.data());
            std::size_t name_end = 0;
            const std::size_t end = match_token(lt, name_end);
            if (end == npos) {
                pos = lt + 1;
                continue;
            }
            if (lt > text_from) {
                m_sink.text(m_data.substr(text_from, lt - text_from));
            }
            if (name_end != 0) {
                tag(lt, name_end, end);
            } else {
                m_sink.markup(m_data.substr(lt, end - lt));
            }
            m_sink.token_end();
            text_from = end;
            pos = end;
        }
        if (text_from < m_data.size()) {
            m_sink.text(m_data.substr(text_from));
        }
        if (!m_stack.empty()) {
            refuse("Unclosed Resolve XML element", m_stack.back()->start);
        }
    }

private:
    // Returns the end of the token that begins at `lt`, or npos when no branch matches
    // there. For a tag, `name_end` is set past its element name.
    std::size_t match_token(std::size_t lt, std::size_t &name_end) {
        const std::size_t size = m_data.size();
        if (lt + 1 >= size) {
            return npos;
        }
        const char next = m_data[lt + 1];
        if (next == '!') {
            if (starts_with(m_data, lt, "<!--")) {
                const std::size_t close = m_comment_end.find(m_data, lt + 4);
                if (close != npos) {
                    return close + 3;
                }
            }
            if (starts_with(m_data, lt, "<![CDATA[")) {
                const std::size_t close = m_cdata_end.find(m_data, lt + 9);
                if (close != npos) {
                    return close + 3;
                }
            }
            const std::size_t close = m_declaration_end.find(m_data, lt + 2);
            return close == npos ? npos : close + 1;
        }
        if (next == '?') {
            const std::size_t close = m_instruction_end.find(m_data, lt + 2);
            return close == npos ? npos : close + 2;
        }
        std::size_t pos = lt + 1;
        if (next == '/') {
            ++pos;
        }
        if (pos >= size || !is_name_start(static_cast<unsigned char>(m_data[pos]))) {
            return npos;
        }
        ++pos;
        while (pos < size && is_name_char(static_cast<unsigned char>(m_data[pos]))) {
            ++pos;
        }
        const std::size_t name_stop = pos;
        // Attributes: any bytes but ">" and quotes, or whole quoted strings, up to ">".
        while (true) {
            if (pos >= size || m_last_gt == npos || pos > m_last_gt) {
                return npos;
            }
            const char c = m_data[pos];
            if (c == '>') {
                name_end = name_stop;
                return pos + 1;
            }
            if (c == '"' || c == '\'') {
                const std::size_t last = c == '"' ? m_last_quote : m_last_apostrophe;
                if (pos >= last) {
                    return npos;
                }
                const void *close = std::memchr(m_data.data() + pos + 1, c, size - pos - 1);
                pos =
                    static_cast<std::size_t>(static_cast<const char *>(close) - m_data.data()) + 1;
                continue;
            }
            ++pos;
        }
    }

    void tag(std::size_t start, std::size_t name_end, std::size_t end) {
        const bool closing = m_data[start + 1] == '/';
        const std::size_t name_start = start + (closing ? 2 : 1);
        const std::string_view name = m_data.substr(name_start, name_end - name_start);
        const std::size_t colon = name.rfind(':');
        const std::string_view local = colon == npos ? name : name.substr(colon + 1);
        if (colon == npos) {
            m_sink.markup(m_data.substr(start, end - start));
        } else {
            // The prefix and its colon go; everything else of the tag stays.
            m_sink.markup(m_data.substr(start, name_start - start));
            m_sink.markup(m_data.substr(name_start + colon + 1, end - name_start - colon - 1));
        }
        if (closing) {
            if (m_stack.empty() || m_stack.back()->tag != local) {
                refuse("Unbalanced Resolve XML tags", start);
            }
            Span *open = m_stack.back();
            m_stack.pop_back();
            open->content_end = start;
            open->end = end;
            return;
        }
        Span &span = m_spans.emplace_back();
        span.tag.assign(local);
        span.start = start;
        span.content_start = end;
        if (!m_stack.empty()) {
            span.parent = m_stack.back();
            span.parent->children.push_back(&span);
        }
        if (m_data[end - 2] == '/') {
            span.content_end = end;
            span.end = end;
        } else {
            m_stack.push_back(&span);
        }
    }

    std::string_view m_data;
    std::deque<Span> &m_spans;
    NormalizedSink &m_sink;
    std::vector<Span *> m_stack;
    std::size_t m_last_gt;
    std::size_t m_last_quote;
    std::size_t m_last_apostrophe;
    Finder m_comment_end{"-->"};
    Finder m_cdata_end{"]]>"};
    Finder m_instruction_end{"?>"};
    Finder m_declaration_end{">"};
};

} // namespace

bool mentions_dtd(std::string_view xml) noexcept {
    const auto upper_is = [&](std::size_t pos, std::string_view word) {
        if (xml.size() - pos < word.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = xml[pos + i];
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            if (c != word[i]) {
                return false;
            }
        }
        return true;
    };
    std::size_t pos = 0;
    while (pos < xml.size()) {
        const void *hit = std::memchr(xml.data() + pos, '<', xml.size() - pos);
        if (hit == nullptr) {
            return false;
        }
        pos = static_cast<std::size_t>(static_cast<const char *>(hit) - xml.data()) + 1;
        if (pos < xml.size() && xml[pos] == '!' &&
            (upper_is(pos + 1, "DOCTYPE") || upper_is(pos + 1, "ENTITY"))) {
            return true;
        }
    }
    return false;
}

void tokenize(std::string_view xml, std::deque<Span> &spans, NormalizedSink &sink) {
    Scanner(xml, spans, sink).run();
}

} // namespace span_xml::detail
