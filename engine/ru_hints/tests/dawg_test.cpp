// The DAWG reader against files built by dawgdic's own builders.
#include "dawg.hpp"

#include "morph_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

using ru_hints::detail::Dawg;
using test_support::MorphDictionary;

std::vector<std::string> keys_of(const std::vector<ru_hints::detail::SimilarKey>& found) {
    std::vector<std::string> keys;
    for (const auto& item : found) {
        keys.push_back(core::to_utf8(item.key));
    }
    return keys;
}

// The payload is the same for each word, as the tests that use this helper look only at the keys;
// nothing resolves it to a paradigm.
Dawg words(const std::vector<std::string>& list) {
    std::vector<std::string> keys;
    for (const auto& word : list) {
        keys.push_back(MorphDictionary::payload_key(word, {1, 2}));
    }
    return Dawg::from_bytes(MorphDictionary::dawg_file(keys));
}

TEST(SimilarItems, ExactSpellingFirstThenYoFromTheLeft) {
    const Dawg dawg = words({"еле", "ёле", "елё", "ёлё", "ель"});
    // The expected order is depth first: after the exact еле, ё at the first letter gives ёле, a
    // further change at the last letter gives ёлё, and only then comes елё with the last letter
    // alone changed.
    EXPECT_EQ(keys_of(ru_hints::detail::similar_items(dawg, U"еле", 16)),
              (std::vector<std::string>{"еле", "ёле", "ёлё", "елё"}));
}

TEST(SimilarItems, YoInTheWordNeverStandsForIe) {
    const Dawg dawg = words({"елка"});
    EXPECT_TRUE(ru_hints::detail::similar_items(dawg, U"ёлка", 16).empty());
    EXPECT_EQ(keys_of(ru_hints::detail::similar_items(dawg, U"елка", 16)),
              std::vector<std::string>{"елка"});
}

TEST(SimilarItems, PrefixesAndLongerKeysDoNotMatch) {
    const Dawg dawg = words({"молоко"});
    EXPECT_TRUE(ru_hints::detail::similar_items(dawg, U"молок", 16).empty());
    EXPECT_TRUE(ru_hints::detail::similar_items(dawg, U"молокоо", 16).empty());
    // This word begins with a Latin m; that character has a dictionary byte of its own, so the
    // miss comes from the keys and not from the encoding.
    EXPECT_TRUE(ru_hints::detail::similar_items(dawg, U"mолоко", 16).empty());
}

TEST(SimilarItems, TooManySpellingsAreADamagedFile) {
    // Every е/ё choice of a word is stored: 2^6 keys for six letters.
    std::vector<std::string> list;
    for (int mask = 0; mask < 64; ++mask) {
        std::string word;
        for (int bit = 0; bit < 6; ++bit) {
            word += (mask >> bit & 1) ? "ё" : "е";
        }
        list.push_back(word);
    }
    const Dawg dawg = words(list);
    // The limit is inclusive: 64 spellings fit a limit of 64, and with 63 the lookup raises rather
    // than return a shortened list.
    EXPECT_EQ(ru_hints::detail::similar_items(dawg, U"ееееее", 64).size(), 64u);
    EXPECT_THROW(ru_hints::detail::similar_items(dawg, U"ееееее", 63), core::ValueError);
}

TEST(Completions, AllPayloadsInByteOrder) {
    const Dawg dawg = Dawg::from_bytes(MorphDictionary::dawg_file(
        {MorphDictionary::payload_key("кот", {300, 1}), MorphDictionary::payload_key("кот", {2, 5}),
         MorphDictionary::payload_key("кот", {2, 0}),
         MorphDictionary::payload_key("кит", {7, 7})}));
    const auto found = ru_hints::detail::similar_items(dawg, U"кот", 16);
    ASSERT_EQ(found.size(), 1u);
    const auto payloads = dawg.completions(found[0].payload, 4, 16);
    ASSERT_EQ(payloads.size(), 3u);
    // With an empty word payload_key begins with the separator, and substr(1) drops it:
    // found[0].payload already stands past the separator, so completions returns the payload bytes
    // alone.
    EXPECT_EQ(payloads[0], MorphDictionary::payload_key("", {2, 0}).substr(1));
    EXPECT_EQ(payloads[1], MorphDictionary::payload_key("", {2, 5}).substr(1));
    EXPECT_EQ(payloads[2], MorphDictionary::payload_key("", {300, 1}).substr(1));
    EXPECT_THROW(dawg.completions(found[0].payload, 4, 2), core::ValueError);
    // A payload of another length than the format's is damage.
    EXPECT_THROW(dawg.completions(found[0].payload, 6, 16), core::ValueError);
    // The stored payloads are four bytes long: with 6 asked for they end too soon, with 2 they run
    // on too far, and both raise.
    EXPECT_THROW(dawg.completions(found[0].payload, 2, 16), core::ValueError);
}

