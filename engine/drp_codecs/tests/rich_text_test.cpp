/*
 * Pins down, byte by byte, how a Rich container is read, located inside a protobuf message and
 * rewritten. Refusal cases take a container from the fixtures and damage it, then compare the
 * whole error text, so they also fix which check speaks first. Location cases follow a fixed chain
 * of nested fields and check the path reported for the first hit. Write cases change the text,
 * then read the result back or compare it with a container built afresh from the expected text.
 */
#include "drp_codecs/rich_text.hpp"

#include "rich_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using drp_codecs::UnsupportedTitleError;
using fixtures::RichFragment;
using fixtures::RichLayout;

// One functor names the cases of all the parameterized suites here, since its template needs only
// a `name` member. googletest requires these names to be unique within a suite and made of
// letters, digits and underscores.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
        return param_info.param.name;
    }
};

// Takes ints so that values above 0x7F, such as 0xB1, can be listed without a narrowing error.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// The 55-byte container with one fragment "Hi", style reference 2, trailing 04 01 and
// one empty style entry, and its 61-byte rewrite with "Hello".
const std::string HI = bytes(
    {0x37, 0, 0, 0,    0x0B, 0xB1, 0, 0,    0x0A, 0, 0, 0,    0x62, 0,    0x61, 0, 0x60, 0, 0x0F,
     0,    0, 0, 0x08, 0,    0,    0, 0x01, 0,    0, 0, 0x38, 0x04, 0x00, 0x12, 0, 0,    0, 0x08,
     0,    0, 0, 0x48, 0,    0x69, 0, 0x02, 0,    0, 0, 0x04, 0x01, 0x04, 0,    0, 0});
// Besides the text, three sizes differ from HI: 0x37 becomes 0x3D, 0x12 becomes 0x18 and 0x08
// becomes 0x0E. Each grows by 6, the bytes of three more UTF-16 units.
const std::string HELLO = bytes(
    {0x3D, 0,    0,    0,    0x0B, 0xB1, 0,    0,    0x0A, 0,    0,    0,    0x62, 0,    0x61, 0,
     0x60, 0,    0x0F, 0,    0,    0,    0x08, 0,    0,    0,    0x01, 0,    0,    0,    0x38, 0x04,
     0x00, 0x18, 0,    0,    0,    0x0E, 0,    0,    0,    0x48, 0,    0x65, 0,    0x6C, 0,    0x6C,
     0,    0x6F, 0,    0x02, 0,    0,    0,    0x04, 0x01, 0x04, 0,    0,    0});

// Overwrites exactly four bytes, so the size and all later offsets stay put. Fields narrower than
// that are patched together with their neighbours.
std::string patch32(std::string blob, std::size_t at, std::uint32_t value) {
    blob.replace(at, 4, fixtures::le32(value));
    return blob;
}

// Two fragments "ab" and "cd": link table at 22, fragments at 41 and 59, style entries
// at 77 and 81, 85 bytes in all.
std::string two_fragments(RichLayout layout = {{{u"ab"}, {u"cd"}}}) {
    // The type table starts at 8 and takes 6 + 4n bytes, the link table 4 + 4(n + 1) + 3, and a
    // fragment 8 + text + 6. For two fragments of two letters that gives 8 + 14 = 22, 22 + 19 =
    // 41, 41 + 18 = 59 and 59 + 18 = 77. A change to the default layout moves the offsets that the
    // refusal cases patch.
    return fixtures::rich_container(layout);
}

// Sets the length field to the real size after a cut, so that the reader gets past the length
// check and reaches the rule under test.
std::string with_length(std::string blob) {
    return patch32(std::move(blob), 0, static_cast<std::uint32_t>(blob.size()));
}

TEST(RichRead, GoldenContainer) {
    ASSERT_EQ(HI.size(), 55u);
    EXPECT_EQ(fixtures::rich_container({{{u"Hi"}}}), HI);
    const auto runs = drp_codecs::rich_runs(HI);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, "Hi");
    // The fragment opens at 33 with two 4-byte sizes, 18 for the whole fragment and 8 for the text
    // plus style reference. The text therefore starts at 41, and its two UTF-16 units end at 45.
    EXPECT_EQ(runs[0].offset, 33u);
    EXPECT_EQ(runs[0].start, 41u);
    EXPECT_EQ(runs[0].end, 45u);
    EXPECT_EQ(runs[0].suffix, bytes({2, 0, 0, 0, 4, 1}));
}

