/*
 * Checks the regular expression wrapper from its callers' side. A table drives find_all over white
 * space, character classes, digits, empty matches and flags; separate tests cover groups, searches
 * from an offset, replacement and refusals. Subjects are UTF-8 and match positions are byte
 * offsets into them, so much of the table uses characters of more than one byte.
 */
#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/pattern.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_support::PrintTo;

// `matches` lists the matched texts in the order they occur; an empty list means that nothing may
// match.
struct FindCase {
    std::string name;
    std::string pattern;
    std::uint32_t flags;
    std::string subject;
    std::vector<std::string> matches;
};

class PatternFindAll : public testing::TestWithParam<FindCase> {};

TEST_P(PatternFindAll, FindsWhatTheHostFinds) {
    const FindCase& c = GetParam();
    const core::Pattern pattern(c.pattern, c.flags);
    std::vector<std::string> found;
    for (const core::Pattern::Match& match : pattern.find_all(c.subject)) {
        // start and end are byte offsets with end exclusive, so they can cut the subject directly,
        // even where it holds Cyrillic.
        found.push_back(c.subject.substr(match.start, match.end - match.start));
    }
    EXPECT_EQ(found, c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatternFindAll,
    testing::Values(
        // The host's white space: no-break and ideographic spaces are in it, the zero-width
        // space is not.
        FindCase{"SpaceIsTheHostsSet",
                 R"(\s+)",
                 core::Pattern::NONE,
                 "a\u00a0b\u3000c\u200bd\x1f",
                 {"\u00a0", "\u3000", "\x1f"}},
        FindCase{
            "SpaceInsideAClass", R"([\s,]+)", core::Pattern::NONE, "a,\u00a0b c", {",\u00a0", " "}},
        // A "]" right after "[" or "[^" is a member, so the class goes on to the next one.
        FindCase{
            "BracketFirstInAClass", R"([]\s]+)", core::Pattern::NONE, "a] \u2003b", {"] \u2003"}},
        FindCase{"BracketFirstInANegatedClass",
                 R"([^]\s]+)",
                 core::Pattern::NONE,
                 "ab]c\u00a0d",
                 {"ab", "c", "d"}},
        FindCase{"EscapedSIsLiteral", R"(\\s)", core::Pattern::NONE, "\\s \\", {"\\s"}},
        FindCase{"DigitsOfAnyScript",
                 R"(\d+)",
                 core::Pattern::NONE,
                 "v12 \u0661\u0662",
                 {"12", "\u0661\u0662"}},
        // An empty match steps over one whole character, never into a UTF-8 sequence.
        FindCase{"EmptyMatchesStepByCharacter", "x*", core::Pattern::NONE, "ёx", {"", "x", ""}},
        FindCase{"IgnoreCaseCyrillic",
                 "ёлка",
                 core::Pattern::IGNORE_CASE,
                 "ЁЛКА Ёлка",
                 {"ЁЛКА", "Ёлка"}},
        FindCase{
            "MultilineAnchors", R"(^\w+)", core::Pattern::MULTILINE, "один\nдва", {"один", "два"}},
        FindCase{"DotAllCrossesLines",
                 "<a>.*</a>",
                 core::Pattern::DOT_ALL,
                 "<a>1\n2</a>",
                 {"<a>1\n2</a>"}},
        FindCase{
            "DotStopsAtLineEndWithoutDotAll", "<a>.*</a>", core::Pattern::NONE, "<a>1\n2</a>", {}}),
    [](const testing::TestParamInfo<FindCase>& row) { return row.param.name; });

// Group 0 is the whole match. The digits are optional, and a group that took no part, as in "бэ=",
// is reported as an empty string.
TEST(Pattern, GroupsSearchesAndReplacements) {
    const core::Pattern numbers(R"((\w+)=(\d+)?)");
    std::vector<std::vector<std::string>> seen;
    numbers.for_each_groups("a=1 бэ= c=22", [&](const core::Pattern::Groups& groups) {
        seen.emplace_back(groups.begin(), groups.end());
    });
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{
                        {"a=1", "a", "1"}, {"бэ=", "бэ", ""}, {"c=22", "c", "22"}}));
    const std::optional<core::Pattern::Groups> first = numbers.first_groups("x y=7");
    ASSERT_TRUE(first.has_value());
    // The "x" is passed over because a space, not "=", follows it, so the first match starts at
    // "y".
    EXPECT_EQ((*first)[1], "y");
    EXPECT_FALSE(numbers.first_groups("нет").has_value());

    EXPECT_TRUE(numbers.search("..k=.."));
    // The trailing space is enough to fail a full match, while search accepts text on both sides.
    EXPECT_FALSE(numbers.full_match("k=1 "));
    EXPECT_TRUE(numbers.full_match("k=1"));
    EXPECT_EQ(numbers.replace_all("a=1, b=", "#"), "#, #");

    core::Pattern::Match found{};
    // A look-behind sees the text before the offset.
    const core::Pattern after_digit(R"((?<=\d)\w)");
    ASSERT_TRUE(after_digit.search_from("1a2b", 2, found));
    // At offset 2 the "2" follows "a" and does not match; "b" at 3 follows a digit and does.
    EXPECT_EQ(found.start, 3U);
    // match_prefix must match exactly at the offset: 1 is the "=", so it fails although "b=2"
    // comes later. From 4 the match ends at 7, counted from the start of the subject.
    EXPECT_FALSE(numbers.match_prefix("a=1 b=2", 1, found));
    ASSERT_TRUE(numbers.match_prefix("a=1 b=2", 4, found));
    EXPECT_EQ(found.end, 7U);
}

TEST(Pattern, RefusesBadSourcesAndInvalidSubjects) {
    try {
        const core::Pattern broken("(a");
        FAIL() << "an unclosed group compiled";
    } catch (const std::logic_error& error) {
        // rfind with position 0 is a starts-with test. The text after the prefix is left open, and
        // offset 2 is the end of "(a", where the bracket is still unclosed.
        EXPECT_EQ(std::string(error.what()).rfind("pattern does not compile at 2: ", 0), 0U)
            << error.what();
    }
    const core::Pattern any(".");
    // The leading "a" would match "." by itself, yet each call refuses the subject because of its
    // last byte.
    const std::string invalid = "a\xff";
    EXPECT_THROW((void)any.find_all(invalid), core::UnicodeDecodeError);
    EXPECT_THROW((void)any.search(invalid), core::UnicodeDecodeError);
    EXPECT_THROW((void)any.full_match(invalid), core::UnicodeDecodeError);
    EXPECT_THROW((void)any.replace_all(invalid, ""), core::UnicodeDecodeError);
}

} // namespace
