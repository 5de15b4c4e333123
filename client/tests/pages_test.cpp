// The models, settings and help pages fed with Snapshots: what they show, and the requests
// their controls send.
#include "check_page.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "settings_page.hpp"
#include "support/language_scales.hpp"
#include "support/modal_script.hpp"
#include "support/sample_snapshots.hpp"
#include "title_rows.hpp"
#include "toggle_switch.hpp"
#include "ui_language.hpp"

#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Request = QPair<QString, QJsonObject>;

// Flattens the recorded signals into pairs of action name and JSON payload, in the order they were
// sent. Comparing this list with an expected one checks names, payloads, order and count at once,
// so a stray extra request fails the test as surely as a missing one.
QList<Request> requests(const QSignalSpy& spy) {
    QList<Request> list;
    for (const QList<QVariant>& call : spy) {
        list.append({call.at(0).toString(), call.at(1).toJsonObject()});
    }
    return list;
}

// Searches the whole widget tree below the window by object name. A name that matches nothing
// gives a null pointer, and the callers use the result without checking it, so renaming a button
// in the client breaks these tests with a crash and not with a failed comparison.
QPushButton* button(const MainWindow& window, const QString& name) {
    return window.findChild<QPushButton*>(name);
}

// Replaces just the model list and the selected key in the sample snapshot; settings, device and
// the rest keep their sample values. The selected key is not checked against the list, which lets
// a test select a model that the list does not hold.
QJsonObject withModels(const QJsonArray& models, const QString& selected) {
    QJsonObject snapshot = samples::noScan();
    snapshot.insert(QStringLiteral("models"), models);
    snapshot.insert(QStringLiteral("selected_model"), selected);
    return snapshot;
}

// The size is given twice, as a byte count and as ready text, so that a test can tell which one
// the page uses. A row built with 2147483648 bytes and an empty text is expected to show "2,15
// ГБ", so the byte count decides. An empty backend stands for a model that is not running.
QJsonObject model(const QString& key, bool installed, double bytes, const QString& sizeText,
                  const QString& backend = QString()) {
    QJsonObject row = samples::modelRow(key, installed, false);
    row.insert(QStringLiteral("size_bytes"), bytes);
    row.insert(QStringLiteral("size_text"), sizeText);
    row.insert(QStringLiteral("running_backend"), backend);
    return row;
}

// One table row as shown: name, size cell, state cell, action button text and enabled state,
// and whether the remove button is there.
QString tableRow(const MainWindow& window, int row) {
    // Relies on the order of child widgets: the first label in column 0 is the model name, the
    // first button in column 3 is the action and the second, if there is one, removes the file.
    // Putting another label or button in front of them changes what the expected strings mean.
    QTableWidget* table = window.modelsPage->modelTable;
    const QString name = table->cellWidget(row, 0)->findChildren<QLabel*>().first()->text();
    const QList<QPushButton*> buttons = table->cellWidget(row, 3)->findChildren<QPushButton*>();
    QString text = name + u'|' + table->item(row, 1)->text() + u'|' + table->item(row, 2)->text() +
                   u'|' + buttons.first()->text() +
                   (buttons.first()->isEnabled() ? QStringLiteral(" on") : QStringLiteral(" off"));
    // The expected rows show a remove button only for installed models, so a row that is not
    // installed ends after the action text, as in "Скачать on".
    if (buttons.size() > 1) {
        text += u'|' + buttons.at(1)->text();
    }
    return text;
}

// Collects the checked modes in a fixed order and does not stop at the first one. Comparing the
// result with a list of one mode therefore also proves that the other two buttons are off.
QStringList checkedDevices(const MainWindow& window) {
    QStringList modes;
    for (const char* mode : {"auto", "gpu", "cpu"}) {
        if (window.modelsPage->deviceButtons.value(QString::fromLatin1(mode))->isChecked()) {
            modes.append(QString::fromLatin1(mode));
        }
    }
    return modes;
}

// A step for tests that expect no dialog. It records that one appeared and closes it, so an
// unexpected modal dialog ends in a failed check and does not hang the run. The flag is written
// through the pointer later, from the event loop, so it must outlive the script that holds the
// step.
ModalScript::Step rejectAnyDialog(bool* opened) {
    return [opened](QWidget* widget) {
        *opened = true;
        if (auto* dialog = qobject_cast<QDialog*>(widget)) {
            dialog->reject();
        }
        return true;
    };
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data
// supplies the rows for the slot of the same name without that ending. Test functions build their
// own window, so no page state passes from one to another; what they do share is the interface
// language and the temporary folder.
class PagesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void modelsView_data();
    void modelsView();
    void emptyCatalogue();
    void deviceMode_data();
    void deviceMode();
    void deviceOfAStart_data();
    void deviceOfAStart();
    void modelRequests();
    void sizes_data();
    void sizes();
    void modelMarks();
    void modelRowsHoldTheirLines_data();
    void modelRowsHoldTheirLines();
    void chooseModel();
    void importModel();
    void settingsSwitchesSendOneKey();
    void settingsRendering_data();
    void settingsRendering();
    void scaleSelector();
    void settingsButtons();
    void disabledThemeLooksDisabled();
    void englishSettings();
    void helpQuestionsOpenAndClose();
    void helpDiagnosticsRows();

private:
    // Holds the settings folder and the model file used by the import test. It is deleted together
    // with the test object, so nothing is left on the machine that ran the tests.
    QTemporaryDir m_folder;
};

// Qt Test calls this after each test function and each data row, also when a check has failed and
// returned early. A test that stops while the language is English therefore cannot spoil the
// Russian texts expected by the next one.
void PagesTest::cleanup() {
    setUiLanguage(QStringLiteral("ru"));
}

void PagesTest::initTestCase() {
    // A failure here makes Qt Test skip the test functions, so none of them runs without a usable
    // folder.
    QVERIFY(m_folder.isValid());
    // The file dialogs remember their folder: in this test's own settings.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.filePath(QStringLiteral("config"))));
    // Registers the compiled-in resources explicitly. When resources are linked from a static
    // library, the linker may drop their automatic registration, and loading them would then fail
    // at run time.
    Q_INIT_RESOURCE(ui);
    // cleanup() runs only after a test, so the first one needs its language set here.
    setUiLanguage(QStringLiteral("ru"));
}

