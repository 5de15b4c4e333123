// The window against the real engine in file mode: a project archive opened through the
// bridge fills the title list; a manual edit, its acceptance and an apply through the
// confirmation and the save dialog write a corrected archive beside the untouched source, and
// opening that archive shows the edited text.
#include "check_page.hpp"
#include "engine_bridge.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "settings_page.hpp"
#include "support/engine_results.hpp"
#include "support/modal_script.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "titled_drp_fixture.hpp"
#include "ui_language.hpp"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <memory>

namespace {

const QString RICH_ID = QString::fromUtf8(test_support::TITLED_DRP_RICH_ID.data(),
                                          qsizetype(test_support::TITLED_DRP_RICH_ID.size()));

// The values of `key` of every TitleRow of the Snapshot in a result, in order.
QStringList titleValues(const QJsonObject& result, const QString& key) {
    QStringList values;
    const QJsonArray titles = result.value(QStringLiteral("snapshot"))
                                  .toObject()
                                  .value(QStringLiteral("titles"))
                                  .toArray();
    for (const QJsonValue& title : titles) {
        values.append(title.toObject().value(key).toString());
    }
    return values;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Answers the window's failure messages with Ok and keeps their texts, so that a refused request
// fails the test instead of holding it in a message box.
class FailureMessages : public QObject {
public:
    FailureMessages() {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    QStringList texts;

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box != nullptr && box->icon() == QMessageBox::Warning &&
            box->windowTitle() == QStringLiteral("Ондривел") &&
            box->button(QMessageBox::Ok) != nullptr) {
            texts.append(box->text());
            box->button(QMessageBox::Ok)->click();
        }
    }

    QTimer m_timer;
};

// Takes the folders the window hands to the desktop.
class FolderCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace

class FileModeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void openEditAcceptApplyAndOpenTheOutput();
    void theSourceChosenInTheSaveDialogIsRefused();

private:
    // Runs `send`, then waits for the bridge's result of `action` into `result`.
    void awaitResult(const std::function<void()>& send, const QString& action, QJsonObject& result);
    // Rewrites the first Rich title through the manual-edit dialog and accepts the edit.
    void editAndAccept();

    QTemporaryDir dataFolder;
    QTemporaryDir configHome;
    std::unique_ptr<QTemporaryDir> projects;
    QString source;
    QByteArray sourceBytes;
    // Declared so that the bridge goes before the window, as at the program's end.
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<EngineBridge> bridge;
    std::unique_ptr<QSignalSpy> results;
    std::unique_ptr<QSignalSpy> requests;
    std::unique_ptr<FailureMessages> failures;
    QJsonObject liveScan;
    QJsonObject opened;
};

void FileModeTest::initTestCase() {
    QVERIFY(dataFolder.isValid());
    QVERIFY(configHome.isValid());
    qputenv("LOCALAPPDATA", QFile::encodeName(dataFolder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    Q_INIT_RESOURCE(ui);
    setUiLanguage(QStringLiteral("ru"));
}

void FileModeTest::init() {
    projects = std::make_unique<QTemporaryDir>();
    QVERIFY(projects->isValid());
    source = projects->filePath(QStringLiteral("Фильм.drp"));
    test_support::write_drp(std::filesystem::path(QFile::encodeName(source).toStdString()),
                            test_support::titled_drp_project());
    sourceBytes = readAll(source);
    QVERIFY(!sourceBytes.isEmpty());

    // Wired as the program wires them.
    window = std::make_unique<MainWindow>();
    bridge = std::make_unique<EngineBridge>(appFolderOf(QStringLiteral(ENGINE_PROGRAM)));
    connectWindowToEngine(*window, *bridge);
    results = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::resultReady);
    requests = std::make_unique<QSignalSpy>(window.get(), &MainWindow::actionRequested);
    failures = std::make_unique<FailureMessages>();
    window->show();

    // The automatic live scan after the start has no editor to read: the window shows its
    // refusal and the engine stays ready.
    awaitResult([this] { bridge->startEngine(); }, QStringLiteral("scan"), liveScan);
    QVERIFY(!liveScan.value(QStringLiteral("ok")).toBool(true));
    QTRY_COMPARE(failures->texts, QStringList{errorOf(liveScan)});
    QVERIFY(!window->busyState);

    // The client never opens a file by itself; the request goes through the bridge.
    awaitResult(
        [this] {
            bridge->dispatch(QStringLiteral("open_drp"),
                             QJsonObject{{QStringLiteral("path"), source}});
        },
        QStringLiteral("open_drp"), opened);
    QVERIFY2(opened.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(opened)));
}

