/*
 * Walks XML bytes from "<" to "<" in one forward pass, handing a copy to a sink in input order
 * while it records where each element starts and ends. run() asks match_token for the end of the
 * token at a "<" and sends tags to tag(), which drops the element prefix and keeps a stack of open
 * spans to pair start and end tags. Searches remember earlier answers and failed walks, so
 * malformed input does not cause repeated scans. The same scanner can merely count start tags, and
 * two checks let a caller refuse a DTD or an oversized member before spans are built.
 */
#include "tokenizer.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace span_xml::detail {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Only ASCII letters and "_" count, so a tag whose name begins with another byte is no token here
// and stays in the text.
bool is_name_start(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(unsigned char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-';
}

// `pos` must not exceed data.size(), or the unsigned subtraction wraps round.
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
        // No match lies between m_from and m_found, so the answer holds for a start in that range:
        // after a search from 10 that found 50, a call from 30 returns 50 and a call from 51
        // searches again. npos holds for any later start. The data must be the same on each call.
        if (m_searched && from >= m_from && (m_found == npos || from <= m_found)) {
            return m_found;
        }
        m_searched = true;
        m_from = from;
        m_found = npos;
        if (from <= data.size()) {
            m_found = data.find(m_needle, from);
        }
        return m_found;
    }

private:
    std::string_view m_needle;
    bool m_searched = false;
    std::size_t m_from = 0;
    std::size_t m_found = npos;
};

const std::string ELEMENTS_MESSAGE =
    "XML member holds more than " + std::to_string(MAX_XML_ELEMENTS) + " elements";

[[noreturn]] void refuse(const std::string& message, std::size_t offset) {
    core::ParseError error(message);
    error.set_offset(offset);
    throw error;
}

// Holds the state of one pass over the input, so run() is meant for one call per object.
class Scanner {
public:
    Scanner(std::string_view xml, std::deque<Span>& spans, std::vector<std::size_t>& parents,
            TagPool& tags, NormalizedSink& sink, bool counting = false)
        : m_data(xml), m_spans(spans), m_parents(parents), m_tags(tags), m_sink(sink),
          m_counting(counting) {}

    // The start tags met (counting mode, where nothing else is built or checked).
    std::size_t start_tags() const noexcept { return m_start_tags; }

