// The client against the real engine program: start, ready, snapshot, the automatic scan,
// shutdown on close, and no engine left behind when the client is killed.
#include "engine_bridge.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

namespace {

// The process state letter of `pid` from /proc, or nothing when the process is gone.
std::optional<char> processState(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray text = stat.readAll();
    // The command name is in parentheses and may hold spaces; the state follows it.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || close + 2 >= text.size()) {
        return std::nullopt;
    }
    return text.at(close + 2);
}

// The id of a child of `parent` running the engine program, or 0.
qint64 engineChildOf(qint64 parent) {
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('(');
        const qsizetype close = text.lastIndexOf(')');
        if (open < 0 || close < open) {
            continue;
        }
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (text.mid(open + 1, close - open - 1) == "ondrivel-engine" && fields.size() > 1 &&
            fields.at(1).toLongLong() == parent) {
            return pid;
        }
    }
    return 0;
}

} // namespace

class RealEngineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void startSnapshotAndShutdown();
    void noEngineOutlivesAKilledClient();

private:
    QTemporaryDir dataFolder;
    QTemporaryDir configHome;
};

void RealEngineTest::initTestCase() {
    QVERIFY(dataFolder.isValid());
    QVERIFY(configHome.isValid());
    qputenv("LOCALAPPDATA", QFile::encodeName(dataFolder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
}

void RealEngineTest::startSnapshotAndShutdown() {
    const QString appDir =
        QFileInfo(QStringLiteral(ENGINE_PROGRAM)).dir().absoluteFilePath(QStringLiteral(".."));
    auto bridge = std::make_unique<EngineBridge>(QDir::cleanPath(appDir));
    QSignalSpy results(bridge.get(), &EngineBridge::resultReady);
    QSignalSpy busy(bridge.get(), &EngineBridge::busyChanged);
    bridge->startEngine();

    QTRY_VERIFY_WITH_TIMEOUT(!results.isEmpty(), 20000);
    QCOMPARE(results.at(0).at(0).toString(), QStringLiteral("snapshot"));
    const QJsonObject first = results.at(0).at(1).toJsonObject();
    QCOMPARE(first.value(QStringLiteral("ok")), QJsonValue(true));
    const QJsonObject snapshot = first.value(QStringLiteral("snapshot")).toObject();
    QVERIFY(snapshot.value(QStringLiteral("models")).isArray());
    QVERIFY(snapshot.value(QStringLiteral("settings"))
                .toObject()
                .contains(QStringLiteral("auto_connect")));
    QCOMPARE(busy.at(0).at(1).toString(), QStringLiteral("Программа запускается…"));

    // auto_connect is on by default: the automatic scan follows and gets an orderly answer.
    QTRY_VERIFY_WITH_TIMEOUT(results.size() >= 2, 20000);
    QCOMPARE(results.at(1).at(0).toString(), QStringLiteral("scan"));
    QVERIFY(results.at(1).at(1).toJsonObject().contains(QStringLiteral("ok")));
    QTRY_VERIFY_WITH_TIMEOUT(!busy.constLast().at(0).toBool(), 20000);

    // Closing sends shutdown, which the engine answers before it ends.
    const qsizetype before = results.size();
    bridge.reset();
    QCOMPARE(results.size(), before + 1);
    QCOMPARE(results.constLast().at(0).toString(), QStringLiteral("shutdown"));
    QCOMPARE(results.constLast().at(1).toJsonObject().value(QStringLiteral("message")).toString(),
             QStringLiteral("Движок остановлен."));
}

void RealEngineTest::noEngineOutlivesAKilledClient() {
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    client.setProcessEnvironment(environment);
    // The last valid --ui-language= wins and is stored.
    client.start(QStringLiteral(CLIENT_PROGRAM),
                 {QStringLiteral("--ui-language=ru"), QStringLiteral("--ui-language=EN"),
                  QStringLiteral("--ui-language=de")});
    QVERIFY(client.waitForStarted(10000));
    qint64 engine = 0;
    QTRY_VERIFY_WITH_TIMEOUT((engine = engineChildOf(client.processId())) != 0, 20000);
    QSettings store(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"));
    QCOMPARE(store.value(QStringLiteral("ui_language")).toString(), QStringLiteral("en"));

    // A stopped engine cannot notice the end of its input: only the lifetime tie ends it.
    ::kill(static_cast<pid_t>(engine), SIGSTOP);
    QTRY_COMPARE_WITH_TIMEOUT(processState(engine).value_or('?'), 'T', 10000);
    ::kill(static_cast<pid_t>(client.processId()), SIGKILL);
    QVERIFY(client.waitForFinished(10000));
    // Gone, or a zombie that nobody reaped yet: either way no longer running.
    const auto ended = [engine] {
        const std::optional<char> state = processState(engine);
        return !state.has_value() || *state == 'Z' || *state == 'X';
    };
    if (!QTest::qWaitFor(ended, 10000)) {
        ::kill(static_cast<pid_t>(engine), SIGKILL);
        QFAIL("the engine outlived the killed client");
    }
}

QTEST_GUILESS_MAIN(RealEngineTest)
#include "real_engine_test.moc"