// ---- Models page ----

void PagesTest::modelsView_data() {
    // The values streamed into a row must follow the order and types of these columns. Plain
    // string literals are accepted for the QString columns, because Qt Test converts them.
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("selector");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("tone");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("usage");
    QTest::addColumn<QString>("prepare");

    QTest::newRow("9b installed and selected")
        << samples::noScan()
        << QStringList{"Qwen3.5 — 27B|—|Не установлена|Скачать on",
                       "Qwen3.5 — 9B|5,91 ГБ|Выбрана|Выбрана off|×"}
        << QStringList{"Qwen3.5 — 27B", "Qwen3.5 — 9B"} << "Установлена"
        << ""
        << "Qwen3.5 — 9B"
        << "GGUF · модель установлена"
        << "Использовано: 5,91 ГБ"
        << "Подготовить / запустить";
    // The selected model is missing on disk, so the badge turns to a warning and the details ask
    // for a download. Its row shows a dash although both its bytes and its size text are given,
    // and the usage line leaves it out: only the 2147483648 bytes of the 9B count, which is 2,15
    // ГБ.
    QTest::newRow("selected model not installed")
        << withModels(
               {model("27b", false, 16106127360.0, "≈ 15 ГБ"), model("9b", true, 2147483648.0, "")},
               "27b")
        << QStringList{"Qwen3.5 — 27B|—|Не установлена|Скачать on",
                       "Qwen3.5 — 9B|2,15 ГБ|Установлена|Выбрать on|×"}
        << QStringList{"Qwen3.5 — 27B", "Qwen3.5 — 9B"} << "Не установлена"
        << "warning"
        << "Qwen3.5 — 27B"
        << "Скачайте модель, чтобы начать проверку"
        << "Использовано: 2,15 ГБ"
        << "Подготовить / запустить";
    // The 4b key is not one the client offers, so it appears neither in the table nor in the
    // selector, and its gigabyte is not counted: 3221225472 + 2147483648 = 5368709120 bytes, shown
    // as 5,37 ГБ. The running backend on the selected model changes the prepare button to
    // "Проверить запуск".
    QTest::newRow("two installed, other keys skipped")
        << withModels({model("4b", true, 1073741824.0, "1 ГБ"),
                       model("27b", true, 3221225472.0, "", "CUDA"),
                       model("9b", true, 2147483648.0, "")},
                      "27b")
        << QStringList{"Qwen3.5 — 27B|3,22 ГБ|Выбрана|Выбрана off|×",
                       "Qwen3.5 — 9B|2,15 ГБ|Установлена|Выбрать on|×"}
        << QStringList{"Qwen3.5 — 27B", "Qwen3.5 — 9B"} << "Установлена"
        << ""
        << "Qwen3.5 — 27B"
        << "GGUF · модель установлена"
        << "Использовано: 5,37 ГБ"
        << "Проверить запуск";
    // With no size text, the 27B size comes from its bytes: 1610612736 gives 1,61 ГБ. Zero bytes
    // count as an unknown size and show a dash, even for an installed model. The selected key
    // "none" matches no row, so the page reports that no model is selected, in a neutral tone.
    QTest::newRow("sizes from bytes")
        << withModels({model("27b", true, 1610612736.0, ""), model("9b", true, 0, "")}, "none")
        << QStringList{"Qwen3.5 — 27B|1,61 ГБ|Установлена|Выбрать on|×",
                       "Qwen3.5 — 9B|—|Установлена|Выбрать on|×"}
        << QStringList{"Qwen3.5 — 27B", "Qwen3.5 — 9B"} << "Не выбрана"
        << "neutral"
        << "Модель не выбрана"
        << "Выберите 9B или 27B, когда программа запустится."
        << "Использовано: 1,61 ГБ"
        << "Подготовить / запустить";
}

void PagesTest::modelsView() {
    QFETCH(QJsonObject, snapshot);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, selector);
    QFETCH(QString, badge);
    QFETCH(QString, tone);
    QFETCH(QString, name);
    QFETCH(QString, details);
    QFETCH(QString, usage);
    QFETCH(QString, prepare);
    MainWindow window;
    // The spy is attached before the first snapshot, so a request sent by merely filling the
    // selector or checking a button would be counted.
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(snapshot);
    // The same snapshot is applied twice on purpose: a render has to replace the rows and selector
    // items and not add to them, and neither render may send a request.
    window.applySnapshot(snapshot);
    QCOMPARE(spy.count(), 0);
    QStringList shown;
    for (int row = 0; row < window.modelsPage->modelTable->rowCount(); ++row) {
        shown.append(tableRow(window, row));
        QCOMPARE(window.modelsPage->modelTable->rowHeight(row), 68);
    }
    QCOMPARE(shown, rows);
    QStringList items;
    for (int index = 0; index < window.checkPage->modelSelector->count(); ++index) {
        items.append(window.checkPage->modelSelector->itemText(index));
    }
    QCOMPARE(items, selector);
    const QString selected = snapshot.value(QStringLiteral("selected_model")).toString();
    // A selected key that the selector does not hold falls back to the 27B. In the row with the
    // key "none", findData returns -1 and the test expects "27b", while the models page still says
    // that nothing is selected.
    QCOMPARE(window.checkPage->modelSelector->currentData().toString(),
             window.checkPage->modelSelector->findData(selected) >= 0 ? selected
                                                                      : QStringLiteral("27b"));
    QCOMPARE(window.modelsPage->activeModelBadge->text(), badge);
    QCOMPARE(window.modelsPage->activeModelBadge->property("tone").toString(), tone);
    QCOMPARE(window.modelsPage->activeModelName->text(), name);
    QCOMPARE(window.modelsPage->activeModelDetails->text(), details);
    QCOMPARE(window.modelsPage->modelUsageLabel->text(), usage);
    QCOMPARE(window.modelsPage->prepareModelButton->text(), prepare);
}

