// The window through the bridge and a scripted engine that answers a check as the engine does
// when it sends each title's final result as it arrives: the cards and the review summary
// follow every result during the check, in Russian and in English; a cancel the user asks for
// keeps the titles already answered and ends in the status line, without an alert.
#include "check_page.hpp"
#include "engine_bridge.hpp"
#include "main_window.hpp"
#include "support/engine_results.hpp"
#include "support/fake_engine.hpp"
#include "support/sample_snapshots.hpp"
#include "support/warning_boxes.hpp"
#include "title_list.hpp"
#include "ui_language.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

using samples::Title;

// The script holds one command on each line, so the object has to be printed without line breaks.
// Compact output gives that, since a line feed inside a string value is written as an escape.
QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Builds the script's answer to a request. The action is put in twice, as the action field and
// inside the id placeholder, because the bridge accepts a result only when its id belongs to a
// pending request and the action matches it. For "check" the line starts with send
// {"type":"result","id":"{id:check}","action":"check". Both values go into one arg call, so a
// percent sign followed by a digit in the result text is not taken for a place marker.
QString resultLine(const QString& action, const QJsonObject& result) {
    return QStringLiteral(R"(send {"type":"result","id":"{id:%1}","action":"%1","result":%2})")
               .arg(action, compact(result)) +
           u'\n';
}

QString eventLine(const QJsonObject& event) {
    return QStringLiteral(R"(send {"type":"event","event":%1})").arg(compact(event)) + u'\n';
}

// Takes the sample snapshot for these titles and replaces its status_message, so the status text
// can differ between the events of a check and its final result.
QString snapshotEvent(const QList<Title>& titles, const QString& status) {
    QJsonObject snapshot = samples::withTitles(titles);
    snapshot.insert(QStringLiteral("status_message"), status);
    return eventLine(QJsonObject{{QStringLiteral("type"), QStringLiteral("snapshot")},
                                 {QStringLiteral("snapshot"), snapshot}});
}

// The message is in Russian whatever the window's language. progressEvent(1, 3) carries "Проверено
// 1/3" beside the numbers 1 and 3, and the English row of the test expects the window to show it
// as "Checked 1/3".
QString progressEvent(int current, int total) {
    return eventLine(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("progress")},
        {QStringLiteral("current"), current},
        {QStringLiteral("total"), total},
        {QStringLiteral("message"), QStringLiteral("Проверено %1/%2").arg(current).arg(total)}});
}

const QString CHECKING = QStringLiteral("Выполняется проверка титров…");

// The three titles before the check, and as each result comes back.
QList<Title> before() {
    return {{QStringLiteral("t1"), QStringLiteral("Превет, мир")},
            {QStringLiteral("t2"), QStringLiteral("Река течёт на север")},
            {QStringLiteral("t3"), QStringLiteral("Зделано в 2024 году")}};
}

// Gives the titles as they stand after that many answers, from 0 to 3. The first ones are replaced
// by their final results and the rest keep their text with the status "checking". So checking(1)
// has t1 with its proposal and t2 and t3 still in progress, while checking(0) has no result yet.
QList<Title> checking(int answered) {
    QList<Title> titles = before();
    // The results are matched to the titles by position, so they must stay in the order of
    // before(). The second one ends in an error without a proposal on purpose: it counts as
    // answered in the progress, but not as checked in the summary.
    const QList<Title> results{
        {QStringLiteral("t1"), QStringLiteral("Превет, мир"), QStringLiteral("Привет, мир"),
         QStringLiteral("ok"), QStringLiteral("pending"), true, QStringLiteral("V1"), 0,
         QStringLiteral("Исправлена орфографическая ошибка.")},
        {QStringLiteral("t2"), QStringLiteral("Река течёт на север"), QString(),
         QStringLiteral("error"), QString(), true, QStringLiteral("V1"), 0,
         QStringLiteral("Проверка не подтверждена. Попыток: 3. Модель вернула не JSON; "
                        "предложение отклонено.")},
        {QStringLiteral("t3"), QStringLiteral("Зделано в 2024 году"),
         QStringLiteral("Сделано в 2024 году"), QStringLiteral("ok"), QStringLiteral("pending"),
         true, QStringLiteral("V1"), 0, QStringLiteral("Исправлена буква.")},
    };
    for (int index = 0; index < titles.size(); ++index) {
        if (index < answered) {
            titles[index] = results.at(index);
        } else {
            titles[index].status = QStringLiteral("checking");
        }
    }
    return titles;
}

} // namespace

class CheckProgressTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cardsAndSummaryFollowEveryResult_data();
    void cardsAndSummaryFollowEveryResult();
    void aCancelKeepsTheAnsweredTitlesAndTellsItInTheStatusLine();

private:
    // Starts the scripted engine with the three titles; the rest of the script answers the
    // check.
    void start(const QString& checkScript);
    // The badges of the cards and the review summary, as the window shows them now.
    QString shown() const;

    // One configuration folder serves the whole run, while the application folder, window, bridge
    // and spies below are made anew for each test and each data row.
    QTemporaryDir configHome;
    std::unique_ptr<QTemporaryDir> appDir;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<EngineBridge> bridge;
    std::unique_ptr<QSignalSpy> results;
    std::unique_ptr<WarningBoxes> failures;
};

// The configuration path must be set before the first window is built, so that settings are looked
// up in the temporary folder and not in the user's own. The resources named ui are registered here
// for the same reason: a window may need them as soon as it is constructed.
void CheckProgressTest::initTestCase() {
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    Q_INIT_RESOURCE(ui);
}

void CheckProgressTest::init() {
    setUiLanguage(QStringLiteral("ru"));
    appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir->isValid());
}

// The bridge goes first, which ends the engine while the window and the spies connected to it
// still exist. The application folder goes last because the engine program lives in it. The
// language is global to the process, so an English row puts it back to Russian here.
void CheckProgressTest::cleanup() {
    bridge.reset();
    failures.reset();
    results.reset();
    window.reset();
    appDir.reset();
    setUiLanguage(QStringLiteral("ru"));
}

// Brings the window to the point where a check can be started: the engine is ready, its first
// snapshot has been answered and the button is enabled. The caller sets the language beforehand
// and connects its own listeners afterwards.
void CheckProgressTest::start(const QString& checkScript) {
    QJsonObject scanned = samples::withTitles(before());
    // toObject returns a copy, so the changed settings have to be inserted back into the snapshot.
    // With auto_connect false no automatic scan follows the first snapshot, a request for which
    // this script has no answer.
    QJsonObject settings = scanned.value(QStringLiteral("settings")).toObject();
    settings.insert(QStringLiteral("auto_connect"), false);
    scanned.insert(QStringLiteral("settings"), settings);
    const QString script =
        QStringLiteral(R"(send {"type":"ready","protocol":1})") + u'\n' +
        QStringLiteral("expect snapshot\n") +
        resultLine(QStringLiteral("snapshot"), QJsonObject{{QStringLiteral("ok"), true},
                                                           {QStringLiteral("snapshot"), scanned}}) +
        checkScript;
    installFakeEngine(QDir(appDir->path()), script);
    // A failed check inside a helper leaves only that helper. Without this test the start would go
    // on with an engine program that was not installed.
    if (QTest::currentTestFailed()) {
        return;
    }

    window = std::make_unique<MainWindow>();
    bridge = std::make_unique<EngineBridge>(appDir->path());
    // The window is connected before the engine starts, so it receives the start-up event and the
    // first snapshot. It also places the window's slots ahead of those a test connects later.
    connectWindowToEngine(*window, *bridge);
    results = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::resultReady);
    failures = std::make_unique<WarningBoxes>();
    window->show();
    bridge->startEngine();
    QTRY_VERIFY(!resultOf(*results, QStringLiteral("snapshot"), 0).isEmpty());
    // A click on a disabled button does nothing, so the test may go on only when the window has
    // taken in the first snapshot and allows a check.
    QTRY_VERIFY(button(*window, "checkButton")->isEnabled());
}