TEST(RichRead, SmallestContainerHasOneEmptyRun) {
    const std::string blob = fixtures::rich_container({{{u""}}});
    // Four bytes less than HI, the two UTF-16 units of "Hi".
    ASSERT_EQ(blob.size(), 51u);
    const auto text = drp_codecs::text_in_rich_blob(blob);
    EXPECT_EQ(text.text, "");
    EXPECT_EQ(text.start, text.end);
}

TEST(RichRead, TextsJoinAndSpanTheFragments) {
    // The empty first fragment still counts as a run. The second ends in 01 00, which is accepted
    // like the usual 04 01. The third starts with U+FEFF, which must stay in the text and not be
    // dropped as a byte order mark.
    const std::string blob = fixtures::rich_container(
        {{{u""}, {u"\U0001F600b", std::nullopt, bytes({1, 0})}, {u"\uFEFFc"}}});
    const auto runs = drp_codecs::rich_runs(blob);
    ASSERT_EQ(runs.size(), 3u);
    // The literal is split because "\x80b" would be read as one hex escape that swallows the
    // letter b.
    EXPECT_EQ(runs[1].text, "\xF0\x9F\x98\x80"
                            "b");
    EXPECT_EQ(runs[2].text, "\xEF\xBB\xBF"
                            "c");
    const auto joined = drp_codecs::text_in_rich_blob(blob);
    EXPECT_EQ(joined.text, "\xF0\x9F\x98\x80"
                           "b\xEF\xBB\xBF"
                           "c");
    // The span reaches from the first text to the last, so it also covers the suffixes and headers
    // between fragments and is longer than the texts alone.
    EXPECT_EQ(joined.start, runs[0].start);
    EXPECT_EQ(joined.end, runs[2].end);
}

TEST(RichRead, SixteenThousandFragmentsPassTheCountCheck) {
    RichLayout layout;
    // The highest count accepted; too_many_fragments() declares one more.
    layout.fragments.assign(16384, RichFragment{u"x"});
    EXPECT_EQ(drp_codecs::rich_runs(fixtures::rich_container(layout)).size(), 16384u);
}

TEST(RichRead, TwoMebibytesOfTextInAllAreAccepted) {
    RichLayout layout{{{std::u16string(524288, u'a')}, {std::u16string(524288, u'b')}}};
    const auto runs = drp_codecs::rich_runs(fixtures::rich_container(layout));
    // Each text is 524288 units of two bytes, so together they meet the limit exactly. The extra
    // 14 bytes are the 6-byte suffix of the first fragment and the 8-byte header of the second.
    EXPECT_EQ(runs[1].end - runs[0].start, 2097152u + 14u);
}

struct RichRefusal {
    const char* name;
    std::string blob;
    const char* message;
};

class RichRefusals : public testing::TestWithParam<RichRefusal> {};

TEST_P(RichRefusals, RaiseTheirText) {
    const RichRefusal& c = GetParam();
    // Only UnsupportedTitleError is caught, so an exception of an unrelated type fails the case as
    // well.
    try {
        (void)drp_codecs::rich_runs(c.blob);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), c.message);
    }
}

// A type table of 65546 bytes means 6 + 4 * 16385, one fragment over the limit, and 8 + 65546
// fills the container exactly. The type codes are all zero, so the expected message also shows
// that the count is checked before the codes.
std::string too_many_fragments() {
    std::string blob = fixtures::le32(65554) + bytes({0x0B, 0xB1, 0, 0}) + fixtures::le32(65546);
    blob.resize(65554, '\0');
    return blob;
}