// The only model is installed and even selected, but its key is not one the client offers. The
// page must behave as if there were no models: empty table and selector, disabled buttons and no
// model named as active.
void PagesTest::emptyCatalogue() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(withModels({model("4b", true, 1073741824.0, "1 ГБ")}, "4b"));
    QCOMPARE(window.modelsPage->modelTable->rowCount(), 0);
    QCOMPARE(window.checkPage->modelSelector->count(), 0);
    QVERIFY(!window.checkPage->modelSelector->isEnabled());
    QVERIFY(!window.modelsPage->prepareModelButton->isEnabled());
    QVERIFY(!window.modelsPage->changeModelButton->isEnabled());
    QCOMPARE(window.modelsPage->modelUsageLabel->text(),
             QStringLiteral("Установленные модели не обнаружены"));
    QCOMPARE(window.modelsPage->activeModelBadge->text(), QStringLiteral("Не выбрана"));
    QCOMPARE(window.modelsPage->activeModelBadge->property("tone").toString(),
             QStringLiteral("neutral"));
    QCOMPARE(checkedDevices(window), QStringList{"auto"});
    bool opened = false;
    ModalScript script;
    // The step is set up before the call because a modal dialog would block inside importModel().
    // The method is called directly, so its own check is tested and not the state of a button. The
    // short wait gives a dialog that opens late time to appear.
    script.then(rejectAnyDialog(&opened));
    window.modelsPage->importModel();
    QTest::qWait(30);
    QVERIFY(!opened);
    QCOMPARE(spy.count(), 0);
}

// The rows follow the order in which the mode is looked up: the mode of the device object first,
// then the device setting, then auto. In the first row the two disagree, gpu against cpu, and gpu
// wins. A null value tells the test to leave the key out.
void PagesTest::deviceMode_data() {
    QTest::addColumn<QJsonValue>("mode");
    QTest::addColumn<QJsonValue>("setting");
    QTest::addColumn<QStringList>("checked");
    QTest::newRow("device mode") << QJsonValue("gpu") << QJsonValue("cpu") << QStringList{"gpu"};
    QTest::newRow("from the settings") << QJsonValue() << QJsonValue("cpu") << QStringList{"cpu"};
    QTest::newRow("auto at last") << QJsonValue() << QJsonValue() << QStringList{"auto"};
}

void PagesTest::deviceMode() {
    QFETCH(QJsonValue, mode);
    QFETCH(QJsonValue, setting);
    QFETCH(QStringList, checked);
    QJsonObject snapshot = samples::noScan();
    QJsonObject device{
        {QStringLiteral("name"), QStringLiteral("NVIDIA GeForce RTX 4070")},
        {QStringLiteral("memory_text"), QStringLiteral("12 ГБ")},
        {QStringLiteral("message"),
         QStringLiteral("Доступность ускорения подтверждается при запуске модели.")}};
    if (!mode.isNull()) {
        device.insert(QStringLiteral("mode"), mode);
    }
    QJsonObject settings = samples::settings();
    // The setting is removed from the sample first. Otherwise a value it already holds could
    // decide the result in the row that is meant to have no setting at all.
    settings.remove(QStringLiteral("device"));
    if (!setting.isNull()) {
        settings.insert(QStringLiteral("device"), setting);
    }
    snapshot.insert(QStringLiteral("device"), device);
    snapshot.insert(QStringLiteral("settings"), settings);
    MainWindow window;
    // The button that the user clicked last is put back by the Snapshot.
    window.modelsPage->deviceButtons.value(QStringLiteral("auto"))->setChecked(true);
    window.applySnapshot(snapshot);
    QCOMPARE(checkedDevices(window), checked);
    QCOMPARE(window.modelsPage->deviceNameLabel->text(), QStringLiteral("NVIDIA GeForce RTX 4070"));
    QCOMPARE(window.modelsPage->deviceMemoryLabel->text(), QStringLiteral("12 ГБ"));
    // The same engine message is shown in two places, the hint by the device buttons and the
    // compatibility text, so both labels are checked against it.
    QCOMPARE(window.modelsPage->deviceModeHint->text(),
             QStringLiteral("Доступность ускорения подтверждается при запуске модели."));
    QCOMPARE(window.modelsPage->compatibilityText->text(),
             QStringLiteral("Доступность ускорения подтверждается при запуске модели."));
}

// After a model start the engine names the device the model runs on, in either language.
void PagesTest::deviceOfAStart_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shownName");
    QTest::addColumn<QString>("shownMessage");
    // The engine's sentences arrive in Russian whatever the interface language is. The English
    // rows check that the client recognises such a sentence and puts the model name into its own
    // translation.
    const QString cpu =
        QStringLiteral("Модель 9B в последний раз запускалась на процессоре (CPU).");
    const QString cuda =
        QStringLiteral("Модель 27B в последний раз запускалась на видеокарте (CUDA); ускорение "
                       "подтверждено журналом сервера модели.");
    QTest::newRow("processor") << "ru"
                               << "Процессор (CPU)" << cpu << "Процессор (CPU)" << cpu;
    QTest::newRow("processor in english") << "en"
                                          << "Процессор (CPU)" << cpu << "Processor (CPU)"
                                          << "The 9B model last started on the processor (CPU).";
    // A real card name stays as it is, while the generic "Видеокарта (CUDA)" in the next row is
    // translated. Only the message changes language here.
    QTest::newRow("a named card in english")
        << "en"
        << "NVIDIA GeForce RTX 4070" << cuda << "NVIDIA GeForce RTX 4070"
        << "The 27B model last started on the graphics card (CUDA); the model server's log "
           "confirmed the acceleration.";
    QTest::newRow("an unnamed card in english")
        << "en"
        << "Видеокарта (CUDA)" << cuda << "Graphics card (CUDA)"
        << "The 27B model last started on the graphics card (CUDA); the model server's log "
           "confirmed the acceleration.";
}

