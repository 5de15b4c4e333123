/*
 * Checks how Lua-like source text is cut into tokens and how quoted literals are turned into their
 * values. _lex skips whitespace and comments and yields names, strings and single punctuation
 * characters with positions, and its token list gives the decoded value of a string by token
 * index. _decode_short is also called directly on a literal with its quotes, which reaches escapes
 * without the lexer's own scan. Some literals behave differently on the two routes, so both are
 * covered.
 */
#include "case_name.hpp"
#include "layers.hpp"
#include "refusal.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::PrintTo;

using comp_codec::detail::_decode_short;
using comp_codec::detail::_lex;
using comp_codec::detail::Token;
using comp_codec::detail::TokenKind;
using comp_codec_tests::CaseName;
using comp_codec_tests::expect_refusal;

// Copies each token's text into an owned string, because the tokens only view the source.
std::vector<std::string> texts(const comp_codec::detail::TokenList& tokens) {
    std::vector<std::string> out;
    for (const Token& token : tokens) {
        out.emplace_back(token.text);
    }
    return out;
}

TEST(Lexer, NameEqualsStringHasExactPositionsAndValue) {
    const auto tokens = _lex("a = \"x\"");
    ASSERT_EQ(tokens.size(), 3u);
    // Positions are a start and an exclusive end, so the one-character name covers 0 to 1.
    EXPECT_EQ(tokens[0], (Token{"a", 0, 1, TokenKind::name, 0}));
    EXPECT_EQ(tokens[1], (Token{"=", 2, 3, TokenKind::punct, 0}));
    EXPECT_EQ(tokens[2], (Token{"\"x\"", 4, 7, TokenKind::string, 0}));
    // The index is that of the token, not of the string, and a token that is not a string has no
    // value.
    EXPECT_EQ(tokens.value(0), std::nullopt);
    EXPECT_EQ(tokens.value(2), "x");
}

TEST(Lexer, PositionsCountCodePointsNotBytes) {
    // Cyrillic outside literals: one punct token per character.
    const auto tokens = _lex("Ок = 'тест'");
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0], (Token{"О", 0, 1, TokenKind::punct, 0}));
    EXPECT_EQ(tokens[1], (Token{"к", 1, 2, TokenKind::punct, 0}));
    EXPECT_EQ(tokens[2].start, 3u);
    // Counted in bytes the literal would start at 7, since each Cyrillic letter takes two; counted
    // in code points it starts at 5 and ends at 11, quotes included.
    EXPECT_EQ(tokens[3], (Token{"'тест'", 5, 11, TokenKind::string, 0}));
    EXPECT_EQ(tokens.value(3), "тест");
}

TEST(Lexer, WhitespaceAndCommentsYieldNothing) {
    EXPECT_TRUE(_lex("").empty());
    // A no-break space, an ideographic space and a byte order mark are skipped like ASCII blanks.
    EXPECT_TRUE(_lex(" \t\r\n\u00a0\u3000\ufeff").empty());
    EXPECT_TRUE(_lex("-- line\n--[[ long\n comment ]]\n--[==[ x ]==]").empty());
    EXPECT_TRUE(_lex("--").empty());
}

TEST(Lexer, ByteOrderMarkBetweenTokensIsSkippedButKeptInLiterals) {
    const auto tokens = _lex("\ufeffa\ufeff\"\ufeffb\"");
    ASSERT_EQ(tokens.size(), 2u);
    // A skipped mark still takes up a position: the marks are at 0 and 2, the name at 1 and the
    // string at 3.
    EXPECT_EQ(tokens[0].start, 1u);
    EXPECT_EQ(tokens[1].start, 3u);
    EXPECT_EQ(tokens.value(1), "\ufeffb");
}

TEST(Lexer, CommentForms) {
    // "--[" followed by a letter is a line comment; the next line still counts.
    EXPECT_EQ(texts(_lex("--[x ]] \nb")), std::vector<std::string>{"b"});
    EXPECT_EQ(texts(_lex("a --[[ } ]] b")), (std::vector<std::string>{"a", "b"}));
    // A lone carriage return ends a line comment, so the name after it is a token.
    EXPECT_EQ(texts(_lex("a -- c\rb")), (std::vector<std::string>{"a", "b"}));
}

