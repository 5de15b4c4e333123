/*
 * Checks the lowest two layers of decoding a composition: inflating a zlib stream under a size
 * limit, and splitting one stored part into header and tools text. The inflate tests come first
 * because a compressed part is a header, a zero byte, a four-byte little-endian length and a zlib
 * stream, so part refusals repeat inflate messages. The flag tests cover the header between them.
 * Accepted input is compared byte for byte, including what encode writes back. Refused input sits
 * in tables of named cases, each paired with the exact message, so rewording a message breaks
 * these tests.
 */
#include "case_name.hpp"
#include "composition_fixture.hpp"
#include "layers.hpp"
#include "refusal.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::PrintTo;

namespace fx = test_support::fusion;
using comp_codec::MAX_RAW_BYTES;
using comp_codec::detail::_compressed_header;
using comp_codec::detail::_inflate;
using comp_codec::detail::_part;
using comp_codec::detail::Part;
using comp_codec_tests::CaseName;
using comp_codec_tests::expect_refusal;
using comp_codec_tests::expect_value_error;

const std::string TOOLS = "{ Tools = ordered() { T = TextPlus { }, }, }";

TEST(Inflate, ReturnsTheStreamWithOrWithoutDeclaredLength) {
    // Six Cyrillic letters take two bytes each in UTF-8, so the declared length below is 12: it
    // counts bytes, not characters.
    const std::string stream = fx::zlib_stream("Привет", 6);
    EXPECT_EQ(_inflate(stream), "Привет");
    EXPECT_EQ(_inflate(stream, 12), "Привет");
}

TEST(Inflate, AcceptsExactlyTheLimit) {
    const std::string big(static_cast<std::size_t>(MAX_RAW_BYTES), 'a');
    const std::string stream = fx::zlib_stream(big, 9);
    EXPECT_EQ(_inflate(stream, MAX_RAW_BYTES).size(), big.size());
    // One byte over the limit, passed without a declared length, so the refusal must come from the
    // output size itself. The message is shared with cut and trailing data.
    const std::string over = fx::zlib_stream(big + "a", 9);
    expect_refusal([&] { _inflate(over); }, "Truncated, oversized or trailing Fusion zlib data");
}

struct InflateCase {
    std::string name;
    std::string data;
    // Holds std::nullopt when the case declares no length, which leaves only the stream itself to
    // be judged.
    std::optional<std::int64_t> expected;
    std::string message;
};

class InflateRefusal : public ::testing::TestWithParam<InflateCase> {};

TEST_P(InflateRefusal, RefusesWithItsMessage) {
    expect_refusal([&] { _inflate(GetParam().data, GetParam().expected); }, GetParam().message);
}

std::string stream_of(std::string_view text) {
    return fx::zlib_stream(text, 9);
}

std::string corrupt_header() {
    std::string stream = stream_of("abc");
    // The low four bits of the first byte name the method, 8 for deflate. 0x79 turns that into 9
    // and also breaks the rule that the first two bytes form a multiple of 31.
    stream[0] = 0x79;
    return stream;
}

std::string corrupt_checksum() {
    std::string stream = stream_of("abc");
    // A zlib stream ends with an Adler-32 checksum, so flipping one bit of the last byte leaves
    // the deflate data intact and spoils only the final comparison.
    stream.back() = static_cast<char>(stream.back() ^ 1);
    return stream;
}

// "abc" inflates to three bytes, so declaring 4 or 2 misses by one on either side. A negative
// length gets the same message as one above the limit. Streams that zlib rejects outright are told
// apart from streams that merely stop early or have bytes left over: six bytes of a valid stream,
// or none at all, count as truncated, not invalid.
INSTANTIATE_TEST_SUITE_P(
    Streams, InflateRefusal,
    ::testing::Values(
        InflateCase{"DeclaredAboveLimit", stream_of("abc"), MAX_RAW_BYTES + 1,
                    "Fusion declared length exceeds limit"},
        InflateCase{"DeclaredNegative", stream_of("abc"), -1,
                    "Fusion declared length exceeds limit"},
        InflateCase{"CorruptHeader", corrupt_header(), std::nullopt, "Invalid Fusion zlib stream"},
        InflateCase{"CorruptChecksum", corrupt_checksum(), std::nullopt,
                    "Invalid Fusion zlib stream"},
        InflateCase{"CutShort", stream_of("abcdef").substr(0, 6), std::nullopt,
                    "Truncated, oversized or trailing Fusion zlib data"},
        InflateCase{"Empty", "", std::nullopt, "Truncated, oversized or trailing Fusion zlib data"},
        InflateCase{"TrailingByte", stream_of("abc") + "x", std::nullopt,
                    "Truncated, oversized or trailing Fusion zlib data"},
        InflateCase{"DeclaredOneMore", stream_of("abc"), 4, "Fusion uncompressed length mismatch"},
        InflateCase{"DeclaredOneLess", stream_of("abc"), 2, "Fusion uncompressed length mismatch"}),
    CaseName{});