void PagesTest::deviceOfAStart() {
    QFETCH(QString, language);
    QFETCH(QString, name);
    QFETCH(QString, message);
    QFETCH(QString, shownName);
    QFETCH(QString, shownMessage);
    QJsonObject snapshot = samples::noScan();
    snapshot.insert(QStringLiteral("device"),
                    QJsonObject{{QStringLiteral("name"), name},
                                {QStringLiteral("memory_text"), QString()},
                                {QStringLiteral("message"), message},
                                {QStringLiteral("mode"), QStringLiteral("auto")}});
    // The language is set before the window is built and set back before the comparisons. The
    // labels must already hold their final text by then, so reading them after the switch still
    // gives the English wording.
    setUiLanguage(language);
    MainWindow window;
    window.applySnapshot(snapshot);
    setUiLanguage(QStringLiteral("ru"));
    QCOMPARE(window.modelsPage->deviceNameLabel->text(), shownName);
    QCOMPARE(window.modelsPage->deviceModeHint->text(), shownMessage);
    QCOMPARE(window.modelsPage->compatibilityText->text(), shownMessage);
}

// Walks through the model controls in one window and compares the whole sequence of requests at
// the end. No answer is applied after a request, so the 27B stays selected and not installed until
// the test itself applies a new snapshot.
void PagesTest::modelRequests() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    QJsonObject large = model("27b", false, 16106127360.0, "≈ 15 ГБ");
    // The free space is given in bytes and shown in decimal units, so 20e9 becomes "20,0 ГБ", and
    // the 16106127360 bytes of the model become "16,1 ГБ". The download fits, so the question
    // carries no warning.
    large.insert(QStringLiteral("free_bytes"), 20e9);
    window.applySnapshot(withModels({large, model("9b", true, 2147483648.0, "")}, "27b"));
    // A download of more than 1 GB asks first, with its size and the free space.
    QString asked;
    ModalScript download;
    // The answer has to be queued before the click, because the click returns only when the
    // question is closed. Checking finished() afterwards proves that the question was really
    // asked.
    download.answer(QMessageBox::Yes, &asked);
    button(window, QStringLiteral("modelAction_27b"))->click();
    QVERIFY(download.finished());
    QCOMPARE(asked, QStringLiteral("Загрузить Qwen3.5 — 27B из каталога?\n\nРазмер загрузки: "
                                   "16,1 ГБ. Свободно на диске: 20,0 ГБ."));
    // Choosing an installed model needs no confirmation, so no script is set up and the request
    // goes out at once.
    button(window, QStringLiteral("modelAction_9b"))->click();
    // The prepare button downloads the selected model too; declined, nothing is sent.
    ModalScript declinedDownload;
    declinedDownload.answer(QMessageBox::No);
    window.modelsPage->prepareModelButton->click();
    QVERIFY(declinedDownload.finished());
    // With 10e9 bytes free the 16,1 ГБ download does not fit. The question gains a sentence about
    // it but can still be accepted, and the request is then sent as usual.
    large.insert(QStringLiteral("free_bytes"), 10e9);
    window.applySnapshot(withModels({large, model("9b", true, 2147483648.0, "")}, "27b"));
    ModalScript tight;
    tight.answer(QMessageBox::Yes, &asked);
    window.modelsPage->prepareModelButton->click();
    QVERIFY(tight.finished());
    QCOMPARE(asked, QStringLiteral("Загрузить Qwen3.5 — 27B из каталога?\n\nРазмер загрузки: "
                                   "16,1 ГБ. Свободно на диске: 10,0 ГБ. Места на диске не хватит "
                                   "для загрузки."));
    // Removing is asked twice, declined and then confirmed. The final list holds a single
    // model_remove, so the declined question sent nothing.
    ModalScript declined;
    declined.answer(QMessageBox::No);
    button(window, QStringLiteral("modelRemove_9b"))->click();
    QVERIFY(declined.finished());
    QString question;
    ModalScript confirmed;
    confirmed.answer(QMessageBox::Yes, &question);
    button(window, QStringLiteral("modelRemove_9b"))->click();
    QVERIFY(confirmed.finished());
    QCOMPARE(question, QStringLiteral("Удалить установленный файл Qwen3.5 — 9B? При необходимости "
                                      "его можно будет скачать снова."));
    button(window, QStringLiteral("device_gpu"))->click();
    button(window, QStringLiteral("gpuDiagnostics"))->click();
    // The catalogue button only writes a hint in the status line. It has no entry in the list of
    // requests below.
    button(window, QStringLiteral("openCatalogButton"))->click();
    QCOMPARE(window.bottomStatus->text(),
             QStringLiteral("Выберите 9B или 27B в таблице моделей. Кнопка «Скачать» установит "
                            "выбранную модель."));
    // Six requests remain. The declined download and the declined removal leave no trace, and the
    // device change carries one setting inside a "settings" object, not the whole set.
    QCOMPARE(requests(spy), (QList<Request>{
                                {"model_install", {{"model", "27b"}}},
                                {"model_select", {{"model", "9b"}}},
                                {"model_install", {{"model", "27b"}}},
                                {"model_remove", {{"model", "9b"}}},
                                {"settings_set", {{"settings", QJsonObject{{"device", "gpu"}}}}},
                                {"diagnose", {{"target", "gpu"}}},
                            }));

    // While busy the row buttons are disabled and requests are refused.
    window.setBusy(true);
    QVERIFY(!button(window, QStringLiteral("modelAction_27b"))->isEnabled());
    QVERIFY(!button(window, QStringLiteral("device_cpu"))->isEnabled());
    // Applying a snapshot builds new row widgets. They have to take over the busy state, or a
    // snapshot arriving during an operation would make the buttons clickable again.
    window.applySnapshot(window.currentSnapshot);
    QVERIFY(!button(window, QStringLiteral("modelAction_27b"))->isEnabled());
    // Called directly, past the disabled button, to check that the page itself refuses while busy.
    // The count stays at the six requests listed above.
    window.modelsPage->chooseModel();
    QCOMPARE(spy.count(), 6);
}

