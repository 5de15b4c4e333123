// The interface language: the settings store, the system-locale fallback, uiText and the
// completeness of the English dictionary for the client's texts and the engine's sentences.
#include "support/built_sentences.hpp"
#include "support/source_literals.hpp"
#include "ui_language.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

// The current language and the stored settings are global to the process, so init() resets both
// before each test function and each data row. The dictionary tests read the source trees from
// disk, pass them through the scanners and look up what comes out; the last two tests check those
// scanners on small pieces of code.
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
    void dictionaryCoversEveryBuiltEngineSentence();
    void sourceLiteralsAreJoinedAndJudged_data();
    void sourceLiteralsAreJoinedAndJudged();
    void builtSentencesAreFound_data();
    void builtSentencesAreFound();

private:
    // Lives as long as the test object, so the settings folder exists for all tests and is deleted
    // with it.
    QTemporaryDir configHome;
};

void UiLanguageTest::initTestCase() {
    QVERIFY(configHome.isValid());
    // Must happen before the first QSettings is created, since Qt remembers the settings path
    // after its first use. It keeps the user's real settings out of reach of the clear() in
    // init().
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    Q_INIT_RESOURCE(ui);
}

// Leaves an empty store and Russian as the language. saveAndSetRefuseOtherSpellings and
// localeFollowsLanguage rely on that starting point without setting it themselves.
void UiLanguageTest::init() {
    QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel")).clear();
    setUiLanguage(QStringLiteral("ru"));
}

void UiLanguageTest::storedLanguage_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    // The fallback depends on the locale the test is started in, so whoever starts it states the
    // expected result in this variable. When it is unset, the two rows that use it fail at the
    // check in storedLanguage(), and the others still run.
    const QString system = qEnvironmentVariable("EXPECTED_SYSTEM_LANGUAGE");
    QTest::newRow("en") << QVariant(QStringLiteral("en")) << QStringLiteral("en");
    QTest::newRow("ru") << QVariant(QStringLiteral("ru")) << QStringLiteral("ru");
    // Reading accepts capitals, while saveUiLanguage and setUiLanguage refuse them, as the next
    // test shows.
    QTest::newRow("EN in capitals") << QVariant(QStringLiteral("EN")) << QStringLiteral("en");
    QTest::newRow("de falls back to the system") << QVariant(QStringLiteral("de")) << system;
    QTest::newRow("nothing stored") << QVariant() << system;
}

void UiLanguageTest::storedLanguage() {
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    QVERIFY2(!expected.isEmpty(), "EXPECTED_SYSTEM_LANGUAGE is not set");
    // An invalid QVariant stands for "nothing stored", so the key is not written at all for that
    // row.
    if (stored.isValid()) {
        QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"))
            .setValue(QStringLiteral("ui_language"), stored);
    }
    // Starts from the opposite language, so that a loadUiLanguage() that changed nothing would be
    // noticed. For the expected value "en" the language is "ru" before the call.
    setUiLanguage(expected == QLatin1String("ru") ? QStringLiteral("en") : QStringLiteral("ru"));
    loadUiLanguage();
    QCOMPARE(uiLanguage(), expected);
}