TEST(Lexer, LongStringsEndOnlyAtTheirOwnLevel) {
    // The opening has two equals signs, so neither "]]" nor "]=]" closes it and both stay in the
    // value.
    const auto tokens = _lex("[==[a]]b]=]c]==]");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].kind, TokenKind::string);
    EXPECT_EQ(tokens[0].text, "[==[a]]b]=]c]==]");
    EXPECT_EQ(tokens.value(0), "a]]b]=]c");
}

// One line break right after the opening brackets is dropped, and CR LF counts as one; a second
// break is kept. In the last line "\r\n\r" shrinks to "\n\r" and then to "\n", so four letters end
// up separated by three breaks.
TEST(Lexer, LongStringLineBreaks) {
    EXPECT_EQ(_lex("[[\r\nx]]").value(0), "x");
    EXPECT_EQ(_lex("[[\n\nx]]").value(0), "\nx");
    // CR LF first, then LF CR, then lone CR: "\r\n\r" is one break, not two.
    EXPECT_EQ(_lex("[[a\r\n\rb\n\rc\rd]]").value(0), "a\nb\nc\nd");
}

TEST(Lexer, PunctuationIsOneCharacterEach) {
    // Numbers are not read as units: "1.5" gives three tokens, "1e5" splits before the letter, and
    // "==" gives two. A single "[" opens no long string.
    EXPECT_EQ(texts(_lex("1.5 1e5 == [ x")),
              (std::vector<std::string>{"1", ".", "5", "1", "e5", "=", "=", "[", "x"}));
    const std::string source("}\0", 2); // the tokens view it
    const auto tokens = _lex(source);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].text, std::string(1, '\0'));
    EXPECT_EQ(tokens[1].kind, TokenKind::punct);
}

TEST(Lexer, EscapedLineBreaksContinueALiteral) {
    // The C++ escapes produce a real backslash followed by a real line break. CR LF after the
    // backslash is one break in the value, and \z removes all the whitespace after it, line breaks
    // included.
    EXPECT_EQ(_lex("\"a\\\nb\"").value(0), "a\nb");
    EXPECT_EQ(_lex("\"a\\\r\nb\"").value(0), "a\nb");
    EXPECT_EQ(_lex("'a\\z \n\t b'").value(0), "ab");
    EXPECT_EQ(_lex("'it\\'s \"x\"'").value(0), "it's \"x\"");
}

TEST(Lexer, TokenLimitIsInclusive) {
    std::string text;
    text.reserve(2000000);
    // Each semicolon is a token of its own, so the text length equals the token count.
    for (int i = 0; i < 1000000; ++i) {
        text += ";";
    }
    EXPECT_EQ(_lex(text).size(), 1000000u);
    text += ";";
    expect_refusal([&] { _lex(text); }, "Too many Fusion syntax tokens");
}

struct DecodeCase {
    std::string name;
    std::string source;
    std::string value;
};

class DecodeShort : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeShort, DecodesTheLiteral) {
    EXPECT_EQ(_decode_short(GetParam().source), GetParam().value);
}

// A decimal escape takes at most three digits, so \1234 is byte 123, "{", followed by "4". Byte
// escapes are joined before being read as UTF-8: 195 and 169 together spell one character. Leading
// zeros in a braced code point do not count towards its size.
INSTANTIATE_TEST_SUITE_P(
    Literals, DecodeShort,
    ::testing::Values(
        DecodeCase{"Empty", "\"\"", ""},
        DecodeCase{"SimpleEscapes", R"("\a\b\f\n\r\t\v\\\"\'")", "\a\b\f\n\r\t\v\\\"'"},
        DecodeCase{"DecimalBytesSpellOneCharacter", R"("\195\169")", "\u00e9"},
        DecodeCase{"DecimalTakesAtMostThreeDigits", R"("\1234")", "{4"},
        DecodeCase{"DecimalZero", R"("a\0b")", std::string("a\0b", 3)},
        DecodeCase{"HexBytes", R"("\x41\xd0\x96")", "A\u0416"},
        DecodeCase{"UnicodeBraces", R"("\u{41}\u{0416}\u{10FFFF}")", "A\u0416\U0010FFFF"},
        DecodeCase{"UnicodeLeadingZeros", R"("\u{00000000000000000041F}")", "\u041f"},
        DecodeCase{"LineContinuationCrLf", "\"a\\\r\nb\"", "a\nb"},
        DecodeCase{"LineContinuationLfCr", "\"a\\\n\rb\"", "a\nb"},
        DecodeCase{"LineContinuationLfLf", "\"a\\\n\nb\"", "a\n\nb"},
        DecodeCase{"SkipWhitespace", "\"a\\z \t\r\n\f\vb\"", "ab"},
        DecodeCase{"CyrillicKept", "\"Привет\"", "Привет"}),
    CaseName{});

