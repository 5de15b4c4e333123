// Bounded lexer of Fusion tools texts and the decoder of quoted literals.
//
// The text is walked as UTF-8 bytes: every delimiter the lexer looks for is ASCII, so a
// byte-wise search never stops inside a multi-byte character. Positions handed out count
// code points.
#include "layers.hpp"

#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace comp_codec::detail {

namespace {

// The bound is tested after a token is appended, so a text with exactly this many tokens passes
// and one more is refused.
constexpr std::size_t MAX_TOKENS = static_cast<std::size_t>(MAX_FIELDS) * 10;

// Plain char may be signed. Without the cast a byte such as 0xE2 could become a negative number
// and index outside BYTE_CLASS.
unsigned char byte_at(std::string_view text, std::size_t pos) noexcept {
    return static_cast<unsigned char>(text[pos]);
}

// What a byte can begin, for the lexer's dispatch: ASCII white space, a name (and what
// continues one), a one-character punctuation token, or none of these ("-", "[", quotes
// and non-ASCII bytes, which need a closer look).
enum : unsigned char { SPACE = 1, NAME_START = 2, NAME_CONTINUE = 4, PLAIN_PUNCT = 8 };

// Bytes from 0x80 up keep class 0, which sends them to the decoding path of _lex. ASCII control
// bytes that are not white space, NUL included, count as one-character punctuation.
constexpr std::array<unsigned char, 256> BYTE_CLASS = [] {
    std::array<unsigned char, 256> classes{};
    for (unsigned c = 0; c < 0x80; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        // The ASCII part of what Python's str.isspace accepts, which includes the separators 0x1C
        // to 0x1F.
        if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
            classes[c] = SPACE;
        } else if (letter) {
            classes[c] = NAME_START | NAME_CONTINUE;
        } else {
            // A digit carries both classes: after a letter it continues the name, elsewhere it
            // stands alone. So "a12" is one name, while "12" is two punctuation tokens.
            classes[c] = digit ? NAME_CONTINUE | PLAIN_PUNCT : PLAIN_PUNCT;
        }
    }
    // Must follow the loop, which has just classed these four as plain punctuation. "-" may open a
    // comment and "[" a long bracket, so neither may take the one-byte shortcut.
    for (const char special : {'-', '[', '"', '\''}) {
        classes[static_cast<unsigned char>(special)] = 0;
    }
    return classes;
}();

// Length of the UTF-8 sequence led by `lead` in valid text.
std::size_t sequence_length(unsigned char lead) noexcept {
    // Nothing is validated here: a continuation byte would be reported as a lead of two. Callers
    // must stand on the first byte of a character in text already known to be UTF-8.
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    return lead < 0xF0 ? 3 : 4;
}

char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length) noexcept {
    const unsigned char lead = byte_at(text, pos);
    if (length == 1) {
        return lead;
    }
    // The mask strips the length marker from the lead byte; each further byte then adds six bits.
    // For E2 82 AC: 0xE2 & 0x0F = 2, then (2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C =
    // 0x20AC.
    char32_t value = lead & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (byte_at(text, pos + i) & 0x3Fu);
    }
    return value;
}

bool is_lexer_space(char32_t code_point) noexcept {
    // U+FEFF is not white space to Python, but a part's text keeps its stored byte-order mark, so
    // it is named here to be skipped rather than become a token.
    return code_point == 0xFEFF || core::is_py_space(code_point);
}

bool is_name_start(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_continue(char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// The six characters that "\z" passes over.
bool is_literal_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call it after is_hex_digit has accepted the character: anything outside the first two ranges is
// computed as an upper-case letter.
unsigned hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<unsigned>(c - 'a' + 10);
    }
    return static_cast<unsigned>(c - 'A' + 10);
}

// Works left to right and does not look again at what it has written: replacing CR LF by LF in CR
// CR LF leaves CR LF. An empty search text would keep the position from advancing, so callers must
// not pass one.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(from, pos);
        if (found == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        out.append(text, pos, found - pos);
        out.append(to);
        pos = found + from.size();
    }
}

