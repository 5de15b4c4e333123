/*
 * Tests the way from hexadecimal text through the envelope and its zstd frame to the payload and
 * the title text, and back again. Most inputs are built with the fixtures helpers from one shared
 * payload and then damaged in one place, so that each refusal can be tied to one check. The shared
 * strings are built from each other during static initialisation, so their order in the file
 * matters. Refusals are compared by message text, which makes the wording part of what is tested.
 */
#include "drp_codecs/effect_envelope.hpp"

#include "drp_codecs/protobuf_wire.hpp"
#include "drp_codecs/rich_text.hpp"

#include "effect_fixture.hpp"
#include "rich_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

namespace {

using test_support::PrintTo;

using drp_codecs::MAX_RAW_BYTES;
using drp_codecs::UnsupportedTitleError;

// Uses the row's name as the suffix of the test name, so names within a suite must be unique and
// consist of letters, digits and underscores.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
        return param_info.param.name;
    }
};

// One fragment holding "Hi". ENVELOPE is computed from this string and must stay below it.
const std::string PAYLOAD = fixtures::rich_message(fixtures::rich_container({{{u"Hi"}}}));

std::string envelope_of(std::string_view content) {
    return fixtures::effect_envelope(fixtures::zstd_frame(content));
}

// A frame header that asks for a 128 MiB window, then one raw block holding "x".
std::string wide_window_frame() {
    // The explicit length is needed because of the zero bytes. 0x88 >> 3 is 17, which stands for a
    // window of 2^(10 + 17) bytes.
    return std::string("\x28\xB5\x2F\xFD\x00\x88\x09\x00\x00x", 10);
}

// hex and message own their text, since several rows are put together at run time.
struct EnvelopeRefusal {
    const char* name;
    std::string hex;
    std::string message;
};

class EnvelopeRefusals : public testing::TestWithParam<EnvelopeRefusal> {};