void PagesTest::sizes_data() {
    QTest::addColumn<double>("bytes");
    QTest::addColumn<QString>("russian");
    QTest::addColumn<QString>("english");
    // Zero is a real size here and gives "0 Б". The dash for an unknown size is put in by the
    // model table, not by sizeText().
    QTest::newRow("nothing") << 0.0 << "0 Б"
                             << "0 B";
    QTest::newRow("bytes") << 999.0 << "999 Б"
                           << "999 B";
    // Units step by 1000, not 1024, and a size of a kilobyte or more is shown with three
    // significant digits.
    QTest::newRow("a kilobyte") << 1000.0 << "1,00 КБ"
                                << "1.00 KB";
    // 999500 bytes are 999,5 КБ, which would round to 1000 КБ. The unit has to be chosen with
    // rounding in mind, so the result moves on to 1,00 МБ.
    QTest::newRow("rounds up to the next unit") << 999500.0 << "1,00 МБ"
                                                << "1.00 MB";
    // 9,996 МБ rounded to two decimals would read 10,00, which is four digits. The number of
    // decimals therefore depends on the rounded value, and the result is 10,0.
    QTest::newRow("rounds up to two digits") << 9996000.0 << "10,0 МБ"
                                             << "10.0 MB";
    QTest::newRow("9B") << 4670000000.0 << "4,67 ГБ"
                        << "4.67 GB";
    QTest::newRow("27B") << 13500000000.0 << "13,5 ГБ"
                         << "13.5 GB";
    QTest::newRow("a large disk") << 1.5e12 << "1,50 ТБ"
                                  << "1.50 TB";
}

void PagesTest::sizes() {
    QFETCH(double, bytes);
    QFETCH(QString, russian);
    QFETCH(QString, english);
    QCOMPARE(sizeText(bytes), russian);
    setUiLanguage(QStringLiteral("en"));
    // The English text is kept before the language is set back, so a failed comparison cannot
    // leave the language switched.
    const QString shown = sizeText(bytes);
    setUiLanguage(QStringLiteral("ru"));
    QCOMPARE(shown, english);
}

// Installed models say whether they are the user's own file or verified against the hub.
void PagesTest::modelMarks() {
    MainWindow window;
    QJsonObject own = model("27b", true, 13500000000.0, "");
    own.insert(QStringLiteral("origin"), QStringLiteral("import"));
    QJsonObject verified = model("9b", true, 4670000000.0, "");
    verified.insert(QStringLiteral("origin"), QStringLiteral("hub"));
    window.applySnapshot(withModels({own, verified}, "27b"));
    // Only the rows shown now: the rows of earlier renders are deleted later.
    const auto mark = [&](const char* key) {
        QTableWidget* table = window.modelsPage->modelTable;
        for (int row = 0; row < table->rowCount(); ++row) {
            // The object name carries the model key, so in other rows the search finds nothing and
            // the loop goes on.
            auto* label = table->cellWidget(row, 0)->findChild<QLabel*>(
                QStringLiteral("modelOrigin_") + QLatin1String(key));
            if (label != nullptr) {
                return label->text() + QStringLiteral(" | ") + label->toolTip();
            }
        }
        // An empty result means that no row shown now has a mark for this key. The checks at the
        // end of the test rely on this.
        return QString();
    };
    // A short mark on the row, its whole sentence in the tooltip.
    QCOMPARE(mark("27b"),
             QStringLiteral("Свой файл GGUF | Свой файл GGUF, добавлен с этого компьютера"));
    QCOMPARE(mark("9b"), QStringLiteral("Проверена по сайту моделей | Проверена по контрольной "
                                        "сумме сайта моделей"));
    QCOMPARE(window.modelsPage->activeModelDetails->text(), QStringLiteral("GGUF · свой файл"));
    // The details line describes the selected model only. The data is unchanged, and moving the
    // selection to the 9B replaces the text about the user's own file with the one about the
    // verified file.
    window.applySnapshot(withModels({own, verified}, "9b"));
    QCOMPARE(window.modelsPage->activeModelDetails->text(),
             QStringLiteral("GGUF · проверена по сайту моделей"));
    // No record, or no file: no mark.
    verified.insert(QStringLiteral("origin"), QString());
    // The 27B keeps its "import" origin but loses its file, while the 9B keeps its file but loses
    // its origin. Each lacks one of the two things a mark needs, so neither row may show one.
    own.insert(QStringLiteral("installed"), false);
    window.applySnapshot(withModels({own, verified}, "9b"));
    QCOMPARE(mark("27b"), QString());
    QCOMPARE(mark("9b"), QString());
    QCOMPARE(window.modelsPage->activeModelDetails->text(),
             QStringLiteral("GGUF · модель установлена"));
}

void PagesTest::modelRowsHoldTheirLines_data() {
    addLanguageAndScaleRows();
}

// Each line of a model's row (its name, its purpose, where its file came from) gets the
// height of its text within the row, at every scale in both languages; the header draws no
// frame of its own for its height to cut.
void PagesTest::modelRowsHoldTheirLines() {
    QFETCH(QString, language);
    QFETCH(int, scale);
    // The language is not set back in this test; cleanup() does that, after a failure as well.
    setUiLanguage(language);
    MainWindow window;
    window.show();
    // Label sizes mean something only after the window system has shown the window and the layouts
    // have run. Without this wait the geometry could still hold default values.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QJsonObject own = model("27b", true, 13500000000.0, "");
    own.insert(QStringLiteral("origin"), QStringLiteral("import"));
    QJsonObject verified = model("9b", true, 4670000000.0, "");
    verified.insert(QStringLiteral("origin"), QStringLiteral("hub"));
    window.applySnapshot(samples::atScale(withModels({own, verified}, "9b"), scale));
    window.showPage(QStringLiteral("models"));
    QTableWidget* table = window.modelsPage->modelTable;
    QCOMPARE(table->rowCount(), 2);
    // Returns one readable problem for each badly placed line, so a failure names the row, the
    // text and the measured pixels. An empty list means that the lines fit.
    const auto cutLines = [table] {
        QStringList problems;
        for (int row = 0; row < table->rowCount(); ++row) {
            const QRect cellRect = table->visualRect(table->model()->index(row, 0));
            QWidget* cell = table->cellWidget(row, 0);
            if (!cellRect.contains(cell->geometry())) {
                problems << QStringLiteral("row %1 leaves its cell").arg(row);
            }
            // Starts at -1 so that a first label at y = 0 still counts as lying below the previous
            // one.
            int previousBottom = -1;
            for (QLabel* label : cell->findChildren<QLabel*>()) {
                // A line is cut when it is lower than its font, overlaps the line above or reaches
                // past the cell. QRect::bottom() is the last pixel inside: a label at y 0 with
                // height 20 ends at 19, so the next may start at 20, and in a cell of 60 px the
                // lowest allowed bottom is 59. The check expects the labels in order from top to
                // bottom.
                if (label->height() < label->fontMetrics().height() ||
                    label->y() <= previousBottom || label->geometry().bottom() >= cell->height()) {
                    problems << QStringLiteral("row %1, «%2»: %3 px at %4 in %5 px")
                                    .arg(row)
                                    .arg(label->text())
                                    .arg(label->height())
                                    .arg(label->y())
                                    .arg(cell->height());
                }
                previousBottom = label->geometry().bottom();
            }
        }
        return problems;
    };
    // Scaling and layout settle over several passes of the event loop, so the check is repeated
    // until it passes or times out. The problems are collected anew on each try.
    QTRY_VERIFY2(cutLines().isEmpty(), qPrintable(cutLines().join(QStringLiteral("; "))));
    QCOMPARE(table->horizontalHeader()->frameWidth(), 0);
}