// Line breaks of a long string made uniform, in the three passes Lua's reader implies.
std::string long_string_value(std::string_view content) {
    // The pairs must go before the lone CR, or one CR LF would end up as two line feeds.
    // "a\r\nb\n\rc\rd" becomes "a\nb\n\rc\rd", then "a\nb\nc\rd", then "a\nb\nc\nd".
    std::string value = replace_all(std::string(content), "\r\n", "\n");
    value = replace_all(std::move(value), "\n\r", "\n");
    value = replace_all(std::move(value), "\r", "\n");
    // All breaks are LF by now, so one test covers each form of a leading break. Just one is
    // dropped; a second stays in the value.
    if (!value.empty() && value.front() == '\n') {
        value.erase(0, 1);
    }
    return value;
}

// The end (byte index just past it) of the long bracket opened at `pos`, or nothing when
// no long bracket opens there; `content_begin`, `content_end` delimit its content.
std::optional<std::size_t> long_bracket_end(std::string_view source, std::size_t pos,
                                            std::size_t& content_begin, std::size_t& content_end) {
    // Worked example: in "[==[x]==]" at 0 the cursor stops at 3, the level is 3 - 0 - 1 = 2, the
    // closing is "]==]", the content runs from 4 to 5, and the returned end is 9.
    if (pos >= source.size() || source[pos] != '[') {
        return std::nullopt;
    }
    std::size_t cursor = pos + 1;
    while (cursor < source.size() && source[cursor] == '=') {
        ++cursor;
    }
    // "[a" or "[=1" is no long bracket. The content bounds stay as they were, so a caller may read
    // them only when an end is returned.
    if (cursor >= source.size() || source[cursor] != '[') {
        return std::nullopt;
    }
    const std::size_t level = cursor - pos - 1;
    std::string closing = "]";
    closing.append(level, '=');
    closing.push_back(']');
    content_begin = cursor + 1;
    // The first closing of the same level ends the bracket; others are content, so "[=[a]]b]=]"
    // holds "a]]b". Brackets do not nest.
    const std::size_t found = source.find(closing, content_begin);
    if (found == std::string_view::npos) {
        // The offset is that of the bracket itself, which for a comment lies two bytes past the
        // start of its dashes.
        refuse("Unclosed Lua long string/comment", pos);
    }
    content_end = found;
    return found + closing.size();
}

// Token storage kept by each thread between tool texts: a scan lexes thousands of them,
// and a buffer that already holds its pages costs nothing to fill again. Only buffers of
// ordinary size are kept, so a thread never holds on to a hostile text's worth.
constexpr std::size_t KEPT_TOKEN_CAPACITY = std::size_t{1} << 16;
// With 32-byte tokens, two buffers of 65536 tokens hold a thread to 4 MiB at most. Being
// thread_local, the cache needs no lock.
constexpr std::size_t KEPT_TOKEN_BUFFERS = 2;
thread_local std::vector<TokenVector> t_token_buffers;

} // namespace

TokenList::TokenList() {
    // A cached buffer was cleared before it was stored, so the list starts empty but with
    // capacity. The entry is popped once its storage has been moved out.
    if (!t_token_buffers.empty()) {
        TokenVector::operator=(std::move(t_token_buffers.back()));
        t_token_buffers.pop_back();
    }
}

TokenList::~TokenList() {
    // A list without storage, as after a move, must not take up a cache slot. Only the token
    // storage goes back; the decoded strings are freed with the object.
    if (capacity() != 0 && capacity() <= KEPT_TOKEN_CAPACITY &&
        t_token_buffers.size() < KEPT_TOKEN_BUFFERS) {
        clear();
        // Storing the buffer may allocate, and an exception leaving a destructor would end the
        // program.
        try {
            t_token_buffers.push_back(std::move(*this));
        } catch (const std::bad_alloc&) {
            // The buffer is simply freed.
        }
    }
}

// The size after the append is the index plus one, so the first value gets 1 and 0 stays free to
// mean that the source is the value. A later call may reallocate the list and invalidate views
// that value() has returned, so finish keeping before reading.
std::uint32_t TokenList::keep(std::string text) {
    m_decoded.push_back(std::move(text));
    return static_cast<std::uint32_t>(m_decoded.size());
}

