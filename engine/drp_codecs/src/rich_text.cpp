// Sections: locating the container, reading it, spreading a new text over its
// fragments, rewriting it, putting it back into the message.
#include "drp_codecs/rich_text.hpp"

#include "core/errors.hpp"
#include "core/sequence_matcher.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace drp_codecs {

namespace {

// Field numbers from the outermost message inwards, one per nesting level. A RichPath has the same
// levels but holds field positions, not numbers.
constexpr std::array<std::uint64_t, 5> RICH_FIELD_PATH = {1, 9, 3, 1, 8};
// The explicit length keeps the two zero bytes, which would otherwise end the literal.
constexpr std::string_view RICH_SIGNATURE("\x0B\xB1\x00\x00", 4);
constexpr std::string_view LINK_TAIL("\x38\x04\x00", 3);

[[noreturn]] void refuse(const char* message, std::size_t offset) {
    UnsupportedTitleError error(message);
    error.set_offset(offset);
    throw error;
}

// Little-endian. There is no bounds check, so the caller must know that four bytes exist at `at`.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t read_u32(std::string_view data, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
    };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

// Writes the low 32 bits, lowest byte first, and drops anything above them.
void put_u32(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void put_u16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Visits every container on the field-number path, depth first in stored order, with
// its index path. The fields of each level are read one at a time and only those on the
// path are kept, so a message of millions of small fields costs one pass and no list.
template <typename Found>
void walk(std::string_view data, RichPath& path, std::size_t level, Found&& found) {
    std::size_t position = 0;
    // i counts every field, also those off the path, because pb_field_at and replace_pb_field take
    // positions among all fields.
    for (std::size_t i = 0; position < data.size(); ++i) {
        const PBField field = read_pb_field(data, position);
        if (field.number != RICH_FIELD_PATH[level] || field.wire != 2 || !field.value ||
            field.value->empty()) {
            continue;
        }
        // One path array serves the whole walk and is overwritten as it goes on, so a callback
        // that wants to keep it must copy it.
        path[level] = i;
        if (level + 1 < RICH_FIELD_PATH.size()) {
            walk(*field.value, path, level + 1, found);
        } else if (field.value->size() >= 8 && field.value->compare(4, 4, RICH_SIGNATURE) == 0) {
            found(*field.value, path);
        }
    }
}

// The new message with the payload at `path[level..]` replaced by `new_blob`.
std::string rebuild(std::string_view data, const RichPath& path, std::size_t level,
                    std::string_view new_blob) {
    // Goes down to the innermost level first and replaces payloads on the way back, because a new
    // size changes the length prefix of every enclosing field. A payload that grows from 100 to
    // 130 bytes, for example, needs a two-byte prefix, and so its parent grows by 31.
    const std::size_t index = path[level];
    std::string payload;
    if (level + 1 == path.size()) {
        payload.assign(new_blob);
    } else {
        const std::optional<PBField> field = pb_field_at(data, index);
        if (!field || !field->value) {
            throw UnsupportedTitleError("Invalid protobuf replacement target");
        }
        payload = rebuild(*field->value, path, level + 1, new_blob);
    }
    return replace_pb_field(data, static_cast<std::int64_t>(index), payload);
}

} // namespace

std::vector<RichHit> rich_blobs_and_paths(std::string_view message) {
    std::vector<RichHit> hits;
    RichPath path{};
    walk(message, path, 0, [&](std::string_view blob, const RichPath& at) {
        // Both are copied: blob is a view into the message, and the walk goes on changing the
        // path.
        hits.push_back(RichHit{std::string(blob), at});
    });
    return hits;
}

