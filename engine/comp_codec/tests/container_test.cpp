/*
 * Checks the path from hexadecimal text to a list of parts. The text is decoded to bytes,
 * unwrapped if it looks like Qt's compressed form, and then read either as bare tools text or as a
 * Qt map whose byte arrays may be parts. Reader tests pin exact byte offsets, since a part keeps
 * its position in the decoded bytes. Limits on size, nesting and field count are tested at the
 * last accepted and first refused value. Refusals from the part layer must come through with their
 * own message.
 */
#include "case_name.hpp"
#include "composition_fixture.hpp"
#include "layers.hpp"
#include "refusal.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::PrintTo;

namespace fx = test_support::fusion;
using comp_codec::detail::_container;
using comp_codec::detail::_decode_hex;
using comp_codec::detail::Container;
using comp_codec::detail::QtBytes;
using comp_codec::detail::QtReader;
using comp_codec_tests::CaseName;
using comp_codec_tests::expect_refusal;
using fx::QtValue;

const std::string TOOLS = "{ Tools = ordered() { }, }";

// Keeps the order of the parts and any repeats, so comparing its result checks order as well as
// content.
std::vector<std::string> keys_of(const Container& container) {
    std::vector<std::string> keys;
    for (const auto& part : container.parts) {
        keys.push_back(part.key);
    }
    return keys;
}

TEST(Hex, EitherCaseWithWhitespaceBetweenPairs) {
    EXPECT_EQ(_decode_hex("0A 1b"), "\x0a\x1b");
    // Vertical tab and form feed count as whitespace too, and it may stand before the first pair
    // and after the last.
    EXPECT_EQ(_decode_hex(" \t\r\n\v\f0aFF\n"), "\x0a\xff");
    EXPECT_EQ(_decode_hex(""), "");
}

// Blank input yields a container with no parts, whereas an empty byte array inside a map is a part
// and is refused for its format.
TEST(Container, EmptyOrWhitespaceIsNoError) {
    for (const std::string text : {"", "  \n\t"}) {
        const Container container = _container(text);
        EXPECT_EQ(container.bytes, "");
        EXPECT_FALSE(container.qcompressed);
        EXPECT_TRUE(container.parts.empty());
    }
}

TEST(Container, InvalidHexCarriesTheDecodingError) {
    // In turn: a space that splits a pair, an odd number of digits, a letter outside the hex
    // range, and a full-width zero that looks like a digit but is not ASCII.
    for (const std::string text : {"0 A", "0A1", "0g", "０A"}) {
        try {
            _container(text);
            // Does not leave the test, unlike FAIL, so the remaining texts are still tried.
            ADD_FAILURE() << text;
        } catch (const comp_codec::UnsupportedCompositionError& failure) {
            EXPECT_STREQ(failure.what(), "Invalid CompositionBA hex");
            EXPECT_TRUE(failure.cause() != nullptr);
        }
    }
}

TEST(Container, HexLengthLimitComesBeforeDecoding) {
    // Exactly three times the limit passes the first test and is then measured decoded.
    std::string text(static_cast<std::size_t>(3 * comp_codec::MAX_RAW_BYTES), '0');
    expect_refusal([&] { _container(text); }, "CompositionBA exceeds decoded size limit");
    // The added character is not a hex digit, yet the length message is expected, which proves
    // that the length is tested before decoding starts.
    text.push_back('z');
    expect_refusal([&] { _container(text); }, "CompositionBA exceeds size limit");
}

TEST(Container, DecodedSizeLimitIsInclusive) {
    std::string bytes = "{}";
    // Padding with spaces keeps the text a readable table at full size. Its hex form is twice the
    // limit, below the limit of three times on the text, so the decoded size alone decides.
    bytes.resize(static_cast<std::size_t>(comp_codec::MAX_RAW_BYTES), ' ');
    EXPECT_EQ(_container(fx::to_hex(bytes)).parts.size(), 1u);
    bytes.push_back(' ');
    expect_refusal([&] { _container(fx::to_hex(bytes)); },
                   "CompositionBA exceeds decoded size limit");
}

