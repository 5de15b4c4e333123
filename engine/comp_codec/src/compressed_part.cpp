// Tool-text parts: plain UTF-8 or Fusion's compressed form (header, NUL, little-endian
// length, zlib stream), and the bounded zlib layer shared with the qCompress wrapper.
#include "layers.hpp"

#include "core/py.hpp"
#include "core/utf8.hpp"
#include "core/work_budget.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>

namespace comp_codec::detail {

namespace {

// Turns the stored bytes of one tool text into a Part and back. _part searches for the first NUL:
// without one the bytes are the text itself, while a declared header before it sends the rest
// through _inflate. Plain and inflated texts then meet the same UTF-8 and opening checks.
// Part::encode goes the other way, putting the kept header in front of a new length and a new
// stream from _deflate. Faults in stored data leave through refuse, and a lack of memory leaves as
// std::bad_alloc.
constexpr std::size_t MAX_RAW = static_cast<std::size_t>(MAX_RAW_BYTES);

// Owns one inflate stream.
class InflateStream {
public:
    // A constructor that throws gets no destructor call, which fits zlib: a failed inflateInit
    // leaves no state to free.
    InflateStream() {
        const int result = inflateInit(&m_stream);
        if (result == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (result != Z_OK) {
            refuse("Invalid Fusion zlib stream", std::nullopt,
                   std::make_exception_ptr(
                       core::Error(m_stream.msg != nullptr ? m_stream.msg : "inflateInit failed")));
        }
    }
    // A copied z_stream would point at the same internal state, which must be ended once only.
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    ~InflateStream() { inflateEnd(&m_stream); }

    z_stream& get() noexcept { return m_stream; }

private:
    // Zeroed because inflateInit reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream m_stream{};
};

std::string zlib_error_text(int result, const z_stream& stream) {
    return "Error " + std::to_string(result) + " while decompressing data" +
           (stream.msg != nullptr ? std::string(": ") + stream.msg : std::string());
}

// substr clamps to the text's end, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// After dropping one byte-order mark and then leading white space (the host's set), the
// valid UTF-8 text opens a tool table.
bool has_tools_opening(std::string_view text) {
    if (starts_with(text, "\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        // ASCII white space is stepped over without decoding: a text may open with
        // megabytes of it.
        const auto byte = static_cast<unsigned char>(text[pos]);
        // The range 0x1C to 0x1F counts as white space in Python, though not for C's isspace.
        if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x1F)) {
            ++pos;
            continue;
        }
        std::size_t length = 0;
        if (!core::is_py_space(next_code_point(text, pos, length))) {
            break;
        }
        // The step is the code point's full width: U+00A0 takes two bytes, so pos moves by 2.
        pos += length;
    }
    text.remove_prefix(pos);
    // The spacing is exact: one space must stand before the brace after either word.
    return starts_with(text, "Composition {") || starts_with(text, "{") ||
           starts_with(text, "return {");
}

// The caller must make sure that four bytes exist at pos. Bytes 10 01 00 00 (hex) give 0x110,
// which is 272; the cast to unsigned char keeps high bytes from being sign-extended.
std::uint32_t read_le32(std::string_view bytes, std::size_t pos) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    }
    return value;
}

void append_le32(std::string& out, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
    }
}

// Bytes are tested one by one, so a mix of mark bytes and blanks in any order is skipped.
bool is_header_skip_byte(unsigned char c) noexcept {
    return c == 0xEF || c == 0xBB || c == 0xBF || c == 0x20 || c == 0x0D || c == 0x0A || c == 0x09;
}

} // namespace