void PagesTest::chooseModel() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    // The 9B is selected but neither model is installed, so there is nothing to offer. The page
    // explains this in the status line and opens no list.
    window.applySnapshot(withModels({model("27b", false, 1, ""), model("9b", false, 1, "")}, "9b"));
    bool opened = false;
    {
        // The script lives in its own block so that it is gone before the next dialogs open. Left
        // alive, it could reject the list that the following steps want to answer.
        ModalScript none;
        none.then(rejectAnyDialog(&opened));
        window.modelsPage->chooseModel();
        QTest::qWait(30);
    }
    QVERIFY(!opened);
    QCOMPARE(window.bottomStatus->text(),
             QStringLiteral("Установленных моделей нет. Выберите модель из каталога."));

    window.applySnapshot(withModels({model("27b", true, 1, ""), model("9b", true, 1, "")}, "9b"));
    QStringList offered;
    ModalScript same;
    // Picking the model that is already selected sends nothing. The offered names are recorded as
    // well, to check that both installed models are in the list.
    same.chooseItem(QStringLiteral("Qwen3.5 — 9B"), &offered);
    window.modelsPage->changeModelButton->click();
    QVERIFY(same.finished());
    QCOMPARE(offered, (QStringList{"Qwen3.5 — 27B", "Qwen3.5 — 9B"}));
    QCOMPARE(spy.count(), 0);
    ModalScript other;
    other.chooseItem(QStringLiteral("Qwen3.5 — 27B"));
    window.modelsPage->changeModelButton->click();
    QVERIFY(other.finished());
    ModalScript cancelled;
    // The list is closed without a choice. Only the switch to the 27B remains in the requests.
    cancelled.chooseItem(QString());
    window.modelsPage->changeModelButton->click();
    QVERIFY(cancelled.finished());
    QCOMPARE(requests(spy), (QList<Request>{{"model_select", {{"model", "27b"}}}}));
}

void PagesTest::importModel() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::noScan());
    const QString path = m_folder.filePath(QStringLiteral("model.gguf"));
    // The file is created empty. The client sends its path without judging the content, so a file
    // of zero bytes is enough for the request.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    ModalScript::FileDialogSeen seen;
    ModalScript script;
    // The steps run in this order: first the list that asks which model the file is for, then the
    // file dialog. The click returns when both are closed.
    script.chooseItem(QStringLiteral("Qwen3.5 — 27B")).chooseFile(path, &seen);
    button(window, QStringLiteral("importModelButton"))->click();
    QVERIFY(script.finished());
    QCOMPARE(seen.caption, QStringLiteral("Выберите GGUF выбранной модели"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("Модель GGUF (*.gguf)")});
    QVERIFY(seen.ownDialog);
    QCOMPARE(requests(spy), (QList<Request>{{"model_import", {{"model", "27b"}, {"path", path}}}}));

    ModalScript cancelled;
    // A model is chosen but the file dialog is cancelled. Nothing may be sent after the first step
    // alone, so the count stays at one.
    cancelled.chooseItem(QStringLiteral("Qwen3.5 — 9B")).chooseFile(QString());
    window.modelsPage->importModel();
    QVERIFY(cancelled.finished());
    QCOMPARE(spy.count(), 1);
}

// ---- Settings page ----

void PagesTest::settingsSwitchesSendOneKey() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::noScan());
    ToggleSwitch* audit = window.settingsPage->settingToggles.value(QStringLiteral("save_audit"));
    QVERIFY(audit->isChecked());
    // A real mouse event is sent and not a call to setChecked(), so the test covers the path of a
    // user's click, and a disabled switch ignores the event.
    QTest::mouseClick(audit, Qt::LeftButton);
    // Only the changed key is sent. Sending the full set could overwrite other settings with
    // values that this window holds from an older snapshot.
    QCOMPARE(requests(spy), (QList<Request>{{"settings_set",
                                             {{"settings", QJsonObject{{"save_audit", false}}}}}}));
    // The answer shows the stored value and sends nothing.
    QJsonObject answer = samples::noScan();
    QJsonObject settings = samples::settings();
    settings.insert(QStringLiteral("save_audit"), false);
    answer.insert(QStringLiteral("settings"), settings);
    // The switch follows the stored value in both directions without sending a request. If a
    // change made by a snapshot counted as a click, each answer would cause another request.
    window.applySnapshot(answer);
    QVERIFY(!audit->isChecked());
    window.applySnapshot(samples::noScan());
    QVERIFY(audit->isChecked());
    QCOMPARE(spy.count(), 1);

    for (const char* key : {"auto_connect", "watch_timeline", "use_context"}) {
        QTest::mouseClick(window.settingsPage->settingToggles.value(QString::fromLatin1(key)),
                          Qt::LeftButton);
    }
    // One click before and three here make four requests. The last one turns use_context off, so
    // the sample had it on.
    QCOMPARE(spy.count(), 4);
    QCOMPARE(spy.at(3).at(1).toJsonObject(),
             (QJsonObject{{"settings", QJsonObject{{"use_context", false}}}}));
    // Locked rows cannot be clicked.
    QTest::mouseClick(window.settingsPage->settingToggles.value(QStringLiteral("backups")),
                      Qt::LeftButton);
    QCOMPARE(spy.count(), 4);
}

