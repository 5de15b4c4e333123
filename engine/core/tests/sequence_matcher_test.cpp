/*
 * Checks core::SequenceMatcher against fixed results taken from Python's difflib. Each table row
 * becomes one run of a parameterised test: its two texts and its autojunk flag build a matcher,
 * whose matching blocks, opcodes and whole-range longest match are compared with the row. The
 * three questions go to one matcher object in turn, so the later answers also depend on the
 * earlier calls leaving its state intact. A separate test searches windows smaller than the texts.
 * The expectations are literals, so changing a row's text or flag means computing its results
 * again.
 */
#include "case_name.hpp"
#include "core/sequence_matcher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

// Rows are filled by position, so inserting or reordering fields shifts the values in the table.
// The struct shares the unnamed namespace with the PrintTo using-declaration because gtest finds
// that printing hook by argument-dependent lookup, which looks in the namespace of the printed
// type.
struct MatcherCase {
    // Becomes the last part of the gtest test name, so it must be unique within the table and hold
    // only ASCII letters, digits and underscores. The rows pass string literals, whose storage
    // lasts for the whole program, so the bare pointer stays valid.
    const char* name;
    // Positions count code points, not UTF-16 units. In surrogate_pair the texts have 3 and 4
    // characters, so the closing block is {3, 4, 0}; in UTF-16 they would have 4 and 6 units, and
    // U+1F600 and U+1F601 would share their first unit, 0xD83D.
    std::u32string a;
    // As in difflib, popularity is counted in b alone, so the length limits in the table concern
    // this text: boundary_199 and boundary_200 use the same a and differ by one more leading x in
    // b.
    std::u32string b;
    // Turns on difflib's popularity rule: once b has 200 elements, a character found there more
    // than len(b) / 100 + 1 times (whole-number division) cannot start a match, though a match may
    // still grow over it. In limit_of_300 the limit is 300 / 100 + 1 = 4, so the four x match at
    // {1, 50, 4} while the five y end up in a replace.
    bool autojunk;
    // A block {i, j, n} says that a[i, i+n) equals b[j, j+n). The list ends with the zero-length
    // block {len(a), len(b), 0}, so two empty texts still give {0, 0, 0}. Blocks that touch in
    // both texts are merged; run_boundary_insert keeps {0, 0, 2} and {2, 3, 2} apart because they
    // touch in a but not in b.
    std::vector<core::MatchingBlock> blocks;
    // A tag and two half-open ranges, one in a and one in b. Each opcode starts where the previous
    // one ended, so together they cover both texts; two empty texts have none. An insert has an
    // empty range in a, a delete an empty range in b.
    std::vector<core::Opcode> opcodes;
    // The answer for the full ranges, which need not be the longest entry of `blocks`. In
    // popular_words the letters of "word" and the space are popular, so the search starts from the
    // rare e and n and grows to "rd end", {247, 247, 6}. The 246-character run appears only when
    // the part to the left is searched: nothing rare matches there, and the empty match at {0, 0}
    // grows over equal characters. Without autojunk the same texts give {0, 0, 246}.
    core::MatchingBlock longest;
};

class KnownOutputs : public testing::TestWithParam<MatcherCase> {};