// Text outside a Qt map becomes one part under the key "composition" with no Qt position. The mark
// and line break before the table remain in both the bytes and the part's text.
TEST(Container, BareToolTextAfterByteOrderMarkAndLineBreak) {
    const std::string bytes = "\xEF\xBB\xBF\r\n" + TOOLS;
    const Container container = _container(fx::to_hex(bytes, true, " "));
    EXPECT_EQ(container.bytes, bytes);
    EXPECT_FALSE(container.qcompressed);
    ASSERT_EQ(container.parts.size(), 1u);
    EXPECT_EQ(container.parts[0].key, "composition");
    EXPECT_FALSE(container.parts[0].qt.has_value());
    EXPECT_EQ(container.parts[0].text, bytes);
}

TEST(Container, QCompressedBareText) {
    const std::string bytes = "\xEF\xBB\xBF" + TOOLS;
    const Container container = _container(fx::to_hex(fx::qcompress(bytes)));
    EXPECT_TRUE(container.qcompressed);
    // The bytes are the inflated content, not the wrapper; the flag alone remembers that there was
    // one.
    EXPECT_EQ(container.bytes, bytes);
    EXPECT_EQ(keys_of(container), std::vector<std::string>{"composition"});
}

// The leading 00000001 could be a declared length or map version 1, so the two bytes after it
// decide. 0x789C is 30876, or 996 times 31, and passes the zlib header check; 0x789D leaves a
// remainder of 1. In the last case 789D0300 is then read as the number of map entries.
TEST(Container, QCompressDetection) {
    // Seven bytes with 78 9C at offsets 4 and 5 are taken for a wrapper (and fail inflating).
    expect_refusal([] { _container("00000001789c03"); },
                   "Truncated, oversized or trailing Fusion zlib data");
    // Six bytes never are: read as a Qt map, they end early.
    expect_refusal([] { _container("00000001789c"); }, "Truncated Qt composition container");
    // 78 9D fails the check sum of the zlib header: a Qt map with a huge count.
    expect_refusal([] { _container("00000001789d0300"); }, "Too many Qt container fields");
}

// Two layers of compression are undone here: the outer wrapper around the whole map, and the
// stream inside the single part.
TEST(Container, ExportLayoutGivesOneCompressedPart) {
    const Container container = _container(fx::export_payload(TOOLS));
    EXPECT_TRUE(container.qcompressed);
    EXPECT_EQ(container.bytes, fx::export_container(TOOLS));
    // Must stop the test on a mismatch, because the next statement takes the first element.
    ASSERT_EQ(keys_of(container), std::vector<std::string>{"0_data"});
    const auto& part = container.parts[0];
    EXPECT_TRUE(part.compressed);
    EXPECT_EQ(part.text, TOOLS + std::string(1, '\0'));
    ASSERT_TRUE(part.qt.has_value());
    EXPECT_EQ(part.qt->path(), std::vector<std::string>{"0_data"});
    // Offsets refer to the unwrapped container bytes. The array is the last value in the map, so
    // it ends where they end, and its data starts right after the four-byte length.
    EXPECT_EQ(part.qt->end, container.bytes.size());
    EXPECT_EQ(part.qt->start, part.qt->length_pos + 4);
}