struct RefusalCase {
    std::string name;
    std::string text;
    std::string message;
};

class LexerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LexerRefusal, RefusesWithItsMessage) {
    expect_refusal([&] { _lex(GetParam().text); }, GetParam().message);
}

// LF then CR after a backslash is refused here, although _decode_short accepts it as one break:
// the lexer sees the CR as a bare newline. \255 is a legal byte but not valid UTF-8 alone, while
// \256 already fails as a byte. In EscapedClosingQuote the first two backslashes pair up and the
// third escapes the quote, leaving the string open.
INSTANTIATE_TEST_SUITE_P(
    Texts, LexerRefusal,
    ::testing::Values(
        RefusalCase{"UnclosedLongString", "[==[ x ]=]", "Unclosed Lua long string/comment"},
        RefusalCase{"UnclosedLongComment", "--[[ x", "Unclosed Lua long string/comment"},
        RefusalCase{"NewlineInString", "\"a\nb\"", "Unescaped newline in Lua string"},
        RefusalCase{"CarriageReturnInString", "'a\rb'", "Unescaped newline in Lua string"},
        RefusalCase{"EscapedLfThenCr", "\"a\\\n\rb\"", "Unescaped newline in Lua string"},
        RefusalCase{"UnclosedString", "\"abc", "Unclosed Lua string"},
        RefusalCase{"UnclosedAfterBackslash", "\"abc\\", "Unclosed Lua string"},
        RefusalCase{"OtherQuoteDoesNotClose", "'abc\"", "Unclosed Lua string"},
        RefusalCase{"EscapedClosingQuote", "x = \"abc\\\\\\\"", "Unclosed Lua string"},
        RefusalCase{"ByteEscapeAbove255", R"("\256")", "Lua byte escape exceeds 255"},
        RefusalCase{"LoneHighByte", R"("\255")", "Lua text is not valid UTF-8"},
        RefusalCase{"HalfACharacter", R"("\xd0")", "Lua text is not valid UTF-8"},
        RefusalCase{"UnicodeWithoutBraces", R"("\u0041")", "Invalid Lua Unicode escape"},
        RefusalCase{"UnicodeEmptyBraces", R"("\u{}")", "Invalid Lua Unicode escape"},
        RefusalCase{"UnicodeUnclosedBraces", R"("\u{41")", "Invalid Lua Unicode escape"},
        RefusalCase{"UnicodeAboveRange", R"("\u{110000}")", "Invalid Lua Unicode codepoint"},
        RefusalCase{"UnicodeSurrogate", R"("\u{D800}")", "Invalid Lua Unicode codepoint"},
        RefusalCase{"UnicodeTwentyNonzeroDigits", R"("\u{FFFFFFFFFFFFFFFFFFFF}")",
                    "Invalid Lua Unicode codepoint"},
        RefusalCase{"HexWithOneDigit", R"("\x4")", "Unknown Lua string escape"},
        RefusalCase{"UnknownLetter", R"("\q")", "Unknown Lua string escape"},
        RefusalCase{"BackslashBeforeCyrillic", R"("\ж")", "Unknown Lua string escape"}),
    CaseName{});

TEST(DecodeShort, BackslashBeforeClosingQuoteIsUnfinished) {
    // The decoder takes the last quote as the closing one, so the backslash before it has nothing
    // to escape.
    expect_refusal([] { _decode_short("\"abc\\\""); }, "Unfinished Lua string escape");
}

TEST(DecodeShort, ConversionErrorsAreAttachedAsCause) {
    // One source for each kind of conversion that can fail: a surrogate, a byte that is not UTF-8,
    // and a code point past 10FFFF.
    for (const std::string source : {R"("\u{D800}")", R"("\255")", R"("\u{110000}")"}) {
        try {
            _decode_short(source);
            ADD_FAILURE() << source;
        } catch (const comp_codec::UnsupportedCompositionError& failure) {
            EXPECT_TRUE(failure.cause() != nullptr) << source;
        }
    }
}

} // namespace
