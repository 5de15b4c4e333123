// The sentences a C++ source text builds with values: every chain of operands joined by "+"
// that holds a Cyrillic literal and at least one other operand, written as the dictionary's
// pattern form, the literals as they are and each other operand as %1, %2, … in order
// ("Проверено " + std::to_string(done) + "/" + total  ->  "Проверено %1/%2"). A chain that
// appends to a text ("status += …") begins with the text it appends to, as %1.
#pragma once

#include "source_literals.hpp"

#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>

struct BuiltSentence {
    QString pattern;
    int line = 0;
    // The chain begins with a literal in lower case: a piece that another sentence takes in.
    bool continuation = false;
};

namespace built_sentences_detail {

enum class Kind { Literal, Word, Punct };

struct Token {
    Kind kind = Kind::Punct;
    QString text;
    int line = 0;
};

// Tokens of `code`: literals (adjacent ones joined, escapes decoded), words (names, numbers,
// keywords) and punctuation ("+=" and "::" as one token); comments, character literals and
// preprocessor lines left out.
inline QList<Token> tokens(const QString& code) {
    using namespace source_literals_detail;
    QList<Token> list;
    int line = 1;
    qsizetype at = 0;
    const auto advanceTo = [&](qsizetype next) {
        line += static_cast<int>(code.mid(at, next - at).count(u'\n'));
        at = next;
    };
    bool lineStart = true;
    while (at < code.size()) {
        const QChar character = code.at(at);
        if (character == u'\n') {
            lineStart = true;
            advanceTo(at + 1);
            continue;
        }
        if (character.isSpace()) {
            advanceTo(at + 1);
            continue;
        }
        if (lineStart && character == u'#') {
            const qsizetype end = code.indexOf(u'\n', at);
            advanceTo(end < 0 ? code.size() : end);
            continue;
        }
        lineStart = false;
        if (code.mid(at, 2) == QLatin1String("//") || code.mid(at, 2) == QLatin1String("/*")) {
            advanceTo(skipSpace(code, at));
            continue;
        }
        if (character == u'\'') {
            if (!list.isEmpty() && list.last().kind == Kind::Word && at + 1 < code.size() &&
                code.at(at + 1).isLetterOrNumber() && list.last().text.back().isDigit()) {
                // A digit separator: the number goes on.
                qsizetype end = at + 1;
                while (end < code.size() && code.at(end).isLetterOrNumber()) {
                    ++end;
                }
                list.last().text += code.mid(at + 1, end - at - 1);
                advanceTo(end);
                continue;
            }
            qsizetype end = at + 1;
            while (end < code.size() && code.at(end) != u'\'') {
                end += code.at(end) == u'\\' ? 2 : 1;
            }
            advanceTo(end + 1);
            continue;
        }
        const bool raw = character == u'R' && at + 1 < code.size() && code.at(at + 1) == u'"';
        if (character == u'"' || raw) {
            QString text;
            const int startLine = line;
            // Adjacent literals, each with or without a prefix, form one.
            while (true) {
                qsizetype quote = at;
                while (quote < code.size() && QStringLiteral("uU8L").contains(code.at(quote)) &&
                       quote - at < 2) {
                    ++quote;
                }
                const bool isRaw =
                    quote + 1 < code.size() && code.at(quote) == u'R' && code.at(quote + 1) == u'"';
                if (isRaw) {
                    ++quote;
                }
                if (quote >= code.size() || code.at(quote) != u'"') {
                    break;
                }
                qsizetype next = 0;
                if (isRaw) {
                    const qsizetype open = code.indexOf(u'(', quote);
                    const QString delimiter = u')' + code.mid(quote + 1, open - quote - 1) + u'"';
                    const qsizetype close = code.indexOf(delimiter, open);
                    text += code.mid(open + 1, close - open - 1);
                    next = close + delimiter.size();
                } else {
                    qsizetype position = quote + 1;
                    while (position < code.size() && code.at(position) != u'"') {
                        if (code.at(position) == u'\\') {
                            ++position;
                            text += decodeEscape(code, position);
                        } else {
                            text += code.at(position++);
                        }
                    }
                    next = position + 1;
                }
                advanceTo(skipSpace(code, next));
            }
            list.append({Kind::Literal, text, startLine});
            continue;
        }
        if (character.isLetterOrNumber() || character == u'_') {
            qsizetype end = at;
            while (end < code.size() && (code.at(end).isLetterOrNumber() || code.at(end) == u'_' ||
                                         (code.at(end) == u'.' && code.at(at).isDigit()))) {
                ++end;
            }
            // A prefixed literal (u8"…", LR"(…)") begins like a word.
            const QString word = code.mid(at, end - at);
            if (end < code.size() && code.at(end) == u'"' &&
                QStringList{"u", "U", "L", "u8", "u8R", "uR", "UR", "LR"}.contains(word)) {
                advanceTo(word.endsWith(u'R') ? end - 1 : end);
                continue;
            }
            list.append({Kind::Word, code.mid(at, end - at), line});
            advanceTo(end);
            continue;
        }
        const QString two = code.mid(at, 2);
        if (two == QLatin1String("+=") || two == QLatin1String("::") ||
            two == QLatin1String("->") || two == QLatin1String("<<") ||
            two == QLatin1String("&&") || two == QLatin1String("||") ||
            two == QLatin1String("==") || two == QLatin1String("!=") ||
            two == QLatin1String("++")) {
            list.append({Kind::Punct, two, line});
            advanceTo(at + 2);
            continue;
        }
        list.append({Kind::Punct, QString(character), line});
        advanceTo(at + 1);
    }
    return list;
}

inline bool isPunct(const Token& token, const char* text) {
    return token.kind == Kind::Punct && token.text == QLatin1String(text);
}

inline bool hasCyrillic(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar character) {
        return character.unicode() >= 0x0400 && character.unicode() <= 0x04FF;
    });
}

