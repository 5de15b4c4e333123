/*
 * Tests the varint functions first, then the splitting of whole messages, and last the lookup and
 * replacement of single fields. Tables of cases cover accepted and refused input at the borders,
 * and separate tests check that bytes which aren't touched come back unchanged, even when they
 * were encoded in a longer form than needed. Fields are views of the message they were read from,
 * so tests that look at their bytes keep that message in a variable.
 */
#include "drp_codecs/protobuf_wire.hpp"

#include "case_name.hpp"
#include "rich_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::PrintTo;

using drp_codecs::uint128;
using drp_codecs::UnsupportedTitleError;

// Here too the row names become test names, for both tables below.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
        return param_info.param.name;
    }
};

// For refused rows only refusal is compared; value and next are then filled with 0 and not read.
struct VarintCase {
    const char* name;
    std::string data;
    std::size_t index;
    uint128 value;
    std::size_t next;
    const char* refusal; // null: accepted
};

class Varints : public testing::TestWithParam<VarintCase> {};

TEST_P(Varints, ReadOrRefuse) {
    const VarintCase& c = GetParam();
    if (c.refusal == nullptr) {
        const auto [value, next] = drp_codecs::read_uvarint(c.data, c.index);
        // Comparing decimal text lets a mismatch show both 128-bit numbers in readable form.
        EXPECT_EQ(drp_codecs::to_decimal(value), drp_codecs::to_decimal(c.value));
        EXPECT_EQ(next, c.next);
        return;
    }
    try {
        (void)drp_codecs::read_uvarint(c.data, c.index);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), c.refusal);
    }
}

// The largest value ten bytes can carry, at 7 bits each.
const uint128 TWO_TO_70_MINUS_1 = (uint128{1} << 70) - 1;

// at_offset starts at byte 1, where 0xAC 0x02 gives 44 + 256 = 300 and the next index is 3. Ten
// continuation bytes count as overlong even if the data ends there, because the reader stops after
// ten and never looks for an eleventh. Strings with a zero byte are given an explicit length, as a
// plain literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    ProtobufWire, Varints,
    testing::Values(VarintCase{"one_fifty", "\x96\x01", 0, 150, 2, nullptr},
                    VarintCase{"zero", std::string(1, '\0'), 0, 0, 1, nullptr},
                    VarintCase{"non_minimal_zero", std::string("\x80\x00", 2), 0, 0, 2, nullptr},
                    VarintCase{"at_offset", "\x01\xAC\x02", 1, 300, 3, nullptr},
                    VarintCase{"seventy_bits", std::string(9, '\xFF') + "\x7F", 0,
                               TWO_TO_70_MINUS_1, 10, nullptr},
                    VarintCase{"at_end", "\x01", 1, 0, 0, "Truncated protobuf varint"},
                    VarintCase{"past_end", "\x01", 5, 0, 0, "Truncated protobuf varint"},
                    VarintCase{"continuation_at_end", "\x80", 0, 0, 0, "Truncated protobuf varint"},
                    VarintCase{"eleven_bytes", std::string(10, '\xFF') + "\x01", 0, 0, 0,
                               "Overlong protobuf varint"},
                    VarintCase{"ten_continuations_then_end", std::string(10, '\xFF'), 0, 0, 0,
                               "Overlong protobuf varint"}),
    CaseName());

TEST(ProtobufWire, UvarintIsMinimal) {
    EXPECT_EQ(drp_codecs::uvarint(0), std::string(1, '\0'));
    EXPECT_EQ(drp_codecs::uvarint(127), "\x7F");
    EXPECT_EQ(drp_codecs::uvarint(128), "\x80\x01");
    EXPECT_EQ(drp_codecs::uvarint(300), "\xAC\x02");
    // 2^63 has nine empty groups of 7 bits below its only set bit, hence nine 0x80 bytes and a
    // final 1.
    EXPECT_EQ(drp_codecs::uvarint(drp_codecs::int128{1} << 63), std::string(9, '\x80') + "\x01");
}

// The handler for UnsupportedTitleError has to come first: if that type derives from ValueError,
// the other order would accept it unnoticed.
TEST(ProtobufWire, NegativeVarintIsAPlainValueError) {
    try {
        (void)drp_codecs::uvarint(-1);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError&) {
        FAIL() << "not a plain value error";
    } catch (const core::ValueError& error) {
        EXPECT_STREQ(error.what(), "Negative protobuf varint");
        EXPECT_EQ(error.kind(), "ValueError");
    }
}