// Joins the badges in row order and adds the summary after a bar, so that one string comparison
// covers both. Before the first answer it gives "Проверяется, Проверяется, Проверяется | 0 / 3
// проверено · 0 правок".
QString CheckProgressTest::shown() const {
    QStringList badges;
    for (int row = 0; row < window->checkPage->titleList->count(); ++row) {
        badges.append(window->checkPage->titleList->item(row)->data(CardBadgeRole).toString());
    }
    return badges.join(QStringLiteral(", ")) + QStringLiteral(" | ") +
           window->checkPage->reviewSummary->text();
}

void CheckProgressTest::cardsAndSummaryFollowEveryResult_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QStringList>("statusLines");
    // There are four states but three status lines, because the script sends a snapshot before the
    // first answer and then a progress event and a snapshot for each title. The failed second
    // title moves the progress from 1/3 to 2/3, yet the summary stays at 1 / 3 and gains a failure
    // instead.
    QTest::newRow("russian")
        << "ru"
        << QStringList{
               "Проверяется, Проверяется, Проверяется | 0 / 3 проверено · 0 правок",
               "Предложена правка, Проверяется, Проверяется | 1 / 3 проверено · 1 правок",
               "Предложена правка, Сбой проверки, Проверяется | 1 / 3 проверено · 1 правок · "
               "сбоев: 1",
               "Предложена правка, Сбой проверки, Предложена правка | 2 / 3 проверено · 2 "
               "правок · сбоев: 1",
           }
        << QStringList{"Проверено 1/3 [1/3]", "Проверено 2/3 [2/3]", "Проверено 3/3 [3/3]"};
    QTest::newRow("english")
        << "en"
        << QStringList{
               "Checking, Checking, Checking | 0 / 3 checked · 0 changes",
               "Change proposed, Checking, Checking | 1 / 3 checked · 1 changes",
               "Change proposed, Check failed, Checking | 1 / 3 checked · 1 changes · "
               "failures: 1",
               "Change proposed, Check failed, Change proposed | 2 / 3 checked · 2 "
               "changes · failures: 1",
           }
        << QStringList{"Checked 1/3 [1/3]", "Checked 2/3 [2/3]", "Checked 3/3 [3/3]"};
}

void CheckProgressTest::cardsAndSummaryFollowEveryResult() {
    QFETCH(QString, language);
    QFETCH(QStringList, states);
    QFETCH(QStringList, statusLines);
    setUiLanguage(language);
    // The final result has the same titles as the last snapshot event and a different
    // status_message. It says 2/3 because t2 was answered without being checked.
    QJsonObject finished = samples::withTitles(checking(3));
    finished.insert(QStringLiteral("status_message"),
                    QStringLiteral("Проверено 2/3. Предложений: 2."));
    start(QStringLiteral("expect check\n") + snapshotEvent(checking(0), CHECKING) +
          progressEvent(1, 3) + snapshotEvent(checking(1), CHECKING) + progressEvent(2, 3) +
          snapshotEvent(checking(2), CHECKING) + progressEvent(3, 3) +
          snapshotEvent(checking(3), CHECKING) +
          resultLine(QStringLiteral("check"),
                     QJsonObject{{QStringLiteral("ok"), true},
                                 {QStringLiteral("snapshot"), finished},
                                 {QStringLiteral("message"),
                                  QStringLiteral("Проверено 2/3. Предложений: 2.")}}));

    QStringList seenStates;
    QStringList seenLines;
    // Connected after start(), so the events of the start-up are not recorded. Qt calls directly
    // connected slots in the order of connection, so the window has already handled the event when
    // shown() reads it.
    connect(bridge.get(), &EngineBridge::eventReady, this, [&](const QJsonObject& event) {
        if (event.value(QStringLiteral("type")) == QStringLiteral("snapshot")) {
            seenStates.append(shown());
        } else {
            // The text of the status line and the numbers of the progress bar are recorded
            // together, for example "Проверено 2/3 [2/3]", so a bar that lags behind its text
            // fails the comparison.
            seenLines.append(QStringLiteral("%1 [%2/%3]")
                                 .arg(window->bottomStatus->text())
                                 .arg(window->taskProgress->value())
                                 .arg(window->taskProgress->maximum()));
        }
    });
    QJsonObject result;
    awaitEngineResult(
        *results, *window, [this] { button(*window, "checkButton")->click(); },
        QStringLiteral("check"), result, 10000, true);
    // Comparing whole lists also checks the order and the number of events, so a missed or
    // repeated update is noticed as well as a wrong text.
    QCOMPARE(seenStates, states);
    QCOMPARE(seenLines, statusLines);
    QCOMPARE(window->bottomStatus->text(),
             uiText(QStringLiteral("Проверено 2/3. Предложений: 2.")));
    QCOMPARE(failures->texts, QStringList());
}

