// EngineBridge against a scripted fake engine: start, environment, the protocol's faults,
// busy texts, cancel and poll rules, the automatic scan, failAll and the stop.
#include "engine_bridge.hpp"

#include "support/fake_engine.hpp"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The line has no line feed of its own, so each script that uses it adds one before the next
// command.
const QString READY = QStringLiteral(R"(send {"type":"ready","protocol":1})");

// The first snapshot answer; auto_connect false keeps the automatic scan out of the way.
QString
firstSnapshot(const QString& snapshot = QStringLiteral(R"({"settings":{"auto_connect":false}})")) {
    // The result is taken as JSON text and put in as it is. A test that needs a live project or
    // some titles passes its own snapshot, and should keep auto_connect false if a scan would
    // disturb its counts.
    return QStringLiteral("expect snapshot\n"
                          R"(send {"type":"result","id":"{id:snapshot}","action":"snapshot",)"
                          R"("result":{"ok":true,"snapshot":%1,"message":""}})"
                          "\n")
        .arg(snapshot);
}

// The result is plain JSON text and not an object, so a case can leave out fields such as ok and
// write the answer just as the engine would send it.
QString resultLine(const QString& action, const QString& result) {
    return QStringLiteral(R"(send {"type":"result","id":"{id:%1}","action":"%1","result":%2})")
               .arg(action, result) +
           u'\n';
}

} // namespace

// The tests drive the bridge through its public calls and also read and set its inner state, such
// as pendingRequests, busyState, cachedSnapshot and the timers. That lets them reach a rule
// directly and not wait for a timer of several seconds.
class EngineBridgeTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void missingEngineProgram();
    void engineProgramThatCannotRun();
    void startsWithTheEngineEnvironment();
    void startIsIgnoredWhileRunning();
    void faults_data();
    void faults();
    void fatalThenAStaleResult();
    void linesSplitAndJoinedAcrossReads();
    void standardErrorBecomesLogEvents();
    void busyTextsAndCancel();
    void actionsBeforeReady();
    void automaticScan_data();
    void automaticScan();
    void pollRules_data();
    void pollRules();
    void pollResults();
    void failAllWithOnlyShutdownPending();
    void engineExitsByItself_data();
    void engineExitsByItself();
    void stopSendsShutdownWhenReady();
    void stopWithoutReadyOnlyClosesInput();
    void stopTerminatesAnEngineThatStaysUp();

private:
    // Writes the script and makes the fake the application folder's engine program.
    void prepare(const QString& script);
    void start(const QString& script);
    QStringList logLines() const;
    QStringList requestActions() const;
    QString firstFailure() const;
    void waitForRequest(const QString& action);

    // Both the engine program and the log of the fake are in this folder, so it has to outlive the
    // bridge. The log can still be read after a test has destroyed the bridge.
    std::unique_ptr<QTemporaryDir> appDir;
    std::unique_ptr<EngineBridge> bridge;
    // The spies keep what they recorded after their sender is gone. The stop tests rely on this
    // when they count results after bridge.reset().
    std::unique_ptr<QSignalSpy> results;
    std::unique_ptr<QSignalSpy> events;
    std::unique_ptr<QSignalSpy> busy;
};

// The bridge is built over an empty folder and not started. The spies are attached before any
// start, so they also catch what startEngine() emits before it returns.
void EngineBridgeTest::init() {
    appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(appDir->isValid());
    bridge = std::make_unique<EngineBridge>(appDir->path());
    results = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::resultReady);
    events = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::eventReady);
    busy = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::busyChanged);
}

// Some tests have already destroyed the bridge, in which case its reset here does nothing.
// Otherwise this is where the engine is stopped, before its folder is removed.
void EngineBridgeTest::cleanup() {
    results.reset();
    events.reset();
    busy.reset();
    bridge.reset();
    appDir.reset();
}

void EngineBridgeTest::prepare(const QString& script) {
    installFakeEngine(QDir(appDir->path()), script);
}

// Returns as soon as the process has been launched, without running the event loop for its output.
// A check placed right after it therefore sees the state before the engine's first message was
// handled.
void EngineBridgeTest::start(const QString& script) {
    prepare(script);
    bridge->startEngine();
}