// The checks are EXPECT and not ASSERT, so a row that fails on its blocks still reports its
// opcodes and longest match, which helps tell a wrong search from a wrong conversion of blocks
// into opcodes.
TEST_P(KnownOutputs, EqualTheHostMatcher) {
    const MatcherCase& c = GetParam();
    // The flag alone can change the whole result. In popular_spaces b has 240 characters drawn
    // from a, b, c and the space, all of them above the limit of 3, so the answer is one replace;
    // the same texts with the flag off have a longest match of {9, 210, 7}.
    core::SequenceMatcher matcher(c.a, c.b, {.autojunk = c.autojunk});
    // difflib takes the longest match, then searches the parts to its left and right the same way.
    // In classic the first match is ab at {1, 0, 2}; to its right cd gives {4, 3, 2}, and to its
    // left b has nothing to search.
    EXPECT_EQ(matcher.get_matching_blocks(), c.blocks);
    // Opcodes follow from the gaps between consecutive blocks: a gap in both texts is a replace,
    // in a alone a delete, in b alone an insert. In replace_middle the blocks {0, 0, 2} and {4, 5,
    // 2} leave a[2, 4) and b[2, 5), hence {"replace", 2, 4, 2, 5}. The zero-length last block
    // brings out the tail after the last match and adds no "equal" of its own.
    EXPECT_EQ(matcher.get_opcodes(), c.opcodes);
    // The index survives the block search: a fresh query gives the same answer.
    const core::MatchingBlock longest = matcher.find_longest_match(0, c.a.size(), 0, c.b.size());
    // Ties go to the match that starts earliest in a, then earliest in b: in earliest_longest ab
    // stands in a at 0 and at 3, and {0, 0, 2} wins. With no match the result is the two lower
    // bounds and length 0, as in repeats.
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
            {0, 0, 246}},
        MatcherCase{
            "boundary_199",
            U"x\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436\U00000437"
            U"\U00000438\U00000439x",
            U"xxxxxxxxx\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D",
            true,
            {{0, 8, 11}, {12, 199, 0}},
            {{"insert", 0, 0, 0, 8}, {"equal", 0, 11, 8, 19}, {"replace", 11, 12, 19, 199}},
            {0, 8, 11}},
        MatcherCase{
            "boundary_200",
            U"x\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436\U00000437"
            U"\U00000438\U00000439x",
            U"xxxxxxxxxx\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D\U0000044E"
            U"\U0000044F\U00000430\U00000431\U00000432\U00000433\U00000434\U00000435\U00000436"
            U"\U00000437\U00000438\U00000439\U0000043A\U0000043B\U0000043C\U0000043D\U0000043E"
            U"\U0000043F\U00000440\U00000441\U00000442\U00000443\U00000444\U00000445\U00000446"
            U"\U00000447\U00000448\U00000449\U0000044A\U0000044B\U0000044C\U0000044D",
            true,
            {{0, 0, 1}, {12, 200, 0}},
            {{"equal", 0, 1, 0, 1}, {"replace", 1, 12, 1, 200}},
            {0, 0, 1}},
        MatcherCase{
            "limit_of_300",
            U"qxxxxyyyyyq",
            U"\U00004E00\U00004E01\U00004E02\U00004E03\U00004E04\U00004E05\U00004E06\U00004E07"
            U"\U00004E08\U00004E09\U00004E0A\U00004E0B\U00004E0C\U00004E0D\U00004E0E\U00004E0F"
            U"\U00004E10\U00004E11\U00004E12\U00004E13\U00004E14\U00004E15\U00004E16\U00004E17"
            U"\U00004E18\U00004E19\U00004E1A\U00004E1B\U00004E1C\U00004E1D\U00004E1E\U00004E1F"
            U"\U00004E20\U00004E21\U00004E22\U00004E23\U00004E24\U00004E25\U00004E26\U00004E27"
            U"\U00004E28\U00004E29\U00004E2A\U00004E2B\U00004E2C\U00004E2D\U00004E2E\U00004E2F"
            U"\U00004E30\U00004E31xxxx\U00004E32\U00004E33\U00004E34\U00004E35\U00004E36\U00004E37"
            U"\U00004E38\U00004E39\U00004E3A\U00004E3B\U00004E3C\U00004E3D\U00004E3E\U00004E3F"
            U"\U00004E40\U00004E41\U00004E42\U00004E43\U00004E44\U00004E45\U00004E46\U00004E47"
            U"\U00004E48\U00004E49\U00004E4A\U00004E4B\U00004E4C\U00004E4D\U00004E4E\U00004E4F"
            U"\U00004E50\U00004E51\U00004E52\U00004E53\U00004E54\U00004E55\U00004E56\U00004E57"
            U"\U00004E58\U00004E59\U00004E5A\U00004E5B\U00004E5C\U00004E5D\U00004E5E\U00004E5F"
            U"\U00004E60\U00004E61\U00004E62\U00004E63yyyyy\U00004E64\U00004E65\U00004E66\U00004E67"
            U"\U00004E68\U00004E69\U00004E6A\U00004E6B\U00004E6C\U00004E6D\U00004E6E\U00004E6F"
            U"\U00004E70\U00004E71\U00004E72\U00004E73\U00004E74\U00004E75\U00004E76\U00004E77"
            U"\U00004E78\U00004E79\U00004E7A\U00004E7B\U00004E7C\U00004E7D\U00004E7E\U00004E7F"
            U"\U00004E80\U00004E81\U00004E82\U00004E83\U00004E84\U00004E85\U00004E86\U00004E87"
            U"\U00004E88\U00004E89\U00004E8A\U00004E8B\U00004E8C\U00004E8D\U00004E8E\U00004E8F"
            U"\U00004E90\U00004E91\U00004E92\U00004E93\U00004E94\U00004E95\U00004E96\U00004E97"
            U"\U00004E98\U00004E99\U00004E9A\U00004E9B\U00004E9C\U00004E9D\U00004E9E\U00004E9F"
            U"\U00004EA0\U00004EA1\U00004EA2\U00004EA3\U00004EA4\U00004EA5\U00004EA6\U00004EA7"
            U"\U00004EA8\U00004EA9\U00004EAA\U00004EAB\U00004EAC\U00004EAD\U00004EAE\U00004EAF"
            U"\U00004EB0\U00004EB1\U00004EB2\U00004EB3\U00004EB4\U00004EB5\U00004EB6\U00004EB7"
            U"\U00004EB8\U00004EB9\U00004EBA\U00004EBB\U00004EBC\U00004EBD\U00004EBE\U00004EBF"
            U"\U00004EC0\U00004EC1\U00004EC2\U00004EC3\U00004EC4\U00004EC5\U00004EC6\U00004EC7"
            U"\U00004EC8\U00004EC9\U00004ECA\U00004ECB\U00004ECC\U00004ECD\U00004ECE\U00004ECF"
            U"\U00004ED0\U00004ED1\U00004ED2\U00004ED3\U00004ED4\U00004ED5\U00004ED6\U00004ED7"
            U"\U00004ED8\U00004ED9\U00004EDA\U00004EDB\U00004EDC\U00004EDD\U00004EDE\U00004EDF"
            U"\U00004EE0\U00004EE1\U00004EE2\U00004EE3\U00004EE4\U00004EE5\U00004EE6\U00004EE7"
            U"\U00004EE8\U00004EE9\U00004EEA\U00004EEB\U00004EEC\U00004EED\U00004EEE\U00004EEF"
            U"\U00004EF0\U00004EF1\U00004EF2\U00004EF3\U00004EF4\U00004EF5\U00004EF6\U00004EF7"
            U"\U00004EF8\U00004EF9\U00004EFA\U00004EFB\U00004EFC\U00004EFD\U00004EFE\U00004EFF"
            U"\U00004F00\U00004F01\U00004F02\U00004F03\U00004F04\U00004F05\U00004F06\U00004F07"
            U"\U00004F08\U00004F09\U00004F0A\U00004F0B\U00004F0C\U00004F0D\U00004F0E\U00004F0F"
            U"\U00004F10\U00004F11\U00004F12\U00004F13\U00004F14\U00004F15\U00004F16\U00004F17"
            U"\U00004F18\U00004F19\U00004F1A\U00004F1B\U00004F1C\U00004F1D\U00004F1E\U00004F1F"
            U"\U00004F20\U00004F21\U00004F22",
            true,
            {{1, 50, 4}, {11, 300, 0}},
            {{"replace", 0, 1, 0, 50}, {"equal", 1, 5, 50, 54}, {"replace", 5, 11, 54, 300}},
            {1, 50, 4}}),
    [](const testing::TestParamInfo<MatcherCase>& param_info) {
        // Names the run after its row, not its index, so a row added in the middle does not rename
        // the later ones and a single case can be picked with --gtest_filter.
        return std::string(param_info.param.name);
    });