void FileModeTest::cleanup() {
    bridge.reset();
    failures.reset();
    requests.reset();
    results.reset();
    window.reset();
    projects.reset();
}

void FileModeTest::awaitResult(const std::function<void()>& send, const QString& action,
                               QJsonObject& result) {
    awaitEngineResult(*results, *window, send, action, result, 30000, false);
}

void FileModeTest::editAndAccept() {
    window->checkPage->titleList->setCurrentRow(rowOf(*window, RICH_ID));
    QCOMPARE(window->checkPage->selectedTitleId, RICH_ID);
    QString prefilled;
    ModalScript edit;
    edit.writeManualEdit(QStringLiteral("Привет мир"), &prefilled);
    QJsonObject edited;
    awaitResult([this] { button(*window, "manualButton")->click(); }, QStringLiteral("manual"),
                edited);
    QVERIFY(edit.finished());
    QCOMPARE(prefilled, QStringLiteral("Превед мир"));
    QVERIFY2(edited.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(edited)));
    QCOMPARE(cardTexts(*window).at(1),
             QStringLiteral("02 | V1 · кадр 86400 | Ручная правка | Превед мир → Привет мир"));
    QCOMPARE(window->checkPage->selectedTitleId, RICH_ID);

    // A manual edit starts undecided: accepted with the accept button.
    QJsonObject accepted;
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                accepted);
    QVERIFY2(accepted.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(accepted)));
    QVERIFY(window->checkPage->applyButton->isEnabled());
}