TEST(Inflate, StreamErrorsCarryZlibsErrorAsCause) {
    try {
        _inflate(corrupt_header());
        // Reached only if nothing was thrown; without it a silent success would pass the test.
        FAIL();
    } catch (const comp_codec::UnsupportedCompositionError& failure) {
        EXPECT_TRUE(failure.cause() != nullptr);
    }
}

// The flag counts only when it is a field of the Composition table whose whole value is the bare
// word true. A string, a number, a longer expression or the same words inside another string give
// false. Text that cannot be parsed also gives false instead of throwing, which leaves the caller
// to choose the error.
TEST(CompressedHeader, ReadsTheFlagAsAField) {
    EXPECT_TRUE(_compressed_header("Composition { Compressed = true }"));
    // A byte order mark and line break may come first, and the nested table before the flag must
    // be stepped over without ending the search.
    EXPECT_TRUE(
        _compressed_header("\xEF\xBB\xBF\r\n  Composition { A = { 1 }, Compressed = true, }"));
    EXPECT_FALSE(_compressed_header("Composition { Compressed = false }"));
    EXPECT_FALSE(_compressed_header("Composition { }"));
    EXPECT_FALSE(_compressed_header("Composition { Compressed = \"true\" }"));
    EXPECT_FALSE(_compressed_header("Composition { Compressed = 1 }"));
    EXPECT_FALSE(_compressed_header("Composition { Compressed = true and x }"));
    EXPECT_FALSE(_compressed_header("{ Compressed = true }"));
    EXPECT_FALSE(_compressed_header("Composition { X = \"Compressed = true\" }"));
    EXPECT_FALSE(_compressed_header("Composition { Compressed = true")); // unparsable
    EXPECT_FALSE(_compressed_header("Composition { Compressed = true } \xFF"));
    // A repeated flag throws even though both values agree; it is the one input here that is
    // neither true nor false.
    expect_refusal(
        [] { _compressed_header("Composition { Compressed = true, Compressed = true }"); },
        "Ambiguous Fusion compression flag");
}

TEST(Part, CompressedPartKeepsItsHeaderAndEncodesAtLevelNine) {
    const std::string header = "\xEF\xBB\xBF\n Composition { Compressed = true, }";
    // Packed at level 1 on purpose: encode always repacks at level 9, so a compressed part given
    // back unchanged text need not reproduce its original bytes.
    const std::string data = fx::fusion_compressed(TOOLS, header, 1);
    const Part part = _part(data, "1_data", std::nullopt);
    EXPECT_TRUE(part.compressed);
    // The separating zero byte belongs to the stored header, so encode can put the header straight
    // in front of the length and stream.
    EXPECT_EQ(part.header, header + std::string(1, '\0'));
    EXPECT_EQ(part.text, TOOLS);
    EXPECT_EQ(part.encode(TOOLS), fx::fusion_compressed(TOOLS, header, 9));
}

// For a plain part the text is the whole input and the header stays empty, so encoding the same
// text returns the same bytes. A leading byte order mark, a single final zero byte and leading
// whitespace, including a no-break space, must therefore survive in the text.
TEST(Part, PlainPartGivesBackItsBytes) {
    for (const std::string& data :
         std::vector<std::string>{TOOLS, "\xEF\xBB\xBF" + TOOLS, TOOLS + std::string(1, '\0'),
                                  "\n \u00a0return { }", "Composition { }"}) {
        const Part part = _part(data, "composition", std::nullopt);
        EXPECT_FALSE(part.compressed);
        EXPECT_EQ(part.header, "");
        EXPECT_EQ(part.text, data);
        EXPECT_EQ(part.encode(part.text), data);
    }
}

TEST(Part, ByteOrderMarkBecomesTheFirstCharacter) {
    // The mark is three bytes in UTF-8, hence the comparison of the first three bytes. It is kept,
    // so positions in the text still match the stored bytes.
    const Part part = _part("\xEF\xBB\xBF{}", "composition", std::nullopt);
    EXPECT_EQ(part.text.substr(0, 3), "\ufeff");
}