RichHit rich_blob_and_path(std::string_view message) {
    // Only the first container is kept; the others are counted for the refusal.
    std::size_t count = 0;
    RichHit first;
    RichPath path{};
    walk(message, path, 0, [&](std::string_view blob, const RichPath& at) {
        if (count++ == 0) {
            first = RichHit{std::string(blob), at};
        }
    });
    // No container is refused just as several are, so a returned hit is the only possible target
    // for an update.
    if (count != 1) {
        throw UnsupportedTitleError("Ожидалось одно текущее Rich-значение; найдено " +
                                    std::to_string(count));
    }
    return first;
}

// Reads the layout strictly in order: total length, signature, type table, link table, count text
// fragments, count style records. Each part must begin where the one before ended, and the last
// must end at the end of the blob. Callers rely on the result holding at least one run.
std::vector<RichRun> rich_runs(std::string_view blob) {
    // All arithmetic is in 64 bits on values read as 32-bit, so no sum can wrap.
    const std::uint64_t size = blob.size();
    // 47 equals 8 bytes of head, 10 of type table, 15 of link table and 14 for one empty text
    // fragment. The fixed-offset reads that follow depend on this test.
    if (size < 47 || read_u32(blob, 0) != size) {
        refuse("Некорректная длина Rich-контейнера", 0);
    }
    if (blob.compare(4, 4, RICH_SIGNATURE) != 0) {
        refuse("Неизвестная сигнатура Rich", 4);
    }
    const std::uint64_t type_size = read_u32(blob, 8);
    // The size counts its own four bytes, a 16-bit entry and two more per fragment: 10 for one
    // fragment, 14 for two. The lower bound comes first, so the subtraction can't wrap, and it
    // also guarantees a count of at least 1.
    if (type_size < 10 || (type_size - 6) % 4 != 0 || type_size > size - 8) {
        refuse("Неизвестная таблица фрагментов Rich", 8);
    }
    const std::uint64_t count = (type_size - 6) / 4;
    // Tested before any buffer is reserved from count.
    if (count > MAX_RICH_FRAGMENTS) {
        refuse("Слишком много фрагментов Rich", 8);
    }
    // The type table has a single accepted form for a given count, so it is built and compared
    // whole: 98, then count times 97, then count times 96.
    std::string expected;
    expected.reserve(static_cast<std::size_t>(2 + 4 * count));
    put_u16(expected, 98);
    for (std::uint64_t i = 0; i < count; ++i) {
        put_u16(expected, 97);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        put_u16(expected, 96);
    }
    if (blob.compare(12, static_cast<std::size_t>(type_size - 4), expected) != 0) {
        refuse("Неизвестные типы фрагментов Rich", 12);
    }
    std::uint64_t position = 8 + type_size;
    // Two 32-bit sizes, count 32-bit numbers and the three-byte tail: 19 bytes for two fragments.
    const std::uint64_t link_size = 11 + 4 * count;
    if (position + link_size > size) {
        refuse("Оборвана таблица ссылок Rich", static_cast<std::size_t>(position));
    }
    expected.clear();
    put_u32(expected, link_size);
    put_u32(expected, 4 * count + 4);
    for (std::uint64_t i = 1; i <= count; ++i) {
        put_u32(expected, i);
    }
    expected.append(LINK_TAIL);
    if (blob.compare(static_cast<std::size_t>(position), static_cast<std::size_t>(link_size),
                     expected) != 0) {
        refuse("Неизвестная таблица ссылок Rich", static_cast<std::size_t>(position));
    }
    position += link_size;

    std::vector<RichRun> runs;
    runs.reserve(static_cast<std::size_t>(count));
    std::uint64_t text_size = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(position);
        // 14 bytes are the smallest fragment: two lengths of four bytes each, no text, and a
        // six-byte suffix. The two reads below need this test.
        if (position + 14 > size) {
            refuse("Оборван текстовый фрагмент Rich", at);
        }
        const std::uint64_t outer = read_u32(blob, at);
        const std::uint64_t inner = read_u32(blob, at + 4);
        // outer spans the whole fragment, and inner is the text plus 4. For "Hi" the text takes 4
        // bytes, so inner is 8 and outer is 18. The text must have an even size, as UTF-16 units
        // are two bytes wide.
        if (inner < 4 || outer != inner + 10 || (inner - 4) % 2 != 0 || position + outer > size) {
            refuse("Некорректная длина текстового фрагмента Rich", at);
        }
        const std::uint64_t length = inner - 4;
        // The limit applies to the sum over all fragments, not to each one.
        text_size += length;
        if (text_size > MAX_TEXT_BYTES) {
            refuse("Текст Rich превышает 2 МиБ", at);
        }
        RichRun run;
        run.offset = at;
        run.start = at + 8;
        run.end = run.start + static_cast<std::size_t>(length);
        // Because outer is inner + 10, the suffix has exactly six bytes: a 32-bit reference and
        // the two bytes compared below. It is kept so that update_rich_blob can write it back
        // unchanged.
        run.suffix.assign(blob.substr(run.end, static_cast<std::size_t>(at + outer) - run.end));
        const std::string_view trailing = std::string_view(run.suffix).substr(4);
        // References continue the numbering of the link table: with two fragments that table holds
        // 1 and 2, and the suffixes must hold 3 and 4.
        if (read_u32(run.suffix, 0) != count + i + 1 ||
            (trailing != std::string_view("\x04\x01", 2) &&
             trailing != std::string_view("\x01\x00", 2))) {
            refuse("Неизвестная ссылка оформления Rich", run.end);
        }
        try {
            run.text = core::decode_utf16le(blob.substr(run.start, run.end - run.start));
        } catch (const core::UnicodeDecodeError&) {
            UnsupportedTitleError error("Повреждён UTF-16LE текст Rich");
            // The offset is where the fragment's text starts, not the place of the bad unit within
            // it.
            error.set_offset(run.start);
            error.set_cause(std::current_exception());
            throw error;
        }
        runs.push_back(std::move(run));
        position += outer;
    }
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto at = static_cast<std::size_t>(position);
        if (position + 4 > size) {
            refuse("Оборвана таблица оформления Rich", at);
        }
        // Only the size of a style record is checked, not its content. The size includes its own
        // four bytes, so a value below 4 is refused and every round moves forward.
        const std::uint64_t style_size = read_u32(blob, at);
        if (style_size < 4 || position + style_size > size) {
            refuse("Некорректная длина оформления Rich", at);
        }
        position += style_size;
    }
    if (position != size) {
        refuse("Неизвестное продолжение данных Rich", static_cast<std::size_t>(position));
    }
    return runs;
}

