#include "ui_language.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTranslator>

#include <algorithm>
#include <optional>

namespace {

// Constant-initialised, so it reads "ru" before any code of the program runs.
QString& currentUiLanguage() {
    static QString language = QStringLiteral("ru");
    return language;
}

QSettings openSettingsStore() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Palvenor"),
                     QStringLiteral("Ondrivel"));
}

bool isUiLanguage(const QString& language) {
    return language == QLatin1String("ru") || language == QLatin1String("en");
}

} // namespace

void loadUiLanguage() {
    const QString stored =
        openSettingsStore().value(QStringLiteral("ui_language")).toString().toLower();
    if (isUiLanguage(stored)) {
        currentUiLanguage() = stored;
        return;
    }
    currentUiLanguage() = QLocale::system().language() == QLocale::Russian ? QStringLiteral("ru")
                                                                           : QStringLiteral("en");
}

QString uiLanguage() {
    return currentUiLanguage();
}

QLocale localeFor() {
    return currentUiLanguage() == QLatin1String("ru") ? QLocale(QStringLiteral("ru_RU"))
                                                      : QLocale(QStringLiteral("en_US"));
}

void saveUiLanguage(const QString& language) {
    if (!isUiLanguage(language)) {
        return;
    }
    QSettings store = openSettingsStore();
    store.setValue(QStringLiteral("ui_language"), language);
    store.sync();
}

void setUiLanguage(const QString& language) {
    if (isUiLanguage(language)) {
        currentUiLanguage() = language;
    }
}

QHash<QString, QString> loadEnglishDictionary() {
    QHash<QString, QString> dictionary;
    QFile file(QStringLiteral(":/ui/i18n/en.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return dictionary;
    }
    const QJsonObject members = QJsonDocument::fromJson(file.readAll()).object();
    for (auto member = members.begin(); member != members.end(); ++member) {
        dictionary.insert(member.key(), member.value().toString());
    }
    return dictionary;
}

namespace {

// An English entry whose Russian side holds %1, %2, …: the fixed parts between them, the
// English template, and how much fixed text it carries (the more, the better it fits).
struct TextPattern {
    QStringList fixed;
    QString english;
    qsizetype fixedLength = 0;
};

bool isCyrillic(QChar character) {
    return character.unicode() >= 0x0400 && character.unicode() <= 0x04FF;
}

// The patterns of the dictionary. A template with values at both ends and a word or two
// between them ("%1 из %2") would fit ordinary prose such as a model's explanation, so such a
// template takes part only with at least eight Cyrillic letters of its own.
QList<TextPattern> patternsOf(const QHash<QString, QString>& dictionary) {
    static const QRegularExpression placeholder(QStringLiteral("%(\\d)"));
    QList<TextPattern> patterns;
    for (auto entry = dictionary.constBegin(); entry != dictionary.constEnd(); ++entry) {
        const QString& key = entry.key();
        if (!key.contains(placeholder)) {
            continue;
        }
        TextPattern pattern;
        pattern.english = entry.value();
        qsizetype from = 0;
        int expected = 1;
        bool ordered = true;
        for (auto mark = placeholder.globalMatch(key); mark.hasNext();) {
            const QRegularExpressionMatch match = mark.next();
            ordered = ordered && match.captured(1).toInt() == expected++;
            pattern.fixed.append(key.mid(from, match.capturedStart() - from));
            from = match.capturedEnd();
        }
        pattern.fixed.append(key.mid(from));
        qsizetype letters = 0;
        for (const QString& part : pattern.fixed) {
            pattern.fixedLength += part.size();
            letters += std::count_if(part.cbegin(), part.cend(), isCyrillic);
        }
        const bool anchored = !pattern.fixed.first().isEmpty() || !pattern.fixed.last().isEmpty();
        if (ordered && (anchored || letters >= 8)) {
            patterns.append(std::move(pattern));
        }
    }
    return patterns;
}

// The values of `text` in the places of `pattern`, each at least one character, the earlier
// ones as short as the fixed parts after them allow; nothing when it does not fit. Of two
// values with nothing between them ("%1%2") the first is empty and the second takes both.
std::optional<QStringList> valuesOf(const TextPattern& pattern, const QString& text) {
    const QStringList& fixed = pattern.fixed;
    if (!text.startsWith(fixed.first()) || !text.endsWith(fixed.last()) ||
        text.size() <= pattern.fixedLength) {
        return std::nullopt;
    }
    QStringList values;
    qsizetype at = fixed.first().size();
    const qsizetype end = text.size() - fixed.last().size();
    for (qsizetype part = 1; part + 1 < fixed.size(); ++part) {
        if (fixed.at(part).isEmpty()) {
            values.append(QString());
            continue;
        }
        const qsizetype found = text.indexOf(fixed.at(part), at + 1);
        if (found < 0 || found + fixed.at(part).size() > end) {
            return std::nullopt;
        }
        values.append(text.mid(at, found - at));
        at = found + fixed.at(part).size();
    }
    if (end <= at) {
        return std::nullopt;
    }
    values.append(text.mid(at, end - at));
    return values;
}

// `english` with each %N replaced by the N-th value in one pass, so a value that holds "%2"
// itself stays as it is.
QString filled(const QString& english, const QStringList& values) {
    QString result;
    result.reserve(english.size());
    for (qsizetype at = 0; at < english.size(); ++at) {
        const QChar character = english.at(at);
        if (character == u'%' && at + 1 < english.size() && english.at(at + 1).isDigit()) {
            const int index = english.at(at + 1).digitValue() - 1;
            if (index >= 0 && index < values.size()) {
                result += values.at(index);
                ++at;
                continue;
            }
        }
        result += character;
    }
    return result;
}

struct English {
    QHash<QString, QString> dictionary;
    QList<TextPattern> patterns;
};

const English& english() {
    // Filled once, on the first lookup in English mode; read-only afterwards.
    static const English loaded = [] {
        English made;
        made.dictionary = loadEnglishDictionary();
        made.patterns = patternsOf(made.dictionary);
        return made;
    }();
    return loaded;
}

QString translated(const QString& text, int depth) {
    const English& table = english();
    const auto found = table.dictionary.constFind(text);
    if (found != table.dictionary.constEnd()) {
        return found.value();
    }
    if (depth > 3 || std::none_of(text.cbegin(), text.cend(), isCyrillic)) {
        return text;
    }
    // A sentence built with values: the pattern with the most fixed text that fits wins; its
    // values are kept, translated only where one is itself a known sentence.
    const TextPattern* best = nullptr;
    QStringList bestValues;
    for (const TextPattern& pattern : table.patterns) {
        if (best != nullptr && pattern.fixedLength <= best->fixedLength) {
            continue;
        }
        if (std::optional<QStringList> values = valuesOf(pattern, text)) {
            best = &pattern;
            bestValues = std::move(*values);
        }
    }
    if (best == nullptr) {
        return text;
    }
    for (QString& value : bestValues) {
        value = translated(value, depth + 1);
    }
    return filled(best->english, bestValues);
}

} // namespace

QString uiText(const QString& text) {
    if (currentUiLanguage() != QLatin1String("en")) {
        return text;
    }
    return translated(text, 0);
}

void installQtTranslations(QTranslator& translator) {
    if (currentUiLanguage() != QLatin1String("ru")) {
        return;
    }
    const QString ownFolder =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations"));
    if (translator.load(QStringLiteral("qtbase_ru"), ownFolder) ||
        translator.load(QStringLiteral("qtbase_ru"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&translator);
    }
}
