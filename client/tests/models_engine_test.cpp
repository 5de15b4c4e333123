// The models page against the engine built with the model runtime's test seams: the device
// mode, a catalogue install from a local model hub after the size question, with its progress,
// selection, an import through Qt's own file dialog once the hub is gone (a damaged file
// refused, the user's own file taken and marked), removal, the GPU diagnosis and the GPU mode
// without an adapter, all through the page's buttons. The engine runs the fake llama-server as the
// user's CPU engine, its model server on a free port.
#include "engine_bridge.hpp"
#include "free_port.hpp"
#include "gguf_fixture.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "support/engine_results.hpp"
#include "support/modal_script.hpp"
#include "support/warning_boxes.hpp"
#include "ui_language.hpp"
#include "web_server.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// These catalogue file names are used for the address the hub answers, the expected download
// status line and the files looked for in the models folder.
const QString NINE_B = QStringLiteral("Qwen3.5-9B-Q3_K_M.gguf");
const QString TWENTY_SEVEN_B = QStringLiteral("Qwen3.5-27B-Q3_K_M.gguf");

// Gives the digest as lower-case hex; the hub declares it for the model bytes.
QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The texts of the model table's row of `key`: size, state and action button.
QStringList rowTexts(const MainWindow& window, const QString& key) {
    QTableWidget* table = window.modelsPage->modelTable;
    for (int row = 0; row < table->rowCount(); ++row) {
        // A row is recognised by the object name of the button inside its column 3 widget, not by
        // its position, so the checks survive a change in row order.
        auto* action = table->cellWidget(row, 3)->findChild<QPushButton*>(
            QStringLiteral("modelAction_") + key);
        if (action != nullptr) {
            return {table->item(row, 1)->text(), table->item(row, 2)->text(), action->text()};
        }
    }
    // An empty list for an absent row makes the caller's comparison fail with a readable
    // difference, and `mid(1)` on it is still empty.
    return {};
}

// The origin mark of the model table's row of `key`, or nothing.
QString originMark(const MainWindow& window, const QString& key) {
    QTableWidget* table = window.modelsPage->modelTable;
    for (int row = 0; row < table->rowCount(); ++row) {
        // The mark sits in the widget of column 0, under an object name that ends in the model
        // key.
        auto* mark =
            table->cellWidget(row, 0)->findChild<QLabel*>(QStringLiteral("modelOrigin_") + key);
        if (mark != nullptr) {
            return mark->text();
        }
    }
    // A row without a mark and a missing row give the same null string, which compares equal to an
    // empty one.
    return QString();
}

// The search covers the whole widget tree of the window and gives null when no button has the
// name; callers click the result directly, so the name has to exist.
QPushButton* findButton(const MainWindow& window, const QString& name) {
    return window.findChild<QPushButton*>(name);
}

} // namespace

// One fixture for a single long scenario: the setup builds the hub, window and engine bridge once,
// and the test walks them through steps that build on each other.
class ModelsEngineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void theModelsPageDrivesTheEngine();

private:
    void awaitResult(const std::function<void()>& send, const QString& action, QJsonObject& result);
    // Lies below the folder that initTestCase puts into the environment, so the test can inspect
    // on disk what the engine installed.
    QString modelsFolder() const { return dataFolder.filePath(QStringLiteral("Ondrivel/models")); }

    // Declared first and so destroyed last: the folders are still there while the members below
    // are torn down.
    QTemporaryDir dataFolder;
    QTemporaryDir configHome;
    QTemporaryDir scratch;
    // The hub is given a raw pointer to the authority, so the authority has to be declared before
    // it and outlive it.
    std::unique_ptr<fakes::TestAuthority> authority;
    std::unique_ptr<fakes::WebServer> hub;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<EngineBridge> bridge;
    // The spies keep everything recorded since setup; a step that cares about its own events has
    // to remember the count at which it began.
    std::unique_ptr<QSignalSpy> results;
    std::unique_ptr<QSignalSpy> events;
    std::unique_ptr<WarningBoxes> failures;
    // Kept as a member because setup serves these bytes and the test later compares the installed
    // file and the progress total with them.
    QByteArray nineBytes;
};