TEST(Container, PartsKeepStreamOrderAndNestedKeysBecomeJson) {
    // A byte array is a part when its own key is digits followed by "_data", where digits may be
    // any Unicode decimal ones; "tools" and "1a_data" are passed over. Parts are not sorted by
    // number: 2 precedes 10 because it was stored first, with the nested one between them. A
    // top-level key is used as it is, a nested one becomes a JSON array of its path, and list
    // items appear there as "#" and a zero-based index.
    const std::string bytes = fx::qt_map({
        {"2_data", QtValue::byte_array(TOOLS)},
        {"tools", QtValue::byte_array(TOOLS)},
        {"Внешний", QtValue::map({{"5_data", QtValue::byte_array(TOOLS)}})},
        {"10_data", QtValue::byte_array(TOOLS)},
        {"\u0661\u0662_data", QtValue::byte_array(TOOLS)}, // Arabic-Indic digits
        {"1a_data", QtValue::byte_array(TOOLS)},
        {"List", QtValue::list({QtValue::byte_array(TOOLS),
                                QtValue::map({{"3_data", QtValue::byte_array(TOOLS)}})})},
    });
    const Container container = _container(fx::to_hex(bytes));
    EXPECT_EQ(keys_of(container),
              (std::vector<std::string>{"2_data", "[\"Внешний\",\"5_data\"]", "10_data",
                                        "\u0661\u0662_data", "[\"List\",\"#1\",\"3_data\"]"}));
}

TEST(QtReader, RecordsEveryByteArrayWithItsPositionAndPath) {
    // The null array is not recorded but still uses up index 0, so the empty array after it gets
    // the path "#1". That is why two values are expected from three arrays.
    const std::string value =
        QtValue::map(
            {
                {"1_data", QtValue::byte_array("ab")},
                {"L", QtValue::list({QtValue::null_byte_array(), QtValue::byte_array("")})},
            })
            .bytes();
    QtReader reader(value);
    // The argument becomes the first element of each recorded path. A map returns no value of its
    // own; its arrays are collected in the reader.
    EXPECT_FALSE(reader.variant("Outer").has_value());
    EXPECT_EQ(reader.pos(), value.size());
    ASSERT_EQ(reader.byte_values().size(), 2u);
    const QtBytes& first = reader.byte_values()[0];
    // type(4) flag(1) count(4) key(4 + 12) type(4) flag(1) -> length at 30
    EXPECT_EQ(first.key, "1_data");
    EXPECT_EQ(first.length_pos, 30u);
    EXPECT_EQ(first.start, 34u);
    EXPECT_EQ(first.end, 36u);
    EXPECT_EQ(first.path(), (std::vector<std::string>{"Outer", "1_data"}));
    const QtBytes& second = reader.byte_values()[1];
    // List items have no key of their own, which keeps them from being taken for parts whatever
    // the list is called.
    EXPECT_EQ(second.key, "");
    EXPECT_EQ(second.start, second.end);
    EXPECT_EQ(second.path(), (std::vector<std::string>{"Outer", "L", "#1"}));
}

TEST(QtReader, NullFlagChangesNothingAndScalarsAreSkipped) {
    // A value is a four-byte type, a one-byte null flag and a payload. The integer ends at 4 + 1 +
    // 4 = 9 even though its flag says null, and the invalid value has no payload, so it ends at
    // 14.
    const std::string bytes =
        QtValue::int32(7).with_null_flag(1).bytes() + QtValue::invalid().bytes() +
        QtValue::real(1.5).bytes() + QtValue::boolean(true).bytes() +
        QtValue::raw(4, std::string(8, 'x')).bytes() +
        QtValue::raw(5, std::string(8, 'x')).bytes() +
        QtValue::raw(3, std::string(4, 'x')).bytes() + QtValue::string("тест").bytes() +
        QtValue::null_string().bytes() + QtValue::string_list({"a", "б"}).bytes();
    QtReader reader(bytes);
    EXPECT_FALSE(reader.variant("a").has_value());
    EXPECT_EQ(reader.pos(), 9u);
    EXPECT_FALSE(reader.variant("b").has_value());
    EXPECT_EQ(reader.pos(), 14u);
    // One round for each of the eight values left in the stream; a value added above needs a
    // higher count here.
    for (int i = 0; i < 8; ++i) {
        reader.variant("c");
    }
    EXPECT_EQ(reader.pos(), bytes.size());
    EXPECT_TRUE(reader.byte_values().empty());
}