// For a switch the user can change, a missing value or one that is not a boolean counts as on, so
// the number 0 does not turn use_context off. Locked switches stay on and disabled whatever the
// snapshot says. An undefined value means that the key is left out.
void PagesTest::settingsRendering_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("use_context missing")
        << "use_context" << QJsonValue(QJsonValue::Undefined) << true << true;
    QTest::newRow("use_context not a boolean") << "use_context" << QJsonValue(0) << true << true;
    QTest::newRow("watch_timeline off") << "watch_timeline" << QJsonValue(false) << false << true;
    QTest::newRow("backups off stays on") << "backups" << QJsonValue(false) << true << false;
    QTest::newRow("backups missing")
        << "backups" << QJsonValue(QJsonValue::Undefined) << true << false;
    QTest::newRow("locked client-only key")
        << "preserve_timing" << QJsonValue(false) << true << false;
}

void PagesTest::settingsRendering() {
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(bool, checked);
    QFETCH(bool, enabled);
    QJsonObject snapshot = samples::noScan();
    QJsonObject settings = samples::settings();
    // The key is removed first, so the rows with an undefined value test a missing key and not the
    // sample's own value.
    settings.remove(key);
    if (!value.isUndefined()) {
        settings.insert(key, value);
    }
    snapshot.insert(QStringLiteral("settings"), settings);
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(snapshot);
    ToggleSwitch* toggle = window.findChild<ToggleSwitch*>(QStringLiteral("setting_") + key);
    QVERIFY(toggle != nullptr);
    QCOMPARE(toggle->isChecked(), checked);
    QCOMPARE(toggle->isEnabled(), enabled);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(window.settingsPage->settingToggles.size(), 9);
    // Only locked switches carry the explanation and the label saying that they are mandatory; the
    // label is found by the same key with another prefix.
    if (!enabled) {
        QCOMPARE(toggle->toolTip(),
                 QStringLiteral("Этот параметр закреплён программой и не отключается."));
        auto* mandatory = window.findChild<QLabel*>(QStringLiteral("mandatory_") + key);
        QCOMPARE(mandatory->text(), QStringLiteral("Обязательно"));
        QCOMPARE(mandatory->toolTip(),
                 QStringLiteral("Обязательное правило безопасности: всегда включено."));
    }
}

void PagesTest::scaleSelector() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::noScan());
    // Changing the index from code sends the same signal as a choice by the user, so this stands
    // in for opening the box. The index is looked up by its data, so the order of the items does
    // not matter here.
    window.settingsPage->scaleSelector->setCurrentIndex(
        window.settingsPage->scaleSelector->findData(125));
    QCOMPARE(requests(spy),
             (QList<Request>{{"settings_set", {{"settings", QJsonObject{{"scale", 125}}}}}}));
    // JSON has one number type, which Qt reports as double. The check makes sure that the scale is
    // sent as a number and not as the text "125".
    QVERIFY(spy.at(0).at(1).toJsonObject()["settings"].toObject()["scale"].isDouble());
    // The scale changes only with the answer.
    QCOMPARE(window.uiScale, 100);
    // 130 is not an offered scale and "125" is text and not a number, so both give 100. The valid
    // 150 comes last and shows that the rejected values did not block later changes. The first
    // pass also takes the selector back from the 125 chosen above.
    for (const QJsonValue& scale : {QJsonValue(130), QJsonValue("125"), QJsonValue(150)}) {
        QJsonObject snapshot = samples::noScan();
        QJsonObject settings = samples::settings();
        settings.insert(QStringLiteral("scale"), scale);
        snapshot.insert(QStringLiteral("settings"), settings);
        window.applySnapshot(snapshot);
        const int expected = scale == QJsonValue(150) ? 150 : 100;
        QCOMPARE(window.uiScale, expected);
        QCOMPARE(window.settingsPage->scaleSelector->currentData().toInt(), expected);
    }
    // The selector was moved by snapshots three times without a new request. Only the user's
    // choice counts.
    QCOMPARE(spy.count(), 1);
}

void PagesTest::settingsButtons() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::noScan());
    ModalScript declined;
    declined.answer(QMessageBox::No);
    button(window, QStringLiteral("resetSettingsButton"))->click();
    QVERIFY(declined.finished());
    QCOMPARE(spy.count(), 0);
    QString question;
    ModalScript confirmed;
    confirmed.answer(QMessageBox::Yes, &question);
    button(window, QStringLiteral("resetSettingsButton"))->click();
    QVERIFY(confirmed.finished());
    // Only the opening question is compared, so the explanation after it can be reworded without
    // breaking this test.
    QVERIFY(
        question.startsWith(QStringLiteral("Вернуть настройки программы к исходным значениям?")));
    button(window, QStringLiteral("testResolveButton"))->click();
    button(window, QStringLiteral("openLogsButton"))->click();
    // The first attempt to reset was declined and is absent. Actions without parameters send an
    // empty object, not a missing one.
    QCOMPARE(requests(spy), (QList<Request>{{"settings_reset", {}},
                                            {"diagnose", {{"target", "resolve"}}},
                                            {"open_logs", {}}}));

    // While busy the log button stays usable but its request is refused.
    window.setBusy(true);
    QVERIFY(button(window, QStringLiteral("openLogsButton"))->isEnabled());
    QVERIFY(!window.settingsPage->settingToggles.value(QStringLiteral("save_audit"))->isEnabled());
    QVERIFY(!window.settingsPage->scaleSelector->isEnabled());
    // The button is enabled, so the click does reach the page. The refusal shows in the unchanged
    // count of three and in the status line, which tells the user to wait.
    button(window, QStringLiteral("openLogsButton"))->click();
    QCOMPARE(spy.count(), 3);
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Дождитесь завершения текущей операции."));
}

