/*
 * Splits protobuf messages into fields that are views of the caller's buffer, and rebuilds a
 * message with one length-delimited payload exchanged. read_pb_field moves a shared position past
 * one field, and read_pb and pb_field_at call it until the data ends. A field keeps its key and
 * raw bytes as they were stored, so replace_pb_field can copy what it doesn't change byte for
 * byte. Malformed input ends in an UnsupportedTitleError, not in a partial list.
 */
#include "drp_codecs/protobuf_wire.hpp"

namespace drp_codecs {

namespace {

// The offset counts from the start of the view being read. For a nested payload it is therefore
// relative to that payload, not to the outer message.
[[noreturn]] void refuse(const char* message, std::size_t offset) {
    UnsupportedTitleError error(message);
    error.set_offset(offset);
    throw error;
}

} // namespace

// The do loop runs once even for 0, which gives "0" and not an empty string.
std::string to_decimal(uint128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + (1 << 7) = 150 and the index after
// the second byte. Ten bytes can carry 70 bits, more than a 64-bit integer holds.
std::pair<uint128, std::size_t> read_uvarint(std::string_view data, std::size_t index) {
    uint128 value = 0;
    unsigned shift = 0;
    for (int round = 0; round < 10; ++round) {
        if (index >= data.size()) {
            refuse("Truncated protobuf varint", index);
        }
        const auto byte = static_cast<unsigned char>(data[index]);
        ++index;
        value |= static_cast<uint128>(byte & 0x7Fu) << shift;
        if (byte < 0x80) {
            return {value, index};
        }
        shift += 7;
    }
    // index has already moved past the tenth byte, so one is taken off to point at it.
    refuse("Overlong protobuf varint", index - 1);
}

// Writes the shortest form: 300 leaves 44 in the low group, written as 0xAC with the continuation
// bit, then 2.
std::string uvarint(int128 value) {
    if (value < 0) {
        throw core::ValueError("Negative protobuf varint");
    }
    auto rest = static_cast<uint128>(value);
    std::string out;
    while (rest > 0x7F) {
        out.push_back(static_cast<char>((rest & 0x7F) | 0x80));
        rest >>= 7;
    }
    out.push_back(static_cast<char>(rest));
    return out;
}

namespace {

// read_uvarint with the one-byte case first: nearly every key and many values are below
// 0x80, and a walk over millions of fields spends its time here.
std::pair<uint128, std::size_t> next_uvarint(std::string_view data, std::size_t index) {
    if (index < data.size() && static_cast<unsigned char>(data[index]) < 0x80) {
        return {static_cast<unsigned char>(data[index]), index + 1};
    }
    return read_uvarint(data, index);
}

} // namespace

// Leaves position after the field. When it throws, position may already be past the key or the
// length, so the caller can't resume from it.
PBField read_pb_field(std::string_view data, std::size_t& position) {
    const std::size_t start = position;
    const auto [key, after_key] = next_uvarint(data, position);
    position = after_key;
    const uint128 number = key >> 3;
    const int wire = static_cast<int>(key & 7);
    if (number == 0 || (wire != 0 && wire != 1 && wire != 2 && wire != 5)) {
        refuse("Unexpected protobuf field", start);
    }
    PBField field;
    field.number = number;
    field.wire = wire;
    field.key = data.substr(start, position - start);
    const std::size_t left = data.size() - position;
    switch (wire) {
    case 0:
        position = next_uvarint(data, position).second;
        break;
    case 1:
    case 5: {
        const std::size_t width = wire == 1 ? 8 : 4;
        // Comparing the width with what is left avoids a sum that could run past the end.
        if (width > left) {
            refuse("Truncated protobuf field", start);
        }
        position += width;
        break;
    }
    default: {
        const auto [length, after_length] = next_uvarint(data, position);
        position = after_length;
        // The size test comes first; both give the same message.
        if (length > MAX_RAW_BYTES || length > data.size() - position) {
            refuse("Invalid protobuf length", start);
        }
        // The 128-bit length is narrowed only after both tests, so no bits are lost here.
        const auto size = static_cast<std::size_t>(length);
        field.value = data.substr(position, size);
        position += size;
        break;
    }
    }
    field.raw = data.substr(start, position - start);
    return field;
}

std::vector<PBField> read_pb(std::string_view data) {
    std::vector<PBField> fields;
    std::size_t position = 0;
    while (position < data.size()) {
        fields.push_back(read_pb_field(data, position));
    }
    return fields;
}

// The result is an index among all fields, but only length-delimited ones count as matches.
std::size_t exactly_one_index(const std::vector<PBField>& fields, uint128 number) {
    std::size_t found = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].number == number && fields[i].wire == 2) {
            found = i;
            ++count;
        }
    }
    if (count != 1) {
        throw UnsupportedTitleError("Expected one protobuf field #" + to_decimal(number) +
                                    "; found " + std::to_string(count));
    }
    return found;
}

// An index past the last field gives an empty result, while a malformed field after the target
// still throws.
std::optional<PBField> pb_field_at(std::string_view data, std::size_t index) {
    // One pass checks the whole message, as splitting it would, and keeps only the target.
    std::optional<PBField> target;
    std::size_t position = 0;
    for (std::size_t at = 0; position < data.size(); ++at) {
        PBField field = read_pb_field(data, position);
        if (at == index) {
            target = field;
        }
    }
    return target;
}

std::string replace_pb_field(std::string_view message, std::int64_t index, std::string_view value) {
    // A negative index becomes the largest size_t, which matches no field. The message is still
    // parsed in full, so damage in it is reported before the bad target.
    const std::optional<PBField> target = pb_field_at(
        message, index < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(index));
    if (index < 0 || !target || target->wire != 2) {
        throw UnsupportedTitleError("Invalid protobuf replacement target");
    }
    // The fields' raw bytes are contiguous, so everything before and after the target is
    // copied as one piece each.
    const auto begin = static_cast<std::size_t>(target->raw.data() - message.data());
    // begin is a pointer difference, valid only because raw views message itself and not a copy.
    const std::size_t end = begin + target->raw.size();
    const std::string prefix = uvarint(static_cast<int128>(value.size()));
    std::string out;
    out.reserve(message.size() - target->raw.size() + target->key.size() + prefix.size() +
                value.size());
    out.append(message.substr(0, begin));
    // The key is copied as stored, even when it isn't minimal, but the length is written anew:
    // 0x0A 0x82 0x00 "ab" becomes 0x0A 0x02 "ab".
    out.append(target->key);
    out += prefix;
    out.append(value);
    out.append(message.substr(end));
    return out;
}

} // namespace drp_codecs