std::string _inflate(std::string_view data, std::optional<std::int64_t> expected) {
    if (expected && (*expected < 0 || *expected > MAX_RAW_BYTES)) {
        refuse("Fusion declared length exceeds limit");
    }
    // One byte more than the limit, so that output of exactly the limit can be told from output
    // that passes it.
    constexpr std::size_t cap = MAX_RAW + 1;
    constexpr std::size_t chunk = 64 * 1024;
    // Bounding the input as well keeps its size within uInt for avail_in.
    if (data.size() > MAX_RAW) {
        refuse("Truncated, oversized or trailing Fusion zlib data");
    }
    InflateStream owner;
    z_stream& stream = owner.get();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    // A declared length is trusted only as far as the limit allows.
    out.reserve(std::min(cap, expected ? static_cast<std::size_t>(*expected) + 1 : chunk));
    std::size_t produced = 0;
    bool ended = false;
    while (produced < cap) {
        // With a declared length the first round asks for just past it, so the buffer is
        // not filled far beyond what the stream holds.
        std::size_t room = std::min(chunk, cap - produced);
        // With 1000 declared, the first round offers 1001 bytes: an honest stream leaves one
        // spare, and a longer one shows itself by filling it. Room is at least 1 in either branch,
        // so each round can make progress.
        if (expected && static_cast<std::size_t>(*expected) >= produced) {
            room = std::min(cap - produced, static_cast<std::size_t>(*expected) + 1 - produced);
        }
        // Growing the string may move its buffer, so next_out is set anew in each round.
        out.resize(produced + room);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        // A scan bounds what all its payloads inflate to together, not only each one.
        core::charge_work(room - stream.avail_out);
        if (result == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (result == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        // A stream that asks for a preset dictionary is refused too, as none can be supplied.
        if (result == Z_DATA_ERROR || result == Z_STREAM_ERROR || result == Z_NEED_DICT) {
            refuse("Invalid Fusion zlib stream", data.size() - stream.avail_in,
                   std::make_exception_ptr(core::Error(zlib_error_text(result, stream))));
        }
        if (result == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) {
            break; // the input stopped before the stream's end
        }
    }
    out.resize(produced);
    // Reaching the cap, stopping before the end marker and leaving input after it are all refused;
    // the offset is the number of input bytes consumed.
    if (produced > MAX_RAW || !ended || stream.avail_in != 0) {
        refuse("Truncated, oversized or trailing Fusion zlib data", data.size() - stream.avail_in);
    }
    if (expected && static_cast<std::size_t>(*expected) != produced) {
        refuse("Fusion uncompressed length mismatch");
    }
    return out;
}

std::string _deflate(std::string_view data, int level) {
    // compressBound gives the worst case, so the buffer is large enough; compress2 then overwrites
    // size with the real length, to which the string is cut.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                 reinterpret_cast<const Bytef*>(data.data()),
                                 static_cast<uLong>(data.size()), level);
    if (result == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (result != Z_OK) {
        // Only a wrong level or a too small buffer can get here; both are faults of ours.
        throw core::RuntimeError("zlib compression failed with error " + std::to_string(result));
    }
    out.resize(size);
    return out;
}

// Tests the cheap prefix first, then builds tables and looks for a Compressed field directly in
// the outer table. An unreadable header gives false rather than an error, leaving the decision to
// _part; only a repeated flag is refused here.
bool _compressed_header(std::string_view data) {
    std::size_t skip = 0;
    while (skip < data.size() && is_header_skip_byte(static_cast<unsigned char>(data[skip]))) {
        ++skip;
    }
    if (!starts_with(data.substr(skip), "Composition")) {
        return false;
    }
    std::string_view text = data;
    if (starts_with(text, "\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    std::optional<LuaTables> tables;
    try {
        core::require_utf8(text);
        tables.emplace(text, Utf8Text::checked);
    } catch (const core::UnicodeDecodeError&) {
        return false;
    } catch (const UnsupportedCompositionError&) {
        return false;
    }
    const TokenList& tokens = tables->tokens();
    // Token 1 must be the opening brace, because fields(1) below lists the table opened there.
    if (tokens.size() < 3 || tokens[0].text != "Composition" || tokens[1].text != "{") {
        return false;
    }
    std::optional<Field> flag;
    for (Field& field : tables->fields(1)) {
        if (field.key != "Compressed") {
            continue;
        }
        // The loop runs on after a match so that a second flag is noticed instead of one silently
        // winning.
        if (flag) {
            refuse("Ambiguous Fusion compression flag");
        }
        flag = std::move(field);
    }
    if (!flag) {
        return false;
    }
    // The value must be a single token: true spans begin to begin + 1, while an expression such as
    // not true spans two.
    if (flag->end != flag->begin + 1) {
        return false;
    }
    const Token& value = tokens[flag->begin];
    return value.kind == TokenKind::name && value.text == "true";
}

Part _part(std::string_view data, std::string key, std::optional<QtBytes> qt) {
    Part part{std::move(key), std::move(qt), std::string(), std::string(), false};
    std::string inflated;
    std::string_view body = data;
    const std::size_t nul = data.find('\0');
    if (nul != std::string_view::npos) {
        const bool declared = _compressed_header(data.substr(0, nul));
        if (nul + 1 == data.size() && !declared) {
            // One final NUL of a plain text belongs to the text.
        } else if (!declared || data.size() <= nul + 5) {
            // A compressed part needs four length bytes and at least one stream byte. With the NUL
            // at 20, the length fills 21 to 24 and the stream starts at 25, so 26 bytes are the
            // minimum.
            refuse("Unsupported Fusion composition stream", nul);
        } else {
            inflated = _inflate(data.substr(nul + 5), read_le32(data, nul + 1));
            // body now views inflated, which must stay unchanged until the checks below are done
            // and it is moved into the part.
            body = inflated;
            // The NUL is kept in the header, so encode can append the length straight after it.
            part.header = std::string(data.substr(0, nul + 1));
            part.compressed = true;
        }
    }
    try {
        core::require_utf8(body);
    } catch (const core::UnicodeDecodeError& failure) {
        refuse("Fusion tools are not valid UTF-8", failure.offset(), std::current_exception());
    }
    // An empty text fails here too, so an empty inflated below can only mean that body still views
    // data.
    if (!has_tools_opening(body)) {
        refuse("Unsupported Fusion tools format");
    }
    // The text keeps a byte-order mark as U+FEFF, which in UTF-8 is the stored bytes.
    part.text = inflated.empty() ? std::string(body) : std::move(inflated);
    return part;
}

std::string Part::encode(std::string_view new_text) const {
    if (!core::is_valid_utf8(new_text)) {
        throw core::UnicodeEncodeError(
            "'utf-8' codec can't encode characters: surrogates not allowed");
    }
    // This is the limit _inflate applies to a declared length, and it also makes the 32-bit cast
    // below lossless.
    if (static_cast<std::int64_t>(new_text.size()) > MAX_RAW_BYTES) {
        throw core::ValueError("Fusion composition exceeds size limit");
    }
    if (!compressed) {
        return std::string(new_text);
    }
    std::string out = header;
    append_le32(out, static_cast<std::uint32_t>(new_text.size()));
    out += _deflate(new_text, 9);
    return out;
}

} // namespace comp_codec::detail