void FileModeTest::openEditAcceptApplyAndOpenTheOutput() {
    const QStringList ids = titleValues(opened, QStringLiteral("id"));
    const QStringList texts = titleValues(opened, QStringLiteral("original_text"));
    QCOMPARE(ids.size(), 6);
    QCOMPARE(ids.indexOf(RICH_ID), 1);

    QCOMPARE(window->checkPage->resolveConnection->text(), QStringLiteral("Открыт файл проекта"));
    QCOMPARE(window->checkPage->titleCountBadge->text(), QStringLiteral("6"));
    QCOMPARE(window->checkPage->applyButton->text(), QStringLiteral("Сохранить исправленный DRP"));
    const QStringList openedCards{
        QStringLiteral("01 | V0 · кадр 0 | Не проверен | Генератор"),
        QStringLiteral("02 | V1 · кадр 86400 | Не проверен | Превед мир"),
        QStringLiteral("03 | S1 · кадр 86400 | Не проверен | Привет, мир"),
        QStringLiteral(
            "04 | S1 · кадр 86448 | Не проверен | Цены <со скидкой> & \"акции\" ↵ вторая строка"),
        QStringLiteral("05 | V2 · кадр 86600 | Не проверен | Заголовак"),
        QStringLiteral("06 | V1 · кадр 86400 | Не проверен | Превед мир"),
    };
    QCOMPARE(cardTexts(*window), openedCards);

    editAndAccept();
    if (QTest::currentTestFailed()) {
        return;
    }

    // The apply: the confirmation, then Qt's own save dialog with a name without its suffix.
    QString question;
    ModalScript apply;
    apply.answer(QMessageBox::Yes, &question)
        .chooseFile(projects->filePath(QStringLiteral("Исправленный")));
    QJsonObject applied;
    awaitResult([this] { window->checkPage->applyButton->click(); }, QStringLiteral("apply"),
                applied);
    QVERIFY(apply.finished());
    QVERIFY2(applied.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(applied)));
    // The question says that a new file is made and the source stays as it is.
    QCOMPARE(question, QStringLiteral("Применить принятые исправления: 1?\nИсправленный проект "
                                      "будет записан в новый файл DRP, имя которого вы выберете. "
                                      "Исходный файл «%1» не изменится.\n\nВремя и длительность "
                                      "титров не изменяются.")
                           .arg(window->checkPage->projectValue->text()));
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Применено исправлений: 1. Исходный проект сохранён."));
    QVERIFY(!window->applyInProgress);
    QVERIFY(!window->checkPage->applyButton->isEnabled());
    // The card and the comparison show the written text as the project's text now.
    QCOMPARE(cardTexts(*window).at(1),
             QStringLiteral("02 | V1 · кадр 86400 | Применено | Привет мир"));
    window->checkPage->titleList->setCurrentRow(1);
    CheckPage& page = *window->checkPage;
    QCOMPARE(page.beforeCaption->text(), QStringLiteral("В новом файле · исправлено"));
    QCOMPARE(page.beforeText->toPlainText(), QStringLiteral("Привет мир"));
    QCOMPARE(page.afterCaption->text(), QStringLiteral("До применения"));
    QCOMPARE(page.afterText->toPlainText(), QStringLiteral("Превед мир"));
    QCOMPARE(page.explanationText->text(),
             QStringLiteral("Исправление записано в новый файл DRP."));
    // What was made and where, with its folder a click away; why the check is grey now.
    const QString written = projects->filePath(QStringLiteral("Исправленный.drp"));
    QVERIFY(page.applyResultPanel->isVisible());
    QCOMPARE(page.applyResultText->text(),
             QStringLiteral("Создан исправленный файл проекта: %1. Исходный файл не изменён.")
                 .arg(QDir::toNativeSeparators(written)));
    FolderCatcher folders;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &folders, "open");
    page.openResultFolder->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(folders.opened, QList<QUrl>{QUrl::fromLocalFile(projects->path())});
    QVERIFY(!page.resultFolderNote->isVisible());
    // Where no file manager can be started, the folder's path shows in the panel to be copied.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(projects->filePath(QStringLiteral("no-programs"))));
    page.openResultFolder->click();
    qputenv("PATH", path);
    QVERIFY(page.resultFolderNote->isVisible());
    QCOMPARE(page.resultFolderNote->text(),
             QStringLiteral("Файловый менеджер не открылся. Папка: ") +
                 QDir::toNativeSeparators(projects->path()));
    QVERIFY(page.resultFolderNote->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    QVERIFY(!button(*window, "checkButton")->isEnabled());
    QVERIFY(page.checkReason->isVisible());
    QCOMPARE(page.checkReason->text(),
             QStringLiteral("Исправления уже записаны в новый файл DRP. Проверить его можно после "
                            "нового чтения."));

    // The client added the suffix; the new archive is what the engine reports, the source and
    // the folder hold nothing else.
    const QString output = projects->filePath(QStringLiteral("Исправленный.drp"));
    QList<QPair<QString, QJsonObject>> sent;
    for (const QList<QVariant>& call : *requests) {
        sent.append({call.at(0).toString(), call.at(1).toJsonObject()});
    }
    QCOMPARE(sent,
             (QList<QPair<QString, QJsonObject>>{
                 {QStringLiteral("manual"),
                  {{QStringLiteral("id"), RICH_ID}, {QStringLiteral("text"), "Привет мир"}}},
                 {QStringLiteral("review"),
                  {{QStringLiteral("id"), RICH_ID}, {QStringLiteral("decision"), "accepted"}}},
                 {QStringLiteral("apply"), {{QStringLiteral("output_path"), output}}}}));
    const QJsonObject applyResult = applied.value(QStringLiteral("apply_result")).toObject();
    QCOMPARE(applyResult.value(QStringLiteral("output")).toString(), output);
    QCOMPARE(applyResult.value(QStringLiteral("edited_titles")).toInt(), 1);
    const QByteArray outputBytes = readAll(output);
    QVERIFY(!outputBytes.isEmpty());
    QCOMPARE(QString::fromLatin1(
                 QCryptographicHash::hash(outputBytes, QCryptographicHash::Sha256).toHex()),
             applyResult.value(QStringLiteral("sha256")).toString());
    QCOMPARE(readAll(source), sourceBytes);
    QCOMPARE(QDir(projects->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
             QStringList({QStringLiteral("Исправленный.drp"), QStringLiteral("Фильм.drp")}));

    // Opened again, the new archive shows the edited text and only that one.
    QJsonObject reopened;
    awaitResult(
        [this, &output] {
            bridge->dispatch(QStringLiteral("open_drp"),
                             QJsonObject{{QStringLiteral("path"), output}});
        },
        QStringLiteral("open_drp"), reopened);
    QVERIFY2(reopened.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(reopened)));
    QCOMPARE(titleValues(reopened, QStringLiteral("id")), ids);
    QStringList editedTexts = texts;
    editedTexts[1] = QStringLiteral("Привет мир");
    QCOMPARE(titleValues(reopened, QStringLiteral("original_text")), editedTexts);
    QStringList reopenedCards = openedCards;
    reopenedCards[1] = QStringLiteral("02 | V1 · кадр 86400 | Не проверен | Привет мир");
    QCOMPARE(cardTexts(*window), reopenedCards);

    // No request but the live scan was refused.
    QCOMPARE(failures->texts, QStringList{errorOf(liveScan)});
}

