#include "core/sequence_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MatcherCase {
    const char *name;
    std::u32string a;
    std::u32string b;
    bool autojunk;
    std::vector<core::MatchingBlock> blocks;
    std::vector<core::Opcode> opcodes;
    core::MatchingBlock longest;
};

class KnownOutputs : public testing::TestWithParam<MatcherCase> {};

TEST_P(KnownOutputs, EqualTheHostMatcher) {
    const MatcherCase &c = GetParam();
    core::SequenceMatcher matcher(c.a, c.b, {.autojunk = c.autojunk});
    EXPECT_EQ(matcher.get_matching_blocks(), c.blocks);
    EXPECT_EQ(matcher.get_opcodes(), c.opcodes);
    // The index survives the block search: a fresh query gives the same answer.
    const core::MatchingBlock longest = matcher.find_longest_match(0, c.a.size(), 0, c.b.size());
    EXPECT_EQ(longest, c.longest);
}

// Expected values computed with the host's difflib.SequenceMatcher(None, a, b,
// autojunk=...): matching blocks, opcodes and find_longest_match over the whole ranges.
INSTANTIATE_TEST_SUITE_P(
    SequenceMatcher, KnownOutputs,
    testing::Values(
        MatcherCase{"empty_both", U"", U"", true, {{0, 0, 0}}, {}, {0, 0, 0}},
        MatcherCase{"insert_into_empty",
                    U"",
                    U"abc",
                    true,
                    {{0, 3, 0}},
                    {{"insert", 0, 0, 0, 3}},
                    {0, 0, 0}},
        MatcherCase{
            "delete_all", U"abc", U"", true, {{3, 0, 0}}, {{"delete", 0, 3, 0, 0}}, {0, 0, 0}},
        MatcherCase{"same",
                    U"abcd",
                    U"abcd",
                    true,
                    {{0, 0, 4}, {4, 4, 0}},
                    {{"equal", 0, 4, 0, 4}},
                    {0, 0, 4}},
        MatcherCase{"classic",
                    U"qabxcd",
                    U"abycdf",
                    true,
                    {{1, 0, 2}, {4, 3, 2}, {6, 6, 0}},
                    {{"delete", 0, 1, 0, 0},
                     {"equal", 1, 3, 0, 2},
                     {"replace", 3, 4, 2, 3},
                     {"equal", 4, 6, 3, 5},
                     {"insert", 6, 6, 5, 6}},
                    {1, 0, 2}},
        MatcherCase{"private_thread",
                    U"private Thread currentThread;",
                    U"private volatile Thread currentThread;",
                    true,
                    {{0, 0, 6}, {6, 15, 23}, {29, 38, 0}},
                    {{"equal", 0, 6, 0, 6}, {"insert", 6, 6, 6, 15}, {"equal", 6, 29, 15, 38}},
                    {6, 15, 23}},
        MatcherCase{"run_boundary_insert",
                    U"abcd",
                    U"abXcd",
                    true,
                    {{0, 0, 2}, {2, 3, 2}, {4, 5, 0}},
                    {{"equal", 0, 2, 0, 2}, {"insert", 2, 2, 2, 3}, {"equal", 2, 4, 3, 5}},
                    {0, 0, 2}},
        MatcherCase{"replace_middle",
                    U"abcdef",
                    U"abXYZef",
                    true,
                    {{0, 0, 2}, {4, 5, 2}, {6, 7, 0}},
                    {{"equal", 0, 2, 0, 2}, {"replace", 2, 4, 2, 5}, {"equal", 4, 6, 5, 7}},
                    {0, 0, 2}},
        MatcherCase{"cyrillic",
                    U"\U0000041F\U00000440\U00000438\U00000432\U00000435\U00000442, "
                    U"\U0000043C\U00000438\U00000440",
                    U"\U0000041F\U00000440\U00000438\U00000432\U00000435\U00000442 "
                    U"\U0000043C\U00000438\U00000440!",
                    true,
                    {{0, 0, 6}, {7, 6, 4}, {11, 11, 0}},
                    {{"equal", 0, 6, 0, 6},
                     {"delete", 6, 7, 6, 6},
                     {"equal", 7, 11, 6, 10},
                     {"insert", 11, 11, 10, 11}},
                    {0, 0, 6}},
        MatcherCase{"surrogate_pair",
                    U"a\U0001F600b",
                    U"a\U0001F601b\U0001F600",
                    true,
                    {{0, 0, 1}, {1, 3, 1}, {3, 4, 0}},
                    {{"equal", 0, 1, 0, 1},
                     {"insert", 1, 1, 1, 3},
                     {"equal", 1, 2, 3, 4},
                     {"delete", 2, 3, 4, 4}},
                    {0, 0, 1}},
        MatcherCase{
            "repeats", U"aaaabbbb", U"cc", true, {{8, 2, 0}}, {{"replace", 0, 8, 0, 2}}, {0, 0, 0}},
        MatcherCase{"earliest_longest",
                    U"abxab",
                    U"ab",
                    true,
                    {{0, 0, 2}, {5, 2, 0}},
                    {{"equal", 0, 2, 0, 2}, {"delete", 2, 5, 2, 2}},
                    {0, 0, 2}},
        MatcherCase{"hello_world",
                    U"Hello world",
                    U"Hello, world",
                    true,
                    {{0, 0, 5}, {5, 6, 6}, {11, 12, 0}},
                    {{"equal", 0, 5, 0, 5}, {"insert", 5, 5, 5, 6}, {"equal", 5, 11, 6, 12}},
                    {5, 6, 6}},
        MatcherCase{
            "popular_spaces",
            U"bab aa ab a aaabbaaa ba aa   a  baaa abba a b  aa   aba  a a ab  bbb bbbaa aa b bb "
            U"bb aa bababba a  bb b b baabb  aa  b   bb b babba abaaba abbbaabb bab b bb baaaaaa "
            U"aab abbaab b  ba      ab  bbbbab baaaabaab aaa a ab aaa ba bb bbaabbbbbaaa b bb a aa "
            U"ba  a b a",
            U"  b b bbbcbbc aa c b c  ababcb bcac aacbcbc acccabbbabcbc bbaaabcbba b b  cba "
            U"ccbbacbabbbcaa caabb aacaac b ccb bcbcacc abcab ab b bcbaccbbbcc cb  a a ccac  aabaa "
            U" ab bc cbc a abca aa aba aca c babab abb  b cb  a aaabcbcaccc bb bbc abaa cba",
            true,
            {{260, 240, 0}},
            {{"replace", 0, 260, 0, 240}},
            {0, 0, 0}},
        MatcherCase{
            "popular_spaces_no_autojunk",
            U"bab aa ab a aaabbaaa ba aa   a  baaa abba a b  aa   aba  a a ab  bbb bbbaa aa b bb "
            U"bb aa bababba a  bb b b baabb  aa  b   bb b babba abaaba abbbaabb bab b bb baaaaaa "
            U"aab abbaab b  ba      ab  bbbbab baaaabaab aaa a ab aaa ba bb bbaabbbbbaaa b bb a aa "
            U"ba  a b a",
            U"  b b bbbcbbc aa c b c  ababcb bcac aacbcbc acccabbbabcbc bbaaabcbba b b  cba "
            U"ccbbacbabbbcaa caabb aacaac b ccb bcbcacc abcab ab b bcbaccbbbcc cb  a a ccac  aabaa "
            U" ab bc cbc a abca aa aba aca c babab abb  b cb  a aaabcbcaccc bb bbc abaa cba",
            false,
            {{0, 25, 3},
             {3, 180, 6},
             {9, 210, 7},
             {16, 218, 1},
             {17, 220, 1},
             {79, 224, 6},
             {132, 231, 5},
             {137, 238, 2},
             {260, 240, 0}},
            {{"insert", 0, 0, 0, 25},
             {"equal", 0, 3, 25, 28},
             {"insert", 3, 3, 28, 180},
             {"equal", 3, 9, 180, 186},
             {"insert", 9, 9, 186, 210},
             {"equal", 9, 16, 210, 217},
             {"insert", 16, 16, 217, 218},
             {"equal", 16, 17, 218, 219},
             {"insert", 17, 17, 219, 220},
             {"equal", 17, 18, 220, 221},
             {"replace", 18, 79, 221, 224},
             {"equal", 79, 85, 224, 230},
             {"replace", 85, 132, 230, 231},
             {"equal", 132, 137, 231, 236},
             {"insert", 137, 137, 236, 238},
             {"equal", 137, 139, 238, 240},
             {"delete", 139, 260, 240, 240}},
            {9, 210, 7}},
        MatcherCase{
            "popular_words",
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word word end",
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word wurd end!",
            true,
            {{0, 0, 246}, {247, 247, 6}, {253, 254, 0}},
            {{"equal", 0, 246, 0, 246},
             {"replace", 246, 247, 246, 247},
             {"equal", 247, 253, 247, 253},
             {"insert", 253, 253, 253, 254}},
            {247, 247, 6}},
        MatcherCase{
            "popular_words_no_autojunk",
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word word end",
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word word word "
            U"word word word word word word word word word word word word word word word wurd end!",
            false,
            {{0, 0, 246}, {247, 247, 6}, {253, 254, 0}},
            {{"equal", 0, 246, 0, 246},
             {"replace", 246, 247, 246, 247},
             {"equal", 247, 253, 247, 253},
             {"insert", 253, 253, 253, 254}},
            {0, 0, 246}}),
    [](const testing::TestParamInfo<MatcherCase> &param_info) {
        return std::string(param_info.param.name);
    });

TEST(SequenceMatcher, SubrangeSearchStaysInsideItsBounds) {
    core::SequenceMatcher matcher(U" abcd", U"abcd abcd", {.autojunk = false});
    EXPECT_EQ(matcher.find_longest_match(0, 5, 0, 9), (core::MatchingBlock{0, 4, 5}));
    EXPECT_EQ(matcher.find_longest_match(1, 5, 0, 4), (core::MatchingBlock{1, 0, 4}));
    EXPECT_EQ(matcher.find_longest_match(1, 3, 6, 9), (core::MatchingBlock{2, 6, 1}));
}

} // namespace