// The type table size 42 stands for nine fragments (6 + 4 * 9) and ends at 50. Their link table
// needs 4 + 4 * 10 + 3 = 47 bytes and would end at 97, one byte past this container.
std::string link_table_cut() {
    std::string blob =
        fixtures::le32(96) + bytes({0x0B, 0xB1, 0, 0}) + fixtures::le32(42) + bytes({98, 0});
    for (int i = 0; i < 9; ++i) {
        blob += bytes({97, 0});
    }
    for (int i = 0; i < 9; ++i) {
        blob += bytes({96, 0});
    }
    blob.resize(96, '\0');
    return blob;
}

std::string crossing_text_limit() {
    // The second fragment crosses the limit; its bad style reference is never looked at.
    RichLayout layout{{{std::u16string(1048576, u'a')}, {u"b", 0}}};
    // The first text takes 1048576 * 2 = 2097152 bytes, exactly the limit, so the two bytes of "b"
    // are enough to cross it.
    return fixtures::rich_container(layout);
}

// Patches keep the other rules intact, so that the intended check answers. inner_below_4 sets the
// sizes to 2 and 12 to preserve the difference of 10, and odd_text sets 7 and 17, which leaves 3
// bytes of text. type_size_past_end uses 82, a valid 6 + 4 * 19 that ends at 90 in an 85-byte
// container. fragment_cut leaves 47 bytes, enough for the minimum size but only 6 for an 8-byte
// fragment header. style_past_end gives the last entry 5 bytes where 4 remain.
INSTANTIATE_TEST_SUITE_P(
    RichRead, RichRefusals,
    testing::Values(
        RichRefusal{"shorter_than_47", fixtures::le32(46) + std::string(42, '\0'),
                    "Некорректная длина Rich-контейнера"},
        RichRefusal{"length_field_differs", patch32(two_fragments(), 0, 86),
                    "Некорректная длина Rich-контейнера"},
        RichRefusal{"signature", patch32(two_fragments(), 4, 0x0000B10C),
                    "Неизвестная сигнатура Rich"},
        RichRefusal{"type_size_below_10", patch32(two_fragments(), 8, 6),
                    "Неизвестная таблица фрагментов Rich"},
        RichRefusal{"type_size_12", patch32(two_fragments(), 8, 12),
                    "Неизвестная таблица фрагментов Rich"},
        RichRefusal{"type_size_past_end", patch32(two_fragments(), 8, 82),
                    "Неизвестная таблица фрагментов Rich"},
        RichRefusal{"too_many_fragments", too_many_fragments(), "Слишком много фрагментов Rich"},
        RichRefusal{"type_codes", patch32(two_fragments(), 14, 0x00600060),
                    "Неизвестные типы фрагментов Rich"},
        RichRefusal{"link_table_cut", link_table_cut(), "Оборвана таблица ссылок Rich"},
        RichRefusal{"link_table_tail", patch32(two_fragments(), 37, 0x00000000),
                    "Неизвестная таблица ссылок Rich"},
        RichRefusal{"link_table_order", patch32(two_fragments(), 30, 2),
                    "Неизвестная таблица ссылок Rich"},
        RichRefusal{"fragment_cut",
                    with_length(two_fragments().substr(0, 41) + std::string(6, '\0')),
                    "Оборван текстовый фрагмент Rich"},
        RichRefusal{"inner_below_4", patch32(patch32(two_fragments(), 45, 2), 41, 12),
                    "Некорректная длина текстового фрагмента Rich"},
        RichRefusal{"outer_not_inner_plus_10", patch32(two_fragments(), 41, 19),
                    "Некорректная длина текстового фрагмента Rich"},
        RichRefusal{"odd_text", patch32(patch32(two_fragments(), 45, 7), 41, 17),
                    "Некорректная длина текстового фрагмента Rich"},
        RichRefusal{"fragment_past_end", patch32(patch32(two_fragments(), 59, 1000), 63, 990),
                    "Некорректная длина текстового фрагмента Rich"},
        RichRefusal{"text_over_2_mib", crossing_text_limit(), "Текст Rich превышает 2 МиБ"},
        RichRefusal{"style_reference_is_index", two_fragments({{{u"ab", 0}, {u"cd"}}}),
                    "Неизвестная ссылка оформления Rich"},
        RichRefusal{"trailing_00_01",
                    two_fragments({{{u"ab"}, {u"cd", std::nullopt, bytes({0, 1})}}}),
                    "Неизвестная ссылка оформления Rich"},
        RichRefusal{"unpaired_surrogate", two_fragments({{{u"a\xD800"}, {u"cd"}}}),
                    "Повреждён UTF-16LE текст Rich"},
        RichRefusal{"style_table_missing",
                    fixtures::rich_container({{{u"ab"}}, std::vector<std::string>{}}),
                    "Оборвана таблица оформления Rich"},
        RichRefusal{"style_size_3", patch32(two_fragments(), 81, 3),
                    "Некорректная длина оформления Rich"},
        RichRefusal{"style_past_end", patch32(two_fragments(), 81, 5),
                    "Некорректная длина оформления Rich"},
        RichRefusal{"byte_after_styles", two_fragments({{{u"ab"}, {u"cd"}}, std::nullopt, "x"}),
                    "Неизвестное продолжение данных Rich"}),
    CaseName());

