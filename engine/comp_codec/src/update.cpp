// Rewriting StyledText literals: quoting a replacement, splicing it into its tool text,
// rebuilding only the layers around the edited parts, and reading the result back.
#include "layers.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace comp_codec::detail {

// Returns a complete literal, delimiters included, ready to replace `original` in the tool text.
// The size limit applies to the unescaped UTF-8 bytes, so the result may be longer.
std::string _quote(std::string_view text, const Token &original) {
    if (text.find('\0') != std::string_view::npos) {
        throw core::ValueError("Embedded NUL is unsupported in title text");
    }
    if (!core::is_valid_utf8(text)) {
        throw core::UnicodeEncodeError(
            "'utf-8' codec can't encode characters: surrogates not allowed");
    }
    if (static_cast<std::int64_t>(text.size()) > MAX_TEXT_BYTES) {
        throw core::ValueError("Fusion title text exceeds 2 MiB");
    }
    // Keeps the quote character of the old literal; one that starts with neither quote, such as
    // `[[`, is rewritten with double quotes.
    const char first = original.text.empty() ? '\0' : original.text.front();
    const char delimiter = first == '\'' || first == '"' ? first : '"';
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(delimiter);
    for (const char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if (c == '\\' || c == delimiter) {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == 0x7F) {
            // Three digits are always written because Lua reads up to three: byte 7 before a `5`
            // gives `\0075`, whereas `\75` would read as one character.
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + code / 100));
            out.push_back(static_cast<char>('0' + code / 10 % 10));
            out.push_back(static_cast<char>('0' + code % 10));
        } else {
            out.push_back(c); // non-ASCII characters keep their UTF-8 bytes
        }
    }
    out.push_back(delimiter);
    return out;
}

namespace {

// One literal to replace, in code points of its part's text.
struct Change {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string literal;
};

// One byte range of the container to replace.
struct Replacement {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string bytes;
};

// Takes the first byte of a character in valid UTF-8; a continuation byte would be counted as 2.
std::size_t utf8_length(unsigned char lead) noexcept {
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    return lead < 0xF0 ? 3 : 4;
}

std::string apply_changes(const std::string &text, std::vector<Change> changes) {
    // Checked from the last literal to the first, so a change may end exactly where the
    // next one begins but never inside it.
    std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) {
        return std::tie(b.start, b.end, b.literal) < std::tie(a.start, a.end, a.literal);
    });
    std::size_t bound = core::code_point_count(text) + 1;
    for (const Change &change : changes) {
        if (change.end > bound) {
            refuse("Overlapping Fusion literal edits");
        }
        // After a change at 5 to 9 the bound is 5: one at 2 to 5 passes, one at 2 to 6 is refused.
        bound = change.start;
    }
    // The ranges are now known to be disjoint: build the text in one forward pass.
    std::reverse(changes.begin(), changes.end());
    std::string out;
    std::size_t byte = 0;
    std::size_t character = 0;
    // Turns a code point position into a byte offset. The cursor only moves forward, so targets
    // must not decrease, and the text is walked at most once however many changes there are.
    const auto advance_to = [&](std::size_t target) {
        while (character < target) {
            byte += utf8_length(static_cast<unsigned char>(text[byte]));
            ++character;
        }
        return byte;
    };
    std::size_t copied = 0;
    for (const Change &change : changes) {
        const std::size_t start = advance_to(change.start);
        out.append(text, copied, start - copied);
        out += change.literal;
        copied = advance_to(change.end);
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Most significant byte first: 258 becomes 00 00 01 02.
void append_be32(std::string &out, std::size_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFFu));
    }
}

// Ranges refer to the old container and must not overlap, since the stretch copied between two of
// them is found by subtracting one's end from the next one's start.
std::string rebuild_container(const std::string &container, std::vector<Replacement> replacements) {
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement &a, const Replacement &b) { return a.start < b.start; });
    std::uint64_t size = container.size();
    for (const Replacement &replacement : replacements) {
        // Replacing bytes 10 to 30 of a 100-byte container with 5 bytes gives 85. The total is
        // known before anything is copied, so an oversized result is refused without allocating
        // it.
        size = size - (replacement.end - replacement.start) + replacement.bytes.size();
    }
    if (size > static_cast<std::uint64_t>(MAX_RAW_BYTES)) {
        throw core::ValueError("Fusion container exceeds size limit");
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    std::size_t copied = 0;
    for (const Replacement &replacement : replacements) {
        out.append(container, copied, replacement.start - copied);
        out += replacement.bytes;
        copied = replacement.end;
    }
    out.append(container, copied, std::string::npos);
    return out;
}

std::string to_lower_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto value = static_cast<unsigned char>(c);
        out.push_back(digits[value >> 4]);
        out.push_back(digits[value & 0x0F]);
    }
    return out;
}

struct Row {
    Record record;
    std::size_t part = 0;
};

} // namespace

} // namespace comp_codec::detail

