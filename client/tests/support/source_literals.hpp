// The string literals of a C++ source text, as the compiler joins them: comments skipped,
// escapes decoded, adjacent literals made one. Each literal knows whether it is concatenated
// with something else at run time (a "+" before or after it), so a check can tell a fixed
// sentence from a piece of a built one.
#pragma once

#include <QList>
#include <QString>

struct SourceLiteral {
    QString text;
    int line = 0;
    // Neither "+" nor "+=" joins it to another value.
    bool standalone = true;
};

namespace source_literals_detail {

inline bool isIdentifier(QChar character) {
    return character.isLetterOrNumber() || character == u'_' || character == u':';
}

// Decodes the escape at `at` (just after the backslash); moves `at` past it.
inline QString decodeEscape(const QString& code, qsizetype& at) {
    const QChar kind = code.at(at++);
    switch (kind.unicode()) {
    case 'n':
        return QStringLiteral("\n");
    case 't':
        return QStringLiteral("\t");
    case 'r':
        return QStringLiteral("\r");
    case '0':
        return QString(QChar(0));
    case 'x': {
        qsizetype end = at;
        while (end < code.size() &&
               QStringLiteral("0123456789abcdefABCDEF").contains(code.at(end))) {
            ++end;
        }
        const QString hex = code.mid(at, end - at);
        at = end;
        return QString(QChar(hex.toUInt(nullptr, 16)));
    }
    case 'u': {
        const QString hex = code.mid(at, 4);
        at += 4;
        return QString(QChar(hex.toUShort(nullptr, 16)));
    }
    default:
        return QString(kind);
    }
}

// Skips white space and comments from `at` forwards; returns the next position.
inline qsizetype skipSpace(const QString& code, qsizetype at) {
    while (at < code.size()) {
        if (code.at(at).isSpace()) {
            ++at;
        } else if (code.mid(at, 2) == QLatin1String("//")) {
            at = code.indexOf(u'\n', at);
            if (at < 0) {
                return code.size();
            }
        } else if (code.mid(at, 2) == QLatin1String("/*")) {
            const qsizetype end = code.indexOf(QLatin1String("*/"), at + 2);
            at = end < 0 ? code.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

} // namespace source_literals_detail

// Returns the literals of `code` in source order.
inline QList<SourceLiteral> sourceLiterals(const QString& code) {
    using namespace source_literals_detail;
    QList<SourceLiteral> literals;
    qsizetype at = 0;
    // Where the code before the current group of adjacent literals ends.
    qsizetype groupStart = -1;
    SourceLiteral group;
    const auto lineAt = [&code](qsizetype position) {
        return static_cast<int>(code.left(position).count(u'\n')) + 1;
    };
    const auto joinedBefore = [&code](qsizetype position) {
        // Back over white space, an opening bracket and one name (as in std::string("…")).
        qsizetype back = position - 1;
        while (back >= 0 && (code.at(back).isSpace() || code.at(back) == u'(')) {
            --back;
        }
        if (back >= 0 && isIdentifier(code.at(back))) {
            while (back >= 0 && isIdentifier(code.at(back))) {
                --back;
            }
            while (back >= 0 && code.at(back).isSpace()) {
                --back;
            }
        }
        return back >= 0 && (code.at(back) == u'+' ||
                             (code.at(back) == u'=' && back > 0 && code.at(back - 1) == u'+'));
    };
    const auto finishGroup = [&](qsizetype after) {
        qsizetype next = skipSpace(code, after);
        while (next < code.size() && code.at(next) == u')') {
            next = skipSpace(code, next + 1);
        }
        group.standalone = group.standalone && !(next < code.size() && code.at(next) == u'+');
        literals.append(group);
        group = SourceLiteral();
        groupStart = -1;
    };
    while (at < code.size()) {
        const QChar character = code.at(at);
        if (code.mid(at, 2) == QLatin1String("//") || code.mid(at, 2) == QLatin1String("/*")) {
            at = skipSpace(code, at);
            continue;
        }
        if (character == u'\'') {
            // A digit separator (1'000, 0xFF'FF) or a character literal (u'x' among them).
            const auto isHexDigit = [](QChar digit) {
                return digit.isDigit() || QStringLiteral("abcdefABCDEF").contains(digit);
            };
            if (at > 0 && at + 1 < code.size() && isHexDigit(code.at(at - 1)) &&
                isHexDigit(code.at(at + 1))) {
                ++at;
                continue;
            }
            ++at;
            while (at < code.size() && code.at(at) != u'\'') {
                at += code.at(at) == u'\\' ? 2 : 1;
            }
            ++at;
            continue;
        }
        if (character != u'"') {
            ++at;
            continue;
        }
        // A string literal, raw when its prefix ends in R.
        const bool raw = at > 0 && code.at(at - 1) == u'R';
        if (groupStart < 0) {
            groupStart = at;
            group.line = lineAt(at);
            group.standalone = !joinedBefore(raw ? at - 1 : at);
        }
        QString text;
        if (raw) {
            const qsizetype open = code.indexOf(u'(', at);
            const QString delimiter = u')' + code.mid(at + 1, open - at - 1) + u'"';
            const qsizetype close = code.indexOf(delimiter, open);
            text = code.mid(open + 1, close - open - 1);
            at = close + delimiter.size();
        } else {
            ++at;
            while (at < code.size() && code.at(at) != u'"') {
                if (code.at(at) == u'\\') {
                    ++at;
                    text += decodeEscape(code, at);
                } else {
                    text += code.at(at++);
                }
            }
            ++at;
        }
        group.text += text;
        // The group goes on when the next token is another literal (with a prefix or not).
        qsizetype next = skipSpace(code, at);
        qsizetype afterPrefix = next;
        while (afterPrefix < code.size() &&
               QStringLiteral("uU8LR").contains(code.at(afterPrefix)) && afterPrefix - next < 3) {
            ++afterPrefix;
        }
        if (afterPrefix < code.size() && code.at(afterPrefix) == u'"') {
            at = afterPrefix;
            continue;
        }
        finishGroup(at);
    }
    return literals;
}
