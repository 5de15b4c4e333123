// Sections: construction and the engine process; the protocol (requests, lines, results);
// failures; polling; the stop.
#include "engine_bridge.hpp"

#include "engine_lifetime.hpp"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace {

// The engine's limit for one line, also the client's for what it buffers.
constexpr qsizetype MAX_LINE_BYTES = 8388608;
// Counted in QString's UTF-16 units, not bytes; the rest of a longer text is left out of the log
// event.
constexpr int MAX_LOG_CHARACTERS = 4000;

#ifdef Q_OS_WIN
const QString ENGINE_PROGRAM = QStringLiteral("ondrivel-engine.exe");
#else
const QString ENGINE_PROGRAM = QStringLiteral("ondrivel-engine");
#endif

// Carries no snapshot of its own: emitResult adds the cached one, so a failure built here reaches
// the listeners with a snapshot like any other result.
QJsonObject failure(const QString& text) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

} // namespace

// ---- Construction and the engine process ----

EngineBridge::EngineBridge(const QString& applicationFolder) : appDir(applicationFolder) {
    // Text on standard error must stay out of standard output, where a line that is not a JSON
    // object counts as a protocol fault and ends the engine.
    engineProcess.setProcessChannelMode(QProcess::SeparateChannels);
    pollTimer.setInterval(6000);
    startupTimer.setInterval(30000);
    startupTimer.setSingleShot(true);
    // Must come before the first start, because on Linux it installs code that runs in the child.
    // Once is enough for later restarts, which reuse the same QProcess.
    prepareEngineProcess(engineProcess);

    connect(&engineProcess, &QProcess::readyReadStandardOutput, this,
            &EngineBridge::readStandardOutput);
    connect(&engineProcess, &QProcess::readyReadStandardError, this,
            &EngineBridge::readStandardError);
    connect(&engineProcess, &QProcess::started, this, &EngineBridge::onStarted);
    connect(&engineProcess, &QProcess::errorOccurred, this, &EngineBridge::onErrorOccurred);
    connect(&engineProcess, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus) { onFinished(exitCode); });
    connect(&startupTimer, &QTimer::timeout, this, &EngineBridge::onStartupTimeout);
    connect(&pollTimer, &QTimer::timeout, this, &EngineBridge::pollTick);
}