RichText text_in_rich_blob(std::string_view blob) {
    const std::vector<RichRun> runs = rich_runs(blob);
    RichText result;
    for (const RichRun& run : runs) {
        result.text += run.text;
    }
    // The range runs from the first fragment's text to the last one's. With several fragments it
    // also spans the suffixes and lengths between them, so it isn't pure text.
    result.start = runs.front().start;
    result.end = runs.back().end;
    return result;
}

// Aligns the old and new texts by code point and gives each new character to the fragment of the
// old character it corresponds to. Owners never decrease from left to right, so the pieces joined
// in order give new_text again. Needs at least one run.
std::vector<std::string> _distribute_rich_text(const std::vector<RichRun>& runs,
                                               std::string_view new_text) {
    std::u32string old_text;
    // owners[i] is the fragment of old code point i: "ab" followed by "c" gives 0, 0, 1. An empty
    // fragment owns nothing.
    std::vector<std::size_t> owners;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const std::u32string piece = core::to_u32(runs[r].text);
        old_text += piece;
        owners.insert(owners.end(), piece.size(), r);
    }
    const std::u32string text = core::to_u32(new_text);
    std::vector<std::u32string> parts(runs.size());
    // The longer of the two texts decides, and exactly 8000 code points still leave autojunk off.
    const bool autojunk = std::max(old_text.size(), text.size()) > 8000;
    core::SequenceMatcher matcher(old_text, text, {.autojunk = autojunk});
    for (const core::Opcode& op : matcher.get_opcodes()) {
        if (op.tag == "equal") {
            for (std::size_t k = 0; k < op.j2 - op.j1; ++k) {
                parts[owners[op.i1 + k]].push_back(text[op.j1 + k]);
            }
        } else if (op.tag == "insert") {
            // Inserted text joins the fragment of the old character it stands before, so at a
            // border it goes to the later one. At the end it goes to the last fragment that had
            // text, and if none had any, to fragment 0.
            std::size_t owner = 0;
            if (op.i1 < owners.size()) {
                owner = owners[op.i1];
            } else if (!owners.empty()) {
                owner = owners.back();
            }
            parts[owner].append(text, op.j1, op.j2 - op.j1);
        } else if (op.tag == "replace") {
            const std::size_t old_length = op.i2 - op.i1;
            const std::size_t new_length = op.j2 - op.j1;
            for (std::size_t j = 0; j < new_length; ++j) {
                // Spreads the new characters evenly over the replaced ones: four new over two old
                // take old positions 0, 0, 1, 1.
                const std::size_t at =
                    op.i1 +
                    std::min(j * old_length / std::max<std::size_t>(new_length, 1), old_length - 1);
                parts[owners[at]].push_back(text[op.j1 + j]);
            }
        }
    }
    std::vector<std::string> pieces;
    pieces.reserve(parts.size());
    for (const std::u32string& part : parts) {
        pieces.push_back(core::to_utf8(part));
    }
    return pieces;
}