void UiLanguageTest::saveAndSetRefuseOtherSpellings() {
    saveUiLanguage(QStringLiteral("EN"));
    setUiLanguage(QStringLiteral("EN"));
    // Still the language from init(): the refused spelling neither replaced it nor reached the
    // store.
    QCOMPARE(uiLanguage(), QStringLiteral("ru"));
    QSettings store(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"));
    QVERIFY(!store.contains(QStringLiteral("ui_language")));

    saveUiLanguage(QStringLiteral("en"));
    setUiLanguage(QStringLiteral("en"));
    QCOMPARE(uiLanguage(), QStringLiteral("en"));
    // Writes out pending changes and takes in those made elsewhere before the value is read back.
    store.sync();
    QCOMPARE(store.value(QStringLiteral("ui_language")).toString(), QStringLiteral("en"));
}

void UiLanguageTest::localeFollowsLanguage() {
    // Russian here comes from init().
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
    // The placeholder is still unfilled, so the text is itself a key of the dictionary and %1
    // comes back in the English for the caller to fill in.
    QTest::newRow("template")
        << "en"
        << QStringLiteral("Рабочая часть программы остановилась (код %1). Перезапустите программу.")
        << QStringLiteral("The program's core stopped (code %1). Restart the program.");
    QTest::newRow("product name") << "en" << QStringLiteral("Ондривел")
                                  << QStringLiteral("Ondrivel");
    QTest::newRow("unknown text stays russian")
        << "en" << QStringLiteral("Текст без перевода") << QStringLiteral("Текст без перевода");
    // This text is no key as it stands. The 3 has to be recognised as the value of a pattern and
    // carried over into the English.
    QTest::newRow("a filled template reads as its pattern")
        << "en" << QStringLiteral("Принято: 3. Запись — отдельным действием.")
        << QStringLiteral("Accepted: 3. Writing is a separate step.");
    // The leading space makes it a different text, which finds no translation and comes back with
    // the space.
    QTest::newRow("no trimming") << "en" << QStringLiteral(" Проверка")
                                 << QStringLiteral(" Проверка");
    QTest::newRow("a sentence with values")
        << "en" << QStringLiteral("Проверено 98/100. Предложений: 8.")
        << QStringLiteral("Checked 98/100. Proposals: 8.");
    // The last value is a Russian sentence, so it has to be translated by itself before it is put
    // into the English frame; otherwise the result would be in two languages.
    QTest::newRow("a value that is a sentence of its own")
        << "en"
        << QStringLiteral("Проверка не подтверждена. Попыток: 3. Модель вернула не JSON; "
                          "предложение отклонено.")
        << QStringLiteral("The check was not confirmed. Attempts: 3. The model did not return "
                          "JSON; the proposal was rejected.");
    // Here the value is itself built from a number and a reason: 404 must survive while the words
    // after it are translated.
    QTest::newRow("a status code inside a sentence keeps its number")
        << "en"
        << QStringLiteral("Не удалось загрузить Qwen3.5-9B-Q3_K_M.gguf: HTTP 404: не найдено.")
        << QStringLiteral("Could not download Qwen3.5-9B-Q3_K_M.gguf: HTTP 404: not found.");
    // A shorter pattern could also fit by taking the second sentence as part of its value, which
    // would leave that sentence outside the fixed text.
    QTest::newRow("the pattern with the most fixed text wins")
        << "en" << QStringLiteral("Найдено текстовых полей: 100. Можно запускать проверку.")
        << QStringLiteral("Text fields found: 100. The check can be started.");
    // The values are "%2" and "%1" themselves. Filling a pattern such as "%1/%2" one placeholder
    // after the other would give "%2/%2" and then "%1/%1", so the values must be put in together.
    QTest::newRow("a value keeps its percent signs")
        << "en" << QStringLiteral("Проверено %2/%1") << QStringLiteral("Checked %2/%1");
    // A template with little fixed text could match almost any sentence; ordinary prose has to
    // come back untouched.
    QTest::newRow("a short template does not fit prose")
        << "en" << QStringLiteral("Убрана лишняя буква из слова")
        << QStringLiteral("Убрана лишняя буква из слова");
    // The numbers fit, but " из " stands where the pattern has its slash, so nothing is
    // translated.
    QTest::newRow("the fixed parts must all be there")
        << "en" << QStringLiteral("Проверено 98 из 100") << QStringLiteral("Проверено 98 из 100");
    QTest::newRow("a pattern in russian mode")
        << "ru" << QStringLiteral("Проверено 11/100") << QStringLiteral("Проверено 11/100");
}

void UiLanguageTest::uiTextLookups() {
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    setUiLanguage(language);
    QCOMPARE(uiText(text), expected);
}

namespace {

// Covers the Unicode block U+0400 to U+04FF, which includes ё, a letter outside the range а-я.
bool hasCyrillic(const QString& text) {
    static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
    return text.contains(cyrillic);
}

// Returns `text` with a note when the dictionary lacks it, or its English lacks a placeholder.
QStringList dictionaryFaults(const QHash<QString, QString>& dictionary, const QString& text,
                             const QString& where) {
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    const auto found = dictionary.constFind(text);
    // An entry with empty English counts as absent, since the window would have nothing to show
    // for it.
    if (found == dictionary.constEnd() || found->isEmpty()) {
        // The two-argument arg() fills both places in one pass. The text often contains %1 itself,
        // and a second arg() call would put its value there.
        return {QStringLiteral("%1: \"%2\"").arg(where, text)};
    }
    QStringList faults;
    // Looks for each placeholder anywhere in the English, so a translation may use them in a
    // different order.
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
        // Filters on the path below `folder`; a checkout that lies under some directory named
        // tests/ would otherwise lose all its files.
        const QString relative = QDir(folder).relativeFilePath(path);
        if (!relative.contains(QLatin1String("tests/")) &&
            !relative.contains(QLatin1String("fuzz/")) &&
            !relative.contains(QLatin1String("bench/"))) {
            files.append(path);
        }
    }
    // The iterator promises no order, so sorting keeps the list of reported texts the same from
    // run to run.
    files.sort();
    return files;
}

// A file that cannot be opened reads as empty and so yields no literals.
QString readSource(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A literal that is sent as it stands: not a prefix, a suffix or a template to fill in, not a
// piece that continues a sentence (it starts in lower case), no lone word or letter list of
// the spelling data, and no pattern of the host's regular expressions.
// Whether a text looks like one of the host's regular expressions rather than a sentence.
bool looksLikePattern(const QString& text) {
    // Two signs are enough: a group opening with "(?", or a bracket class with a Cyrillic range
    // such as [а-яё]. A sentence with ordinary brackets has neither.
    static const QRegularExpression pattern(
        QStringLiteral("\\(\\?|\\[[^\\]]*[\\x{0400}-\\x{04FF}]-[\\x{0400}-\\x{04FF}]"));
    return text.contains(pattern);
}

bool isFixedSentence(const SourceLiteral& literal) {
    // Finds places to fill in: "{}", "{0" and "{:" as well as "%1" or "%d". A percent sign
    // followed by a space or a full stop does not count.
    static const QRegularExpression format(QStringLiteral("\\{[}:0-9]|%[0-9a-z]"));
    static const QRegularExpression space(QStringLiteral("\\s"));
    const QString& text = literal.text;
    // front() and back() need a text that is not empty; the conditions before them already end the
    // test for an empty one, so their order matters.
    if (!literal.standalone || !hasCyrillic(text) || text.isEmpty() || text.front().isSpace() ||
        text.back().isSpace() || text.front().isLower() || looksLikePattern(text) ||
        text.contains(format)) {
        return false;
    }
    // A single word passes when it ends like a sentence: "Готово." is fixed, "Готово" is not.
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
    // The macro has to expand to a string literal, because it is joined with the path at compile
    // time.
    QFile onDisk(QStringLiteral(CLIENT_SOURCE_DIR "/ui/i18n/en.json"));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    // Compares the loaded dictionary with the file in the source tree, so entries lost in loading,
    // or a built-in copy with a different number of them, show up before the texts are checked.
    QCOMPARE(dictionary.size(), QJsonDocument::fromJson(onDisk.readAll()).object().size());

    QStringList missing;
    for (const QString& path : sourceFiles(QStringLiteral(CLIENT_SOURCE_DIR "/src"))) {
        for (const SourceLiteral& literal : sourceLiterals(readSource(path))) {
            // Unlike the engine test, this one does not ask whether a literal is standalone or a
            // whole sentence. Literals without Cyrillic, such as keys and object names, are passed
            // over.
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
namespace {

// What engine_texts_not_shown.txt leaves out: files (wildcards relative to engine/) and, on
// lines written as JSON strings, single built sentences in their pattern form.
struct NotShown {
    QStringList files;
    QStringList patterns;

    bool coversFile(const QString& relative) const {
        return std::any_of(files.cbegin(), files.cend(), [&](const QString& glob) {
            return QRegularExpression::fromWildcard(glob, Qt::CaseSensitive)
                .match(relative)
                .hasMatch();
        });
    }
};

// The engine's source files whose texts reach the window, as (path relative to engine/,
// text).
QList<QPair<QString, QString>> shownEngineSources(const NotShown& notShown) {
    const QDir engine(QStringLiteral(ENGINE_SOURCE_DIR));
    QList<QPair<QString, QString>> sources;
    for (const QString& path : sourceFiles(engine.path())) {
        const QString relative = engine.relativeFilePath(path);
        if (!notShown.coversFile(relative)) {
            sources.append({relative, readSource(path)});
        }
    }
    return sources;
}

NotShown readNotShown() {
    NotShown notShown;
    for (const QString& line :
         readSource(QStringLiteral(CLIENT_SOURCE_DIR "/tests/engine_texts_not_shown.txt"))
             .split(u'\n')) {
        // Trimming affects the line, not the text between its quotes, so a pattern that starts or
        // ends with a space can still be listed.
        const QString entry = line.trimmed();
        if (entry.isEmpty() || entry.startsWith(u'#')) {
            continue;
        }
        // Written as JSON, a pattern can contain escapes such as \n. It is wrapped in brackets
        // because the JSON parser expects an array or object at the top level. A line that does
        // not parse adds an empty pattern instead of stopping the test.
        if (entry.startsWith(u'"')) {
            const QJsonDocument text = QJsonDocument::fromJson(
                (QStringLiteral("[") + entry + QStringLiteral("]")).toUtf8());
            notShown.patterns.append(text.array().at(0).toString());
        } else {
            notShown.files.append(entry);
        }
    }
    return notShown;
}

} // namespace

void UiLanguageTest::dictionaryCoversEveryEngineSentence() {
    const QHash<QString, QString> dictionary = loadEnglishDictionary();
    QStringList missing;
    // Counts what was really checked. With a wrong folder there would be no files, hence no
    // missing texts, and the test would pass without having looked at anything.
    int sentences = 0;
    for (const auto& [relative, code] : shownEngineSources(readNotShown())) {
        for (const SourceLiteral& literal : sourceLiterals(code)) {
            // Prefixes, suffixes and pieces around values are left to
            // dictionaryCoversEveryBuiltEngineSentence, which sees them as one pattern.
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

// Every sentence the engine builds with values (a count, a name, a reason) has its pattern in
// the dictionary: the Russian with each value as %1, %2, … in order, and the English with the
// same placeholders, so the window translates it with the values kept. Pieces that another
// sentence takes in (they begin in lower case) are translated as parts of that sentence.
void UiLanguageTest::dictionaryCoversEveryBuiltEngineSentence() {
    const QHash<QString, QString> dictionary = loadEnglishDictionary();
    const NotShown notShown = readNotShown();
    QStringList missing;
    int sentences = 0;
    for (const auto& [relative, code] : shownEngineSources(notShown)) {
        for (const BuiltSentence& sentence : builtSentences(code)) {
            // Skipped sentences are left out of the count as well. The exclusion compares the
            // complete pattern, so a changed wording in the engine has to be changed in the list
            // too.
            if (sentence.continuation || looksLikePattern(sentence.pattern) ||
                notShown.patterns.contains(sentence.pattern)) {
                continue;
            }
            ++sentences;
            missing += dictionaryFaults(dictionary, sentence.pattern,
                                        QStringLiteral("%1:%2").arg(relative).arg(sentence.line));
        }
    }
    QVERIFY2(sentences > 0, "no built engine sentence found; is ENGINE_SOURCE_DIR right?");
    reportMissing(missing);
}

// The source scanner tells fixed sentences from the pieces of built ones.
void UiLanguageTest::sourceLiteralsAreJoinedAndJudged_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("fixed");
    QTest::newRow("a refusal") << R"(throw core::ValueError("Неверный формат настроек.");)"
                               << QStringList{"Неверный формат настроек."};
    // The line break and the indent between the two literals disappear, while the space inside the
    // first one remains.
    QTest::newRow("adjacent pieces form one text")
        << "status = \"Решения сохранены. \"\n    \"Для записи нажмите.\";"
        << QStringList{"Решения сохранены. Для записи нажмите."};
    // The raw string gives the scanner real backslashes, which it must decode: \n becomes a line
    // feed and \" a plain quote.
    QTest::newRow("escapes") << R"(x = "Строка\nвторая «цитата» \"кавычки\"";)"
                             << QStringList{"Строка\nвторая «цитата» \"кавычки\""};
    QTest::newRow("a prefix") << R"(throw ValueError("Файл слишком большой: " + path);)"
                              << QStringList();
    // Neither piece is fixed: the first has a "+" after it, the second a "+" before it.
    QTest::newRow("a piece after a value")
        << R"(status = "Применено: " + n + ". Готово.";)" << QStringList();
    QTest::newRow("appended") << R"(status += "Журнал не записан.";)" << QStringList();
    // The "+" follows the closing bracket, so the scanner has to step over the bracket to see that
    // the text is continued.
    QTest::newRow("inside std::string")
        << R"(w = std::string("Предложение отклонено") + what;)" << QStringList();
    // The quote in '"' must not open a string, and the mark in 1'000 must not open a character
    // literal. The latter has a digit on both sides, so the scanner steps over that one character
    // and goes on.
    QTest::newRow("comments and character literals")
        << "// \"Не текст\"\nchar c = '\"'; /* \"и не это\" */ f(\"Текст.\", 1'000);"
        << QStringList{"Текст."};
    // The outer raw string uses the delimiter x because the code inside contains )" itself. The
    // inner quotes belong to the text and do not end it.
    QTest::newRow("a raw string") << R"x(s = R"(Сырой "текст")";)x"
                                  << QStringList{R"(Сырой "текст")"};
    QTest::newRow("a pattern") << R"(std::regex r("(?<!\w)[а-яё]+");)" << QStringList();
    QTest::newRow("a format") << R"(f("Загружено {} МБ");)" << QStringList();
    // "ао" and its neighbours begin in lower case, so letter lists are not taken for sentences.
    QTest::newRow("spelling data")
        << R"(const char* pairs[] = {"ао", "шщ", "анти-"};)" << QStringList();
    QTest::newRow("a continuation") << R"(fail(name, "архив обрывается.");)" << QStringList();
    QTest::newRow("one word with a stop") << R"(throw Error("Готово.");)" << QStringList{"Готово."};
}

void UiLanguageTest::sourceLiteralsAreJoinedAndJudged() {
    QFETCH(QString, code);
    QFETCH(QStringList, fixed);
    QStringList found;
    // Applies the same two steps as the engine test, and the list comparison checks the order of
    // the texts too.
    for (const SourceLiteral& literal : sourceLiterals(code)) {
        if (isFixedSentence(literal)) {
            found.append(literal.text);
        }
    }
    QCOMPARE(found, fixed);
}

// Built sentences come out in the dictionary's pattern form.
void UiLanguageTest::builtSentencesAreFound_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("patterns");
    // Each value becomes one placeholder, however long its expression is, numbered from left to
    // right: ok is %1, total is %2 and the size is %3.
    QTest::newRow("a count")
        << R"(status = "Проверено " + std::to_string(ok) + "/" + std::to_string(total) +
                    ". Предложений: " + std::to_string(kept.size()) + ".";)"
        << QStringList{"Проверено %1/%2. Предложений: %3."};
    // The comma after the inner call ends the sentence, so x and y do not become values.
    QTest::newRow("inside a call, beside other arguments")
        << R"(_progress(core::Json("Проверено " + std::to_string(done) + "/" + total), x, y);)"
        << QStringList{"Проверено %1/%2"};
    // std::string("…") is still fixed text and gets no placeholder, while the bracketed choice
    // between b and c counts as one value.
    QTest::newRow("a converted literal and a ternary value")
        << R"(s = std::string("Не удалось: ") + (a ? b : c) + ". Готово.";)"
        << QStringList{"Не удалось: %1. Готово."};
    QTest::newRow("a value first")
        << R"(_status(progress, upper + ": DLL найдены (" + names + ").");)"
        << QStringList{"%1: DLL найдены (%2)."};
    // What the variable held before "+=" counts as the first value, so the pattern starts with %1.
    QTest::newRow("appended") << R"(status += " Журнал правок записать не удалось.";)"
                              << QStringList{"%1 Журнал правок записать не удалось."};
    QTest::newRow("a fixed sentence builds nothing")
        << R"(throw core::ValueError("Неверный формат настроек.");)" << QStringList();
    QTest::newRow("english only") << R"(x = "name: " + value;)" << QStringList();
    // The comma in pid(a, b) lies inside brackets and must not end the sentence before its last
    // piece.
    QTest::newRow("calls inside a value keep their own commas")
        << R"(f("Процесс " + std::to_string(pid(a, b)) + " не завершился.");)"
        << QStringList{"Процесс %1 не завершился."};
    // The first line is a comment, so its "+" builds nothing. The comment between the literals and
    // the path is skipped too, and the two literals form one text before %1 is added.
    QTest::newRow("comments and adjacent literals")
        << "// \"Не \" + x\nthrow E(\"Файл \" \"большой: \" /* + \"нет\" */ + path);"
        << QStringList{"Файл большой: %1"};
}

void UiLanguageTest::builtSentencesAreFound() {
    QFETCH(QString, code);
    QFETCH(QStringList, patterns);
    QStringList found;
    for (const BuiltSentence& sentence : builtSentences(code)) {
        found.append(sentence.pattern);
    }
    QCOMPARE(found, patterns);
    // A piece in lower case is told apart.
    const QList<BuiltSentence> piece =
        builtSentences(R"(damaged("файл " + name + " обрывается.");)");
    // A failed comparison leaves the function, so first() is not reached with an empty list.
    QCOMPARE(piece.size(), 1);
    QVERIFY(piece.first().continuation);
}

// Settings, dictionary and scanners need no windows, so a QCoreApplication is enough and the test
// runs without a display.
QTEST_GUILESS_MAIN(UiLanguageTest)
#include "ui_language_test.moc"