// The two strings are stored differently but read the same, so a null key and an empty key in one
// map collide as duplicates.
TEST(QtReader, NullStringKeyReadsAsEmptyText) {
    const std::string bytes = fx::qt_null_string() + fx::qt_string("");
    QtReader reader(bytes);
    EXPECT_EQ(reader.string(), "");
    EXPECT_EQ(reader.string(), "");
}

// Wraps an integer in the given number of maps, all inside the top-level map; chain(1) is a map in
// a map. The part beside it gives the container something to return, so only depth can cause a
// refusal.
std::string chain(int maps) {
    QtValue value = QtValue::int32(1);
    for (int i = 0; i < maps; ++i) {
        value = QtValue::map({{"m", value}});
    }
    return fx::to_hex(fx::qt_map({{"m", value}, {"1_data", QtValue::byte_array(TOOLS)}}));
}

std::string with_counts(std::uint32_t list_items) {
    // Two top-level entries plus the list's items.
    return fx::to_hex(
        fx::qt_map({{"1_data", QtValue::byte_array(TOOLS)},
                    {"l", QtValue::string_list(std::vector<std::string>(list_items))}}));
}

// 120 nested maps pass and 121 are refused. With 99998 list items plus the two top-level entries
// the count is exactly 100000; one more item is refused in the table below.
TEST(Container, LimitsAreInclusive) {
    EXPECT_EQ(_container(chain(120)).parts.size(), 1u);
    EXPECT_EQ(_container(with_counts(99998)).parts.size(), 1u);
}

struct ContainerCase {
    std::string name;
    std::string hex;
    std::string message;
};

class ContainerRefusal : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerRefusal, RefusesWithItsMessage) {
    expect_refusal([&] { _container(GetParam().hex); }, GetParam().message);
}

// The version can be overridden to build a container whose contents are sound but whose version is
// unknown.
std::string map_hex(const fx::QtEntries& entries, std::uint32_t version = 1) {
    return fx::to_hex(fx::qt_map(entries, version));
}

// A readable part placed beside the faulty entry, so the refusal cannot come from having no parts.
const QtValue PART = QtValue::byte_array(TOOLS);

std::string hex_of(const std::string& bytes) {
    return fx::to_hex(bytes);
}

