// The language restart as the user meets it: a client with a checked review changes the
// language on the settings page and answers the loss question once; the client, its engine and
// the model server that engine started end, and the new client checks the titles in the new
// language. The clients are this program started in its instance role (the restart starts the
// running program again, so the new client is this program too); each runs the window, the
// bridge and the engine with the model runtime's test seams against the fake llama-server, and
// records what it saw in a folder the test reads.
#include "check_page.hpp"
#include "main_window.hpp"
#include "settings_page.hpp"
#include "support/engine_results.hpp"
#include "support/modal_script.hpp"
#include "support/offline_model.hpp"
#include "title_list.hpp"
#include "titled_drp_fixture.hpp"
#include "ui_language.hpp"

#include "free_port.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <csignal>
#include <filesystem>
#include <optional>

static void registerResources() {
    Q_INIT_RESOURCE(ui);
}

namespace {

// Set for the clients the test starts; names the folder they record into.
constexpr char INSTANCE_FOLDER[] = "ONDRIVEL_RESTART_TEST_FOLDER";

// A process of /proc: its command name and parent, when it runs (a zombie does not).
struct ProcessEntry {
    qint64 pid = 0;
    qint64 parent = 0;
    QByteArray name;
};

std::optional<ProcessEntry> processEntry(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray text = stat.readAll();
    // The command name is in parentheses and may hold spaces; the state and parent follow.
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields.at(0) == "Z" || fields.at(0) == "X") {
        return std::nullopt;
    }
    return ProcessEntry{pid, fields.at(1).toLongLong(), text.mid(open + 1, close - open - 1)};
}

bool running(qint64 pid) {
    return pid > 0 && processEntry(pid).has_value();
}

QList<ProcessEntry> runningProcesses() {
    QList<ProcessEntry> entries;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isNumber = false;
        const qint64 pid = name.toLongLong(&isNumber);
        if (isNumber) {
            if (std::optional<ProcessEntry> entry = processEntry(pid)) {
                entries.append(*entry);
            }
        }
    }
    return entries;
}

// The running children of `parent` whose command name begins with `name`.
QList<qint64> childrenOf(qint64 parent, const QByteArray& name) {
    QList<qint64> found;
    for (const ProcessEntry& entry : runningProcesses()) {
        if (entry.parent == parent && entry.name.startsWith(name)) {
            found.append(entry.pid);
        }
    }
    return found;
}

// The running processes of this test program other than the test itself.
QList<qint64> otherClients() {
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    QList<qint64> found;
    for (const ProcessEntry& entry : runningProcesses()) {
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry.pid));
        if (entry.pid != QCoreApplication::applicationPid() && exe == self) {
            found.append(entry.pid);
        }
    }
    return found;
}