void FileModeTest::theSourceChosenInTheSaveDialogIsRefused() {
    editAndAccept();
    if (QTest::currentTestFailed()) {
        return;
    }
    // The user picks the source itself and confirms Qt's own question to replace it.
    QString replaceQuestion;
    ModalScript apply;
    apply.answer(QMessageBox::Yes).then([this, &replaceQuestion](QWidget* widget) {
        auto* files = qobject_cast<QFileDialog*>(widget);
        if (files == nullptr) {
            return false;
        }
        ModalScript replace;
        replace.then([&replaceQuestion](QWidget* question) {
            auto* box = qobject_cast<QMessageBox*>(question);
            if (box == nullptr || box->button(QMessageBox::Yes) == nullptr) {
                return false;
            }
            replaceQuestion = box->text();
            box->button(QMessageBox::Yes)->click();
            return true;
        });
        files->selectFile(source);
        static_cast<QDialog*>(files)->accept();
        return true;
    });
    QJsonObject refused;
    awaitResult([this] { window->checkPage->applyButton->click(); }, QStringLiteral("apply"),
                refused);
    QVERIFY(apply.finished());
    QVERIFY2(replaceQuestion.contains(QStringLiteral("Фильм.drp")), qPrintable(replaceQuestion));

    const QString existing =
        QStringLiteral("Существующий файл нельзя перезаписать. Выберите новое имя DRP.");
    QCOMPARE(errorOf(refused), existing);
    QCOMPARE(failures->texts, (QStringList{errorOf(liveScan), existing}));
    QCOMPARE(readAll(source), sourceBytes);
    QCOMPARE(QDir(projects->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("Фильм.drp")});
    // Nothing was written and nothing is lost: the accepted edit can be applied elsewhere.
    QVERIFY(!window->applyInProgress);
    QVERIFY(window->checkPage->applyButton->isEnabled());
    QCOMPARE(cardTexts(*window).at(1),
             QStringLiteral("02 | V1 · кадр 86400 | Принято | Превед мир → Привет мир"));
}

QTEST_MAIN(FileModeTest)
#include "file_mode_test.moc"