    void run() {
        std::size_t text_from = 0;
        std::size_t pos = 0;
        while (pos < m_data.size()) {
            const void* hit = std::memchr(m_data.data() + pos, '<', m_data.size() - pos);
            if (hit == nullptr) {
                break;
            }
            const auto lt = static_cast<std::size_t>(static_cast<const char*>(hit) - m_data.data());
            std::size_t name_end = 0;
            const std::size_t end = match_token(lt, name_end);
            if (end == npos) {
                // `text_from` stays put, so this "<" goes to the sink as text and expat decides
                // about it.
                pos = lt + 1;
                continue;
            }
            if (lt > text_from) {
                m_sink.text(m_data.substr(text_from, lt - text_from));
            }
            // A tag's name ends at least two bytes in, so 0 can stand for "not a tag".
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
            refuse("Unclosed Resolve XML element", m_spans[m_stack.back()].start);
        }
    }

private:
    // Returns the end of the token that begins at `lt`, or npos when no branch matches
    // there. For a tag, `name_end` is set past its element name.
    std::size_t match_token(std::size_t lt, std::size_t& name_end) {
        const std::size_t size = m_data.size();
        if (lt + 1 >= size) {
            return npos;
        }
        const char next = m_data[lt + 1];
        if (next == '!') {
            if (starts_with(m_data, lt, "<!--")) {
                // The search starts past the opening, so the dashes of "<!-->" cannot serve as its
                // end as well.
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
            // Also reached by a comment or CDATA section that has no terminator, which then ends
            // at the first ">".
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
        // A walk that finds no ">" records the positions it passed outside quotes: any
        // later walk that reaches one of them fails the same way, so malformed input
        // with many unfinished tags costs one pass, not one pass per "<".
        m_segments.clear();
        std::size_t segment_start = pos;
        const auto fail = [&](std::size_t stop) {
            m_segments.emplace_back(segment_start, stop);
            mark_failed(m_segments);
            return npos;
        };
        // In `<a b="x>y">` the first ">" is at 7, but the quote at 5 closes at 9, so the walk goes
        // on at 10, looks up the next ">" there, and returns 11 with the name ending at 2.
        std::size_t next_gt = m_gt.find(m_data, pos);
        while (true) {
            if (pos >= size || next_gt == npos) {
                return fail(std::min(pos, size));
            }
            if (pos > next_gt) {
                // The ">" ahead was inside a quoted value.
                next_gt = m_gt.find(m_data, pos);
                continue;
            }
            if (!m_failed_walks.empty() && m_failed_walks[pos]) {
                return fail(pos);
            }
            const char c = m_data[pos];
            if (c == '>') {
                name_end = name_stop;
                return pos + 1;
            }
            if (c == '"' || c == '\'') {
                const std::size_t close = (c == '"' ? m_quote : m_apostrophe).find(m_data, pos + 1);
                if (close == npos) {
                    return fail(pos + 1);
                }
                // The opening quote belongs to the stretch, the value does not: a later walk that
                // starts inside the value would take the closing quote for an opening one, so it
                // may end differently.
                m_segments.emplace_back(segment_start, pos + 1);
                pos = close + 1;
                segment_start = pos;
                continue;
            }
            ++pos;
        }
    }

    void mark_failed(const std::vector<std::pair<std::size_t, std::size_t>>& segments) {
        if (m_failed_walks.empty()) {
            m_failed_walks.assign(m_data.size() + 1, false);
        }
        for (const auto& [from, to] : segments) {
            for (std::size_t i = from; i < to; ++i) {
                m_failed_walks[i] = true;
            }
        }
    }

    void tag(std::size_t start, std::size_t name_end, std::size_t end) {
        const bool closing = m_data[start + 1] == '/';
        // Counting returns before the stack and the spans are touched, so run() finds no unclosed
        // element and no span is stored.
        if (m_counting) {
            m_start_tags += closing ? 0 : 1;
            return;
        }
        // Equality is enough, since spans are added one at a time; this refuses the tag that would
        // be one too many.
        if (!closing && m_spans.size() == MAX_XML_ELEMENTS) {
            refuse(ELEMENTS_MESSAGE, start);
        }
        const std::size_t name_start = start + (closing ? 2 : 1);
        const std::string_view name = m_data.substr(name_start, name_end - name_start);
        const std::size_t colon = name.rfind(':');
        const std::string_view local = colon == npos ? name : name.substr(colon + 1);
        if (colon == npos) {
            m_sink.markup(m_data.substr(start, end - start));
        } else {
            // The prefix and its colon go; everything else of the tag stays.
            m_sink.markup(m_data.substr(start, name_start - start));
            // For "<ns:clip a='1'>" the name starts at 1 and the colon is at 2 within it, so "<"
            // goes out first and then the 11 bytes from 4 on, "clip a='1'>".
            m_sink.markup(m_data.substr(name_start + colon + 1, end - name_start - colon - 1));
        }
        if (closing) {
            // Local names are compared because spans hold no prefix; the innermost open span must
            // be the one that closes.
            if (m_stack.empty() || m_spans[m_stack.back()].tag != local) {
                refuse("Unbalanced Resolve XML tags", start);
            }
            Span& open = m_spans[m_stack.back()];
            m_stack.pop_back();
            open.content_end = start;
            open.end = end;
            return;
        }
        const std::size_t index = m_spans.size();
        Span& span = m_spans.emplace_back();
        // Interned, since `local` only points into the input, which may not outlive the spans.
        span.tag = m_tags.intern(local);
        span.start = start;
        span.content_start = end;
        if (m_stack.empty()) {
            m_parents.push_back(npos);
        } else {
            // The pointer stays good while spans are added, because a deque does not move its
            // elements when it grows at the end.
            span.parent = &m_spans[m_stack.back()];
            m_parents.push_back(m_stack.back());
        }
        // "<a/>" gets content_start, content_end and end all at 4, while "<a></a>" gets 3, 3 and
        // 7; content_start equal to end therefore tells the two forms apart.
        if (m_data[end - 2] == '/') {
            span.content_end = end;
            span.end = end;
        } else {
            m_stack.push_back(index);
        }
    }

    std::string_view m_data;
    std::deque<Span>& m_spans;
    std::vector<std::size_t>& m_parents;
    TagPool& m_tags;
    NormalizedSink& m_sink;
    bool m_counting;
    std::size_t m_start_tags = 0;
    // Indices of the open spans, innermost last.
    std::vector<std::size_t> m_stack;
    // Positions outside quotes that a tag walk passed without finding its ">" (empty
    // until a walk fails, which well-formed XML never makes happen).
    std::vector<bool> m_failed_walks;
    std::vector<std::pair<std::size_t, std::size_t>> m_segments;
    // One finder per terminator, because each remembers only its own last answer.
    Finder m_gt{">"};
    Finder m_quote{"\""};
    Finder m_apostrophe{"'"};
    Finder m_comment_end{"-->"};
    Finder m_cdata_end{"]]>"};
    Finder m_instruction_end{"?>"};
    Finder m_declaration_end{">"};
};

} // namespace

// The test knows nothing of comments or CDATA sections, so "<!DOCTYPE" inside them counts too.
bool mentions_dtd(std::string_view xml) noexcept {
    // `word` must be in upper case; the folding is ASCII only and does not depend on the locale.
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
        const void* hit = std::memchr(xml.data() + pos, '<', xml.size() - pos);
        if (hit == nullptr) {
            return false;
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(hit) - xml.data()) + 1;
        if (pos < xml.size() && xml[pos] == '!' &&
            (upper_is(pos + 1, "DOCTYPE") || upper_is(pos + 1, "ENTITY"))) {
            return true;
        }
    }
    return false;
}