TEST(RichRead, DecodingErrorIsAttachedAsCause) {
    try {
        (void)drp_codecs::rich_runs(two_fragments({{{u"\xDC00"}, {u"cd"}}}));
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        // The first fragment is a lone low surrogate, which UTF-16 cannot decode. The cause is
        // held as an exception pointer, so its type shows only when it is rethrown.
        ASSERT_TRUE(error.cause());
        EXPECT_THROW(std::rethrow_exception(error.cause()), core::UnicodeDecodeError);
    }
}

// `first_path` is compared only when `count` is above zero, so cases without a hit leave it empty.
struct LocateCase {
    const char* name;
    std::string message;
    std::size_t count;
    drp_codecs::RichPath first_path;
};

class Locating : public testing::TestWithParam<LocateCase> {};

TEST_P(Locating, FindsContainersOnTheFieldPath) {
    const LocateCase& c = GetParam();
    const auto hits = drp_codecs::rich_blobs_and_paths(c.message);
    ASSERT_EQ(hits.size(), c.count);
    if (c.count > 0) {
        EXPECT_EQ(hits[0].path, c.first_path);
        EXPECT_EQ(hits[0].blob, HI);
    }
    // The single-result call must refuse both none and several, and its message carries the number
    // found.
    if (c.count != 1) {
        try {
            (void)drp_codecs::rich_blob_and_path(c.message);
            FAIL() << "accepted";
        } catch (const UnsupportedTitleError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Ожидалось одно текущее Rich-значение; найдено " + std::to_string(c.count));
        }
    }
}

// Wraps `level8` from the inside out, so a reader meets fields 1, 9, 3 and 1 in turn. Callers
// supply field 8, which holds the container. That makes five levels, one for each index in a path.
std::string nest(std::string_view level8) {
    using fixtures::pb_bytes_field;
    return pb_bytes_field(1, pb_bytes_field(9, pb_bytes_field(3, pb_bytes_field(1, level8))));
}

// Path indexes count every field at a level, not just the matching ones: a varint field 2 placed
// first moves the following field 1 to index 1. A field 8 that is too short to hold the signature
// in bytes 4 to 7, or that has another signature, is passed over without an error and simply adds
// no hit.
INSTANTIATE_TEST_SUITE_P(
    RichRead, Locating,
    testing::Values(
        LocateCase{"with_neighbours", fixtures::rich_message(HI), 1, {1, 0, 1, 0, 1}},
        LocateCase{"field_2_then_1",
                   fixtures::pb_varint_field(2, 1) + nest(fixtures::pb_bytes_field(8, HI)),
                   1,
                   {1, 0, 0, 0, 0}},
        LocateCase{"two_containers",
                   nest(fixtures::pb_bytes_field(8, HI) + fixtures::pb_bytes_field(8, HI)),
                   2,
                   {0, 0, 0, 0, 0}},
        LocateCase{"seven_bytes", nest(fixtures::pb_bytes_field(8, HI.substr(0, 7))), 0, {}},
        LocateCase{"other_signature", nest(fixtures::pb_bytes_field(8, patch32(HI, 4, 1))), 0, {}},
        LocateCase{"empty_message", "", 0, {}}),
    CaseName());