TEST(ProtobufWire, SplitKeepsEveryByte) {
    // A non-minimal key (field 1 as 0x88 0x00), every wire type, a non-minimal length.
    const std::string message = std::string("\x88\x00\x96\x01", 4) + "\x11" + std::string(8, 'f') +
                                "\x1D" + "abcd" + std::string("\x22\x82\x00xy", 5);
    // The four keys decode as number * 8 + wire type: 0x88 0x00 is 8, 0x11 is 17, 0x1D is 29 and
    // 0x22 is 34.
    const auto fields = drp_codecs::read_pb(message);
    ASSERT_EQ(fields.size(), 4u);
    std::string joined;
    for (const auto& field : fields) {
        joined += field.raw;
        // The key is always the beginning of the raw bytes, in its stored length.
        EXPECT_EQ(field.raw.substr(0, field.key.size()), field.key);
    }
    EXPECT_EQ(joined, message);
    EXPECT_EQ(fields[0].key, std::string("\x88\x00", 2));
    // A varint field has no value; its bytes are found only in raw.
    EXPECT_TRUE(fields[0].number == 1 && fields[0].wire == 0 && !fields[0].value);
    EXPECT_TRUE(fields[1].number == 2 && fields[1].wire == 1);
    EXPECT_TRUE(fields[2].number == 3 && fields[2].wire == 5);
    EXPECT_TRUE(fields[3].number == 4 && fields[3].wire == 2);
    EXPECT_EQ(fields[3].value, "xy");
    // An empty message is valid and has no fields.
    EXPECT_TRUE(drp_codecs::read_pb("").empty());
}

TEST(ProtobufWire, HugeFieldNumbersStayExact) {
    // A ten-byte key whose number is above 2^64: 0x7F << 63, wire type 0.
    const std::string key = std::string(9, '\x80') + "\x7F";
    // The joined message is a temporary that is gone after this statement, so only number and wire
    // may be read from the field, not its views.
    const auto fields = drp_codecs::read_pb(key + std::string(1, '\0'));
    ASSERT_EQ(fields.size(), 1u);
    // The key is 0x7F << 63, and dropping the three wire-type bits leaves 0x7F << 60, which needs
    // 67 bits.
    EXPECT_EQ(drp_codecs::to_decimal(fields[0].number),
              drp_codecs::to_decimal(uint128{0x7F} << 60));
    EXPECT_EQ(fields[0].wire, 0);
}

// data is a std::string so that it can hold zero bytes, as in field_zero.
struct SplitRefusal {
    const char* name;
    std::string data;
    const char* message;
};

class SplitRefusals : public testing::TestWithParam<SplitRefusal> {};

// Checks the kind as well as the text, so a more general error with the same message would fail.
TEST_P(SplitRefusals, RaiseTheirText) {
    const SplitRefusal& c = GetParam();
    try {
        (void)drp_codecs::read_pb(c.data);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), c.message);
        EXPECT_EQ(error.kind(), "UnsupportedTitleError");
    }
}

// Each row breaks one rule. 0x12 is field 2 with wire type 2, and length_past_end then announces
// three bytes but has two. 0x0B, 0x0C, 0x0E and 0x0F are field 1 with wire types 3, 4, 6 and 7,
// none of which is read. The fixed-width rows are one byte short of 8 and 4.
INSTANTIATE_TEST_SUITE_P(
    ProtobufWire, SplitRefusals,
    testing::Values(SplitRefusal{"length_past_end",
                                 "\x12\x03"
                                 "ab",
                                 "Invalid protobuf length"},
                    SplitRefusal{"length_above_limit",
                                 "\x12" + fixtures::pb_varint(drp_codecs::MAX_RAW_BYTES + 1),
                                 "Invalid protobuf length"},
                    SplitRefusal{"length_beyond_64_bits", "\x12" + std::string(9, '\xFF') + "\x7F",
                                 "Invalid protobuf length"},
                    SplitRefusal{"fixed64_short", "\x09" + std::string(7, 'x'),
                                 "Truncated protobuf field"},
                    SplitRefusal{"fixed32_short",
                                 "\x0D"
                                 "abc",
                                 "Truncated protobuf field"},
                    SplitRefusal{"field_zero", std::string(1, '\0'), "Unexpected protobuf field"},
                    SplitRefusal{"group_start", "\x0B", "Unexpected protobuf field"},
                    SplitRefusal{"group_end", "\x0C", "Unexpected protobuf field"},
                    SplitRefusal{"wire_six", "\x0E", "Unexpected protobuf field"},
                    SplitRefusal{"wire_seven", "\x0F", "Unexpected protobuf field"},
                    SplitRefusal{"truncated_key", "\x80", "Truncated protobuf varint"},
                    SplitRefusal{"truncated_value", "\x08\x80", "Truncated protobuf varint"},
                    SplitRefusal{"overlong_value", "\x08" + std::string(10, '\x80'),
                                 "Overlong protobuf varint"}),
    CaseName());