std::optional<std::string_view> TokenList::value(std::size_t index) const {
    // The index is not range-checked; the caller must pass one below size().
    const Token& token = (*this)[index];
    if (token.kind != TokenKind::string) {
        return std::nullopt;
    }
    if (token.decoded != 0) {
        return std::string_view(m_decoded[token.decoded - 1]);
    }
    std::string_view text = token.text;
    if (text.front() != '[') {
        return text.substr(1, text.size() - 2); // a quoted literal without escapes
    }
    // A long bracket "[==[" ... "]==]" whose content holds no CR: a first LF is dropped.
    const std::size_t opening = text.find('[', 1) + 1;
    // The opening and closing brackets have equal length, so one number trims both ends. In
    // "[==[ab]==]" the second "[" is at 3, so opening is 4 and 10 - 2 * 4 = 2 bytes remain: "ab".
    text = text.substr(opening, text.size() - 2 * opening);
    // Must match what long_string_value does for content with a CR, so that both routes give the
    // same value: "[[\nab]]" reads as "ab".
    if (!text.empty() && text.front() == '\n') {
        text.remove_prefix(1);
    }
    return text;
}

char32_t next_code_point(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
    length = sequence_length(byte_at(text, pos));
    return code_point_at(text, pos, length);
}

std::string_view kind_text(TokenKind kind) noexcept {
    switch (kind) {
    case TokenKind::string:
        return "string";
    case TokenKind::name:
        return "name";
    case TokenKind::punct:
        break;
    }
    return "punct";
}

TokenList _lex(std::string_view source) {
    return _lex(source, Utf8Text::unchecked);
}