// The environment is filled in before the engine is started, since a program sees the variables as
// they stood at its start. A failed check here makes Qt Test skip the scenario.
void ModelsEngineTest::initTestCase() {
    QVERIFY(dataFolder.isValid() && configHome.isValid() && scratch.isValid());
    // The engine serves and asks after the models on free ports of its own, not the
    // catalogue's.
    qputenv("ONDRIVEL_TEST_MODEL_PORTS", QStringLiteral("4b=%1,9b=%2,27b=%3")
                                             .arg(test_support::free_loopback_port())
                                             .arg(test_support::free_loopback_port())
                                             .arg(test_support::free_loopback_port())
                                             .toUtf8());
    // Both variables point into temporary folders, so the user's real models and settings are
    // neither read nor changed.
    qputenv("LOCALAPPDATA", QFile::encodeName(dataFolder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    // No adapter query, no program of the system: only what the test provides.
    QDir().mkpath(scratch.filePath(QStringLiteral("bin")));
    // The search path is replaced, not extended, by an empty folder. The last step, which expects
    // no adapter to be found, depends on this.
    qputenv("PATH", QFile::encodeName(scratch.filePath(QStringLiteral("bin"))));
    const QString engine = scratch.filePath(QStringLiteral("engine/llama-server"));
    QDir().mkpath(QFileInfo(engine).path());
    // The link puts the fake server into the test's own folder, next to the script file written
    // below.
    QVERIFY(QFile::link(QStringLiteral(FAKE_LLAMA_SERVER), engine));
    QVERIFY(writeFile(scratch.filePath(QStringLiteral("engine/fake-llama-script.json")), "{}"));
    qputenv("ONDRIVEL_LLAMA_EXE", QFile::encodeName(engine));

    // The model hub: the 9B file behind a resolve answer that declares its digest.
    authority = std::make_unique<fakes::TestAuthority>(std::filesystem::path(
        QFile::encodeName(scratch.filePath(QStringLiteral("ca"))).toStdString()));
    // The hub has to exist before the variables below are set, because its origin and host are
    // read from the running object.
    hub = std::make_unique<fakes::WebServer>(authority.get());
    qputenv("ONDRIVEL_CA_FILE", authority->ca_file().c_str());
    qputenv("ONDRIVEL_MODEL_HUB_URL", QByteArray::fromStdString(hub->origin() + "/"));
    qputenv("ONDRIVEL_RELEASES_API_HOST", QByteArray::fromStdString(hub->host()));
    qputenv("ONDRIVEL_RELEASES_WEB_HOST", QByteArray::fromStdString(hub->host()));
    // The length 8 is needed because the literal contains zero bytes; without it the array would
    // end after the fifth byte. With the filler the file has 3000008 bytes.
    nineBytes = QByteArray("GGUF\x03\x00\x00\x00", 8) + QByteArray(3000000, 'n');
    fakes::Reply resolve = fakes::status_reply(302);
    resolve.headers.emplace_back("Location", hub->origin() + "/cdn/nine");
    // The digest is computed from the same bytes the hub serves, in the quotes an entity tag
    // carries. Changing the bytes in one place only would make the download fail its check.
    resolve.headers.emplace_back("X-Linked-Etag", "\"" + sha256Hex(nineBytes).toStdString() + "\"");
    // The query string is part of the served address, so the request has to match it as well.
    hub->serve("/unsloth/Qwen3.5-9B-GGUF/resolve/main/" + NINE_B.toStdString() + "?download=true",
               resolve);
    fakes::Reply file = fakes::ok(nineBytes.toStdString());
    // 3000008 bytes in chunks of 262144 make 12 chunks, the last one short. With the pause between
    // them the transfer lasts some 200 ms, long enough for progress to be seen.
    file.chunk_bytes = 262144;
    file.chunk_pause = std::chrono::milliseconds(20);
    hub->serve("/cdn/nine", file);

    Q_INIT_RESOURCE(ui);
    // Set before the window is built, as the test compares the Russian texts literally.
    setUiLanguage(QStringLiteral("ru"));
    window = std::make_unique<MainWindow>();
    bridge = std::make_unique<EngineBridge>(appFolderOf(QStringLiteral(SEAMED_ENGINE)));
    // Qt calls directly connected slots in the order of connection, so wiring the window first
    // lets its handlers run ahead of the spies made below.
    connectWindowToEngine(*window, *bridge);
    results = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::resultReady);
    events = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::eventReady);
    failures = std::make_unique<WarningBoxes>();
    window->show();
    QJsonObject scan;
    // Starting the engine is answered by a scan result; waiting for it gives the test a page that
    // already knows the engine's state.
    awaitResult([this] { bridge->startEngine(); }, QStringLiteral("scan"), scan);
    // Warnings from the start are dropped, because the test later compares the whole list of texts
    // exactly.
    failures->texts.clear();
}

