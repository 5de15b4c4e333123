// The interface language: the settings store, the system-locale fallback, uiText and the
// completeness of the English dictionary for the client's texts and the engine's sentences.
#include "support/source_literals.hpp"
#include "ui_language.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

class UiLanguageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void storedLanguage_data();
    void storedLanguage();
    void saveAndSetRefuseOtherSpellings();
    void localeFollowsLanguage();
    void uiTextLookups_data();
    void uiTextLookups();
    void dictionaryCoversEveryInterfaceText();
    void dictionaryCoversEveryEngineSentence();
    void sourceLiteralsAreJoinedAndJudged_data();
    void sourceLiteralsAreJoinedAndJudged();

private:
    QTemporaryDir configHome;
};

void UiLanguageTest::initTestCase() {
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    Q_INIT_RESOURCE(ui);
}

void UiLanguageTest::init() {
    QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel")).clear();
    setUiLanguage(QStringLiteral("ru"));
}

void UiLanguageTest::storedLanguage_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    const QString system = qEnvironmentVariable("EXPECTED_SYSTEM_LANGUAGE");
    QTest::newRow("en") << QVariant(QStringLiteral("en")) << QStringLiteral("en");
    QTest::newRow("ru") << QVariant(QStringLiteral("ru")) << QStringLiteral("ru");
    QTest::newRow("EN in capitals") << QVariant(QStringLiteral("EN")) << QStringLiteral("en");
    QTest::newRow("de falls back to the system") << QVariant(QStringLiteral("de")) << system;
    QTest::newRow("nothing stored") << QVariant() << system;
}

void UiLanguageTest::storedLanguage() {
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    QVERIFY2(!expected.isEmpty(), "EXPECTED_SYSTEM_LANGUAGE is not set");
    if (stored.isValid()) {
        QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"))
            .setValue(QStringLiteral("ui_language"), stored);
    }
    setUiLanguage(expected == QLatin1String("ru") ? QStringLiteral("en") : QStringLiteral("ru"));
    loadUiLanguage();
    QCOMPARE(uiLanguage(), expected);
}

void UiLanguageTest::saveAndSetRefuseOtherSpellings() {
    saveUiLanguage(QStringLiteral("EN"));
    setUiLanguage(QStringLiteral("EN"));
    QCOMPARE(uiLanguage(), QStringLiteral("ru"));
    QSettings store(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"));
    QVERIFY(!store.contains(QStringLiteral("ui_language")));

    saveUiLanguage(QStringLiteral("en"));
    setUiLanguage(QStringLiteral("en"));
    QCOMPARE(uiLanguage(), QStringLiteral("en"));
    store.sync();
    QCOMPARE(store.value(QStringLiteral("ui_language")).toString(), QStringLiteral("en"));
}

void UiLanguageTest::localeFollowsLanguage() {
    QCOMPARE(localeFor().name(), QStringLiteral("ru_RU"));
    setUiLanguage(QStringLiteral("en"));
    QCOMPARE(localeFor().name(), QStringLiteral("en_US"));
}

void UiLanguageTest::uiTextLookups_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString wait = QStringLiteral("Дождитесь завершения текущей операции.");
    QTest::newRow("russian mode keeps the text") << "ru" << wait << wait;
    QTest::newRow("english mode translates")
        << "en" << wait << QStringLiteral("Please wait for the current operation to finish.");
    QTest::newRow("template")
        << "en" << QStringLiteral("Движок остановлен (код %1). Перезапустите программу.")
        << QStringLiteral("The engine stopped (code %1). Restart the program.");
    QTest::newRow("product name") << "en" << QStringLiteral("Ондривел")
                                  << QStringLiteral("Ondrivel");
    QTest::newRow("unknown text stays russian")
        << "en" << QStringLiteral("Текст без перевода") << QStringLiteral("Текст без перевода");
    QTest::newRow("filled template stays russian")
        << "en" << QStringLiteral("Движок остановлен (код 3). Перезапустите программу.")
        << QStringLiteral("Движок остановлен (код 3). Перезапустите программу.");
    QTest::newRow("no trimming") << "en" << QStringLiteral(" Проверка")
                                 << QStringLiteral(" Проверка");
}