TEST(Part, ExportedPartWithFinalNulInsideTheStream) {
    // This zero byte is inside the stream and stays in the text, unlike the one after the header,
    // which ends up in the header.
    const std::string text = TOOLS + std::string(1, '\0');
    const Part part = _part(fx::fusion_compressed(text), "0_data", std::nullopt);
    EXPECT_TRUE(part.compressed);
    EXPECT_EQ(part.text, text);
}

struct PartCase {
    std::string name;
    std::string data;
    std::string message;
};

class PartRefusal : public ::testing::TestWithParam<PartCase> {};

TEST_P(PartRefusal, RefusesWithItsMessage) {
    expect_refusal([&] { _part(GetParam().data, "1_data", std::nullopt); }, GetParam().message);
}

// A header that does declare compression, so cases built on it are refused for what follows the
// header.
const std::string DECLARING = "Composition { Compressed = true }";

// A zero byte followed by anything else makes input a candidate for compression, so "{ a = 1 }", a
// zero and a space is refused, while a lone final zero passes in the plain test. A declaring
// header with nothing after its zero, or only a length, is unsupported. 33554433 is 32 MiB plus
// one. C0 80 is an overlong form, which UTF-8 forbids. "Composition{ }" fails although
// "Composition { }" with a space is accepted as plain text.
INSTANTIATE_TEST_SUITE_P(
    Parts, PartRefusal,
    ::testing::Values(
        PartCase{"FlagFalse", fx::fusion_compressed(TOOLS, "Composition { Compressed = false }"),
                 "Unsupported Fusion composition stream"},
        PartCase{"FlagMissing", fx::fusion_compressed(TOOLS, "Composition { }"),
                 "Unsupported Fusion composition stream"},
        PartCase{
            "AmbiguousFlag",
            fx::fusion_compressed(TOOLS, "Composition { Compressed = true, Compressed = true }"),
            "Ambiguous Fusion compression flag"},
        PartCase{"AmbiguousFlagBeforeFinalNul",
                 "Composition { Compressed = true, Compressed = true }" + std::string(1, '\0'),
                 "Ambiguous Fusion compression flag"},
        PartCase{"OnlyLengthAfterNul", DECLARING + std::string(1, '\0') + fx::le32(3),
                 "Unsupported Fusion composition stream"},
        PartCase{"DeclaringHeaderEndsWithNul", DECLARING + std::string(1, '\0'),
                 "Unsupported Fusion composition stream"},
        PartCase{"NulInPlainText", "{ a = 1 }" + std::string(1, '\0') + " ",
                 "Unsupported Fusion composition stream"},
        PartCase{"DeclaredLengthAboveLimit",
                 DECLARING + std::string(1, '\0') + fx::le32(33554433) + fx::zlib_stream(TOOLS, 9),
                 "Fusion declared length exceeds limit"},
        PartCase{"DeclaredLengthMismatch",
                 DECLARING + std::string(1, '\0') + fx::le32(1) + fx::zlib_stream(TOOLS, 9),
                 "Fusion uncompressed length mismatch"},
        PartCase{"InvalidUtf8", "{ a = \xFF }", "Fusion tools are not valid UTF-8"},
        PartCase{"InvalidUtf8Inflated", fx::fusion_compressed("{ \xC0\x80 }", DECLARING),
                 "Fusion tools are not valid UTF-8"},
        PartCase{"OtherOpening", "x = { }", "Unsupported Fusion tools format"},
        PartCase{"Empty", "", "Unsupported Fusion tools format"},
        PartCase{"CompositionWithoutBrace", "Composition{ }", "Unsupported Fusion tools format"}),
    CaseName{});

TEST(Part, EncodeLimitIsInclusiveAndAPlainValueError) {
    // Built directly, without _part, so only encode is under test. It measures the argument, not
    // the stored "{}", and reports excess as a plain value error because the fault lies in the
    // caller's text, not in a stored composition.
    const Part part{"composition", std::nullopt, "", "{}", false};
    std::string text(static_cast<std::size_t>(MAX_RAW_BYTES), ' ');
    EXPECT_EQ(part.encode(text).size(), text.size());
    text.push_back(' ');
    expect_value_error([&] { part.encode(text); }, "ValueError",
                       "Fusion composition exceeds size limit");
}

} // namespace