TokenList _lex(std::string_view source, Utf8Text check) {
    // Everything below relies on this: characters are stepped over by their lead byte alone, so a
    // truncated sequence could carry a read past the end of the text.
    if (check == Utf8Text::unchecked) {
        core::require_utf8(source);
    }
    TokenList tokens;
    const std::size_t size = source.size();
    std::size_t pos = 0;        // byte index
    std::size_t characters = 0; // code points before `pos`
    std::string scratch;        // a literal's decoded bytes

    // Positions fit 32 bits: a tools text is at most MAX_RAW_BYTES long, and a longer
    // one (a caller's own text) is refused rather than counted wrong.
    if (size > std::numeric_limits<std::uint32_t>::max() / 2) {
        refuse("Too many Fusion syntax tokens", 0);
    }
    // The cast loses nothing: a text has no more code points than bytes, and the size is at most
    // 2147483647 here.
    const auto narrow = [](std::size_t position) { return static_cast<std::uint32_t>(position); };
    // One place appends tokens, so the append is inlined into the loop.
    std::size_t count = 0;
    // Leaves pos and characters alone; the fast paths below advance them themselves, whereas emit
    // does it for its callers.
    const auto add = [&](std::string_view text, std::size_t start, std::size_t end, TokenKind kind,
                         std::uint32_t decoded) {
        tokens.push_back(Token{text, narrow(start), narrow(end), kind, decoded});
        ++count;
    };
    // Sets both positions from the start of the step, so whatever the caller did to them before
    // does not matter. A quoted "é" moves pos by 4 bytes but characters by 3.
    const auto emit = [&](TokenKind kind, std::size_t step_start, std::size_t step_characters,
                          std::size_t step_end, std::uint32_t decoded) {
        const std::string_view text = source.substr(step_start, step_end - step_start);
        const std::size_t length = core::code_point_count(text);
        add(text, step_characters, step_characters + length, kind, decoded);
        characters = step_characters + length;
        pos = step_end;
    };
    const auto check_count = [&](std::size_t at) {
        if (count > MAX_TOKENS) {
            refuse("Too many Fusion syntax tokens", at);
        }
    };

    // At the top of each round pos stands on the first byte of a character and characters counts
    // the code points before it. Each path must advance both together. Offsets given to refuse are
    // bytes, unlike the positions in tokens.
    while (pos < size) {
        const unsigned char lead = byte_at(source, pos);
        const unsigned char kind = BYTE_CLASS[lead];
        // Runs of ASCII white space (indentation, or megabytes of padding) in one tight loop.
        if ((kind & SPACE) != 0) {
            const std::size_t run_start = pos;
            do {
                ++pos;
            } while (pos < size && (BYTE_CLASS[byte_at(source, pos)] & SPACE) != 0);
            // All bytes of the run are ASCII, so the byte distance is also the number of code
            // points.
            characters += pos - run_start;
            continue;
        }
        // The ASCII names and punctuation of a tools text, without decoding anything.
        if ((kind & NAME_START) != 0) {
            const std::size_t token_start = pos;
            std::size_t cursor = pos + 1;
            // A non-ASCII byte has class 0 and ends the name, so "aé" gives the name "a" and then
            // a punctuation token "é".
            while (cursor < size && (BYTE_CLASS[byte_at(source, cursor)] & NAME_CONTINUE) != 0) {
                ++cursor;
            }
            const std::size_t length = cursor - pos;
            add(std::string_view(source.data() + pos, length), characters, characters + length,
                TokenKind::name, 0);
            characters += length;
            pos = cursor;
            check_count(token_start);
            continue;
        }
        if ((kind & PLAIN_PUNCT) != 0) {
            // There is no number token and no joined operator: "1.5" gives three tokens and "=="
            // two, which later code has to put together.
            add(std::string_view(source.data() + pos, 1), characters, characters + 1,
                TokenKind::punct, 0);
            ++characters;
            ++pos;
            // pos has already moved past the token, hence the step back to report its own offset.
            check_count(pos - 1);
            continue;
        }
        const std::size_t length = sequence_length(lead);
        // Space outside ASCII is several bytes but one character: U+FEFF advances pos by 3 and
        // characters by 1.
        if (is_lexer_space(code_point_at(source, pos, length))) {
            pos += length;
            ++characters;
            continue;
        }
        const std::size_t step_start = pos;
        const std::size_t step_characters = characters;
        // The dashes are consumed before the bracket test, so that "--[[" is seen as a long
        // comment and can span lines. "--[x" opens no long bracket and falls through to the line
        // comment below.
        const bool comment = source.substr(pos, 2) == "--";
        if (comment) {
            pos += 2;
            characters += 2;
        }
        std::size_t content_begin = 0;
        std::size_t content_end = 0;
        if (const auto bracket_end = long_bracket_end(source, pos, content_begin, content_end)) {
            // A comment leaves no token, but its code points still count, or all later token
            // positions would be too low.
            if (comment) {
                characters += core::code_point_count(source.substr(pos, *bracket_end - pos));
                pos = *bracket_end;
            } else {
                const std::string_view content =
                    source.substr(content_begin, content_end - content_begin);
                // Without a CR the value is a view of the content (TokenList::value).
                const std::uint32_t kept = content.find('\r') != std::string_view::npos
                                               ? tokens.keep(long_string_value(content))
                                               : 0;
                emit(TokenKind::string, step_start, step_characters, *bracket_end, kept);
            }
            check_count(step_start);
            continue;
        }
        if (comment) {
            // The line break is left in place and skipped as white space in the next round. A
            // comment on the last line, with no break after it, runs to the end of the text.
            std::size_t line_end = source.find_first_of("\r\n", pos);
            if (line_end == std::string_view::npos) {
                line_end = size;
            }
            characters += core::code_point_count(source.substr(pos, line_end - pos));
            pos = line_end;
            check_count(step_start);
            continue;
        }
        const char first = source[pos];
        if (first == '"' || first == '\'') {
            // This scan just looks for the closing quote; decoding comes after. Its view of where
            // an escape ends decides which quote closes the literal, so keep it in step with
            // decode_short_into.
            std::size_t cursor = pos + 1;
            while (true) {
                if (cursor >= size) {
                    refuse("Unclosed Lua string", step_start);
                }
                const char c = source[cursor];
                if (c == first) {
                    ++cursor;
                    break;
                }
                if (c == '\\') {
                    if (cursor + 1 >= size) {
                        refuse("Unclosed Lua string", step_start);
                    }
                    const char escaped = source[cursor + 1];
                    if (escaped == 'z') {
                        cursor += 2;
                        // Line breaks after "\z" are allowed, so they are passed here before the
                        // test for an unescaped newline can refuse them.
                        while (cursor < size && is_literal_space(source[cursor])) {
                            ++cursor;
                        }
                    } else if (escaped == '\r' && cursor + 2 < size && source[cursor + 2] == '\n') {
                        // An escaped CR LF is one break. Skipping just two bytes would leave the
                        // LF behind to be refused as unescaped.
                        cursor += 3;
                    } else {
                        // Skipping the escaped byte keeps \" from closing the literal and "\\"
                        // from escaping the quote after it. If that byte leads a longer character,
                        // the rest pass as ordinary content.
                        cursor += 2;
                    }
                    continue;
                }
                if (c == '\r' || c == '\n') {
                    refuse("Unescaped newline in Lua string", cursor);
                }
                ++cursor;
            }
            const std::string_view text = source.substr(step_start, cursor - step_start);
            std::uint32_t kept = 0;
            try {
                if (!decode_short_into(text, scratch)) {
                    // The copy leaves scratch its storage, which the next literal with an escape
                    // reuses.
                    kept = tokens.keep(scratch);
                }
            } catch (UnsupportedCompositionError& failure) {
                // The decoder sees just the literal and raises without an offset, so its start in
                // the whole text is added here. The exception is caught by reference, so the bare
                // throw carries the change on.
                failure.set_offset(step_start);
                throw;
            }
            emit(TokenKind::string, step_start, step_characters, cursor, kept);
        } else if (is_name_start(first)) {
            std::size_t cursor = pos + 1;
            while (cursor < size && is_name_continue(source[cursor])) {
                ++cursor;
            }
            emit(TokenKind::name, step_start, step_characters, cursor, 0);
        } else {
            // A lone "-" or "[" or a character outside ASCII. The full sequence length keeps a
            // multi-byte character in one token.
            emit(TokenKind::punct, step_start, step_characters, pos + length, 0);
        }
        check_count(step_start);
    }
    return tokens;
}