void tokenize(std::string_view xml, std::deque<Span>& spans, std::vector<std::size_t>& parents,
              TagPool& tags, NormalizedSink& sink) {
    Scanner(xml, spans, parents, tags, sink).run();
}

void refuse_too_many_elements(std::string_view xml) {
    // Every element begins with "<" and a name start; when even that count stays within
    // the limit, no exact count is needed.
    std::size_t candidates = 0;
    for (std::size_t pos = 0; pos < xml.size();) {
        const void* hit = std::memchr(xml.data() + pos, '<', xml.size() - pos);
        if (hit == nullptr) {
            break;
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(hit) - xml.data()) + 1;
        // A "<" inside a comment counts too: "<a><!--<b>--></a>" gives 2 candidates for 1 element.
        // Too high a figure only costs the exact count below.
        candidates += pos < xml.size() && is_name_start(static_cast<unsigned char>(xml[pos]));
    }
    if (candidates <= MAX_XML_ELEMENTS) {
        return;
    }
    class Nothing final : public NormalizedSink {
    public:
        void text(std::string_view) override {}
        void markup(std::string_view) override {}
        void token_end() override {}
    } nothing;
    std::deque<Span> spans;
    std::vector<std::size_t> parents;
    TagPool tags;
    // Tokenises with a sink that drops everything; `spans`, `parents` and `tags` stay empty.
    Scanner counter(xml, spans, parents, tags, nothing, true);
    counter.run();
    if (counter.start_tags() > MAX_XML_ELEMENTS) {
        refuse(ELEMENTS_MESSAGE, 0);
    }
}

} // namespace span_xml::detail