QJsonObject readRecord(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool writeRecord(const QString& path, const QJsonObject& record) {
    // Replaced whole: the test never reads half a record.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(record).toJson()) >= 0 &&
           file.commit();
}

// ---- The client in its instance role ----

// Drives one client the way the user does, one step per tick: open the project file, check
// the titles; then the first client changes the language and lets the review go, and the
// second one waits for the test's word to close.
class InstanceScript : public QObject {
public:
    explicit InstanceScript(const QDir& folder)
        : m_folder(folder), m_first(!QFile::exists(folder.filePath(QStringLiteral("first.json")))),
          m_recordPath(folder.filePath(m_first ? QStringLiteral("first.json")
                                               : QStringLiteral("second.json"))) {
        m_record.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
        m_record.insert(QStringLiteral("language"), uiLanguage());
        if (!m_first) {
            // Whatever of the first client's engine still runs when this one has started (the
            // first client's own process ends just after it started this one).
            const QJsonObject before = readRecord(folder.filePath(QStringLiteral("first.json")));
            QJsonArray stillRunning;
            for (const char* key : {"engine", "server"}) {
                const qint64 pid = before.value(QLatin1String(key)).toInteger();
                if (running(pid)) {
                    stillRunning.append(QLatin1String(key));
                }
            }
            m_record.insert(QStringLiteral("previous_running"), stillRunning);
        }
        writeRecord(m_recordPath, m_record);
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_timer.start();
    }

private:
    enum class Step { Open, Opening, Check, Checking, Leave, Closing };

    void tick() {
        MainWindow* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            window = window != nullptr ? window : qobject_cast<MainWindow*>(widget);
        }
        if (window == nullptr || answerFailure()) {
            return;
        }
        const bool ready =
            window->currentSnapshot.contains(QStringLiteral("settings")) && !window->busyState;
        switch (m_step) {
        case Step::Open:
            if (ready) {
                m_step = Step::Opening;
                window->requestAction(
                    QStringLiteral("open_drp"),
                    {{QStringLiteral("path"), m_folder.filePath(QStringLiteral("Фильм.drp"))}});
            }
            break;
        case Step::Opening:
            if (ready && window->checkPage->titleSummary().all > 0) {
                m_step = Step::Check;
            }
            break;
        case Step::Check:
            m_step = Step::Checking;
            window->findChild<QPushButton*>(QStringLiteral("mode_spelling"))->click();
            button(*window, "checkButton")->click();
            break;
        case Step::Checking:
            if (ready) {
                recordCheck(*window);
                m_step = Step::Leave;
            }
            break;
        case Step::Leave:
            if (m_first) {
                // One question, answered once: the review goes, the program restarts.
                m_leave.press(QStringLiteral("discardReviewButton"));
                QComboBox* selector = window->settingsPage->languageSelector;
                m_step = Step::Closing;
                selector->setCurrentIndex(selector->findData(uiLanguage() == QLatin1String("ru")
                                                                 ? QStringLiteral("en")
                                                                 : QStringLiteral("ru")));
            } else if (QFile::exists(m_folder.filePath(QStringLiteral("stop")))) {
                m_leave.press(QStringLiteral("discardReviewButton"));
                m_step = Step::Closing;
                window->close();
            }
            break;
        case Step::Closing:
            break;
        }
    }

    // A message box no step expects (a failed request) is recorded and closed.
    bool answerFailure() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->objectName() == QLatin1String("reviewLossBox")) {
            return false;
        }
        QJsonArray failures = m_record.value(QStringLiteral("failures")).toArray();
        failures.append(box->text() + QLatin1Char(' ') + box->informativeText());
        m_record.insert(QStringLiteral("failures"), failures);
        writeRecord(m_recordPath, m_record);
        box->reject();
        return true;
    }

    void recordCheck(const MainWindow& window) {
        const qint64 pid = QCoreApplication::applicationPid();
        const QList<qint64> engines = childrenOf(pid, "ondrivel-engine");
        const qint64 engine = engines.value(0);
        const QList<qint64> servers = childrenOf(engine, "llama-server");
        m_record.insert(QStringLiteral("engine"), engine);
        m_record.insert(QStringLiteral("engines"), engines.size());
        m_record.insert(QStringLiteral("server"), servers.value(0));
        m_record.insert(QStringLiteral("proposals"), window.checkPage->titleSummary().changes);
        m_record.insert(QStringLiteral("status"), window.bottomStatus->text());
        writeRecord(m_recordPath, m_record);
    }

    QDir m_folder;
    bool m_first;
    QString m_recordPath;
    QJsonObject m_record;
    Step m_step = Step::Open;
    ModalScript m_leave;
    QTimer m_timer;
};

int runInstance(int argc, char** argv) {
    QApplication application(argc, argv);
    registerResources();
    loadUiLanguage();
    QLocale::setDefault(localeFor());
    QTranslator translator;
    installQtTranslations(translator);
    InstanceScript script(QDir(qEnvironmentVariable(INSTANCE_FOLDER)));
    return runClient(appFolderOf(QStringLiteral(SEAMED_ENGINE)));
}

QJsonObject corrected(const QString& text) {
    return {{QStringLiteral("result"),
             QJsonObject{{QStringLiteral("decision"), QStringLiteral("corrected")},
                         {QStringLiteral("corrected_text"), text},
                         {QStringLiteral("explanation"), QStringLiteral("Исправлена буква.")}}}};
}

} // namespace

// ---- The test ----

class LanguageRestartTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void theOldProgramEndsAndTheNewOneChecks_data();
    void theOldProgramEndsAndTheNewOneChecks();
    void cleanup();

private:
    QTemporaryDir dataFolder;
    QTemporaryDir configHome;
    QTemporaryDir scratch;
};