// The theme box, disabled for good, is drawn in the disabled colours, not as a live control.
void PagesTest::disabledThemeLooksDisabled() {
    MainWindow window;
    window.showPage(QStringLiteral("settings"));
    window.show();
    QComboBox* theme = nullptr;
    // The theme box has no member of its own to reach it by, so it is found as the disabled combo
    // box on the page. Should a second one be disabled, the last one found would be tested.
    for (QComboBox* box : window.settingsPage->findChildren<QComboBox*>()) {
        if (!box->isEnabled()) {
            theme = box;
        }
    }
    QVERIFY(theme != nullptr);
    QComboBox* scale = window.settingsPage->scaleSelector;
    QVERIFY(scale->isEnabled());
    // Draws the box into an image and reads one pixel in the middle, 4 px above the bottom edge,
    // to get the fill and not the border or the text. For an image of 200 by 36 that is the point
    // (100, 32).
    const auto fill = [](QComboBox* box) {
        const QImage image = box->grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() - 4);
    };
    QCOMPARE(fill(theme), QColor(QStringLiteral("#142235")));
    QCOMPARE(fill(scale), QColor(QStringLiteral("#0e1a2b")));
}

void PagesTest::englishSettings() {
    // Texts set while the window is built and texts set by the snapshot both have to be in
    // English, so the language is switched before the first and set back after the second.
    setUiLanguage(QStringLiteral("en"));
    MainWindow window;
    window.applySnapshot(samples::noScan());
    setUiLanguage(QStringLiteral("ru"));
    // Language names are written in their own language, so a user can find theirs whatever the
    // current one is.
    QCOMPARE(window.settingsPage->languageSelector->itemText(0), QStringLiteral("Русский"));
    QCOMPARE(window.settingsPage->languageSelector->itemText(1), QStringLiteral("English"));
    QCOMPARE(window.settingsPage->languageSelector->toolTip(),
             QStringLiteral("The app will restart to change the language."));
    QCOMPARE(window.settingsPage->scaleSelector->itemText(2), QStringLiteral("125 %"));
    QCOMPARE(
        window.settingsPage->settingToggles.value(QStringLiteral("save_audit"))->accessibleName(),
        QStringLiteral("Keep a log of corrections"));
    QCOMPARE(window.modelsPage->activeModelDetails->text(),
             QStringLiteral("GGUF · model installed"));
    // Row 1 is the 9B, below the 27B, and column 2 holds the state.
    QCOMPARE(window.modelsPage->modelTable->item(1, 2)->text(), QStringLiteral("Selected"));
}

// ---- Help page ----

void PagesTest::helpQuestionsOpenAndClose() {
    MainWindow window;
    QWidget* faq = window.findChild<QWidget*>(QStringLiteral("faqPanel"));
    QList<QPushButton*> questions = faq->findChildren<QPushButton*>();
    QCOMPARE(questions.size(), 5);
    QList<QLabel*> answers;
    for (QLabel* label : faq->findChildren<QLabel*>()) {
        // The answers are recognised by their "small" property among the other labels of the
        // panel. The count checked next guards against another small label slipping in and
        // shifting the positions.
        if (label->property("small").toBool()) {
            answers.append(label);
        }
    }
    QCOMPARE(answers.size(), 5);
    const auto open = [&answers] {
        QList<bool> states;
        for (const QLabel* answer : answers) {
            // The window is never shown in this test, so isVisible() would be false for each
            // answer. isHidden() tells whether the answer itself was hidden, whatever its parents
            // do.
            states.append(!answer->isHidden());
        }
        return states;
    };
    QCOMPARE(open(), (QList<bool>{true, false, false, false, false}));
    QVERIFY(questions.at(0)->isChecked());
    QVERIFY(questions.at(0)->text().endsWith(QStringLiteral("\u00a0\u00a0⌄")));
    // The questions open and close on their own. If opening the third closed the first, the next
    // click would open the first again, and the result would be the opposite of the one expected
    // below.
    questions.at(2)->click();
    questions.at(0)->click();
    QCOMPARE(open(), (QList<bool>{false, false, true, false, false}));
}

void PagesTest::helpDiagnosticsRows() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    window.showPage(QStringLiteral("help"));
    QWidget* panel = window.findChild<QWidget*>(QStringLiteral("helpDiagnostics"));
    // These buttons are found by their text within the panel. An unknown text gives null, which
    // the callers do not check.
    const auto rowButton = [panel](const QString& text) {
        for (QPushButton* candidate : panel->findChildren<QPushButton*>()) {
            if (candidate->text() == text) {
                return candidate;
            }
        }
        // The cast is needed because the return type of the lambda is deduced: a bare nullptr has
        // another type than the pointer returned above and would not compile.
        return static_cast<QPushButton*>(nullptr);
    };
    // This row starts a check and stays on the help page, while the next two only switch pages and
    // send nothing. The panel is kept when its page is left, so its buttons can still be clicked
    // from here.
    rowButton(QStringLiteral("Проверить"))->click();
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_help"));
    rowButton(QStringLiteral("К моделям"))->click();
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_models"));
    rowButton(QStringLiteral("К проверке"))->click();
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_check"));
    button(window, QStringLiteral("diagnosticReportButton"))->click();
    // The row asks about one target and the report button about all of them. Both use the same
    // action and differ only in the target.
    QCOMPARE(requests(spy), (QList<Request>{{"diagnose", {{"target", "resolve"}}},
                                            {"diagnose", {{"target", "all"}}}}));

    window.setBusy(true);
    QVERIFY(!button(window, QStringLiteral("diagnosticReportButton"))->isEnabled());
    // The two kinds of button differ while busy: the report button is disabled, whereas the row
    // button stays enabled and its request is refused, so the count stays at two.
    QVERIFY(rowButton(QStringLiteral("Проверить"))->isEnabled());
    rowButton(QStringLiteral("Проверить"))->click();
    QCOMPARE(spy.count(), 2);
}

// Creates the application object that widgets need and runs the tests. The class is defined in a
// .cpp file and uses Q_OBJECT, so the code generated by moc has to be included below it.
QTEST_MAIN(PagesTest)
#include "pages_test.moc"