void UiLanguageTest::uiTextLookups() {
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    setUiLanguage(language);
    QCOMPARE(uiText(text), expected);
}

namespace {

bool hasCyrillic(const QString& text) {
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    return text.contains(cyrillic);
}

// Returns `text` with a note when the dictionary lacks it, or its English lacks a placeholder.
QStringList dictionaryFaults(const QHash<QString, QString>& dictionary, const QString& text,
                             const QString& where) {
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    const auto found = dictionary.constFind(text);
    if (found == dictionary.constEnd() || found->isEmpty()) {
        return {QStringLiteral("%1: \"%2\"").arg(where, text)};
    }
    QStringList faults;
    for (auto mark = placeholder.globalMatch(text); mark.hasNext();) {
        const QString name = mark.next().captured(0);
        if (!found->contains(name)) {
            faults.append(QStringLiteral("%1: \"%2\" (placeholder %3)").arg(where, text, name));
        }
    }
    return faults;
}

// The source files under `folder` with `suffixes`, outside tests, fuzzers and benchmarks.
QStringList sourceFiles(const QString& folder) {
    QStringList files;
    QDirIterator iterator(folder, {QStringLiteral("*.cpp"), QStringLiteral("*.hpp")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (iterator.hasNext()) {
        const QString path = iterator.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!relative.contains(QLatin1String("tests/")) &&
            !relative.contains(QLatin1String("fuzz/")) &&
            !relative.contains(QLatin1String("bench/"))) {
            files.append(path);
        }
    }
    files.sort();
    return files;
}

QString readSource(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A literal that is sent as it stands: not a prefix, a suffix or a template to fill in, not a
// piece that continues a sentence (it starts in lower case), no lone word or letter list of
// the spelling data, and no pattern of the host's regular expressions.
bool isFixedSentence(const SourceLiteral& literal) {
    static const QRegularExpression pattern(
        QStringLiteral("\\(\\?|\\[[^\\]]*[\\x{0400}-\\x{04FF}]-[\\x{0400}-\\x{04FF}]"));
    static const QRegularExpression format(QStringLiteral("\\{[}:0-9]|%[0-9a-z]"));
    static const QRegularExpression space(QStringLiteral("\\s"));
    const QString& text = literal.text;
    if (!literal.standalone || !hasCyrillic(text) || text.isEmpty() || text.front().isSpace() ||
        text.back().isSpace() || text.front().isLower() || text.contains(pattern) ||
        text.contains(format)) {
        return false;
    }
    return text.contains(space) || QStringLiteral(".!?…").contains(text.back());
}

// Lists every missing text (QtTest cuts a long failure message), then fails naming the first.
#define reportMissing(missing)                                                                     \
    do {                                                                                           \
        for (const QString& text : missing) {                                                      \
            qWarning().noquote() << "no English text:" << text;                                    \
        }                                                                                          \
        QVERIFY2(missing.isEmpty(),                                                                \
                 qPrintable(QStringLiteral("%1 texts without English text, the first: %2")         \
                                .arg(missing.size())                                               \
                                .arg(missing.value(0))));                                          \
    } while (false)

} // namespace

// Every Russian text literal of the client's sources has its English text, with the same
// placeholders (prefixes and templates included: the client looks them up before it fills
// them).
void UiLanguageTest::dictionaryCoversEveryInterfaceText() {
    const QHash<QString, QString> dictionary = loadEnglishDictionary();
    QFile onDisk(QStringLiteral(CLIENT_SOURCE_DIR "/ui/i18n/en.json"));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(dictionary.size(), QJsonDocument::fromJson(onDisk.readAll()).object().size());

    QStringList missing;
    for (const QString& path : sourceFiles(QStringLiteral(CLIENT_SOURCE_DIR "/src"))) {
        for (const SourceLiteral& literal : sourceLiterals(readSource(path))) {
            if (hasCyrillic(literal.text)) {
                missing += dictionaryFaults(
                    dictionary, literal.text,
                    QStringLiteral("%1:%2").arg(QFileInfo(path).fileName()).arg(literal.line));
            }
        }
    }
    reportMissing(missing);
}

// Every fixed sentence the engine can send (status texts, refusals, per-title reasons) has its
// English text, so the window shows the engine in English too. The engine's sources are read
// as they are now, modules added later included; files whose texts never reach the window
// (the model's instructions, say) are listed in engine_texts_not_shown.txt.
void UiLanguageTest::dictionaryCoversEveryEngineSentence() {
    const QHash<QString, QString> dictionary = loadEnglishDictionary();
    QStringList notShown;
    for (const QString& line :
         readSource(QStringLiteral(CLIENT_SOURCE_DIR "/tests/engine_texts_not_shown.txt"))
             .split(u'\n')) {
        const QString pattern = line.trimmed();
        if (!pattern.isEmpty() && !pattern.startsWith(u'#')) {
            notShown.append(pattern);
        }
    }
    const QDir engine(QStringLiteral(ENGINE_SOURCE_DIR));
    QStringList missing;
    int sentences = 0;
    for (const QString& path : sourceFiles(engine.path())) {
        const QString relative = engine.relativeFilePath(path);
        const bool shown =
            std::none_of(notShown.cbegin(), notShown.cend(), [&](const QString& glob) {
                return QRegularExpression::fromWildcard(glob, Qt::CaseSensitive)
                    .match(relative)
                    .hasMatch();
            });
        if (!shown) {
            continue;
        }
        for (const SourceLiteral& literal : sourceLiterals(readSource(path))) {
            if (isFixedSentence(literal)) {
                ++sentences;
                missing +=
                    dictionaryFaults(dictionary, literal.text,
                                     QStringLiteral("%1:%2").arg(relative).arg(literal.line));
            }
        }
    }
    QVERIFY2(sentences > 0, "no engine sentence found; is ENGINE_SOURCE_DIR right?");
    reportMissing(missing);
}

// The source scanner tells fixed sentences from the pieces of built ones.
void UiLanguageTest::sourceLiteralsAreJoinedAndJudged_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("fixed");
    QTest::newRow("a refusal") << R"(throw core::ValueError("Неверный формат настроек.");)"
                               << QStringList{"Неверный формат настроек."};
    QTest::newRow("adjacent pieces form one text")
        << "status = \"Решения сохранены. \"\n    \"Для записи нажмите.\";"
        << QStringList{"Решения сохранены. Для записи нажмите."};
    QTest::newRow("escapes") << R"(x = "Строка\nвторая «цитата» \"кавычки\"";)"
                             << QStringList{"Строка\nвторая «цитата» \"кавычки\""};
    QTest::newRow("a prefix") << R"(throw ValueError("Файл слишком большой: " + path);)"
                              << QStringList();
    QTest::newRow("a piece after a value")
        << R"(status = "Применено: " + n + ". Готово.";)" << QStringList();
    QTest::newRow("appended") << R"(status += "Журнал не записан.";)" << QStringList();
    QTest::newRow("inside std::string")
        << R"(w = std::string("Предложение отклонено") + what;)" << QStringList();
    QTest::newRow("comments and character literals")
        << "// \"Не текст\"\nchar c = '\"'; /* \"и не это\" */ f(\"Текст.\", 1'000);"
        << QStringList{"Текст."};
    QTest::newRow("a raw string") << R"x(s = R"(Сырой "текст")";)x"
                                  << QStringList{R"(Сырой "текст")"};
    QTest::newRow("a pattern") << R"(std::regex r("(?<!\w)[а-яё]+");)" << QStringList();
    QTest::newRow("a format") << R"(f("Загружено {} МБ");)" << QStringList();
    QTest::newRow("spelling data")
        << R"(const char* pairs[] = {"ао", "шщ", "анти-"};)" << QStringList();
    QTest::newRow("a continuation") << R"(fail(name, "архив обрывается.");)" << QStringList();
    QTest::newRow("one word with a stop") << R"(throw Error("Готово.");)" << QStringList{"Готово."};
}

void UiLanguageTest::sourceLiteralsAreJoinedAndJudged() {
    QFETCH(QString, code);
    QFETCH(QStringList, fixed);
    QStringList found;
    for (const SourceLiteral& literal : sourceLiterals(code)) {
        if (isFixedSentence(literal)) {
            found.append(literal.text);
        }
    }
    QCOMPARE(found, fixed);
}

QTEST_GUILESS_MAIN(UiLanguageTest)
#include "ui_language_test.moc"