namespace comp_codec {

using namespace detail;

core::Json scan_composition(std::string_view encoded_hex) {
    const Container container = _container(encoded_hex);
    core::Json titles = core::Json::array();
    // Shared by the parts, so the identifier limit applies to their sum, not to each one alone.
    std::size_t identifier_bytes = 0;
    for (const Part &part : container.parts) {
        for (Record &record : _records(part, identifier_bytes)) {
            titles.push_back(std::move(record.title));
        }
    }
    return titles;
}

// Both maps are keyed by title id. An edit is accepted only if `originals` holds the text now in
// the composition; then the new literals go into their parts, the changed parts into the
// container, and the hex result is scanned again.
std::string update_composition(std::string_view encoded_hex, const core::Json &edits,
                               const core::Json &originals) {
    if (!edits.is_object() || !originals.is_object()) {
        throw core::TypeError("Fusion edits and originals must be maps of texts");
    }
    // Returned before decoding, so the input isn't validated in this case.
    if (edits.empty()) {
        return std::string(encoded_hex);
    }
    const Container container = _container(encoded_hex);

    std::unordered_map<std::string, Row> rows;
    // Pointers to the keys in `rows`: unordered_map keeps its elements in place when it rehashes,
    // so later insertions don't invalidate them.
    std::vector<const std::string *> row_order;
    std::size_t identifier_bytes = 0;
    for (std::size_t index = 0; index < container.parts.size(); ++index) {
        for (Record &record : _records(container.parts[index], identifier_bytes)) {
            std::string id = record.title["id"].get<std::string>();
            const auto [where, added] = rows.emplace(std::move(id), Row{std::move(record), index});
            // _records already refuses repeats inside one part; this catches the same id in two
            // parts.
            if (!added) {
                refuse("Duplicate Fusion composition identifiers");
            }
            row_order.push_back(&where->first);
        }
    }

    std::vector<std::vector<Change>> changes(container.parts.size());
    bool changed = false;
    for (const auto &[id, replacement] : edits.items()) {
        const auto row = rows.find(id);
        if (row == rows.end()) {
            throw core::ValueError("Fusion text input not found: " + id);
        }
        const core::Json &title = row->second.record.title;
        // Comes before the literal is used: an editable row has a literal token, while a read-only
        // one may have none.
        if (!title["editable"].get<bool>()) {
            throw UnsupportedCompositionError(title["reason"].get<std::string>());
        }
        const std::string &original_text = title["original_text"].get_ref<const std::string &>();
        // A missing or outdated original stops the edit, even one that would change nothing.
        const auto original = originals.find(id);
        if (original == originals.end() || !original->is_string() ||
            original->get_ref<const std::string &>() != original_text) {
            throw core::ValueError("Fusion text changed since extraction: " + id);
        }
        if (!replacement.is_string()) {
            throw core::ValueError("Fusion replacement text must be a string");
        }
        const std::string &text = replacement.get_ref<const std::string &>();
        if (text == original_text) {
            continue;
        }
        const Token &literal = *row->second.record.literal;
        changes[row->second.part].push_back(
            Change{literal.start, literal.end, _quote(text, literal)});
        changed = true;
    }
    if (!changed) {
        return std::string(encoded_hex);
    }

    std::vector<Replacement> replacements;
    for (std::size_t index = 0; index < container.parts.size(); ++index) {
        if (changes[index].empty()) {
            continue;
        }
        const Part &part = container.parts[index];
        const std::string encoded =
            part.encode(apply_changes(part.text, std::move(changes[index])));
        // A part without `qt` stands for the entire container, so its range runs from 0 to the
        // end.
        if (!part.qt) {
            replacements.push_back(Replacement{0, container.bytes.size(), encoded});
            continue;
        }
        std::string bytes;
        bytes.reserve(encoded.size() + 4);
        // The range starts at length_pos, so the old length goes along with the old bytes, and the
        // new one must count the encoded bytes, not the text.
        append_be32(bytes, encoded.size());
        bytes += encoded;
        replacements.push_back(Replacement{part.qt->length_pos, part.qt->end, std::move(bytes)});
    }
    std::string rebuilt = rebuild_container(container.bytes, std::move(replacements));
    if (container.qcompressed) {
        std::string wrapped;
        // The prefix is the size before compression, so it has to be taken before `rebuilt` is
        // overwritten.
        append_be32(wrapped, rebuilt.size());
        wrapped += _deflate(rebuilt, 6);
        rebuilt = std::move(wrapped);
    }
    std::string result = to_lower_hex(rebuilt);

    // Starts from the old texts of all rows and lays the edits over them, so the comparison also
    // catches a title that was lost, added or altered without being edited.
    std::unordered_map<std::string, std::string> expected;
    for (const std::string *id : row_order) {
        expected[*id] = rows.at(*id).record.title["original_text"].get<std::string>();
    }
    for (const auto &[id, replacement] : edits.items()) {
        expected[id] = replacement.get<std::string>();
    }
    std::unordered_map<std::string, std::string> read_back;
    // Ids are built from keys and not from title text, so an edit leaves them the same and the two
    // maps can be compared by id.
    for (const core::Json &title : scan_composition(result)) {
        read_back[title["id"].get<std::string>()] = title["original_text"].get<std::string>();
    }
    if (read_back != expected) {
        throw core::ValueError("Fusion text validation failed after update");
    }
    return result;
}

} // namespace comp_codec
