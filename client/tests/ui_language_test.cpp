// The interface language: the settings store, the system-locale fallback, uiText and the
// completeness of the English dictionary.
#include "ui_language.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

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

// Every Russian text literal of the client's sources must have its English text, with the
// same placeholders.
void UiLanguageTest::dictionaryCoversEveryInterfaceText() {
    const QHash<QString, QString> dictionary = loadEnglishDictionary();
    QFile onDisk(QStringLiteral(CLIENT_SOURCE_DIR "/ui/i18n/en.json"));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(dictionary.size(), QJsonDocument::fromJson(onDisk.readAll()).object().size());

    static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\\\n]|\\\\.)*)\""));
    static const QRegularExpression adjacent(QStringLiteral("\"\\s*\\n\\s*\""));
    static const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
    static const QRegularExpression placeholder(QStringLiteral("%\\d"));
    QStringList missing;
    QDirIterator sources(QStringLiteral(CLIENT_SOURCE_DIR "/src"), {QStringLiteral("*.cpp")});
    while (sources.hasNext()) {
        QFile file(sources.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Adjacent literals split over lines form one text.
        const QString code = QString::fromUtf8(file.readAll()).replace(adjacent, QString());
        for (auto match = literal.globalMatch(code); match.hasNext();) {
            QString text = match.next().captured(1);
            text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
            if (!text.contains(cyrillic)) {
                continue;
            }
            const auto found = dictionary.constFind(text);
            if (found == dictionary.constEnd() || found->isEmpty()) {
                missing.append(text);
                continue;
            }
            for (auto mark = placeholder.globalMatch(text); mark.hasNext();) {
                const QString name = mark.next().captured(0);
                if (!found->contains(name)) {
                    missing.append(text + QStringLiteral(" (placeholder ") + name + u')');
                }
            }
        }
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral("\n"))));
}

QTEST_GUILESS_MAIN(UiLanguageTest)
#include "ui_language_test.moc"