// A start first republishes the cached snapshot, then resets what the previous run left, then
// launches. The bridge stays busy until the first snapshot result arrives or failAll runs, so
// actions dispatched meanwhile are dropped.
void EngineBridge::startEngine() {
    if (engineProcess.state() != QProcess::NotRunning) {
        return;
    }
    emit eventReady(QJsonObject{{QStringLiteral("type"), QStringLiteral("snapshot")},
                                {QStringLiteral("snapshot"), cachedSnapshot}});
    engineDir = QDir(appDir).filePath(QStringLiteral("engine"));
    const QString program = QDir(engineDir).filePath(ENGINE_PROGRAM);
    // Checked before any state changes: no timer runs and busy is not set, so only the failure
    // result has to be sent.
    if (!QFileInfo::exists(program)) {
        emitResult(QStringLiteral("snapshot"),
                   failure(QStringLiteral("Программа установлена не полностью: не найдена её "
                                          "рабочая часть. Переустановите программу.")));
        return;
    }
    // Half a line left by a killed engine would be glued to the new engine's first line and make
    // it invalid JSON. discardOutput also stays set after a kill; without the reset below, the new
    // engine's ready line would be thrown away and the start would time out.
    outputBuffer.clear();
    outputSearched = 0;
    firstSnapshotPending = true;
    discardOutput = false;

    engineProcess.setProgram(program);
    engineProcess.setArguments({});
    engineProcess.setWorkingDirectory(appDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Inherited from the user's environment, these would change where a Python interpreter finds
    // its modules, or how it starts and ends.
    for (const char* name : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONINSPECT"}) {
        environment.remove(QString::fromLatin1(name));
    }
    // Python then uses UTF-8 on its standard streams whatever the system locale, matching the
    // UTF-8 that is written and read here.
    environment.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    engineProcess.setProcessEnvironment(environment);

    // Set before start, which may signal a failure from inside the call: failAll then clears the
    // busy state, and setting it afterwards would leave it on.
    setBusyState(true, QStringLiteral("Программа запускается…"));
    engineProcess.start(QIODevice::ReadWrite);
    startupTimer.start();
    pollTimer.start();
}

// The job needs a process id, which exists only once the process has started. The handle is kept
// for stopEngine.
void EngineBridge::onStarted() {
    jobHandle = attachEngineJob(engineProcess);
}

// One read makes one event, however many lines it holds; a read of nothing but whitespace makes
// none.
void EngineBridge::readStandardError() {
    const QString text = QString::fromUtf8(engineProcess.readAllStandardError()).trimmed();
    if (text.isEmpty()) {
        return;
    }
    emit eventReady(QJsonObject{{QStringLiteral("type"), QStringLiteral("log")},
                                {QStringLiteral("message"), text.left(MAX_LOG_CHARACTERS)}});
}

void EngineBridge::onErrorOccurred(QProcess::ProcessError error) {
    if (shuttingDown) {
        return;
    }
    // QProcess emits no finished signal after a failed start, so onFinished cannot report this
    // case.
    if (error == QProcess::FailedToStart) {
        failAll(QStringLiteral("Не удалось запустить рабочую часть программы: ") +
                engineProcess.errorString());
    } else if (engineProcess.state() != QProcess::NotRunning) {
        failAll(QStringLiteral("Нарушена связь с рабочей частью программы: ") +
                engineProcess.errorString());
    }
    // An engine that has ended (a crash among them) is reported by the finished handler as
    // a stop: it did start, and one message is enough.
}

void EngineBridge::onFinished(int exitCode) {
    // Cleared even during a stop, before the early return, so that nothing more is sent to a
    // process that has ended.
    engineReady = false;
    startupTimer.stop();
    if (shuttingDown) {
        return;
    }
    // Changed before failAll, because emitResult attaches this snapshot to the failures: listeners
    // then see no titles and can_apply false along with the message.
    cachedSnapshot.remove(QStringLiteral("titles"));
    cachedSnapshot.insert(QStringLiteral("can_apply"), false);
    failAll(
        QStringLiteral("Рабочая часть программы остановилась (код %1). Перезапустите программу.")
            .arg(exitCode));
}

void EngineBridge::onStartupTimeout() {
    if (!engineReady) {
        // Set before failAll, whose listeners may run a nested event loop: a ready line arriving
        // late must not revive an engine that is about to be killed.
        discardOutput = true;
        failAll(QStringLiteral(
            "Рабочая часть программы не ответила при запуске. Переустановите программу."));
        engineProcess.kill();
    }
}

void EngineBridge::setBusyState(bool busy, const QString& message) {
    // Stored before the signal, so a directly connected slot that calls dispatch meets the new
    // state.
    busyState = busy;
    emit busyChanged(busy, message);
}

// ---- The protocol ----

void EngineBridge::dispatch(const QString& action, const QJsonObject& params) {
    // A cancel has to pass while another action keeps the bridge busy, so it skips that check and
    // leaves the busy state alone. With no ready engine it is dropped without a result.
    if (action == QLatin1String("cancel")) {
        if (engineReady) {
            sendRequest(action, params);
        }
        return;
    }
    // Dropped without a result. This test comes before the readiness test, so an action sent
    // during startup ends here and gets no failure.
    if (busyState) {
        return;
    }
    if (!engineReady) {
        emitResult(action, failure(QStringLiteral("Программа ещё не готова к работе. Перезапустите "
                                                  "её; если это повторится, переустановите "
                                                  "программу.")));
        return;
    }
    setBusyState(true, action == QLatin1String("check") ? QStringLiteral("Проверяю титры…")
                                                        : QStringLiteral("Выполняю операцию…"));
    sendRequest(action, params);
}

// The id links the later result to its action through pendingRequests. Compact JSON escapes line
// feeds inside strings, so the one added at the end is the only one and marks the end of the
// request.
void EngineBridge::sendRequest(const QString& action, const QJsonObject& params) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject request{{QStringLiteral("id"), id},
                              {QStringLiteral("action"), action},
                              {QStringLiteral("params"), params}};
    pendingRequests.insert(id, action);
    // A failed write surfaces through the process's error signal.
    engineProcess.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
}

// Collects chunks and handles each complete line. For example, a chunk of {"a":1}, a line feed and
// {"b" yields one line of 7 bytes; 8 are removed, the 4 left are marked as searched, and the next
// search starts at offset 4.
void EngineBridge::readStandardOutput() {
    const QByteArray chunk = engineProcess.readAllStandardOutput();
    if (discardOutput) {
        return;
    }
    outputBuffer.append(chunk);
    // A line's handling may run a nested event loop (a message box) that reads on: the
    // buffer and what is known of it are read again after every line.
    for (;;) {
        // The minimum keeps the starting offset inside the buffer if it has become shorter.
        const qsizetype newline =
            outputBuffer.indexOf('\n', std::min(outputSearched, outputBuffer.size()));
        if (newline < 0) {
            outputSearched = outputBuffer.size();
            break;
        }
        const QByteArray line = outputBuffer.left(newline);
        // Taken out before it is handled, so a nested read cannot handle the same line again.
        outputBuffer.remove(0, newline + 1);
        outputSearched = 0;
        if (!handleLine(line)) {
            return;
        }
    }
    // What is left here has no line feed. Exactly MAX_LINE_BYTES is still accepted; one byte more
    // is a fault, which keeps an endless line from filling the memory.
    if (outputBuffer.size() > MAX_LINE_BYTES) {
        protocolFault(
            QStringLiteral("Рабочая часть программы прислала слишком большое сообщение."));
    }
}