// Reads the whole log again on each call, because the fake adds to it while the test waits. A log
// that does not exist yet gives an empty list, so a waiting test can simply ask again.
QStringList EngineBridgeTest::logLines() const {
    QFile file(appDir->filePath(QStringLiteral("fake-engine.log")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// The prefix "request " is 8 characters long, and what follows it is the JSON the bridge wrote.
// The actions keep the order in which the fake received them. A line that is not yet complete
// parses to nothing and gives an empty name, which the next reading of the log replaces.
QStringList EngineBridgeTest::requestActions() const {
    QStringList actions;
    for (const QString& line : logLines()) {
        if (line.startsWith(QLatin1String("request "))) {
            actions.append(QJsonDocument::fromJson(line.mid(8).toUtf8())
                               .object()
                               .value(QStringLiteral("action"))
                               .toString());
        }
    }
    return actions;
}

// A result counts as a failure only if ok is present and false. An empty string means that none
// has come yet, which is what faults() waits on.
QString EngineBridgeTest::firstFailure() const {
    for (const QList<QVariant>& result : *results) {
        // Each entry of the spy holds the signal's arguments: the action at 0 and the result
        // object at 1.
        const QJsonObject body = result.at(1).toJsonObject();
        if (!body.value(QStringLiteral("ok")).toBool(true)) {
            return body.value(QStringLiteral("error")).toString();
        }
    }
    return {};
}

void EngineBridgeTest::waitForRequest(const QString& action) {
    QTRY_VERIFY_WITH_TIMEOUT(requestActions().contains(action), 10000);
}

void EngineBridgeTest::missingEngineProgram() {
    bridge->startEngine();
    // Checked without a wait, so the failure has to be reported within startEngine() itself. It is
    // given under "snapshot" although no request was sent, and the busy state is not touched.
    QCOMPARE(results->count(), 1);
    QCOMPARE(results->at(0).at(0).toString(), QStringLiteral("snapshot"));
    QCOMPARE(results->at(0).at(1).toJsonObject().value(QStringLiteral("error")).toString(),
             QStringLiteral("Программа установлена не полностью: не найдена её рабочая часть. "
                            "Переустановите программу."));
    QCOMPARE(busy->count(), 0);
    QCOMPARE(events->count(), 1);
    QVERIFY(!bridge->pollTimer.isActive());
    QCOMPARE(bridge->engineProcess.state(), QProcess::NotRunning);
}

// An engine program that cannot be run is a failed start, reported as such.
void EngineBridgeTest::engineProgramThatCannotRun() {
    QVERIFY(QDir(appDir->path()).mkpath(QStringLiteral("engine")));
    QFile program(appDir->filePath(QStringLiteral("engine/ondrivel-engine")));
    QVERIFY(program.open(QIODevice::WriteOnly));
    program.write("not a program");
    program.close();
    // The file exists, so the check for a missing program passes, but without the execute
    // permission the system refuses to run it. This leads to the other error text.
    QVERIFY(program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    bridge->startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(results->count() >= 1, 10000);
    // Only the beginning is compared, because the rest of the message depends on the system's own
    // description of the error.
    QVERIFY(results->at(0)
                .at(1)
                .toJsonObject()
                .value(QStringLiteral("error"))
                .toString()
                .startsWith(QStringLiteral("Не удалось запустить рабочую часть программы: ")));
}

void EngineBridgeTest::startsWithTheEngineEnvironment() {
    // Set in the test's own process, since a child process inherits its environment from there
    // unless the bridge removes the variables.
    qputenv("PYTHONPATH", "/elsewhere");
    qputenv("PYTHONHOME", "/elsewhere");
    qputenv("PYTHONSTARTUP", "/elsewhere/start.py");
    qputenv("PYTHONINSPECT", "1");
    start(READY + u'\n' +
          QStringLiteral("env PYTHONPATH\nenv PYTHONHOME\nenv PYTHONSTARTUP\nenv PYTHONINSPECT\n"
                         "env PYTHONUTF8\nenv PYTHONDONTWRITEBYTECODE\ncwd\n"));
    // The process has received its environment by now, so clearing the variables here does not
    // affect it and keeps them out of the tests that follow.
    for (const char* name : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONINSPECT"}) {
        qunsetenv(name);
    }
    QCOMPARE(busy->count(), 1);
    QCOMPARE(busy->at(0).at(0).toBool(), true);
    QCOMPARE(busy->at(0).at(1).toString(), QStringLiteral("Программа запускается…"));
    // The event loop has not run since the start, so the engine's ready line is still unread and
    // the start-up timer must be counting. The poll timer already runs as well, although nothing
    // can be polled yet.
    QVERIFY(bridge->startupTimer.isActive());
    QVERIFY(bridge->pollTimer.isActive());
    QCOMPARE(bridge->pollTimer.interval(), 6000);
    QCOMPARE(bridge->startupTimer.interval(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(logLines().size() >= 7, 10000);
    const QStringList expected{
        QStringLiteral("env PYTHONPATH unset"),
        QStringLiteral("env PYTHONHOME unset"),
        QStringLiteral("env PYTHONSTARTUP unset"),
        QStringLiteral("env PYTHONINSPECT unset"),
        QStringLiteral("env PYTHONUTF8=1"),
        QStringLiteral("env PYTHONDONTWRITEBYTECODE=1"),
        QStringLiteral("cwd ") + QDir(appDir->path()).canonicalPath(),
    };
    // Only the first seven lines are compared, since the snapshot request may already be logged
    // behind them. The folder is compared by its canonical path because the temporary folder may
    // be reached through a symbolic link.
    QCOMPARE(logLines().mid(0, 7), expected);
    // The ReadyMessage stops the start-up timer and brings the snapshot request.
    waitForRequest(QStringLiteral("snapshot"));
    QVERIFY(!bridge->startupTimer.isActive());
    QVERIFY(bridge->engineReady);
}

// The first start gives one event and one busy signal. The second call must add neither, and as no
// event loop runs in between, the counts can come only from startEngine().
void EngineBridgeTest::startIsIgnoredWhileRunning() {
    start(READY + u'\n');
    QCOMPARE(events->count(), 1);
    bridge->startEngine();
    QCOMPARE(events->count(), 1);
    QCOMPARE(busy->count(), 1);
}

// Each row ends the session with one fault and names the text expected for it. The rows that need
// a pending request first wait for the snapshot request, which the bridge sends after the ready
// line.
void EngineBridgeTest::faults_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("text");
    const QString ready = READY + u'\n';
    // 8388609 is one more than 8 × 1024 × 1024. The bytes come without a line feed, so the bridge
    // has to give up on an unfinished line and not collect it without end. The sleep keeps the
    // fake running, so the fault is what ends the session.
    QTest::newRow("oversized buffer")
        << QStringLiteral("fill 8388609\nsleep 10000\n")
        << "Рабочая часть программы прислала слишком большое сообщение.";
    // The line feed comes in the same read as the bytes beyond the limit.
    QTest::newRow("oversized line")
        << QStringLiteral("fill 8388600\nsleep 1000\nsend xxxxxxxxxxxxxxxx\nsleep 10000\n")
        << "Ответ рабочей части программы слишком велик.";
    // The text is valid JSON but an array. A message must be an object, so it gets the same answer
    // as broken JSON or an empty line in the next rows.
    QTest::newRow("not an object") << ready + QStringLiteral("send [1,2]\n")
                                   << "Рабочая часть программы прислала некорректный ответ.";
    QTest::newRow("not json") << ready + QStringLiteral("send {\"type\":\n")
                              << "Рабочая часть программы прислала некорректный ответ.";
    QTest::newRow("empty line") << QStringLiteral("send \n")
                                << "Рабочая часть программы прислала некорректный ответ.";
    // The protocol number is right both times. A ready line is accepted once, and a repeated one
    // is reported like a wrong version.
    QTest::newRow("second ready") << ready + QStringLiteral("expect snapshot\n") + ready
                                  << "Части программы разных версий. Переустановите программу.";
    QTest::newRow("protocol 2") << QStringLiteral(R"(send {"type":"ready","protocol":2})") + u'\n'
                                << "Части программы разных версий. Переустановите программу.";
    // The number must be a JSON number. The text "1" is not converted, so it fails just as
    // protocol 2 does.
    QTest::newRow("protocol as text")
        << QStringLiteral(R"(send {"type":"ready","protocol":"1"})") + u'\n'
        << "Части программы разных версий. Переустановите программу.";
    QTest::newRow("unknown id")
        << ready + QStringLiteral("expect snapshot\n"
                                  R"(send {"type":"result","id":"other","action":"snapshot",)"
                                  R"("result":{"ok":true}})"
                                  "\n")
        << "Неизвестный ответ рабочей части программы.";
    // The id belongs to the pending snapshot request, but the action says scan. Knowing the id is
    // not enough, and this case has its own text, unlike the unknown id above.
    QTest::newRow("action mismatch")
        << ready + QStringLiteral("expect snapshot\n"
                                  R"(send {"type":"result","id":"{id:snapshot}","action":"scan",)"
                                  R"("result":{"ok":true}})"
                                  "\n")
        << "Нарушен порядок ответов рабочей части программы.";
    QTest::newRow("fatal with its text")
        << ready +
               QStringLiteral(
                   R"(send {"type":"fatal","error":"Сообщение превышает допустимый размер."})") +
               u'\n'
        << "Сообщение превышает допустимый размер.";
    // The error field is a number and not a text, so it is not shown and a general message takes
    // its place.
    QTest::newRow("fatal without text")
        << ready + QStringLiteral(R"(send {"type":"fatal","error":5})") + u'\n'
        << "Ошибка рабочей части программы.";
    QTest::newRow("unknown type") << ready + QStringLiteral(R"(send {"type":"hello"})") + u'\n'
                                  << "Неизвестное сообщение рабочей части программы.";
}

// Two reports are expected in this order: the fault's own text first, then the end of the process.
// The exit code is left out of the comparison, so only the beginning of the second text is
// checked.
void EngineBridgeTest::faults() {
    QFETCH(QString, script);
    QFETCH(QString, text);
    start(script);
    QTRY_VERIFY_WITH_TIMEOUT(!firstFailure().isEmpty(), 15000);
    QCOMPARE(firstFailure(), text);
    // The engine is killed, and its end is reported as well.
    QTRY_COMPARE_WITH_TIMEOUT(bridge->engineProcess.state(), QProcess::NotRunning, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        results->constLast()
            .at(1)
            .toJsonObject()
            .value(QStringLiteral("error"))
            .toString()
            .startsWith(QStringLiteral("Рабочая часть программы остановилась (код ")),
        5000);
    // After a fault no request may remain open and the busy state must be cleared, otherwise the
    // window would wait for an answer that cannot come.
    QVERIFY(!bridge->busyState);
    QVERIFY(bridge->pendingRequests.isEmpty());
}

// The fatal message fails the pending snapshot request and removes it. The result that follows has
// an id that was valid a moment ago, so it is now treated as unknown and not delivered as a
// success. More than two results are allowed, since the end of the process is reported too.
void EngineBridgeTest::fatalThenAStaleResult() {
    start(READY +
          QStringLiteral("\nexpect snapshot\n"
                         R"(send {"type":"fatal","error":"Сбой ввода"})"
                         "\n") +
          resultLine(QStringLiteral("snapshot"), QStringLiteral(R"({"ok":true})")));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() >= 2, 10000);
    QCOMPARE(results->at(0).at(0).toString(), QStringLiteral("snapshot"));
    QCOMPARE(results->at(0).at(1).toJsonObject().value(QStringLiteral("error")).toString(),
             QStringLiteral("Сбой ввода"));
    QCOMPARE(results->at(1).at(1).toJsonObject().value(QStringLiteral("error")).toString(),
             QStringLiteral("Неизвестный ответ рабочей части программы."));
}

void EngineBridgeTest::linesSplitAndJoinedAcrossReads() {
    start(
        QStringLiteral(
            R"(part {"type":"ready",)"
            "\nsleep 300\n"
            R"(send "protocol":1})"
            "\nexpect snapshot\n"
            R"(send {"type":"event","event":{"type":"progress","message":"один"}})"
            "\n"
            R"(send {"type":"event","event":{"type":"snapshot","snapshot":{"settings":{"auto_connect":false}}}})"
            "\n") +
        resultLine(QStringLiteral("snapshot"), QStringLiteral(R"({"ok":true,"message":"m"})")));
    // The ready line comes in two halves 300 ms apart and must be kept until its line feed
    // arrives. The lines after it come without a pause, so one read may hold several of them.
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // Events in order; the result carries the cache that the SnapshotEvent filled.
    QCOMPARE(events->count(), 3);
    QCOMPARE(events->at(1).at(0).toJsonObject().value(QStringLiteral("message")).toString(),
             QStringLiteral("один"));
    // The result in the script has no snapshot, so an equal value in both places shows that the
    // bridge added its cached one. auto_connect false in that cache also keeps the automatic scan
    // from starting.
    const QJsonObject cached{
        {QStringLiteral("settings"), QJsonObject{{QStringLiteral("auto_connect"), false}}}};
    QCOMPARE(events->at(2).at(0).toJsonObject().value(QStringLiteral("snapshot")).toObject(),
             cached);
    QCOMPARE(results->at(0).at(1).toJsonObject().value(QStringLiteral("snapshot")).toObject(),
             cached);
    QCOMPARE(busy->constLast().at(0).toBool(), false);
}

void EngineBridgeTest::standardErrorBecomesLogEvents() {
    // Each chunk waits for the client to have seen the one before, so reads never merge.
    start(QStringLiteral("stderr    слово  \nexpect next\nstderr    \nsleep 300\nstderr ") +
          QString(5000, u'я') + QStringLiteral("\nexpect next\nstderr конец\n"));
    // The start-up event is in the same spy, so the log events have to be picked out by their type
    // before they are counted.
    const auto logMessages = [this] {
        QStringList messages;
        for (const QList<QVariant>& event : *events) {
            const QJsonObject body = event.at(0).toJsonObject();
            if (body.value(QStringLiteral("type")).toString() == QLatin1String("log")) {
                messages.append(body.value(QStringLiteral("message")).toString());
            }
        }
        return messages;
    };
    QTRY_COMPARE_WITH_TIMEOUT(logMessages().size(), 1, 10000);
    QCOMPARE(logMessages().at(0), QStringLiteral("слово"));
    // Releases the fake from its first "expect next". The script sends no ready line, so the
    // request is written with sendRequest() directly, because dispatch() refuses an action before
    // the engine is ready.
    bridge->sendRequest(QStringLiteral("next"), QJsonObject());
    // A chunk of white space alone makes no event; a long one is cut to 4000 characters.
    QTRY_COMPARE_WITH_TIMEOUT(logMessages().size(), 2, 10000);
    // The limit counts characters and not bytes: 5000 of these letters take 10000 bytes in UTF-8,
    // and 4000 whole letters remain.
    QCOMPARE(logMessages().at(1), QString(4000, u'я'));
    bridge->sendRequest(QStringLiteral("next"), QJsonObject());
    QTRY_COMPARE_WITH_TIMEOUT(logMessages().size(), 3, 10000);
    QCOMPARE(logMessages().at(2), QStringLiteral("конец"));
}

void EngineBridgeTest::busyTextsAndCancel() {
    start(READY + u'\n' + firstSnapshot() + QStringLiteral("expect check\nexpect cancel\n") +
          resultLine(QStringLiteral("cancel"),
                     QStringLiteral(R"({"ok":true,"message":"Операция отменена."})")) +
          QStringLiteral("sleep 300\n") +
          resultLine(
              QStringLiteral("check"),
              QStringLiteral(R"({"ok":false,"error":"Операция отменена. Проект не изменён."})")) +
          QStringLiteral("expect model_install\n") +
          resultLine(QStringLiteral("model_install"), QStringLiteral(R"({"ok":true})")));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // Drops the busy signals of the start-up, so the entries below count from 0 for the check.
    busy->clear();

    bridge->dispatch(QStringLiteral("check"),
                     QJsonObject{{QStringLiteral("mode"), QStringLiteral("editor")}});
    QCOMPARE(busy->count(), 1);
    QCOMPARE(busy->at(0).at(1).toString(), QStringLiteral("Проверяю титры…"));
    // Busy: other actions are dropped, cancel goes out.
    bridge->dispatch(QStringLiteral("scan"));
    QCOMPARE(busy->count(), 1);
    // Cancel is let through while another action runs, and it must not change the busy state,
    // since the check is still going on until its own result arrives.
    bridge->dispatch(QStringLiteral("cancel"));
    QCOMPARE(busy->count(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 3, 10000);
    QCOMPARE(results->at(1).at(0).toString(), QStringLiteral("cancel"));
    QCOMPARE(results->at(2).at(0).toString(), QStringLiteral("check"));
    // Only the cancelled action's own result cleared the busy state.
    QCOMPARE(busy->count(), 2);
    QCOMPARE(busy->at(1).at(0).toBool(), false);
    // The scan is absent from the log, which shows that it was dropped and not merely held back
    // until the check was over.
    QCOMPARE(requestActions(), (QStringList{QStringLiteral("snapshot"), QStringLiteral("check"),
                                            QStringLiteral("cancel")}));

    bridge->dispatch(QStringLiteral("model_install"),
                     QJsonObject{{QStringLiteral("model"), QStringLiteral("9b")}});
    // This action has no busy text of its own, so the general one is used.
    QCOMPARE(busy->constLast().at(1).toString(), QStringLiteral("Выполняю операцию…"));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 4, 10000);
    QVERIFY(!bridge->busyState);
}

// The fake stays silent, so the bridge remains in its start-up state for the whole test. A cancel
// then has nothing to act on and gives no result.
void EngineBridgeTest::actionsBeforeReady() {
    start(QStringLiteral("sleep 60000\n"));
    busy->clear();
    bridge->dispatch(QStringLiteral("cancel"));
    QCOMPARE(results->count(), 0);
    // The start-up has set the busy state, which would drop the scan without an answer. Clearing
    // it by hand lets the call reach the check for readiness, which answers at once with a
    // failure.
    bridge->busyState = false;
    bridge->dispatch(QStringLiteral("scan"));
    QCOMPARE(results->count(), 1);
    QCOMPARE(results->at(0).at(0).toString(), QStringLiteral("scan"));
    QCOMPARE(results->at(0).at(1).toJsonObject().value(QStringLiteral("error")).toString(),
             QStringLiteral("Программа ещё не готова к работе. Перезапустите её; если это "
                            "повторится, переустановите программу."));
    QCOMPARE(busy->count(), 0);
    QVERIFY(bridge->pendingRequests.isEmpty());
}

// A scan follows the first snapshot when ok is true and auto_connect is not false. A missing
// auto_connect counts as true, but a missing ok does not count as success.
void EngineBridgeTest::automaticScan_data() {
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("scans");
    QTest::newRow("ok without auto_connect") << R"({"ok":true,"snapshot":{"settings":{}}})" << true;
    QTest::newRow("ok with auto_connect true")
        << R"({"ok":true,"snapshot":{"settings":{"auto_connect":true}}})" << true;
    QTest::newRow("auto_connect false")
        << R"({"ok":true,"snapshot":{"settings":{"auto_connect":false}}})" << false;
    QTest::newRow("failed snapshot") << R"({"ok":false,"error":"x","snapshot":{}})" << false;
    QTest::newRow("no ok") << R"({"snapshot":{}})" << false;
}

void EngineBridgeTest::automaticScan() {
    QFETCH(QString, result);
    QFETCH(bool, scans);
    // A later snapshot result never starts a scan, whatever it says.
    start(READY + QStringLiteral("\nexpect snapshot\n") +
          resultLine(QStringLiteral("snapshot"), result) + QStringLiteral("expect marker\n") +
          resultLine(QStringLiteral("marker"), QStringLiteral(R"({"ok":true})")) +
          QStringLiteral("expect snapshot\n") +
          resultLine(QStringLiteral("snapshot"),
                     QStringLiteral(R"({"ok":true,"snapshot":{"settings":{}}})")) +
          QStringLiteral("expect end\n"));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // The scan is started by a timer with zero delay, so the event loop must run once before its
    // effect can be seen.
    QTest::qWait(0);
    // The script is waiting for "marker" at this point, but the fake logs requests it does not
    // expect too, so the scan can be found in the log.
    if (scans) {
        QCOMPARE(busy->constLast().at(1).toString(), QStringLiteral("Выполняю операцию…"));
        QTRY_VERIFY_WITH_TIMEOUT(requestActions().contains(QStringLiteral("scan")), 10000);
        return;
    }
    // The zero-delay timer has run: a marker request written now lands after any scan.
    bridge->sendRequest(QStringLiteral("marker"), QJsonObject());
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 2, 10000);
    // This second snapshot says ok and has no auto_connect, which would have started a scan had it
    // been the first. The result shows that the rule applies once in a session.
    bridge->dispatch(QStringLiteral("snapshot"));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 3, 10000);
    QTest::qWait(0);
    // An absence cannot be waited for. Requests are logged in the order they are written, so once
    // "end" is there, a scan started before it would be in the log as well.
    bridge->sendRequest(QStringLiteral("end"), QJsonObject());
    waitForRequest(QStringLiteral("end"));
    QVERIFY(!requestActions().contains(QStringLiteral("scan")));
}

// A poll needs a live and connected project, no pending request and watch_timeline not set to
// false. The defaults differ: a missing watch_timeline allows polling, while a missing connected
// prevents it.
void EngineBridgeTest::pollRules_data() {
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("polls");
    const QJsonObject live{{"source", "live"}, {"connected", true}};
    QTest::newRow("live and connected") << QJsonObject{{"project", live}} << false << true;
    QTest::newRow("watch_timeline true")
        << QJsonObject{{"project", live}, {"settings", QJsonObject{{"watch_timeline", true}}}}
        << false << true;
    QTest::newRow("a request pending") << QJsonObject{{"project", live}} << true << false;
    QTest::newRow("file mode") << QJsonObject{{"project",
                                               QJsonObject{{"source", "drp"}, {"connected", true}}}}
                               << false << false;
    QTest::newRow("connected missing")
        << QJsonObject{{"project", QJsonObject{{"source", "live"}}}} << false << false;
    QTest::newRow("not connected")
        << QJsonObject{{"project", QJsonObject{{"source", "live"}, {"connected", false}}}} << false
        << false;
    QTest::newRow("watch_timeline false")
        << QJsonObject{{"project", live}, {"settings", QJsonObject{{"watch_timeline", false}}}}
        << false << false;
}

void EngineBridgeTest::pollRules() {
    QFETCH(QJsonObject, snapshot);
    QFETCH(bool, pending);
    QFETCH(bool, polls);
    start(READY + u'\n' + firstSnapshot() + QStringLiteral("expect end\n"));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // Put directly into the cache, because pollTick() decides by the cached snapshot and the
    // script then needs no separate answer for each row.
    bridge->cachedSnapshot = snapshot;
    if (pending) {
        // The script has no answer to this request, so it is still pending at the ticks below.
        bridge->sendRequest(QStringLiteral("pending"), QJsonObject());
    }
    bridge->pollTick();
    // While busy nothing is polled either.
    bridge->busyState = true;
    bridge->pollTick();
    bridge->busyState = false;
    bridge->sendRequest(QStringLiteral("end"), QJsonObject());
    waitForRequest(QStringLiteral("end"));
    // The exact count matters: in a row that polls, the second tick must not add another request,
    // and in the other rows neither tick may send one.
    QCOMPARE(requestActions().count(QStringLiteral("poll")), polls ? 1 : 0);
}

// The first poll returns the snapshot that is already cached and must stay unnoticed. The second
// returns a different one and must reach the window as a single snapshot event. Neither gives a
// result or a busy signal, so the window is not disturbed by polling.
void EngineBridgeTest::pollResults() {
    const QString live = QStringLiteral(
        R"({"settings":{"auto_connect":false},"project":{"source":"live","connected":true}})");
    start(READY + u'\n' + firstSnapshot(live) + QStringLiteral("expect poll\n") +
          resultLine(QStringLiteral("poll"),
                     QStringLiteral(R"({"ok":true,"snapshot":%1})").arg(live)) +
          QStringLiteral("expect poll\n") +
          resultLine(QStringLiteral("poll"),
                     QStringLiteral(R"({"ok":true,"snapshot":{"titles":[]}})")));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    const int eventsBefore = static_cast<int>(events->count());
    const int busyBefore = static_cast<int>(busy->count());
    bridge->pollTick();
    // An unchanged poll emits nothing a spy could wait for. The emptied table of pending requests
    // is the sign that its answer has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(bridge->pendingRequests.isEmpty(), 10000);
    QCOMPARE(events->count(), eventsBefore);
    bridge->pollTick();
    QTRY_VERIFY_WITH_TIMEOUT(bridge->pendingRequests.isEmpty(), 10000);
    QCOMPARE(events->count(), eventsBefore + 1);
    QCOMPARE(events->constLast().at(0).toJsonObject().value(QStringLiteral("snapshot")).toObject(),
             (QJsonObject{{QStringLiteral("titles"), QJsonArray()}}));
    QCOMPARE(results->count(), 1);
    QCOMPARE(busy->count(), busyBefore);
}

void EngineBridgeTest::failAllWithOnlyShutdownPending() {
    start(READY + u'\n' + firstSnapshot());
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // The table maps a request id to its action. The entry is made by hand, so the fake knows
    // nothing of it and cannot answer it.
    bridge->pendingRequests.insert(QStringLiteral("id-1"), QStringLiteral("shutdown"));
    bridge->failAll(QStringLiteral("Сбой"));
    QCOMPARE(results->count(), 1);
    QVERIFY(bridge->pendingRequests.isEmpty());
    QCOMPARE(busy->constLast().at(0).toBool(), false);
    // With no request pending the failure is still reported, under the action "snapshot", so the
    // window learns of it. With only a shutdown pending, as above, it is left out because the
    // program is closing anyway.
    bridge->failAll(QStringLiteral("Сбой"));
    QCOMPARE(results->count(), 2);
    QCOMPARE(results->at(1).at(0).toString(), QStringLiteral("snapshot"));
    // A shutdown beside an ordinary request: only the ordinary one fails.
    bridge->pendingRequests.insert(QStringLiteral("id-2"), QStringLiteral("shutdown"));
    bridge->pendingRequests.insert(QStringLiteral("id-3"), QStringLiteral("scan"));
    bridge->failAll(QStringLiteral("Сбой"));
    QCOMPARE(results->count(), 3);
    QCOMPARE(results->at(2).at(0).toString(), QStringLiteral("scan"));
}

void EngineBridgeTest::engineExitsByItself_data() {
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("error");
    QTest::newRow("exit code")
        << "exit 3"
        << "Рабочая часть программы остановилась (код 3). Перезапустите программу.";
    // A crash during a session is a stop, reported once, never as a failed start.
    QTest::newRow("crash")
        << "crash"
        << "Рабочая часть программы остановилась (код 9). Перезапустите программу.";
}

void EngineBridgeTest::engineExitsByItself() {
    QFETCH(QString, end);
    QFETCH(QString, error);
    // The first snapshot has a title and can_apply true, so the test can tell whether the failed
    // result still carries them after the engine has gone.
    start(READY + u'\n' +
          firstSnapshot(QStringLiteral(
              R"({"settings":{"auto_connect":false},"titles":[{"id":"a"}],"can_apply":true})")) +
          QStringLiteral("expect scan\n") + end + u'\n');
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    bridge->dispatch(QStringLiteral("scan"));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 2, 10000);
    // The wait gives a second report of the same end time to arrive. The count after it shows that
    // there was only one.
    QTest::qWait(50);
    QCOMPARE(results->count(), 2);
    QCOMPARE(results->at(1).at(0).toString(), QStringLiteral("scan"));
    const QJsonObject failed = results->at(1).at(1).toJsonObject();
    QCOMPARE(failed.value(QStringLiteral("error")).toString(), error);
    const QJsonObject snapshot = failed.value(QStringLiteral("snapshot")).toObject();
    // Without an engine the old titles cannot be worked on, so the snapshot sent with the failure
    // has lost them and can_apply is false.
    QVERIFY(!snapshot.contains(QStringLiteral("titles")));
    QCOMPARE(snapshot.value(QStringLiteral("can_apply")), QJsonValue(false));
    QVERIFY(!bridge->engineReady);
    QVERIFY(!bridge->busyState);
}

void EngineBridgeTest::stopSendsShutdownWhenReady() {
    start(READY + u'\n' + firstSnapshot());
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // Destroying the bridge stops the engine and waits for it, so the log can be read directly
    // afterwards. It ends with "eof" because the input is closed after the shutdown request has
    // been written.
    bridge.reset();
    QCOMPARE(requestActions(),
             (QStringList{QStringLiteral("snapshot"), QStringLiteral("shutdown")}));
    QCOMPARE(logLines().constLast(), QStringLiteral("eof"));
    QCOMPARE(results->count(), 1);
}

void EngineBridgeTest::stopWithoutReadyOnlyClosesInput() {
    start(QStringLiteral("cwd\n"));
    // The script has no ready line. The logged folder is the sign that the fake is running, so the
    // stop meets a live process and not one still being started.
    QTRY_VERIFY_WITH_TIMEOUT(!logLines().isEmpty(), 10000);
    bridge.reset();
    QCOMPARE(requestActions(), QStringList());
    QCOMPARE(logLines().constLast(), QStringLiteral("eof"));
    // Closing reports nothing to the window.
    QCOMPARE(results->count(), 0);
}

void EngineBridgeTest::stopTerminatesAnEngineThatStaysUp() {
    start(READY + u'\n' + firstSnapshot() + QStringLiteral("sleep 60000\n"));
    QTRY_VERIFY_WITH_TIMEOUT(results->count() == 1, 10000);
    // Begins as a normal exit, so the value at the end can come only from the finished signal.
    // QProcess reports a process ended by a signal as a crash exit, which tells a terminated
    // engine from one that left by itself.
    QProcess::ExitStatus status = QProcess::NormalExit;
    connect(&bridge->engineProcess, &QProcess::finished, this,
            [&status](int, QProcess::ExitStatus exitStatus) { status = exitStatus; });
    bridge.reset();
    // The fake ignores its input; terminate ended it.
    QCOMPARE(status, QProcess::CrashExit);
    // The forced end during closing is not reported as a failure. The single result is still the
    // first snapshot.
    QCOMPARE(results->count(), 1);
}

// The bridge needs an event loop for its process and timers but no window, so this macro creates
// only a QCoreApplication and the test runs without a display.
QTEST_GUILESS_MAIN(EngineBridgeTest)
#include "engine_bridge_test.moc"