TEST(RichRead, MalformedPayloadOnThePathEndsTheSearch) {
    // The bytes 12 09 announce field 2 with nine bytes of payload, and none follow. The intact
    // container after them must not rescue the search, since skipping broken data could hide a
    // second container.
    const std::string message =
        fixtures::pb_bytes_field(1, "\x12\x09") + fixtures::rich_message(HI);
    try {
        (void)drp_codecs::rich_blobs_and_paths(message);
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError& error) {
        EXPECT_STREQ(error.what(), "Invalid protobuf length");
    }
}

// `pieces` has one entry for each old run, empty ones included, and the entries joined together
// give `new_text`.
struct SpreadCase {
    const char* name;
    std::vector<std::u16string> runs;
    std::string new_text;
    std::vector<std::string> pieces;
};

class Spreading : public testing::TestWithParam<SpreadCase> {};

TEST_P(Spreading, KeepsCharactersInTheirRuns) {
    const SpreadCase& c = GetParam();
    RichLayout layout;
    for (const auto& run : c.runs) {
        layout.fragments.push_back({run});
    }
    const std::string blob = fixtures::rich_container(layout);
    // Tests the split by itself first, so a failure here points at the distribution and not at the
    // rewriting of the bytes.
    EXPECT_EQ(drp_codecs::_distribute_rich_text(drp_codecs::rich_runs(blob), c.new_text), c.pieces);
    // The rewritten container holds exactly those pieces, fragment by fragment.
    const std::string rewritten = drp_codecs::update_rich_blob(blob, c.new_text);
    std::vector<std::string> stored;
    for (const auto& run : drp_codecs::rich_runs(rewritten)) {
        stored.push_back(run.text);
    }
    EXPECT_EQ(stored, c.pieces);
}

// Text inserted between two runs goes to the later one, but at the very end it goes to the last
// run that is not empty, or to the first if all are empty. A replacement spanning runs is shared
// out: "cd" in "abc" and "def" becomes "XYZ", with XY in the first and Z in the second. A run that
// loses all its text stays as an empty piece, so the number of fragments never changes. The emoji
// case also requires surrogate pairs to stay whole.
INSTANTIATE_TEST_SUITE_P(
    RichWrite, Spreading,
    testing::Values(
        SpreadCase{
            "insert_at_boundary_goes_to_following_run", {u"ab", u"cd"}, "abXcd", {"ab", "Xcd"}},
        SpreadCase{"insert_at_start", {u"ab", u"cd"}, "Xabcd", {"Xab", "cd"}},
        SpreadCase{"insert_at_end", {u"ab", u"cd"}, "abcdX", {"ab", "cdX"}},
        SpreadCase{"end_insert_skips_trailing_empty_run", {u"ab", u""}, "abX", {"abX", ""}},
        SpreadCase{"all_empty", {u"", u""}, "X", {"X", ""}},
        SpreadCase{"delete_whole_fragment", {u"ab", u"cd"}, "ab", {"ab", ""}},
        SpreadCase{"replace_eight_by_two", {u"aaaa", u"bbbb"}, "cc", {"c", "c"}},
        SpreadCase{"replace_across_fragments", {u"abc", u"def"}, "abXYZef", {"abXY", "Zef"}},
        SpreadCase{"punctuation", {u"Hello ", u"world"}, "Hello, world", {"Hello, ", "world"}},
        SpreadCase{"surrogate_pairs",
                   {u"a\U0001F600", u"b"},
                   "a\xF0\x9F\x98\x81"
                   "b\xF0\x9F\x98\x80",
                   {"a\xF0\x9F\x98\x81"
                    "b\xF0\x9F\x98\x80",
                    ""}},
        SpreadCase{"cyrillic", {u"Привет ", u"мир"}, "Привет, мир!", {"Привет, ", "мир!"}}),
    CaseName());

TEST(RichWrite, GoldenRewrite) {
    const std::string rewritten = drp_codecs::update_rich_blob(HI, "Hello");
    ASSERT_EQ(rewritten.size(), 61u);
    EXPECT_EQ(rewritten, HELLO);
}