bool EngineBridge::handleLine(const QByteArray& line) {
    // The buffer check does not cover this case: a line over the limit may be completed by the
    // same read that takes it past the limit.
    if (line.size() > MAX_LINE_BYTES) {
        protocolFault(QStringLiteral("Ответ рабочей части программы слишком велик."));
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    // Valid JSON is not enough: a line holding [] parses but is no object, and is a fault too.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        protocolFault(QStringLiteral("Рабочая часть программы прислала некорректный ответ."));
        return false;
    }
    const QJsonObject message = document.object();
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("ready")) {
        // A missing or non-numeric protocol reads as 0 and is refused like a wrong number, and so
        // is a second ready from the same run.
        if (engineReady || message.value(QStringLiteral("protocol")).toInt(0) != 1) {
            protocolFault(
                QStringLiteral("Части программы разных версий. Переустановите программу."));
            return false;
        }
        engineReady = true;
        startupTimer.stop();
        // Sent directly, since dispatch would drop it: the bridge has been busy since startEngine.
        sendRequest(QStringLiteral("snapshot"), QJsonObject());
    } else if (type == QLatin1String("event")) {
        QJsonObject event = message.value(QStringLiteral("event")).toObject();
        if (event.value(QStringLiteral("type")).toString() == QLatin1String("snapshot")) {
            cachedSnapshot = event.value(QStringLiteral("snapshot")).toObject();
            // The event is given the cached object, so a snapshot that is missing or not an object
            // reaches listeners as the same empty object that was stored.
            event.insert(QStringLiteral("snapshot"), cachedSnapshot);
        }
        emit eventReady(event);
    } else if (type == QLatin1String("result")) {
        const QString id = message.value(QStringLiteral("id")).toString();
        if (!pendingRequests.contains(id)) {
            protocolFault(QStringLiteral("Неизвестный ответ рабочей части программы."));
            return false;
        }
        // Taking the id out makes a second result with the same id an unknown one, which is a
        // fault.
        const QString action = pendingRequests.take(id);
        if (message.value(QStringLiteral("action")).toString() != action) {
            protocolFault(QStringLiteral("Нарушен порядок ответов рабочей части программы."));
            return false;
        }
        handleResultMessage(action, message.value(QStringLiteral("result")).toObject());
    } else if (type == QLatin1String("fatal")) {
        const QJsonValue error = message.value(QStringLiteral("error"));
        // Set before listeners hear of the failure, so that a nested event loop does not read more
        // of the dying engine's output.
        discardOutput = true;
        failAll(error.isString() ? error.toString()
                                 : QStringLiteral("Ошибка рабочей части программы."));
        engineProcess.kill();
        // The lines after a FatalMessage in the same read are still handled.
    } else {
        protocolFault(QStringLiteral("Неизвестное сообщение рабочей части программы."));
        return false;
    }
    return true;
}

void EngineBridge::handleResultMessage(const QString& action, QJsonObject result) {
    const QJsonObject previousSnapshot = cachedSnapshot;
    if (result.contains(QStringLiteral("snapshot"))) {
        cachedSnapshot = result.value(QStringLiteral("snapshot")).toObject();
    }
    // A result without a snapshot gets the cached one, so listeners find one in every result.
    result.insert(QStringLiteral("snapshot"), cachedSnapshot);

    const bool isPoll = action == QLatin1String("poll");
    // A poll never sets the busy state and a cancel runs beside the action that did, so neither
    // result may clear it. For the others it is cleared before the result goes out, so a listener
    // can dispatch its next action at once.
    if (!isPoll && action != QLatin1String("cancel")) {
        setBusyState(false, QString());
    }
    if (!isPoll) {
        // A poll's own result is not passed on, even when it failed; listeners hear of it only as
        // a snapshot event, and only when the content differs from before.
        emitResult(action, result);
    } else if (cachedSnapshot != previousSnapshot) {
        emit eventReady(QJsonObject{{QStringLiteral("type"), QStringLiteral("snapshot")},
                                    {QStringLiteral("snapshot"), cachedSnapshot}});
    }

    // Only the first snapshot result after a start may trigger the automatic scan, not later
    // refreshes. A missing auto_connect counts as true.
    if (action == QLatin1String("snapshot") && firstSnapshotPending) {
        firstSnapshotPending = false;
        const bool autoConnect = cachedSnapshot.value(QStringLiteral("settings"))
                                     .toObject()
                                     .value(QStringLiteral("auto_connect"))
                                     .toBool(true);
        if (result.value(QStringLiteral("ok")).toBool(false) && autoConnect) {
            // Waits for the event loop, so the current result is fully handled first, and goes
            // through dispatch, so the scan is dropped if something else has made the bridge busy.
            QTimer::singleShot(0, this, [this] { dispatch(QStringLiteral("scan")); });
        }
    }
}