// An exception of another type isn't caught here and fails the case too.
TEST_P(EnvelopeRefusals, RaiseTheirText) {
    const EnvelopeRefusal& c = GetParam();
    try {
        (void)drp_codecs::decode_effect(c.hex);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Takes the bytes by value, so the shared ENVELOPE stays as it is. `at` must lie inside them.
std::string changed(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

const std::string ENVELOPE = envelope_of(PAYLOAD);
const std::string CORRUPT = "Повреждён сжатый zstd-параметр титра: ";

// The envelope is built around both frames, so this case gets past the compressed-length check and
// reaches the one on the end of the frame.
std::string with_trailing_frame() {
    const std::string frame = fixtures::zstd_frame(PAYLOAD) + fixtures::zstd_frame("more");
    return fixtures::hex_text(fixtures::effect_envelope(frame));
}

// The frame is cut before it is wrapped, so the envelope itself remains consistent and only
// decompression can notice the loss.
std::string truncated_frame() {
    const std::string frame = fixtures::zstd_frame(std::string(5000, 'a') + PAYLOAD);
    return fixtures::hex_text(fixtures::effect_envelope(frame.substr(0, frame.size() - 3)));
}

// Offset 3 is the last marker byte, 8 is the byte before the frame, and 12 is the last of the four
// magic bytes that start at 9. Thirty digits give 15 bytes. The appended byte lies outside the
// stored length and so makes it inconsistent.
INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeRefusals,
    testing::Values(
        EnvelopeRefusal{"empty", "", "Unsupported EffectFiltersBA compression format"},
        EnvelopeRefusal{"fifteen_bytes", std::string(30, '0'),
                        "Unsupported EffectFiltersBA compression format"},
        EnvelopeRefusal{"odd_digits", "000", "Invalid EffectFiltersBA hex"},
        EnvelopeRefusal{"space_inside_pair", "0 0" + fixtures::hex_text(ENVELOPE).substr(2),
                        "Invalid EffectFiltersBA hex"},
        EnvelopeRefusal{"not_hex", "zz" + fixtures::hex_text(ENVELOPE).substr(2),
                        "Invalid EffectFiltersBA hex"},
        EnvelopeRefusal{"non_ascii", "\xD0\xB0" + fixtures::hex_text(ENVELOPE).substr(2),
                        "Invalid EffectFiltersBA hex"},
        EnvelopeRefusal{"marker_01", fixtures::hex_text(changed(ENVELOPE, 3, 1)),
                        "Unsupported EffectFiltersBA compression format"},
        EnvelopeRefusal{"byte_8_is_80", fixtures::hex_text(changed(ENVELOPE, 8, '\x80')),
                        "Unsupported EffectFiltersBA compression format"},
        EnvelopeRefusal{"no_frame_magic", fixtures::hex_text(changed(ENVELOPE, 12, 0)),
                        "Unsupported EffectFiltersBA compression format"},
        EnvelopeRefusal{"one_byte_appended", fixtures::hex_text(ENVELOPE + "x"),
                        "Inconsistent EffectFiltersBA compressed length"},
        EnvelopeRefusal{"trailing_frame", with_trailing_frame(),
                        CORRUPT + "data follows the end of the zstd frame"},
        EnvelopeRefusal{"truncated_frame", truncated_frame(), CORRUPT + "Src size is incorrect"},
        EnvelopeRefusal{"wide_window",
                        fixtures::hex_text(fixtures::effect_envelope(wide_window_frame())),
                        CORRUPT + "Frame requires too much memory for decoding"}),
    CaseName());

TEST(Envelope, CorruptBlockNamesTheLibraryError) {
    // Which library text a damaged block gives is the library's business; the prefix is ours.
    std::string frame = fixtures::zstd_frame(std::string(3000, 'q') + PAYLOAD, {.level = 19});
    // Flips every seventh byte, leaving the first 20 and the last 4 alone. XOR with a nonzero
    // value always changes the byte.
    for (std::size_t i = 20; i < frame.size() - 4; i += 7) {
        frame[i] = static_cast<char>(frame[i] ^ 0xA5);
    }
    try {
        (void)drp_codecs::decode_zstd(frame);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(std::string(error.what()).rfind(CORRUPT, 0), 0u) << error.what();
    }
}

TEST(Envelope, AcceptsEitherCaseAndSurroundingWhiteSpace) {
    const std::string upper = "\n" + fixtures::hex_text(ENVELOPE, true) + " \t\r\n";
    const auto decoded = drp_codecs::decode_effect(upper);
    EXPECT_EQ(decoded.envelope, ENVELOPE);
    EXPECT_EQ(decoded.payload, PAYLOAD);
    std::string spaced;
    for (std::size_t i = 0; i < ENVELOPE.size(); ++i) {
        // White space follows each pair of digits, a space after bytes 0, 3, 6 and so on and a
        // line break after the others. Between pairs it is accepted; inside a pair it is refused,
        // as space_inside_pair shows.
        spaced += fixtures::hex_text(ENVELOPE.substr(i, 1)) + (i % 3 == 0 ? " " : "\n");
    }
    EXPECT_EQ(drp_codecs::decode_effect(spaced).payload, PAYLOAD);
}

TEST(Envelope, EncodeWritesTheLayoutInLowerCase) {
    const std::string hex = drp_codecs::encode_effect(PAYLOAD);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto decoded = drp_codecs::decode_effect(hex);
    EXPECT_EQ(decoded.payload, PAYLOAD);
    EXPECT_EQ(fixtures::hex_text(decoded.envelope), hex);
    const std::string& envelope = decoded.envelope;
    EXPECT_EQ(envelope.substr(0, 4), std::string("\0\0\0\2", 4));
    // The length is big-endian and counts what follows it, including the byte at offset 8: an
    // envelope of 50 bytes stores 42.
    std::size_t length = 0;
    for (std::size_t i = 4; i < 8; ++i) {
        length = (length << 8) | static_cast<unsigned char>(envelope[i]);
    }
    EXPECT_EQ(length, envelope.size() - 8);
    EXPECT_EQ(envelope[8], '\x81');
    // The frame decodes with the library alone, and records its content size.
    EXPECT_EQ(drp_codecs::decode_zstd(envelope.substr(9)), PAYLOAD);
    const std::string frame = envelope.substr(9);
    // An undeclared size would come back as a special value and not match.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), PAYLOAD.size());
}

// The message differs from the one in UndeclaredSizeStopsAtTheLimit: here the size in the header
// is enough to refuse, there the output buffer runs full.
TEST(Zstd, DeclaredSizeAtTheLimitDecodesAndAboveIsRefusedFirst) {
    const std::string zeros(MAX_RAW_BYTES, '\0');
    EXPECT_EQ(drp_codecs::decode_zstd(fixtures::zstd_frame(zeros)).size(), MAX_RAW_BYTES);
    try {
        (void)drp_codecs::decode_zstd(fixtures::zstd_frame(zeros + "z"));
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), "Decoded binary blob is too large");
    }
}