void LanguageRestartTest::initTestCase() {
    QVERIFY(dataFolder.isValid() && configHome.isValid() && scratch.isValid());
    qputenv("LOCALAPPDATA", QFile::encodeName(dataFolder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    // No program of the system, no display adapter, no network; the 27B model installed.
    QVERIFY(useOfflineModel(scratch, dataFolder, QStringLiteral(FAKE_LLAMA_SERVER)));
    const QJsonObject script{
        {QStringLiteral("load_ms"), 0},
        {QStringLiteral("answers"),
         QJsonObject{{QStringLiteral("Превед мир"), corrected(QStringLiteral("Привет мир"))},
                     {QStringLiteral("Заголовак"), corrected(QStringLiteral("Заголовок"))}}}};
    QVERIFY(writeFile(scratch.filePath(QStringLiteral("engine/fake-llama-script.json")),
                      QJsonDocument(script).toJson(QJsonDocument::Compact)));
    // No automatic scan of an editor that is not there.
    QVERIFY(writeFile(dataFolder.filePath(QStringLiteral("Ondrivel/native_settings.json")),
                      R"({"auto_connect": false})"));
}

void LanguageRestartTest::cleanup() {
    // A failed row may leave clients behind; their engines and servers end with them.
    for (const qint64 pid : otherClients()) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

void LanguageRestartTest::theOldProgramEndsAndTheNewOneChecks_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("checkedStatus");
    QTest::newRow("Russian to English") << QStringLiteral("ru") << QStringLiteral("en")
                                        << QStringLiteral("Checked 6/6. Proposals: 3.");
    QTest::newRow("English to Russian") << QStringLiteral("en") << QStringLiteral("ru")
                                        << QStringLiteral("Проверено 6/6. Предложений: 3.");
}

void LanguageRestartTest::theOldProgramEndsAndTheNewOneChecks() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, checkedStatus);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QDir records(folder.path());
    test_support::write_drp(
        std::filesystem::path(
            QFile::encodeName(records.filePath(QStringLiteral("Фильм.drp"))).toStdString()),
        test_support::titled_drp_project());
    {
        QSettings store(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"));
        store.setValue(QStringLiteral("ui_language"), before);
    }
    // Both clients' engines take the same model ports, as two programs on one machine do.
    qputenv("ONDRIVEL_TEST_MODEL_PORTS", QStringLiteral("27b=%1,9b=%2")
                                             .arg(test_support::free_loopback_port())
                                             .arg(test_support::free_loopback_port())
                                             .toUtf8());

    QProcess first;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QString::fromLatin1(INSTANCE_FOLDER), folder.path());
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(first.waitForStarted(10000));

    // The first client checks, then restarts in the other language and ends.
    QJsonObject old;
    QTRY_VERIFY_WITH_TIMEOUT((old = readRecord(records.filePath(QStringLiteral("first.json"))))
                                 .contains(QStringLiteral("status")),
                             60000);
    QCOMPARE(old.value(QStringLiteral("language")).toString(), before);
    QCOMPARE(old.value(QStringLiteral("failures")).toArray(), QJsonArray());
    QCOMPARE(old.value(QStringLiteral("proposals")).toInt(), 3);
    // Its check started a model server (gone by now, perhaps: the restart follows at once).
    QVERIFY(old.value(QStringLiteral("server")).toInteger() > 0);
    QVERIFY2(first.waitForFinished(30000), "the old client did not end after its restart");
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);

    QJsonObject next;
    QTRY_VERIFY_WITH_TIMEOUT((next = readRecord(records.filePath(QStringLiteral("second.json"))))
                                 .contains(QStringLiteral("status")),
                             60000);
    // Nothing of the old program ran any more when the new one started.
    QCOMPARE(next.value(QStringLiteral("previous_running")).toArray(), QJsonArray());
    QCOMPARE(next.value(QStringLiteral("language")).toString(), after);
    QCOMPARE(next.value(QStringLiteral("failures")).toArray(), QJsonArray());
    QCOMPARE(next.value(QStringLiteral("status")).toString(), checkedStatus);
    QCOMPARE(next.value(QStringLiteral("proposals")).toInt(), 3);

    // One client, one engine, at most one model server.
    const qint64 client = next.value(QStringLiteral("pid")).toInteger();
    QCOMPARE(otherClients(), QList<qint64>{client});
    QCOMPARE(next.value(QStringLiteral("engines")).toInt(), 1);
    const qint64 engine = next.value(QStringLiteral("engine")).toInteger();
    QCOMPARE(childrenOf(client, "ondrivel-engine"), QList<qint64>{engine});
    QVERIFY(childrenOf(engine, "llama-server").size() <= 1);
    for (const char* key : {"pid", "engine", "server"}) {
        QVERIFY2(!running(old.value(QLatin1String(key)).toInteger()), key);
    }

    QVERIFY(writeFile(records.filePath(QStringLiteral("stop")), QByteArray()));
    QTRY_VERIFY_WITH_TIMEOUT(!running(client), 30000);
    QVERIFY(!running(engine));
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet(INSTANCE_FOLDER)) {
        return runInstance(argc, argv);
    }
    QApplication application(argc, argv);
    LanguageRestartTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "language_restart_test.moc"
