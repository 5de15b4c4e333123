// Schema-less protocol-buffer wire layer of title payloads: splits a message into its
// top-level fields exactly as stored and replaces the payload of one length-delimited
// field while every other byte stays as it was. Nested messages are walked by the
// callers, one read_pb per level.
#pragma once

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drp_codecs {

// Varint values keep all of their up to 70 bits: a key can name a field above 2^61 and a
// length can exceed 64 bits; nothing is reduced modulo 2^64.
__extension__ using uint128 = unsigned __int128;
__extension__ using int128 = __int128;

struct PBField;

// Takes bytes and a position; returns (value, position after the varint).
// Raises UnsupportedTitleError "Truncated protobuf varint" / "Overlong protobuf varint".
std::pair<uint128, std::size_t> read_uvarint(std::string_view data, std::size_t index);

// Takes a value; returns its minimal varint bytes. Raises core::ValueError
// "Negative protobuf varint" for a value below 0.
std::string uvarint(int128 value);

// Takes one message; returns its fields in stored order, as views into `data`. Raises
// UnsupportedTitleError.
std::vector<PBField> read_pb(std::string_view data);

// Takes one message and the position of a field in it; returns that field (views into
// `data`) and moves `position` past it. Raises the refusals of read_pb. Walks that need
// only some fields use it, so a message of millions of fields is never held as a list.
PBField read_pb_field(std::string_view data, std::size_t& position);

// Takes one message and a field position; returns that field (views into `data`), or
// nothing when the message has fewer fields. The whole message is split first, so a
// malformed one raises the refusals of read_pb whatever the position.
std::optional<PBField> pb_field_at(std::string_view data, std::size_t index);

// Takes fields and a number; returns the position of the only length-delimited field
// with that number. Raises UnsupportedTitleError "Expected one protobuf field #N; found M".
std::size_t exactly_one_index(const std::vector<PBField>& fields, uint128 number);

// Takes a message, a field position and a new payload; returns the message with that
// length-delimited field's payload and length prefix replaced, every other byte as
// stored. Raises the refusals of read_pb and UnsupportedTitleError
// "Invalid protobuf replacement target".
std::string replace_pb_field(std::string_view message, std::int64_t index, std::string_view value);

// The largest length-delimited payload read_pb accepts and the largest decoded effect
// payload (32 MiB).
inline constexpr std::size_t MAX_RAW_BYTES = 33554432;

// A payload or project structure the title codecs do not support; one message.
ONDRIVEL_ERROR_KIND(UnsupportedTitleError, core::ValueError);

// One top-level field exactly as stored: `raw` is key, length prefix (wire type 2) and
// payload; the fields' `raw` concatenated give the message back. All three are views into
// the message, which must outlive the field.
struct PBField {
    uint128 number = 0;
    int wire = 0;
    std::string_view key;
    std::string_view raw;
    std::optional<std::string_view> value;
};

// Decimal text of a varint value.
std::string to_decimal(uint128 value);

} // namespace drp_codecs