// Together with length_above_limit this fixes the border: the limit itself passes, one more
// doesn't.
TEST(ProtobufWire, LengthOfExactlyTheLimitIsAccepted) {
    const std::string payload(drp_codecs::MAX_RAW_BYTES, 'p');
    const auto fields = drp_codecs::read_pb(fixtures::pb_bytes_field(1, payload));
    ASSERT_EQ(fields.size(), 1u);
    // The message was a temporary, so only the size of the view is read here, never its
    // characters.
    EXPECT_EQ(fields[0].value->size(), drp_codecs::MAX_RAW_BYTES);
}

TEST(ProtobufWire, ExactlyOneIndexCountsOnlyLengthDelimitedFields) {
    const auto fields =
        drp_codecs::read_pb(fixtures::pb_varint_field(3, 1) + fixtures::pb_bytes_field(3, "x"));
    // The varint field with the same number stands at index 0 and isn't counted. The result is
    // still 1, the position among all fields.
    EXPECT_EQ(drp_codecs::exactly_one_index(fields, 3), 1u);
    try {
        (void)drp_codecs::exactly_one_index(fields, 4);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), "Expected one protobuf field #4; found 0");
    }
    const auto twice =
        drp_codecs::read_pb(fixtures::pb_bytes_field(3, "a") + fixtures::pb_bytes_field(3, "b"));
    try {
        (void)drp_codecs::exactly_one_index(twice, 3);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), "Expected one protobuf field #3; found 2");
    }
}

TEST(ProtobufWire, ReplaceChangesOnlyTheTargetField) {
    const std::string head = fixtures::pb_varint_field(1, 5);
    // 0x92 0x00 decodes to 18, the same key as the single byte 0x12.
    const std::string key("\x92\x00", 2); // field 2, wire type 2, non-minimal key
    const std::string tail = fixtures::pb_bytes_field(4, "z");
    const std::string message = head + key +
                                "\x02"
                                "xy" +
                                tail;
    // Putting back the same value gives the same bytes, because the odd key is copied and the
    // length was already minimal.
    EXPECT_EQ(drp_codecs::replace_pb_field(message, 1, "xy"), message);
    // 200 no longer fits in one length byte: 72 with the continuation bit is 0xC8, followed by 1.
    // The parts before and after stay the same.
    EXPECT_EQ(drp_codecs::replace_pb_field(message, 1, std::string(200, 'q')),
              head + key + "\xC8\x01" + std::string(200, 'q') + tail);
    // A non-minimal length prefix is written back minimal.
    const std::string loose = std::string("\x0A\x82\x00", 3) + "ab";
    EXPECT_EQ(drp_codecs::replace_pb_field(loose, 0, "ab"), "\x0A\x02"
                                                            "ab");
}

TEST(ProtobufWire, ReplaceRefusesBadTargets) {
    const std::string message = fixtures::pb_varint_field(1, 5) + fixtures::pb_bytes_field(2, "x");
    // In turn: a negative index, one past the last field, and a field that exists but is a varint.
    for (const std::int64_t index : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{0}}) {
        try {
            (void)drp_codecs::replace_pb_field(message, index, "y");
            // ADD_FAILURE lets the loop go on to the remaining indexes, where FAIL would leave the
            // test.
            ADD_FAILURE() << index;
        } catch (const UnsupportedTitleError& error) {
            EXPECT_STREQ(error.what(), "Invalid protobuf replacement target");
        }
    }
    // Here the message itself is broken, with a length of 5 and no bytes after it, so the error
    // comes from reading it and only the type is checked.
    EXPECT_THROW((void)drp_codecs::replace_pb_field("\x12\x05", 0, "y"), UnsupportedTitleError);
}

} // namespace