// Where an expression holding the token at `from` ends on the side `step` (-1 or 1): the
// first token past it, at the same bracket depth.
inline qsizetype expressionEdge(const QList<Token>& list, qsizetype from, int step) {
    int depth = 0;
    qsizetype at = from;
    while (true) {
        const qsizetype next = at + step;
        if (next < 0 || next >= list.size()) {
            return next;
        }
        const Token& token = list.at(next);
        if (token.kind == Kind::Punct) {
            const bool opens =
                step > 0 ? token.text == QLatin1String("(") || token.text == QLatin1String("[") ||
                               token.text == QLatin1String("{")
                         : token.text == QLatin1String(")") || token.text == QLatin1String("]") ||
                               token.text == QLatin1String("}");
            const bool closes =
                step > 0 ? token.text == QLatin1String(")") || token.text == QLatin1String("]") ||
                               token.text == QLatin1String("}")
                         : token.text == QLatin1String("(") || token.text == QLatin1String("[") ||
                               token.text == QLatin1String("{");
            if (opens) {
                ++depth;
            } else if (closes) {
                if (depth == 0) {
                    return next;
                }
                --depth;
            } else if (depth == 0 &&
                       QStringList{",", ";", "=", "?", ":", "+=", "<<", "&&", "||", "==", "!="}
                           .contains(token.text)) {
                return next;
            }
        } else if (depth == 0 && token.kind == Kind::Word &&
                   (token.text == QLatin1String("return") || token.text == QLatin1String("throw") ||
                    token.text == QLatin1String("case"))) {
            return next;
        }
        at = next;
    }
}

// The literal an operand is, when it is one: a literal, perhaps inside a conversion such as
// std::string("…") or core::Json("…").
inline const Token* literalOf(const QList<Token>& list, qsizetype begin, qsizetype end) {
    const Token* literal = nullptr;
    for (qsizetype at = begin; at < end; ++at) {
        const Token& token = list.at(at);
        if (token.kind == Kind::Literal) {
            if (literal != nullptr) {
                return nullptr;
            }
            literal = &token;
        } else if (!(token.kind == Kind::Word || isPunct(token, "::") || isPunct(token, "(") ||
                     isPunct(token, ")"))) {
            return nullptr;
        }
    }
    // Names around a literal convert it only when they come before it.
    if (literal != nullptr && end - begin > 1 && list.at(end - 1).kind != Kind::Punct) {
        return nullptr;
    }
    return literal;
}

} // namespace built_sentences_detail

// Returns the sentences `code` builds with values, in source order, each chain once.
inline QList<BuiltSentence> builtSentences(const QString& code) {
    using namespace built_sentences_detail;
    const QList<Token> list = tokens(code);
    QList<BuiltSentence> sentences;
    QList<qsizetype> seenStarts;
    for (qsizetype index = 0; index < list.size(); ++index) {
        const Token& token = list.at(index);
        if (token.kind != Kind::Literal || !hasCyrillic(token.text)) {
            continue;
        }
        const qsizetype left = expressionEdge(list, index, -1);
        const qsizetype right = expressionEdge(list, index, 1);
        if (seenStarts.contains(left)) {
            continue;
        }
        // The operands between the edges, split at "+" of the chain's own depth.
        QList<QPair<qsizetype, qsizetype>> operands;
        int depth = 0;
        qsizetype start = left + 1;
        for (qsizetype at = left + 1; at < right; ++at) {
            const Token& part = list.at(at);
            if (isPunct(part, "(") || isPunct(part, "[") || isPunct(part, "{")) {
                ++depth;
            } else if (isPunct(part, ")") || isPunct(part, "]") || isPunct(part, "}")) {
                --depth;
            } else if (depth == 0 && isPunct(part, "+")) {
                operands.append({start, at});
                start = at + 1;
            }
        }
        operands.append({start, right});
        const bool appends = left >= 0 && isPunct(list.at(left), "+=");
        if (operands.size() < 2 && !appends) {
            continue;
        }
        seenStarts.append(left);
        QString pattern;
        int placeholder = 0;
        bool anyValue = appends;
        if (appends) {
            pattern += QStringLiteral("%%1").arg(++placeholder);
        }
        bool continuation = false;
        bool first = true;
        for (const auto& [begin, end] : operands) {
            if (const Token* literal = literalOf(list, begin, end)) {
                if (first && !appends && !literal->text.isEmpty() &&
                    literal->text.front().isLower()) {
                    continuation = true;
                }
                pattern += literal->text;
            } else {
                pattern += QStringLiteral("%%1").arg(++placeholder);
                anyValue = true;
            }
            first = false;
        }
        if (anyValue && hasCyrillic(pattern)) {
            sentences.append({pattern, token.line, continuation});
        }
    }
    return sentences;
}