TEST(RichWrite, UnchangedTextGivesTheSameBytes) {
    EXPECT_EQ(drp_codecs::update_rich_blob(HI, "Hi"), HI);
}

TEST(RichWrite, NulIsRefusedBeforeTheUnchangedShortcut) {
    // The explicit length 3 is needed because a constructor taking only the literal would stop at
    // the NUL. The new text equals the stored one, so this fails if the comparison for unchanged
    // text runs first.
    const std::string blob = fixtures::rich_container({{{std::u16string(u"a\0b", 3)}}});
    try {
        (void)drp_codecs::update_rich_blob(blob, std::string("a\0b", 3));
        FAIL() << "accepted";
    } catch (const core::ValueError& error) {
        // A refused container is also a core::ValueError, so only the message proves that the NUL
        // was the reason.
        EXPECT_STREQ(error.what(), "Embedded NUL is unsupported");
    }
}

TEST(RichWrite, TextLimitCountsUtf16Bytes) {
    // ASCII letters take two bytes each in UTF-16, so 1048576 of them make exactly 2 MiB although
    // the argument is half that size.
    EXPECT_NO_THROW((void)drp_codecs::update_rich_blob(HI, std::string(1048576, 'x')));
    try {
        (void)drp_codecs::update_rich_blob(HI, std::string(1048577, 'x'));
        // This handler must come first: UnsupportedTitleError is a core::ValueError too and would
        // otherwise be taken for the expected kind.
        FAIL() << "accepted";
    } catch (const UnsupportedTitleError&) {
        FAIL() << "wrong kind";
    } catch (const core::ValueError& error) {
        EXPECT_STREQ(error.what(), "Title text exceeds 2 MiB");
    }
}

TEST(RichWrite, TextThatIsNotUtf8IsRefused) {
    // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids.
    EXPECT_THROW((void)drp_codecs::update_rich_blob(HI, "\xED\xA0\x80"), core::UnicodeError);
}

TEST(RichWrite, RefusedContainerPassesItsRefusal) {
    // The cut leaves 46 bytes, below the minimum of 47, while the length field still says 55.
    EXPECT_THROW((void)drp_codecs::update_rich_blob(HI.substr(0, 46), "x"), UnsupportedTitleError);
}

TEST(RichWrite, GrowthChangesOnlySizesAndTheChangedText) {
    // Styles with content of their own show that the style table is carried over unchanged.
    RichLayout layout{{{u"ab"}, {u"cd"}}, std::vector<std::string>{"style-one", "style-two"}};
    const std::string blob = fixtures::rich_container(layout);
    const std::string grown = drp_codecs::update_rich_blob(blob, "abcdX");
    ASSERT_EQ(grown.size(), blob.size() + 2);
    // The expected bytes are built from scratch with the new text, so any other byte altered by
    // the rewrite shows up as a difference.
    layout.fragments[1].text = u"cdX";
    EXPECT_EQ(grown, fixtures::rich_container(layout));

    const std::string message = fixtures::rich_message(blob);
    const std::string placed = drp_codecs::updated_rich_pb(message, grown);
    // Exactly two bytes more, so no length prefix on the path became wider here.
    EXPECT_EQ(placed.size(), message.size() + 2);
    EXPECT_EQ(placed, fixtures::rich_message(grown));
    EXPECT_EQ(drp_codecs::rich_blob_and_path(placed).blob, grown);
}

TEST(RichWrite, LengthPrefixesGrowAlongThePath) {
    const std::string message = fixtures::rich_message(HI);
    // A hundred letters make a container of 51 + 200 = 251 bytes. Protobuf lengths from 128 up
    // need a second byte, so the prefix that took one byte for HI's 55 widens and the message
    // grows by more than the container did.
    const std::string big = drp_codecs::update_rich_blob(HI, std::string(100, 'y'));
    const std::string placed = drp_codecs::updated_rich_pb(message, big);
    EXPECT_EQ(placed, fixtures::rich_message(big));
    EXPECT_GT(placed.size(), message.size() + (big.size() - HI.size()));
}

} // namespace