// Rewrites the text fragments and the total length and copies the rest. The blob is validated
// first, so a damaged one is refused even if the text wouldn't change.
std::string update_rich_blob(std::string_view blob, std::string_view new_text) {
    const std::vector<RichRun> runs = rich_runs(blob);
    if (new_text.find('\0') != std::string_view::npos) {
        throw core::ValueError("Embedded NUL is unsupported");
    }
    const std::string encoded = core::encode_utf16le(new_text);
    // The limit is on UTF-16 bytes: two for most characters, four for those outside the basic
    // plane, such as emoji.
    if (encoded.size() > MAX_TEXT_BYTES) {
        throw core::ValueError("Title text exceeds 2 MiB");
    }
    std::string current;
    for (const RichRun& run : runs) {
        current += run.text;
    }
    if (current == new_text) {
        return std::string(blob);
    }
    // The type and link tables depend only on the number of fragments, which stays the same, so
    // they can be copied as they are.
    std::string new_blob(blob.substr(0, runs.front().offset));
    new_blob.reserve(blob.size() + encoded.size());
    const std::vector<std::string> pieces = _distribute_rich_text(runs, new_text);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const std::string piece = core::encode_utf16le(pieces[i]);
        // The same lengths that rich_runs checks: a piece of 6 bytes is written with 20 and 10.
        put_u32(new_blob, piece.size() + 14);
        put_u32(new_blob, piece.size() + 4);
        new_blob += piece;
        new_blob += runs[i].suffix;
    }
    // What follows the last suffix is the style records.
    new_blob.append(blob.substr(runs.back().end + runs.back().suffix.size()));
    std::string length;
    // The total is known only now. Four bytes replace four, so nothing shifts.
    put_u32(length, new_blob.size());
    new_blob.replace(0, 4, length);
    // Reading the text back runs all the checks of rich_runs, so this verifies the layout as well
    // as the text.
    if (text_in_rich_blob(new_blob).text != new_text) {
        throw core::AssertionError("Rich encoding roundtrip failed");
    }
    return new_blob;
}

// The message must hold exactly one container. new_blob is inserted as given and isn't checked
// here.
std::string updated_rich_pb(std::string_view message, std::string_view new_blob) {
    const RichPath path = rich_blob_and_path(message).path;
    return rebuild(message, path, 0, new_blob);
}

} // namespace drp_codecs