void EngineBridge::emitResult(const QString& action, QJsonObject result) {
    if (result.contains(QStringLiteral("snapshot"))) {
        cachedSnapshot = result.value(QStringLiteral("snapshot")).toObject();
    }
    result.insert(QStringLiteral("snapshot"), cachedSnapshot);
    emit resultReady(action, result);
}

// ---- Failures ----

void EngineBridge::failAll(const QString& text) {
    setBusyState(false, QString());
    // The table is emptied before any signal, because a listener may send new requests or run an
    // event loop; those must not be failed or disturb this loop.
    const QHash<QString, QString> taken = std::exchange(pendingRequests, {});
    // With nothing pending, the failure still has to be shown, so it goes out as a snapshot
    // result. With check and poll pending, each gets its own failure instead.
    if (taken.isEmpty()) {
        emitResult(QStringLiteral("snapshot"), failure(text));
        return;
    }
    for (const QString& action : taken) {
        if (action != QLatin1String("shutdown")) {
            emitResult(action, failure(text));
        }
    }
}

void EngineBridge::protocolFault(const QString& text) {
    // Stop reading first: the window's message box runs a nested event loop.
    discardOutput = true;
    // If the fault arose in a nested read, the outer loop then finds an empty buffer and ends.
    outputBuffer.clear();
    outputSearched = 0;
    failAll(text);
    engineProcess.kill();
}

// ---- Polling ----

void EngineBridge::pollTick() {
    // Polls only when idle: an unanswered request, an earlier poll included, makes this tick pass,
    // so polls do not pile up behind a slow engine.
    if (busyState || !engineReady || !pendingRequests.isEmpty()) {
        return;
    }
    const QJsonObject settings = cachedSnapshot.value(QStringLiteral("settings")).toObject();
    const QJsonObject project = cachedSnapshot.value(QStringLiteral("project")).toObject();
    // The defaults differ: a missing watch_timeline allows polling, while a missing connected
    // prevents it.
    if (settings.value(QStringLiteral("watch_timeline")).toBool(true) &&
        project.value(QStringLiteral("source")).toString() == QLatin1String("live") &&
        project.value(QStringLiteral("connected")).toBool(false)) {
        sendRequest(QStringLiteral("poll"), QJsonObject());
    }
}

// ---- The stop ----

EngineBridge::~EngineBridge() {
    stopEngine();
    // Set again because stopEngine clears it at its end.
    shuttingDown = true;
    // Nothing the process still signals may reach a bridge that is being destroyed.
    engineProcess.disconnect(this);
}

// Goes from gentle to forceful and blocks the caller for up to 2500 + 1500 + 1000 ms, 5 seconds in
// all. The flag comes first, since waitForFinished can deliver the process's signals from inside
// the call and their handlers must stay silent.
void EngineBridge::stopEngine() {
    shuttingDown = true;
    pollTimer.stop();
    startupTimer.stop();
    if (engineProcess.state() != QProcess::NotRunning) {
        if (engineReady) {
            sendRequest(QStringLiteral("shutdown"), QJsonObject());
        }
        // Qt closes the channel only after the queued data is written, so the shutdown request
        // still goes out. An engine that is not ready yet gets just the end of input.
        engineProcess.closeWriteChannel();
        if (!engineProcess.waitForFinished(2500)) {
            engineProcess.terminate();
            if (!engineProcess.waitForFinished(1500)) {
                engineProcess.kill();
                engineProcess.waitForFinished(1000);
            }
        }
    }
    // Leaves null behind, so a second stop, such as the destructor's after an explicit one, does
    // not close the same handle twice.
    closeEngineJob(std::exchange(jobHandle, nullptr));
    engineReady = false;
    // Dropped without results. Clearing the flag afterwards lets a later startEngine report its
    // failures again.
    pendingRequests.clear();
    shuttingDown = false;
}