// Without a recorded size the decoder can't know the result in advance, so the limit shows up as
// zstd's own error behind the shared prefix.
TEST(Zstd, UndeclaredSizeStopsAtTheLimit) {
    const std::string zeros(MAX_RAW_BYTES, '\0');
    EXPECT_EQ(
        drp_codecs::decode_zstd(fixtures::zstd_frame(zeros, {.record_content_size = false})).size(),
        MAX_RAW_BYTES);
    try {
        (void)drp_codecs::decode_zstd(
            fixtures::zstd_frame(zeros + "z", {.record_content_size = false}));
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_EQ(std::string(error.what()), CORRUPT + "Destination buffer is too small");
    }
}

TEST(Zstd, EncodeRefusesMoreThanTheLimitThroughItsCheck) {
    try {
        (void)drp_codecs::encode_zstd(std::string(MAX_RAW_BYTES + 1, 'a'));
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), "Decoded binary blob is too large");
    }
    // Empty content is valid and survives the round trip.
    EXPECT_EQ(drp_codecs::decode_zstd(drp_codecs::encode_zstd("")), "");
}

TEST(Title, ExtractReadsTheRichText) {
    EXPECT_EQ(drp_codecs::extract_text(fixtures::hex_text(ENVELOPE)), "Hi");
}

// Upper case and the line breaks around the digits survive, which they wouldn't if the payload
// were encoded again.
TEST(Title, UnchangedTextHandsBackTheInputItself) {
    const std::string upper = "\r\n" + fixtures::hex_text(ENVELOPE, true) + "\n";
    EXPECT_EQ(drp_codecs::update_effect(upper, "Hi"), upper);
}

TEST(Title, UpdateWritesANewVerifiedPayload) {
    const std::string updated =
        drp_codecs::update_effect(fixtures::hex_text(ENVELOPE, true), "Привет, мир");
    EXPECT_EQ(updated.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(drp_codecs::extract_text(updated), "Привет, мир");
    const std::string payload = drp_codecs::decode_effect(updated).payload;
    // Comparing with a message built directly from the new text also checks the length prefixes at
    // each level around the container.
    EXPECT_EQ(payload, fixtures::rich_message(fixtures::rich_container({{{u"Привет, мир"}}})));
}

// The path to a container starts at field 1, and this message has only field 2, so the search ends
// with a count of 0.
TEST(Title, PayloadWithoutContainerIsRefused) {
    const std::string hex = fixtures::hex_text(envelope_of(fixtures::pb_bytes_field(2, "x")));
    try {
        (void)drp_codecs::extract_text(hex);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), "Ожидалось одно текущее Rich-значение; найдено 0");
    }
}

} // namespace