void CheckProgressTest::aCancelKeepsTheAnsweredTitlesAndTellsItInTheStatusLine() {
    // The engine's answer to a cancel after the first result: that title keeps it, the
    // others their earlier state; the status says so.
    QList<Title> kept = before();
    // Only t1 takes its result. The other two stay as they were before the check, which the cards
    // show later as "Не проверен".
    kept[0] = checking(1).at(0);
    QJsonObject afterCancel = samples::withTitles(kept);
    const QString stopped = QStringLiteral("Проверка остановлена: проверено 1 из 3 титров, "
                                           "остальные сохранили прежнее состояние.");
    afterCancel.insert(QStringLiteral("status_message"), stopped);
    // The two answers carry different snapshots. In the cancel's one t2 and t3 are still being
    // checked, while the check's own one restores them and holds the final status text. The check
    // ends with ok false, and the window must still show no warning box.
    start(
        QStringLiteral("expect check\n") + snapshotEvent(checking(0), CHECKING) +
        progressEvent(1, 3) + snapshotEvent(checking(1), CHECKING) +
        QStringLiteral("expect cancel\n") +
        resultLine(QStringLiteral("cancel"),
                   QJsonObject{{QStringLiteral("ok"), true},
                               {QStringLiteral("snapshot"), samples::withTitles(checking(1))},
                               {QStringLiteral("message"), QStringLiteral("Операция отменена.")}}) +
        resultLine(QStringLiteral("check"),
                   QJsonObject{{QStringLiteral("ok"), false},
                               {QStringLiteral("error"),
                                QStringLiteral("Операция отменена. Проект не изменён.")},
                               {QStringLiteral("snapshot"), afterCancel}}));
    // The first snapshot has no answered title and is passed over. The second starts with a
    // proposed change and triggers the cancel. The flag keeps the later snapshots, which start the
    // same way, from pressing the button again.
    bool pressed = false;
    connect(bridge.get(), &EngineBridge::eventReady, this, [&](const QJsonObject& event) {
        if (!pressed && event.value(QStringLiteral("type")) == QStringLiteral("snapshot") &&
            shown().startsWith(QStringLiteral("Предложена правка"))) {
            pressed = true;
            window->cancelButton->click();
            // Read directly after the click, before the engine can answer, so this text comes from
            // the window itself.
            QCOMPARE(window->bottomStatus->text(), QStringLiteral("Отменяю операцию…"));
        }
    });
    QJsonObject result;
    awaitEngineResult(
        *results, *window, [this] { button(*window, "checkButton")->click(); },
        QStringLiteral("check"), result, 10000, true);
    QVERIFY(pressed);
    QCOMPARE(errorOf(result), QStringLiteral("Операция отменена. Проект не изменён."));
    QCOMPARE(shown(), QStringLiteral("Предложена правка, Не проверен, Не проверен | 1 / 3 "
                                     "проверено · 1 правок"));
    QCOMPARE(window->bottomStatus->text(), stopped);
    QCOMPARE(window->bottomStatus->styleSheet(), QStringLiteral("color:#a6bbd2;"));
    // The late answer to the cancel itself changes nothing.
    QTest::qWait(100);
    QCOMPARE(window->bottomStatus->text(), stopped);
    QCOMPARE(failures->texts, QStringList());
}

// The window needs a full QApplication, which this macro creates when the widgets module is in
// use.
QTEST_MAIN(CheckProgressTest)
#include "check_progress_test.moc"