// The bridge goes first, so no engine signal can reach the spies or the window while they are
// being destroyed. The hub may already be gone by now, and resetting an empty pointer does
// nothing.
void ModelsEngineTest::cleanupTestCase() {
    bridge.reset();
    failures.reset();
    events.reset();
    results.reset();
    window.reset();
    hub.reset();
}

// Adds the fixture's result spy and window to the shared helper, so a step names just its trigger,
// the action it expects an answer for and where the answer goes.
void ModelsEngineTest::awaitResult(const std::function<void()>& send, const QString& action,
                                   QJsonObject& result) {
    awaitEngineResult(*results, *window, send, action, result, 60000, true);
}

void ModelsEngineTest::theModelsPageDrivesTheEngine() {
    ModelsPage& page = *window->modelsPage;
    // The starting point: nothing is installed, so the row has a dash for its size and offers the
    // download.
    QCOMPARE(rowTexts(*window, QStringLiteral("9b")),
             (QStringList{QStringLiteral("—"), QStringLiteral("Не установлена"),
                          QStringLiteral("Скачать")}));

    // The device mode: CPU only.
    QJsonObject result;
    // This choice has to hold to the end, where the refused GPU mode is expected to leave CPU
    // selected.
    awaitResult([&] { page.deviceButtons.value(QStringLiteral("cpu"))->click(); },
                QStringLiteral("settings_set"), result);
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(result)));
    QVERIFY(page.deviceButtons.value(QStringLiteral("cpu"))->isChecked());
    QVERIFY(!page.deviceButtons.value(QStringLiteral("auto"))->isChecked());

    // The catalogue install: the size question first, then downloaded with progress,
    // verified, started, selected.
    const qsizetype firstEvent = events->size();
    QStringList statusLines;
    // The status line is overwritten as the install goes on, so it is sampled at each event. The
    // connection is made after the window's own, so a direct handler there has already updated the
    // text.
    QMetaObject::Connection watch = connect(bridge.get(), &EngineBridge::eventReady, this, [&] {
        statusLines.append(window->bottomStatus->text());
    });
    QString sizeQuestion;
    ModalScript download;
    // The answer is prepared before the click, because a modal question holds up the code that
    // opened it.
    download.answer(QMessageBox::Yes, &sizeQuestion);
    awaitResult([&] { findButton(*window, QStringLiteral("modelAction_9b"))->click(); },
                QStringLiteral("model_install"), result);
    // The lambda holds a reference to a local list, so the connection must not outlive this step.
    disconnect(watch);
    // Proves that the question was really asked; an install that skipped it would leave the script
    // unfinished.
    QVERIFY(download.finished());
    // The free space is this computer's, as the engine measured it.
    QVERIFY2(
        sizeQuestion.startsWith(QStringLiteral("Загрузить Qwen3.5 — 9B из каталога?\n\n"
                                               "Размер загрузки: 4,67 ГБ. Свободно на диске: ")),
        qPrintable(sizeQuestion));
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(result)));
    QCOMPARE(window->bottomStatus->text(), QStringLiteral("Модель 9B готова к работе."));
    bool counted = false;
    for (qsizetype index = firstEvent; index < events->size(); ++index) {
        const QJsonObject event = events->at(index).at(0).toJsonObject();
        // One progress event with a total of 3000008 is enough; it shows that the total matches
        // the served file.
        counted = counted || (event.value(QStringLiteral("type")) == QStringLiteral("progress") &&
                              event.value(QStringLiteral("total")).toInteger() == nineBytes.size());
    }
    QVERIFY(counted);
    QVERIFY2(std::any_of(statusLines.cbegin(), statusLines.cend(),
                         [](const QString& line) {
                             return line.startsWith(QStringLiteral("Загрузка ") + NINE_B);
                         }),
             qPrintable(statusLines.join(u'\n')));
    // 3000008 bytes read as 3,00 МБ in decimal units with a decimal comma; binary units would give
    // 2,86.
    QCOMPARE(rowTexts(*window, QStringLiteral("9b")),
             (QStringList{QStringLiteral("3,00 МБ"), QStringLiteral("Выбрана"),
                          QStringLiteral("Выбрана")}));
    QCOMPARE(originMark(*window, QStringLiteral("9b")),
             QStringLiteral("Проверена по сайту моделей"));
    QCOMPARE(page.activeModelBadge->text(), QStringLiteral("Установлена"));
    QCOMPARE(page.activeModelDetails->text(), QStringLiteral("GGUF · проверена по сайту моделей"));
    // This caption belongs to a selected model whose server is running; it changes below when a
    // model is selected that has not been started.
    QCOMPARE(page.prepareModelButton->text(), QStringLiteral("Проверить запуск"));
    // The table has two rows, although ports were set for three model keys.
    QCOMPARE(window->modelsPage->modelTable->rowCount(), 2);
    // The file lies under its catalogue name and has to match the served bytes exactly, so neither
    // a partial nor an altered download passes.
    QFile installed(QDir(modelsFolder()).filePath(NINE_B));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), nineBytes);

    // Import with the model hub gone: a damaged file is refused and leaves nothing; a
    // well-formed GGUF file of the user's own is taken, marked as theirs, and selected.
    hub.reset();
    const QByteArray ownModel = QByteArray::fromStdString(test_support::gguf_bytes());
    const QString cut = scratch.filePath(QStringLiteral("downloads/cut.gguf"));
    // The name has a space, an upper-case extension and no likeness to the catalogue name: the
    // model is decided by the item chosen in the dialog.
    const QString own = scratch.filePath(QStringLiteral("downloads/Twenty seven.GGUF"));
    // Cutting 64 bytes off the end leaves the header intact but makes the tensor data run past the
    // end of the file, which is the error expected below.
    QVERIFY(writeFile(cut, ownModel.left(ownModel.size() - 64)));
    QVERIFY(writeFile(own, ownModel));
    QStringList offered;
    ModalScript::FileDialogSeen seen;
    ModalScript refusedImport;
    // The steps follow the order of the dialogs, first the model and then the file, and record
    // what each one offered.
    refusedImport.chooseItem(QStringLiteral("Qwen3.5 — 27B"), &offered).chooseFile(cut, &seen);
    awaitResult([&] { findButton(*window, QStringLiteral("importModelButton"))->click(); },
                QStringLiteral("model_import"), result);
    QVERIFY(refusedImport.finished());
    QCOMPARE(offered,
             (QStringList{QStringLiteral("Qwen3.5 — 27B"), QStringLiteral("Qwen3.5 — 9B")}));
    QCOMPARE(seen.caption, QStringLiteral("Выберите GGUF выбранной модели"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("Модель GGUF (*.gguf)")});
    QVERIFY(seen.ownDialog);
    const QString damaged = QStringLiteral("Файл GGUF обрезан: данные тензоров выходят за конец "
                                           "файла.");
    QCOMPARE(errorOf(result), damaged);
    // The warning box may come after the result has arrived, so this comparison is retried.
    QTRY_COMPARE(failures->texts, QStringList{damaged});
    // The list is complete: the 9B file and its recorded digest, with no copy or temporary file
    // left by the refused import.
    QCOMPARE(QDir(modelsFolder()).entryList(QDir::Files),
             (QStringList{NINE_B, NINE_B + QStringLiteral(".sha256")}));

    ModalScript takenImport;
    // A script is used up once finished, so the second import gets a new one.
    takenImport.chooseItem(QStringLiteral("Qwen3.5 — 27B")).chooseFile(own);
    awaitResult([&] { findButton(*window, QStringLiteral("importModelButton"))->click(); },
                QStringLiteral("model_import"), result);
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(result)));
    // An unreachable hub does not fail the import: the result is ok, and the message says that the
    // file could not be compared with the catalogue.
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Файл модели добавлен как ваш собственный: сайт моделей недоступен, "
                            "поэтому сверить его с файлом каталога не удалось. Чтобы запустить "
                            "модель, нажмите «Подготовить / запустить»."));
    // The size is left out, as it depends on the fixture's file.
    QCOMPARE(rowTexts(*window, QStringLiteral("27b")).mid(1),
             (QStringList{QStringLiteral("Выбрана"), QStringLiteral("Выбрана")}));
    QCOMPARE(originMark(*window, QStringLiteral("27b")),
             QStringLiteral("Свой файл GGUF"));
    QCOMPARE(page.activeModelDetails->text(), QStringLiteral("GGUF · свой файл"));
    // The import moved the selection, so the 9B row falls back from selected to installed and
    // offers to be selected again.
    QCOMPARE(rowTexts(*window, QStringLiteral("9b")).mid(1),
             (QStringList{QStringLiteral("Установлена"), QStringLiteral("Выбрать")}));
    QCOMPARE(page.prepareModelButton->text(), QStringLiteral("Подготовить / запустить"));

    // The imported model starts offline, checked against its recorded digest.
    awaitResult([&] { page.prepareModelButton->click(); }, QStringLiteral("model_install"), result);
    // Starting an installed model is answered under the same action as a download. No dialog
    // script is prepared, as no size question is expected.
    QVERIFY2(result.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(result)));
    QCOMPARE(window->bottomStatus->text(), QStringLiteral("Модель 27B готова к работе."));

    // Select the 9B model again from its row.
    awaitResult([&] { findButton(*window, QStringLiteral("modelAction_9b"))->click(); },
                QStringLiteral("model_select"), result);
    // Selecting only switches the model and does not start its server, as the button caption
    // checked next shows.
    QCOMPARE(window->bottomStatus->text(), QStringLiteral("Для проверки выбрана модель 9B."));
    // One model server at a time: the 27B start stopped the 9B server.
    QCOMPARE(page.prepareModelButton->text(), QStringLiteral("Подготовить / запустить"));

    // Remove the 27B model after the question.
    QString question;
    ModalScript removal;
    removal.answer(QMessageBox::Yes, &question);
    awaitResult([&] { findButton(*window, QStringLiteral("modelRemove_27b"))->click(); },
                QStringLiteral("model_remove"), result);
    QVERIFY(removal.finished());
    QCOMPARE(question, QStringLiteral("Удалить установленный файл Qwen3.5 — 27B? При необходимости "
                                      "его можно будет скачать снова."));
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Модель 27B удалена с этого компьютера."));
    // Removal keeps the row and returns it to the state the 9B row had at the start of the test.
    QCOMPARE(rowTexts(*window, QStringLiteral("27b")),
             (QStringList{QStringLiteral("—"), QStringLiteral("Не установлена"),
                          QStringLiteral("Скачать")}));
    QVERIFY(!QFileInfo::exists(QDir(modelsFolder()).filePath(TWENTY_SEVEN_B)));

    // The GPU diagnosis: its text in the window's dialog, the adapter on the page.
    QString shown;
    ModalScript diagnosis;
    // The step returns false while the dialog has no text view and true once it is dealt with. The
    // text is copied before the dialog is closed.
    diagnosis.then([&shown](QWidget* widget) {
        auto* view = widget->findChild<QPlainTextEdit*>();
        if (view == nullptr) {
            return false;
        }
        shown = view->toPlainText();
        clickButton(qobject_cast<QDialog*>(widget), QDialogButtonBox::Close);
        return true;
    });
    awaitResult([&] { findButton(*window, QStringLiteral("gpuDiagnostics"))->click(); },
                QStringLiteral("diagnose"), result);
    // The dialog may open after the result has arrived, so its script is given time to finish.
    QTRY_VERIFY(diagnosis.finished());
    QCOMPARE(shown, result.value(QStringLiteral("diagnostic_text")).toString());
    QVERIFY(QFileInfo::exists(result.value(QStringLiteral("report_path")).toString()));
    // A missing level in this lookup gives an empty object or string instead of an error, so the
    // label is compared with an empty text in that case.
    QCOMPARE(page.deviceNameLabel->text(), result.value(QStringLiteral("snapshot"))
                                               .toObject()
                                               .value(QStringLiteral("device"))
                                               .toObject()
                                               .value(QStringLiteral("name"))
                                               .toString());
    // Without an adapter the GPU mode is answered at once, and the mode stays.
    const QString noGpu = QStringLiteral("Видеокарта не обнаружена, поэтому режим «GPU» не "
                                         "запустится. Оставьте «Авто» или «CPU».");
    awaitResult([&] { page.deviceButtons.value(QStringLiteral("gpu"))->click(); },
                QStringLiteral("settings_set"), result);
    QCOMPARE(errorOf(result), noGpu);
    // The click went to the GPU button, so the page has to put the mark back on CPU after the
    // refusal.
    QVERIFY(page.deviceButtons.value(QStringLiteral("cpu"))->isChecked());
    // The exact list also shows that no other step since setup raised a warning.
    QTRY_COMPARE(failures->texts, (QStringList{damaged, noGpu}));
}

// Provides the main function with the application object widgets need. The moc file is included
// below because the class with Q_OBJECT is defined in this source file, not in a header.
QTEST_MAIN(ModelsEngineTest)
#include "models_engine_test.moc"