std::string _decode_short(std::string_view source) {
    std::string out;
    // False means that the result was written to out and has already been checked as UTF-8.
    if (!decode_short_into(source, out)) {
        return out;
    }
    // No escape: the body itself, which must be UTF-8 as any decoded text.
    const std::string_view body =
        source.size() >= 2 ? source.substr(1, source.size() - 2) : std::string_view{};
    try {
        core::require_utf8(body);
    } catch (const core::UnicodeDecodeError&) {
        refuse("Lua text is not valid UTF-8", std::nullopt, std::current_exception());
    }
    return std::string(body);
}

// On true, out is left empty and the caller must take the body from the source; on false, out
// holds the value. A source shorter than two bytes counts as an empty body, which keeps the
// subtraction of the quotes from wrapping round.
bool decode_short_into(std::string_view source, std::string& out) {
    const std::string_view body =
        source.size() >= 2 ? source.substr(1, source.size() - 2) : std::string_view{};
    const std::size_t size = body.size();
    out.clear();
    // Most literals hold no escape: their body is their value (the caller checks it is
    // UTF-8; the lexer did so for the whole text).
    if (body.find('\\') == std::string_view::npos) {
        return true;
    }
    out.reserve(size);
    std::size_t pos = 0;
    while (pos < size) {
        const char c = body[pos];
        if (c != '\\') {
            out.push_back(c);
            ++pos;
            continue;
        }
        if (pos + 1 >= size) {
            refuse("Unfinished Lua string escape");
        }
        const char escaped = body[pos + 1];
        // Zero can mark "no simple escape" because none of them yields NUL; "\0" is handled with
        // the decimal escapes.
        char simple = 0;
        switch (escaped) {
        case 'a':
            simple = '\a';
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'v':
            simple = '\v';
            break;
        case '\\':
        case '"':
        case '\'':
            simple = escaped;
            break;
        default:
            break;
        }
        if (simple != 0) {
            out.push_back(simple);
            pos += 2;
            continue;
        }
        if (escaped == '\r' || escaped == '\n') {
            out.push_back('\n');
            pos += 2;
            // Two different break characters form one break, so an escaped CR LF gives one LF. Two
            // equal ones are two breaks, and the second is copied as ordinary content.
            if (pos < size && (body[pos] == '\r' || body[pos] == '\n') && body[pos] != escaped) {
                ++pos;
            }
            continue;
        }
        if (escaped == 'z') {
            pos += 2;
            while (pos < size && is_literal_space(body[pos])) {
                ++pos;
            }
            continue;
        }
        if (escaped >= '0' && escaped <= '9') {
            unsigned number = 0;
            std::size_t cursor = pos + 1;
            // Takes at most three digits: "\0655" gives byte 65, "A", followed by a literal "5".
            while (cursor < size && cursor < pos + 4 && body[cursor] >= '0' &&
                   body[cursor] <= '9') {
                number = number * 10 + static_cast<unsigned>(body[cursor] - '0');
                ++cursor;
            }
            // Three digits are not cut back to two when they are too large: "\256" is refused, not
            // read as "\25" and "6".
            if (number > 255) {
                refuse("Lua byte escape exceeds 255");
            }
            // The byte may be just a piece of a character, so it is not checked alone: "\195\169"
            // builds "é" from two escapes, and the check after the loop judges the whole.
            out.push_back(static_cast<char>(number));
            pos = cursor;
            continue;
        }
        // Exactly two digits are needed: "\x41" gives 4 * 16 + 1 = 65. With fewer, as in "\x4",
        // control reaches the unknown-escape refusal at the end of the loop.
        if (escaped == 'x' && pos + 3 < size && is_hex_digit(body[pos + 2]) &&
            is_hex_digit(body[pos + 3])) {
            out.push_back(
                static_cast<char>(hex_value(body[pos + 2]) * 16 + hex_value(body[pos + 3])));
            pos += 4;
            continue;
        }
        if (escaped == 'u') {
            std::size_t cursor = pos + 2;
            if (cursor >= size || body[cursor] != '{') {
                refuse("Invalid Lua Unicode escape");
            }
            ++cursor;
            const std::size_t digits_begin = cursor;
            std::uint64_t value = 0;
            bool too_large = false;
            while (cursor < size && is_hex_digit(body[cursor])) {
                value = value * 16 + hex_value(body[cursor]);
                if (value > 0x10FFFF) {
                    too_large = true;
                    value = 0x110000; // saturate: however many digits follow
                }
                ++cursor;
            }
            // Form is judged before range, so a number that is too large and also lacks its brace
            // is reported as an invalid escape. Empty braces are refused here too.
            if (cursor == digits_begin || cursor >= size || body[cursor] != '}') {
                refuse("Invalid Lua Unicode escape");
            }
            if (too_large) {
                refuse(
                    "Invalid Lua Unicode codepoint", std::nullopt,
                    std::make_exception_ptr(core::ValueError("chr() arg not in range(0x110000)")));
            }
            const auto code_point = static_cast<char32_t>(value);
            // A surrogate such as D800 is below the range limit and gets this far. An encode error
            // from the append becomes a refusal that keeps it as the cause.
            try {
                core::append_utf8(out, code_point);
            } catch (const core::UnicodeEncodeError&) {
                refuse("Invalid Lua Unicode codepoint", std::nullopt, std::current_exception());
            }
            pos = cursor + 1;
            continue;
        }
        refuse("Unknown Lua string escape");
    }
    // Needed even if the source was valid UTF-8, since byte escapes can put any byte into the
    // result: "\255" alone is refused here.
    try {
        core::require_utf8(out);
    } catch (const core::UnicodeDecodeError&) {
        refuse("Lua text is not valid UTF-8", std::nullopt, std::current_exception());
    }
    return false;
}

} // namespace comp_codec::detail
