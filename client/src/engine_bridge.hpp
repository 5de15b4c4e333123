// EngineBridge: the client's only link to the engine. It starts the engine program, ties its
// lifetime to the client's, speaks the JSON-lines protocol over its standard streams, keeps
// the last Snapshot and the busy state, and stops the engine when it is destroyed.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

class EngineBridge : public QObject {
    Q_OBJECT

public:
    // `applicationFolder` is the application folder holding engine/ondrivel-engine; the program
    // passes its own folder, tests a folder of their own.
    explicit EngineBridge(
        const QString& applicationFolder = QCoreApplication::applicationDirPath());
    // Stops the engine: shutdown when it is ready, end of input, then terminate and kill.
    ~EngineBridge() override;
    EngineBridge(const EngineBridge&) = delete;
    EngineBridge& operator=(const EngineBridge&) = delete;

    // Starts the engine program unless it runs already; its outcome arrives as signals.
    void startEngine();
    // Stops the engine as the end of the program does and waits for it to end, reporting
    // nothing of the stop; startEngine may start it again afterwards.
    void stopEngine();

signals:
    void resultReady(const QString& action, const QJsonObject& result);
    void eventReady(const QJsonObject& event);
    void busyChanged(bool busy, const QString& message);

public slots:
    // Sends an action of the window, or answers it with a failure result when the engine is
    // not ready; drops it while busy (except `cancel`).
    void dispatch(const QString& action, const QJsonObject& params = QJsonObject());

private:
    friend class EngineBridgeTest;

    void sendRequest(const QString& action, const QJsonObject& params);
    void readStandardOutput();
    // Handles one line of the engine; false when a fault ended the handling.
    bool handleLine(const QByteArray& line);
    void handleResultMessage(const QString& action, QJsonObject result);
    void failAll(const QString& text);
    void emitResult(const QString& action, QJsonObject result);
    void pollTick();
    void onStarted();
    void readStandardError();
    void onErrorOccurred(QProcess::ProcessError error);
    void onFinished(int exitCode);
    void onStartupTimeout();
    void setBusyState(bool busy, const QString& message);
    // Fails everything with `text` and kills the engine for a protocol fault.
    void protocolFault(const QString& text);

    QProcess engineProcess;
    QTimer pollTimer;
    QTimer startupTimer;
    QByteArray outputBuffer;
    // How much of the start of outputBuffer is known to hold no line feed: a long line
    // arrives in many pieces, and each piece is searched once.
    qsizetype outputSearched = 0;
    QJsonObject cachedSnapshot;
    QHash<QString, QString> pendingRequests;
    bool engineReady = false;
    bool busyState = false;
    bool shuttingDown = false;
    bool firstSnapshotPending = true;
    // Set once the client killed the engine: whatever the dying process still wrote is not
    // read as protocol any more.
    bool discardOutput = false;
    QString appDir;
    QString engineDir;
    void* jobHandle = nullptr;
};