// The arguments are two half-open windows, first in a and then in b, and the result holds
// positions in the full texts, not offsets into the windows. One matcher answers the three
// searches, so a query must leave nothing behind that alters the next.
TEST(SequenceMatcher, SubrangeSearchStaysInsideItsBounds) {
    core::SequenceMatcher matcher(U" abcd", U"abcd abcd", {.autojunk = false});
    // The leading space lets " abcd" match in full at b[4, 9), and its 5 characters beat the
    // earlier abcd at b[0, 4). The parentheses around the expected block are required, since the
    // preprocessor splits macro arguments at commas inside braces.
    EXPECT_EQ(matcher.find_longest_match(0, 5, 0, 9), (core::MatchingBlock{0, 4, 5}));
    // Starting a at 1 drops the space, and ending b at 4 leaves only the first abcd, so the match
    // moves from b position 4 to 0.
    EXPECT_EQ(matcher.find_longest_match(1, 5, 0, 4), (core::MatchingBlock{1, 0, 4}));
    // The windows are ab and bcd, which share only b. The texts agree further, as a[2, 5) and b[6,
    // 9) are both bcd, but the match has to stop at the upper bound 3 of a, giving length 1.
    EXPECT_EQ(matcher.find_longest_match(1, 3, 6, 9), (core::MatchingBlock{2, 6, 1}));
}

} // namespace