// Streams built by hand start with the version, the entry count and then the first key with its
// byte length. In ArrayPastTheEnd the map data begins at 33 (8 for version and count, 16 for the
// key, 5 for type and flag, 4 for the length), so cutting at 40 leaves seven bytes of the array.
// The huge count must be refused before entries are read, since none follow. A null array is no
// part at all, while an empty one is a part in an unsupported format.
INSTANTIATE_TEST_SUITE_P(
    Containers, ContainerRefusal,
    ::testing::Values(
        ContainerCase{"UnknownVersion", map_hex({{"1_data", PART}}, 2),
                      "Unknown CompositionBA container version"},
        ContainerCase{"DuplicateTopKey", map_hex({{"1_data", PART}, {"1_data", PART}}),
                      "Duplicate Qt composition map key"},
        ContainerCase{"DuplicateEmptyTopKeys",
                      hex_of(fx::be32(1) + fx::be32(3) + fx::qt_string("1_data") + PART.bytes() +
                             fx::qt_null_string() + QtValue::invalid().bytes() + fx::qt_string("") +
                             QtValue::invalid().bytes()),
                      "Duplicate Qt composition map key"},
        ContainerCase{
            "DuplicateNestedKey",
            map_hex({{"1_data", PART},
                     {"m", QtValue::hash({{"k", QtValue::invalid()}, {"k", QtValue::invalid()}})}}),
            "Duplicate Qt map key"},
        ContainerCase{"TrailingByte", hex_of(fx::qt_map({{"1_data", PART}}) + std::string(1, '\0')),
                      "Trailing Qt composition container bytes"},
        ContainerCase{"OnlyOtherKeys", map_hex({{"tools", PART}}),
                      "Composition container has no readable tools data"},
        ContainerCase{"OnlyInsideAList", map_hex({{"1_data", QtValue::list({PART})}}),
                      "Composition container has no readable tools data"},
        ContainerCase{"OnlyANullArray", map_hex({{"1_data", QtValue::null_byte_array()}}),
                      "Composition container has no readable tools data"},
        ContainerCase{"EmptyArrayIsAnEmptyPart", map_hex({{"1_data", QtValue::byte_array("")}}),
                      "Unsupported Fusion tools format"},
        ContainerCase{"ArrayPastTheEnd", hex_of(fx::qt_map({{"1_data", PART}}).substr(0, 40)),
                      "Truncated Qt composition container"},
        ContainerCase{"StringPastTheEnd", hex_of(fx::be32(1) + fx::be32(1) + fx::be32(10) + "ab"),
                      "Truncated Qt composition container"},
        ContainerCase{"TooManyFields", with_counts(99999), "Too many Qt container fields"},
        ContainerCase{"HugeCountFailsAtOnce", hex_of(fx::be32(1) + fx::be32(0xFFFFFFF0u)),
                      "Too many Qt container fields"},
        ContainerCase{"OddStringLength", hex_of(fx::be32(1) + fx::be32(1) + fx::be32(3) + "abc"),
                      "Odd Qt UTF-16 string length"},
        ContainerCase{"UnpairedSurrogate",
                      hex_of(fx::be32(1) + fx::be32(1) + fx::be32(2) + std::string("\xD8\x00", 2)),
                      "Invalid Qt UTF-16 string"},
        ContainerCase{"TooDeep", chain(121), "Qt container nesting exceeds limit"},
        ContainerCase{"NullFlagTwo",
                      map_hex({{"1_data", PART}, {"x", QtValue::int32(1).with_null_flag(2)}}),
                      "Invalid Qt QVariant null flag"},
        ContainerCase{"TypeSeven", map_hex({{"1_data", PART}, {"x", QtValue::raw(7, "")}}),
                      "Unsupported Qt QVariant type 7"},
        ContainerCase{"PartRefusalsPassThrough",
                      map_hex({{"1_data", QtValue::byte_array("{ \xFF }")}}),
                      "Fusion tools are not valid UTF-8"}),
    CaseName{});

TEST(Container, InvalidUtf16CarriesTheDecodingError) {
    try {
        // DC00 is the second half of a surrogate pair with no first half. The explicit length of 2
        // keeps the zero byte, at which the literal would otherwise end.
        _container(hex_of(fx::be32(1) + fx::be32(1) + fx::be32(2) + std::string("\xDC\x00", 2)));
        FAIL();
    } catch (const comp_codec::UnsupportedCompositionError& failure) {
        EXPECT_TRUE(failure.cause() != nullptr);
        EXPECT_TRUE(failure.offset().has_value());
    }
}

TEST(Container, CompressedPartsMayNotTogetherPassTheLimit) {
    // Each part inflates to 20 MiB of spaces: one is fine, two are refused.
    const std::string text = TOOLS + std::string(20 * 1024 * 1024, ' ');
    const std::string part = fx::fusion_compressed(text, "Composition { Compressed = true }");
    EXPECT_EQ(_container(map_hex({{"1_data", QtValue::byte_array(part)}})).parts.size(), 1u);
    expect_refusal(
        [&] {
            // The keys must differ, or the map would be refused as having duplicates before the
            // total is reached.
            _container(map_hex(
                {{"1_data", QtValue::byte_array(part)}, {"2_data", QtValue::byte_array(part)}}));
        },
        "Fusion tools exceed total size limit");
}

} // namespace