TEST(IntDawg, FindsExactKeysOnly) {
    const Dawg dawg = Dawg::from_bytes(MorphDictionary::int_dawg_file(
        {{MorphDictionary::cp1251("стали:VERB"), 250000}, {"a:b", 7}}));
    EXPECT_EQ(dawg.find(MorphDictionary::cp1251("стали:VERB")), 250000);
    EXPECT_EQ(dawg.find("a:b"), 7);
    // The path to a:b runs through a: but no value ends there, so a prefix gives nothing rather
    // than 0.
    EXPECT_FALSE(dawg.find("a:").has_value());
    EXPECT_FALSE(dawg.find("a:bc").has_value());
}

struct FileCase {
    const char* name;
    std::size_t keep;     // bytes of a valid file kept (SIZE_MAX: all)
    std::size_t patch_at; // where to write patch (SIZE_MAX: nowhere)
    std::uint32_t patch;  // a little-endian 32-bit value
    // SIZE_MAX stands for the guide's start, byte 1028, which the test works out from 256 units.
    std::uint64_t offset; // the offset the refusal names
};

class DamagedDawg : public testing::TestWithParam<FileCase> {};

TEST_P(DamagedDawg, IsRefusedWithItsOffset) {
    const auto& row = GetParam();
    std::string bytes = MorphDictionary::dawg_file({MorphDictionary::payload_key("кот", {1, 1})});
    const std::uint64_t guide_at = 4 + 4 * std::uint64_t{256};
    // The cut comes before the patch, and the patch writes four bytes without a check, so a row
    // that uses both must keep at least patch_at + 4 bytes.
    if (row.keep != SIZE_MAX) {
        bytes.resize(row.keep);
    }
    if (row.patch_at != SIZE_MAX) {
        std::memcpy(bytes.data() + row.patch_at, &row.patch, 4);
    }
    try {
        Dawg::from_bytes(bytes);
        FAIL() << "accepted";
    } catch (const core::ValueError& failure) {
        ASSERT_TRUE(failure.offset().has_value());
        EXPECT_EQ(*failure.offset(), row.offset == SIZE_MAX ? guide_at : row.offset);
    }
}

// A whole file is 4 + 4 * 256 bytes up to the guide, 4 of guide count and 256 guide units of 2
// bytes, 1,544 in all; 1030 cuts into the guide count and 1542 drops the last guide unit. Unit i
// starts at 4 + 4i, so the patches at 4 and 8 hit the root and unit 1.
INSTANTIATE_TEST_SUITE_P(
    Reader, DamagedDawg,
    testing::Values(FileCase{"empty", 0, SIZE_MAX, 0, 0},
                    FileCase{"three_bytes", 3, SIZE_MAX, 0, 0},
                    FileCase{"no_units", SIZE_MAX, 0, 0, 0},
                    FileCase{"units_cut", 100, SIZE_MAX, 0, 0},
                    FileCase{"guide_count_cut", 1030, SIZE_MAX, 0, 0},
                    FileCase{"guide_units_cut", 1542, SIZE_MAX, 0, SIZE_MAX},
                    FileCase{"guide_count_wrong", SIZE_MAX, 1028, 255, SIZE_MAX},
                    FileCase{"offset_out_of_range", SIZE_MAX, 8, 0x1FFFFFu << 10, 8},
                    FileCase{"root_is_a_value_unit", SIZE_MAX, 4, 0xFFFFFC00u, 4}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
