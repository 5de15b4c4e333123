// The window frame, navigation, the Snapshot rendering, busy display, the style's scale and
// the custom widgets.
#include "check_page.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "settings_page.hpp"
#include "style.hpp"
#include "support/sample_snapshots.hpp"
#include "title_bar.hpp"
#include "title_rows.hpp"
#include "toggle_switch.hpp"
#include "ui_language.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace {

// Answers the next modal message box with `button` once it is shown.
void answerNextMessageBox(QMessageBox::StandardButton button) {
    // The box runs its own event loop inside the call that opens it, so this must be armed before
    // that call: the zero timer then fires within the box's loop and clicks from there. The button
    // is captured by value because this function has returned by that time.
    QTimer::singleShot(0, [button] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            box->button(button)->click();
        } else {
            // Arms a fresh timer instead of looping, so the event loop can go on and show the box
            // between two tries. The tries go on until a message box comes, so call this only
            // ahead of a step that opens one.
            answerNextMessageBox(button);
        }
    });
}

// Holds just the two fields the track line needs: the rows below count on the labels being
// gathered from the titles' tracks.
QJsonObject titleRow(const QString& id, const QString& track) {
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("track"), track}};
}

} // namespace

// Receives the folders the window hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // The desktop service calls this slot by its name, given as the string "open", so renaming it
    // or moving it out of the slots breaks the test at run time and not at compile time.
    void open(const QUrl& url) { opened.append(url); }
};

// Each test builds its own window, so no widget state passes from one to the next. What they do
// share belongs to the process: the interface language, the settings store, the file URL handler
// and PATH. A test that changes one of these has to put it back, or the tests after it see the
// change.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls the slot with the _data ending first and then runs the slot of the same name
    // once for each row, so the two names must stay in step.
    void frameHasEveryNamedWidget_data();
    void frameHasEveryNamedWidget();
    void startsOnTheCheckPage();
    void navigation();
    void snapshotRendering_data();
    void snapshotRendering();
    void emptyStatusMessageKeepsTheStatus();
    void busyStateAndRefusals();
    void progressEvents();
    void cancelFeedbackAndLateAnswers();
    void failureResults_data();
    void failureResults();
    void openLogsOnlyForAnExistingFolder();
    void uiScale_data();
    void uiScale();
    void uiScaleFollowsTheSnapshot();
    void lineIcons();
    void comboBoxListsHaveNoLightCorners();
    void theModelNameShowsWholeAtEveryScale();
    void theScaleSelectorStaysInViewWhenTheScaleChanges();
    void titleBarDoubleClick();
    void sizeGripFollowsTheWindowState();
    void toggleSwitch();
    void englishFrame();
    void languageSwitchIsRefusedWhileBusyAndRestoredWhenDeclined();

private:
    // Lives as long as the test object and is removed with it, so settings written during the run
    // go away at the end.
    QTemporaryDir configHome;
};

void MainWindowTest::initTestCase() {
    QVERIFY(configHome.isValid());
    // Has to come before the first use of QSettings, which looks its folder up from this variable.
    // The last test requires that no language is stored, and a choice kept in the user's real
    // settings would make it fail.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    Q_INIT_RESOURCE(ui);
    // The expected captions in the tests are Russian, so the language is fixed here and does not
    // depend on the system's locale.
    setUiLanguage(QStringLiteral("ru"));
}

void MainWindowTest::frameHasEveryNamedWidget_data() {
    QTest::addColumn<QString>("name");
    for (const char* name : {"mainWindow",
                             "centralRoot",
                             "titleBar",
                             "appName",
                             "minimizeButton",
                             "maximizeButton",
                             "closeButton",
                             "sidebar",
                             "navHeading",
                             "nav_check",
                             "nav_models",
                             "nav_settings",
                             "nav_help",
                             "sidebarHint",
                             "pageStack",
                             "scroll_check",
                             "scroll_models",
                             "scroll_settings",
                             "scroll_help",
                             "globalFooter",
                             "reviewActions",
                             "taskProgress",
                             "bottomStatus",
                             "cancelButton",
                             "resolveConnection",
                             "projectStrip",
                             "scanButton",
                             "modeBar",
                             "mode_editor",
                             "mode_spelling",
                             "mode_style",
                             "modelSelector",
                             "checkModeExplanation",
                             "checkButton",
                             "reviewSplitter",
                             "issuesPanel",
                             "titleList",
                             "filter_all",
                             "filter_changes",
                             "filter_attention",
                             "filter_accepted",
                             "comparisonPanel",
                             "previousTitle",
                             "nextTitle",
                             "beforeText",
                             "afterText",
                             "explanationCard",
                             "explanationText",
                             "manualButton",
                             "skipButton",
                             "acceptButton",
                             "acceptAllButton",
                             "partialButton",
                             "applyButton",
                             "reportButton",
                             "resetSettingsButton",
                             "resolveSettings",
                             "testResolveButton",
                             "interfaceSettings",
                             "scaleSelector",
                             "languageSelector",
                             "openLogsButton",
                             "activeModelPanel",
                             "activeModelBadge",
                             "activeModelName",
                             "changeModelButton",
                             "prepareModelButton",
                             "devicePanel",
                             "gpuDiagnostics",
                             "device_auto",
                             "device_gpu",
                             "device_cpu",
                             "modelsTablePanel",
                             "modelTable",
                             "installModelPanel",
                             "openCatalogButton",
                             "importModelButton",
                             "compatibilityPanel",
                             "compatibilityText",
                             "applySettings",
                             "rulesSettings",
                             "settingsSafetyNote",
                             "setting_auto_connect",
                             "setting_active_timeline",
                             "setting_watch_timeline",
                             "setting_backups",
                             "setting_confirm_apply",
                             "setting_save_audit",
                             "setting_preserve_correct",
                             "setting_use_context",
                             "setting_preserve_timing",
                             "mandatory_active_timeline",
                             "mandatory_backups",
                             "mandatory_confirm_apply",
                             "mandatory_preserve_correct",
                             "mandatory_preserve_timing",
                             "helpStart",
                             "faqPanel",
                             "helpDiagnostics",
                             "diagnosticReportButton"}) {
        // A row for each name lets one missing widget fail under its own name while the others are
        // still checked. A widget that is renamed in the window has to be renamed in this list
        // too.
        QTest::newRow(name) << QString::fromLatin1(name);
    }
}

void MainWindowTest::frameHasEveryNamedWidget() {
    QFETCH(QString, name);
    MainWindow window;
    // findChild searches the descendants and not the object it is called on, so the window's own
    // name needs a separate comparison.
    if (name == QLatin1String("mainWindow")) {
        QCOMPARE(window.objectName(), name);
        return;
    }
    // Asking for a plain QWidget accepts any widget class at any depth. Hidden widgets are found
    // too, which matters because the window is not shown here and some of them start hidden.
    QVERIFY2(window.findChild<QWidget*>(name) != nullptr, qPrintable(name));
}

void MainWindowTest::startsOnTheCheckPage() {
    MainWindow window;
    QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(window.windowTitle(), QStringLiteral("Ондривел"));
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_check"));
    QStringList checked;
    // Gathers the keys of all checked buttons instead of testing the one expected, so the
    // comparison below also fails when a second button is checked at the same time.
    for (auto button = window.navButtons.cbegin(); button != window.navButtons.cend(); ++button) {
        if (button.value()->isChecked()) {
            checked.append(button.key());
        }
    }
    QCOMPARE(checked, QStringList{QStringLiteral("check")});
    // isHidden tells whether the widget itself was hidden. isVisible would be no use here: it is
    // false for every child as long as the window has not been shown.
    QVERIFY(!window.checkPage->reviewActions->isHidden());
    QVERIFY(window.taskProgress->isHidden());
    QVERIFY(window.cancelButton->isHidden());
    QCOMPARE(window.navButtons.value(QStringLiteral("check"))->text(), QStringLiteral("Проверка"));
    QCOMPARE(window.navButtons.value(QStringLiteral("help"))->text(), QStringLiteral("Справка"));
}

void MainWindowTest::navigation() {
    MainWindow window;
    auto* stack = window.findChild<QStackedWidget*>(QStringLiteral("pageStack"));
    window.showPage(QStringLiteral("models"));
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_models"));
    QVERIFY(window.checkPage->reviewActions->isHidden());
    QVERIFY(window.navButtons.value(QStringLiteral("models"))->isChecked());
    QVERIFY(!window.navButtons.value(QStringLiteral("check"))->isChecked());

    // A key with no page is ignored as a whole: both the stack and the checked button stay at the
    // models page chosen above, so the two cannot drift apart.
    window.showPage(QStringLiteral("nowhere"));
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_models"));
    QVERIFY(window.navButtons.value(QStringLiteral("models"))->isChecked());

    // A click on the page already shown keeps its button checked.
    window.navButtons.value(QStringLiteral("models"))->click();
    QVERIFY(window.navButtons.value(QStringLiteral("models"))->isChecked());

    // Goes through the button's click and not through showPage, so the connection between the two
    // is covered as well, together with the return of the review buttons hidden on the models
    // page.
    window.navButtons.value(QStringLiteral("check"))->click();
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("scroll_check"));
    QVERIFY(!window.checkPage->reviewActions->isHidden());
}

void MainWindowTest::snapshotRendering_data() {
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<QString>("pill");
    QTest::addColumn<QString>("tone");
    QTest::addColumn<QString>("settingsPill");
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("timeline");
    QTest::addColumn<QString>("tracks");
    QTest::addColumn<QString>("applyCaption");

    // An empty object is a valid snapshot: each text falls back to its placeholder. Qt Test turns
    // the plain literals streamed here into QString, so they match the column types.
    QTest::newRow("no project") << QJsonObject() << "Resolve не подключён"
                                << "neutral"
                                << "Не подключён"
                                << "Проект не выбран"
                                << "—"
                                << "—"
                                << "Применить в Resolve";
    // V1 comes twice, and S1 stands before V2. The expected line "V1 · S1 · V2" thus shows that
    // repeats are dropped and that the order is the one in which tracks first appear, not an
    // alphabetical one.
    const QJsonArray titles{titleRow("a", "V1"), titleRow("b", "V1"), titleRow("c", "S1"),
                            titleRow("d", "V2")};
    // Here "tracks" is the number 3, which gives no labels, so the line is built from the titles.
    // The empty tone goes with the connected state; the other rows expect "neutral".
    QTest::newRow("live and connected")
        << QJsonObject{{"project", QJsonObject{{"name", "Фильм"},
                                               {"timeline", "Монтаж"},
                                               {"source", "live"},
                                               {"connected", true},
                                               {"tracks", 3}}},
                       {"titles", titles}}
        << "●  DaVinci Resolve подключён"
        << ""
        << "Подключён"
        << "Фильм"
        << "Монтаж"
        << "V1 · S1 · V2"
        << "Применить в Resolve";
    // The two pills answer different questions: the one on the check page names the open file,
    // while the one on the settings page still follows "connected". The source also changes the
    // caption of the apply button.
    QTest::newRow("file mode ignores connected")
        << QJsonObject{{"project", QJsonObject{{"source", "drp"}, {"connected", true}}}}
        << "Открыт файл проекта"
        << "neutral"
        << "Подключён"
        << "Проект не выбран"
        << "—"
        << "—"
        << "Сохранить исправленный DRP";
    // An array of labels takes precedence over the titles, which would have given "V1 · S1 · V2".
    // The 7 is not a string and becomes an empty text, but keeps its place: hence the two
    // separators with nothing between them.
    QTest::newRow("track labels given as a list")
        << QJsonObject{{"project", QJsonObject{{"tracks", QJsonArray{"V1", 7, "S2"}}}},
                       {"titles", titles}}
        << "Resolve не подключён"
        << "neutral"
        << "Не подключён"
        << "Проект не выбран"
        << "—"
        << "V1 ·  · S2"
        << "Применить в Resolve";
}

void MainWindowTest::snapshotRendering() {
    QFETCH(QJsonObject, snapshot);
    MainWindow window;
    window.applySnapshot(snapshot);
    QFETCH(QString, pill);
    QFETCH(QString, tone);
    QCOMPARE(window.checkPage->resolveConnection->text(), pill);
    QCOMPARE(window.checkPage->resolveConnection->property("tone").toString(), tone);
    QFETCH(QString, settingsPill);
    QFETCH(QString, project);
    QFETCH(QString, timeline);
    QFETCH(QString, tracks);
    QFETCH(QString, applyCaption);
    QCOMPARE(window.settingsPage->settingsConnectionPill->text(), settingsPill);
    QCOMPARE(window.checkPage->projectValue->text(), project);
    // The tooltip repeats the project name, so it has to change together with the label.
    QCOMPARE(window.checkPage->projectValue->toolTip(), project);
    QCOMPARE(window.checkPage->timelineValue->text(), timeline);
    QCOMPARE(window.checkPage->tracksValue->text(), tracks);
    QCOMPARE(window.checkPage->applyButton->text(), applyCaption);
    QCOMPARE(window.currentSnapshot, snapshot);
    // The flag may be up only while the snapshot is being put into the widgets. It must be down
    // again on return, for an empty snapshot as well as a full one.
    QVERIFY(!window.updatingFromSnapshot);
}

void MainWindowTest::emptyStatusMessageKeepsTheStatus() {
    MainWindow window;
    window.applySnapshot(QJsonObject{{"status_message", "Готово"}});
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Готово"));
    // The second snapshot goes to the same window, so the earlier text is there to be lost. An
    // empty message counts as no news and not as a request to clear the line.
    window.applySnapshot(QJsonObject{{"status_message", ""}});
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Готово"));
}

void MainWindowTest::busyStateAndRefusals() {
    MainWindow window;
    QSignalSpy requests(&window, &MainWindow::actionRequested);
    window.setBusy(true, QStringLiteral("Проверяю титры…"));
    QVERIFY(!window.taskProgress->isHidden());
    // A progress bar whose minimum and maximum are both 0 shows a moving busy bar without a
    // percentage, which fits an operation whose length is not known yet.
    QCOMPARE(window.taskProgress->maximum(), 0);
    QVERIFY(!window.cancelButton->isHidden());
    QVERIFY(window.cancelButton->isEnabled());
    QVERIFY(!window.findChild<QPushButton*>(QStringLiteral("scanButton"))->isEnabled());
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Проверяю титры…"));

    // Tries both ways to send an action, a button and a direct call. Neither may emit the signal
    // while the window is busy; the direct call also leaves the refusal in the status line.
    window.findChild<QPushButton*>(QStringLiteral("acceptAllButton"))->click();
    window.requestAction(QStringLiteral("scan"));
    QCOMPARE(requests.count(), 0);
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Дождитесь завершения текущей операции."));
    // A refusal is not shown as an error: failureResults expects a different colour for a real
    // failure.
    QCOMPARE(window.bottomStatus->styleSheet(), QStringLiteral("color:#a6bbd2;"));

    window.cancelButton->click();
    QCOMPARE(requests.count(), 1);
    // The two refused actions left no signal behind, so the cancel is the first one recorded: the
    // first index picks the emission, the second its argument.
    QCOMPARE(requests.at(0).at(0).toString(), QStringLiteral("cancel"));

    // An empty message leaves the status line as it was.
    window.setBusy(false);
    QVERIFY(window.taskProgress->isHidden());
    QVERIFY(window.cancelButton->isHidden());
    // This is the text the click on cancel put there. Ending the busy state without a message must
    // not wipe it.
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Отменяю операцию…"));

    // While an apply runs even cancel is refused, and closing is refused.
    window.requestAction(QStringLiteral("apply"));
    // The apply has to be requested before the window turns busy, since a busy window would refuse
    // it. The request raises applyInProgress, and that is what makes the busy state below differ
    // from the first one, where cancel was enabled.
    QCOMPARE(requests.count(), 2);
    QVERIFY(window.applyInProgress);
    window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    QVERIFY(!window.cancelButton->isEnabled());
    QCOMPARE(window.cancelButton->toolTip(),
             QStringLiteral("Дождитесь завершения записи проекта."));
    window.requestAction(QStringLiteral("cancel"));
    QCOMPARE(requests.count(), 2);
    // close returns false when the window rejects its close event, so the window stays open for as
    // long as the project is being written.
    QVERIFY(!window.close());
    window.setBusy(false);
    // The operation ends in two steps, first the busy state and then the result. Only after both
    // does the test require the flag to be down, which allows the window to close again.
    window.handleResult(QStringLiteral("apply"), QJsonObject{{"ok", true}, {"message", "Готово"}});
    QVERIFY(!window.applyInProgress);
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Готово"));
}

void MainWindowTest::progressEvents() {
    MainWindow window;
    // With a known total the bar has a real range: a total of 10 and a current value of 4 give 4
    // out of 10.
    window.handleEvent(QJsonObject{{"type", "progress"}, {"total", 10}, {"current", 4}});
    QCOMPARE(window.taskProgress->maximum(), 10);
    QCOMPARE(window.taskProgress->value(), 4);
    // A total of 0 returns the bar to the moving display, even after it had a range. The message
    // of the same event still reaches the status line.
    window.handleEvent(QJsonObject{{"type", "progress"}, {"total", 0}, {"message", "Проверено 3"}});
    QCOMPARE(window.taskProgress->maximum(), 0);
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Проверено 3"));
    window.handleEvent(QJsonObject{{"type", "log"}, {"message", "строка журнала"}});
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("строка журнала"));
    // The snapshot field is a string here and not an object. Such an event must do no harm: the
    // project label keeps its placeholder.
    window.handleEvent(QJsonObject{{"type", "snapshot"}, {"snapshot", "не объект"}});
    QCOMPARE(window.checkPage->projectValue->text(), QStringLiteral("Проект не выбран"));
}

// While busy the status line shows the request and its progress, not the status of the
// Snapshots that arrive; a cancel shows at once that it was taken; its answer, which comes
// after the action's own result, does not cover that result.
void MainWindowTest::cancelFeedbackAndLateAnswers() {
    MainWindow window;
    QSignalSpy requests(&window, &MainWindow::actionRequested);
    window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    // Gives the window a snapshot with a status of its own in the middle of an operation. Outside
    // the busy state this text would replace the line, as emptyStatusMessageKeepsTheStatus shows.
    window.handleEvent(QJsonObject{
        {"type", "snapshot"},
        {"snapshot", QJsonObject{{"status_message", "Откройте проект в DaVinci Resolve."}}}});
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Выполняю операцию…"));
    window.handleEvent(QJsonObject{{"type", "progress"}, {"message", "Читаю проект…"}});
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Читаю проект…"));

    window.cancelButton->click();
    QCOMPARE(requests.count(), 1);
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Отменяю операцию…"));

    // The action finished before it noticed the cancel.
    const QString opened = QStringLiteral("Найдено текстовых полей: 3. Можно запускать проверку.");
    // Keeps the order of a real run: the busy state ends, then the result of the action arrives,
    // and the answer to the cancel comes last.
    window.setBusy(false);
    window.handleResult(QStringLiteral("open_drp"),
                        QJsonObject{{"ok", true},
                                    {"message", opened},
                                    {"snapshot", QJsonObject{{"status_message", opened}}}});
    QCOMPARE(window.bottomStatus->text(), opened);
    // This answer carries two texts, its own message about the cancel and a snapshot that repeats
    // the result. The line must still show the result, or the user would believe that the file was
    // not opened.
    window.handleResult(QStringLiteral("cancel"),
                        QJsonObject{{"ok", true},
                                    {"message", "Операция отменена."},
                                    {"snapshot", QJsonObject{{"status_message", opened}}}});
    QCOMPARE(window.bottomStatus->text(), opened);
}

void MainWindowTest::failureResults_data() {
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QString>("shown");
    // When both texts are present, "error" is shown and "message" is left out. The next rows take
    // one field away at a time, down to the fixed text for a result with neither.
    QTest::newRow("error") << QJsonObject{{"ok", false}, {"error", "Сбой"}, {"message", "нет"}}
                           << "Сбой";
    QTest::newRow("message only") << QJsonObject{{"ok", false}, {"message", "Сообщение"}}
                                  << "Сообщение";
    QTest::newRow("neither") << QJsonObject{{"ok", false}} << "Операция не завершена.";
    // Only a cancel the user asked for ends quietly in the status line.
    QTest::newRow("a cancel nobody asked for")
        << QJsonObject{{"ok", false}, {"error", "Операция отменена. Проект не изменён."}}
        << "Операция отменена. Проект не изменён.";
}

void MainWindowTest::failureResults() {
    QFETCH(QJsonObject, result);
    QFETCH(QString, shown);
    MainWindow window;
    QString boxText;
    // Must be queued before handleResult, which blocks while the box is open. The test relies on
    // that blocking: boxText is captured by reference and is compared as soon as the call returns.
    QTimer::singleShot(0, [&boxText] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    window.handleResult(QStringLiteral("scan"), result);
    QCOMPARE(boxText, shown);
    // The text shown in the box stays in the status line after the box is closed, now in the
    // failure colour.
    QCOMPARE(window.bottomStatus->text(), shown);
    QCOMPARE(window.bottomStatus->styleSheet(), QStringLiteral("color:#f1a1aa;"));
}

void MainWindowTest::openLogsOnlyForAnExistingFolder() {
    UrlCatcher catcher;
    // The handler is set for the whole process and takes every file URL in place of the desktop,
    // so no file manager opens during the test and the URLs can be counted.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile file(folder.filePath(QStringLiteral("application.log")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    MainWindow window;
    const auto openLogs = [&window](const QJsonValue& path) {
        QJsonObject result{{"ok", true}, {"message", ""}};
        if (!path.isUndefined()) {
            result.insert(QStringLiteral("report_path"), path);
        }
        window.handleResult(QStringLiteral("open_logs"), result);
        return window.bottomStatus->text();
    };
    openLogs(QJsonValue());
    // What cannot be opened is named, so the user can find it.
    const QString missing = folder.filePath(QStringLiteral("missing"));
    QCOMPARE(openLogs(missing), QStringLiteral("Папка не найдена: ") + missing);
    // The log file exists but is not a folder, so it is turned down in the same way as a path that
    // does not exist.
    QCOMPARE(openLogs(file.fileName()), QStringLiteral("Папка не найдена: ") + file.fileName());
    QVERIFY(catcher.opened.isEmpty());
    openLogs(folder.path());
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
    // Has to happen before the last part, which needs the window to try the real desktop again,
    // and before the catcher goes out of scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    // No file manager to start: the path shows in the status line, which can be selected.
    const QByteArray path = qgetenv("PATH");
    // The folder holds nothing but the log file, so a search along PATH finds no program that
    // could open a folder.
    qputenv("PATH", QFile::encodeName(folder.path()));
    const QString shown = openLogs(folder.path());
    // Restored before the comparison because a failed QCOMPARE leaves the function at once, and
    // the later tests would then run without the system's programs.
    qputenv("PATH", path);
    QCOMPARE(shown, QStringLiteral("Файловый менеджер не открылся. Папка: ") + folder.path());
    QVERIFY(window.bottomStatus->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
}

void MainWindowTest::uiScale_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("heading");
    QTest::addColumn<int>("body");
    QTest::addColumn<int>("sidebar");
    QTest::addColumn<int>("titleBar");
    // The check button's caption, a navigation icon and a settings switch (width x height).
    QTest::addColumn<int>("check");
    QTest::addColumn<int>("navIcon");
    QTest::addColumn<QSize>("toggle");
    // Lengths round to whole pixels, halves away from zero.
    QTest::newRow("100") << 100 << 27 << 13 << 218 << 50 << 14 << 21 << QSize(42, 26);
    QTest::newRow("110") << 110 << 30 << 14 << 240 << 55 << 15 << 23 << QSize(46, 29);
    // Several values land on a half here: 218 × 1.25 = 272.5 gives 273, 50 × 1.25 = 62.5 gives 63,
    // and the switch of 42 × 26 comes to 52.5 × 32.5 and gives 53 × 33. Rounding down or to the
    // even number would fail this row.
    QTest::newRow("125") << 125 << 34 << 16 << 273 << 63 << 18 << 26 << QSize(53, 33);
    QTest::newRow("150") << 150 << 41 << 20 << 327 << 75 << 21 << 32 << QSize(63, 39);
    // A percentage that is not offered falls back to 100 and does not move to the nearest step:
    // 120 would otherwise become 125.
    QTest::newRow("120 acts as 100") << 120 << 27 << 13 << 218 << 50 << 14 << 21 << QSize(42, 26);
    QTest::newRow("0 acts as 100") << 0 << 27 << 13 << 218 << 50 << 14 << 21 << QSize(42, 26);
    QTest::newRow("negative acts as 100")
        << -5 << 27 << 13 << 218 << 50 << 14 << 21 << QSize(42, 26);
}

// The fonts the widgets really get, at every scale and after going back: a pixel size with a
// fraction would be dropped by Qt and leave its default font on the widget.
void MainWindowTest::uiScale() {
    QFETCH(int, percent);
    QFETCH(int, heading);
    QFETCH(int, body);
    QFETCH(int, sidebar);
    QFETCH(int, titleBar);
    QFETCH(int, check);
    QFETCH(int, navIcon);
    QFETCH(QSize, toggle);
    MainWindow window;
    QCOMPARE(window.styleSheet(), styleSheetText());
    QLabel* headingLabel = nullptr;
    // The heading is recognised by its "heading" property, not by an object name. If several
    // labels carry it, the last one found is measured.
    for (QLabel* label : window.checkPage->findChildren<QLabel*>()) {
        if (label->property("heading").toBool()) {
            headingLabel = label;
        }
    }
    QVERIFY(headingLabel != nullptr);
    QLabel* bodyLabel = window.checkPage->projectValue;
    auto* checkButton = window.findChild<QPushButton*>(QStringLiteral("checkButton"));
    auto* navButton = window.findChild<QPushButton*>(QStringLiteral("nav_models"));
    auto* toggleSwitch = window.findChild<ToggleSwitch*>(QStringLiteral("setting_save_audit"));
    const auto pixelSize = [](QWidget* widget) {
        // Fonts from a style sheet reach a widget when it is polished, which normally happens on
        // showing. This window is never shown, so without this call the old font would be
        // measured.
        widget->ensurePolished();
        return widget->font().pixelSize();
    };

    // Reaches the tested scale from a smaller, a larger and sometimes the same one. Sizes must be
    // worked out from the base values each time: scaling the current ones would turn 150 followed
    // by 110 into 165 percent.
    for (const int before : {100, 150, 110}) {
        window.applyUiScale(before);
        window.applyUiScale(percent);
        QCOMPARE(pixelSize(headingLabel), heading);
        QCOMPARE(pixelSize(bodyLabel), body);
        // The check button's caption, the icons and the switches follow the scale too.
        QCOMPARE(pixelSize(checkButton), check);
        QCOMPARE(navButton->iconSize(), QSize(navIcon, navIcon));
        QCOMPARE(toggleSwitch->size(), toggle);
        QCOMPARE(window.findChild<QFrame*>(QStringLiteral("sidebar"))->width(), sidebar);
        QCOMPARE(window.findChild<TitleBar*>()->height(), titleBar);
        QVERIFY(!window.styleSheet().contains(QRegularExpression(QStringLiteral("\\.\\d+px"))));
        // Only pixel lengths may be scaled. The font weight and the colour also contain digits,
        // and both have to come through unchanged.
        QVERIFY(window.styleSheet().contains(QStringLiteral("font-weight: 600")));
        QVERIFY(window.styleSheet().contains(QStringLiteral("#091321")));
    }
}

void MainWindowTest::uiScaleFollowsTheSnapshot() {
    MainWindow window;
    window.applySnapshot(QJsonObject{{"settings", QJsonObject{{"scale", 125}}}});
    QCOMPARE(window.uiScale, 125);
    QCOMPARE(window.settingsPage->scaleSelector->currentData().toInt(), 125);
    // 12.5 is neither a whole number nor an offered scale. The window goes to 100 and does not
    // stay at the 125 of the snapshot before.
    window.applySnapshot(QJsonObject{{"settings", QJsonObject{{"scale", 12.5}}}});
    QCOMPARE(window.uiScale, 100);
}

void MainWindowTest::lineIcons() {
    const QImage unknown =
        lineIcon(QStringLiteral("nothing"), Qt::red, 22).pixmap(44, 44).toImage();
    // QIcon does not enlarge a stored picture, so getting 44 pixels back from an icon of size 22
    // shows that it holds a picture of double size. An unknown name gives a picture of the same
    // size, and not an empty icon.
    QCOMPARE(unknown.size(), QSize(44, 44));
    for (int y = 0; y < unknown.height(); ++y) {
        for (int x = 0; x < unknown.width(); ++x) {
            QCOMPARE(qAlpha(unknown.pixel(x, y)), 0);
        }
    }
    const QImage check = lineIcon(QStringLiteral("check"), Qt::red, 22).pixmap(44, 44).toImage();
    QVERIFY(check != unknown);
    // This icon has its own colours: red and blue must give the same picture, whereas the line
    // icons are drawn in the colour passed in.
    QCOMPARE(lineIcon(QStringLiteral("resolve"), Qt::red, 32).pixmap(64, 64).toImage(),
             lineIcon(QStringLiteral("resolve"), Qt::blue, 32).pixmap(64, 64).toImage());
    QCOMPARE(appIcon().availableSizes(), QList<QSize>{QSize(64, 64)});
    QImage arrow(QStringLiteral(":/ui/down.png"));
    // A resource that failed to load would give an image of size zero, so this line also checks
    // that the picture is present.
    QCOMPARE(arrow.size(), QSize(24, 24));
    QVERIFY(arrow.hasAlphaChannel());
}

// The open list of a combo box is drawn dark to its corners.
void MainWindowTest::comboBoxListsHaveNoLightCorners() {
    for (const int scale : {100, 150}) {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.applyUiScale(scale);
        window.showPage(QStringLiteral("settings"));
        QComboBox* selector = window.settingsPage->scaleSelector;
        selector->showPopup();
        // The list sits inside a separate popup window that Qt creates. That outer window is the
        // one to grab, since its corners are what would show light around the list.
        QWidget* popup = selector->view()->window();
        QTRY_VERIFY(popup->isVisible());
        const QImage image = popup->grab().toImage();
        // Samples one pixel in from each corner. The last column is width - 1, so width - 2 is its
        // neighbour: in an image 100 wide, columns 1 and 98 are read.
        for (const QPoint corner :
             {QPoint(1, 1), QPoint(image.width() - 2, 1), QPoint(1, image.height() - 2),
              QPoint(image.width() - 2, image.height() - 2)}) {
            // Lightness runs from 0 to 255, so anything below 128 is in the darker half; the exact
            // colour is left open.
            QVERIFY2(image.pixelColor(corner).lightness() < 128,
                     qPrintable(QStringLiteral("%1 at %2,%3 (scale %4)")
                                    .arg(image.pixelColor(corner).name())
                                    .arg(corner.x())
                                    .arg(corner.y())
                                    .arg(scale)));
        }
        selector->hidePopup();
    }
}

// The model selector's field holds the whole model name at every scale.
void MainWindowTest::theModelNameShowsWholeAtEveryScale() {
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (const int scale : {100, 110, 125, 150}) {
        window.applySnapshot(samples::atScale(samples::noScan(), scale));
        // The new sizes reach the widgets through layout events, so the event loop has to run
        // before anything is measured.
        QTest::qWait(50);
        QComboBox* selector = window.checkPage->modelSelector;
        QStyleOptionComboBox option;
        option.initFrom(selector);
        // initFrom fills in only what is common to all widgets, such as the rectangle, font and
        // state. The text is particular to a combo box and has to be set by hand.
        option.currentText = selector->currentText();
        // Asks the style for the part of the box that holds the text, without the arrow and the
        // frame. The width of the whole widget would let a name pass that is cut off in front of
        // the arrow.
        const QRect field = selector->style()->subControlRect(
            QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, selector);
        QVERIFY2(
            field.width() >= selector->fontMetrics().horizontalAdvance(selector->currentText()),
            qPrintable(QStringLiteral("%1 px for %2 px at %3")
                           .arg(field.width())
                           .arg(selector->fontMetrics().horizontalAdvance(selector->currentText()))
                           .arg(scale)));
    }
}

// The settings page grows with a larger scale; the selector the user just used stays where
// it was on the screen instead of scrolling away.
void MainWindowTest::theScaleSelectorStaysInViewWhenTheScaleChanges() {
    MainWindow window;
    // A low window makes the settings page taller than its view, so there is something to scroll.
    window.resize(1024, 640);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.showPage(QStringLiteral("settings"));
    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("scroll_settings"));
    QComboBox* selector = window.settingsPage->scaleSelector;
    scroll->ensureWidgetVisible(selector);
    QTest::qWait(50);
    selector->setFocus();
    // The position is taken relative to the viewport, so it reflects scrolling as well as growth
    // of the page above the selector.
    const int before = selector->mapTo(scroll->viewport(), QPoint()).y();
    // Goes up, down and up again, and compares each step with the position at the start. Small
    // shifts that add up over several changes would therefore be noticed too.
    for (const int scale : {150, 100, 125}) {
        QJsonObject settings{{"scale", scale}};
        window.applySnapshot(QJsonObject{{"settings", settings}});
        QTest::qWait(50);
        const int now = selector->mapTo(scroll->viewport(), QPoint()).y();
        // At most the few pixels a grown selector needs to show whole.
        QVERIFY2(qAbs(now - before) <= 40,
                 qPrintable(QStringLiteral("%1 -> %2 at %3").arg(before).arg(now).arg(scale)));
        // The limit on the movement alone would still allow a selector that is partly cut off at
        // the edge, so its whole rectangle must lie inside the view.
        QVERIFY(scroll->viewport()->rect().contains(
            QRect(selector->mapTo(scroll->viewport(), QPoint()), selector->size())));
    }
}

void MainWindowTest::titleBarDoubleClick() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* titleBar = window.findChild<TitleBar*>();
    // The right button comes first, while the window is in its normal state, so a wrong reaction
    // shows up as a maximized window. The left-button checks below wait, because a change of the
    // window state may arrive later.
    QTest::mouseDClick(titleBar, Qt::RightButton, {}, QPoint(300, 20));
    QVERIFY(!window.isMaximized());
    QTest::mouseDClick(titleBar, Qt::LeftButton, {}, QPoint(300, 20));
    QTRY_VERIFY(window.isMaximized());
    QTest::mouseDClick(titleBar, Qt::LeftButton, {}, QPoint(300, 20));
    QTRY_VERIFY(!window.isMaximized());
}

void MainWindowTest::sizeGripFollowsTheWindowState() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* grip = window.findChild<QSizeGrip*>();
    const QWidget* central = window.centralWidget();
    // bottomRight is the last pixel inside the rectangle. With a central widget 1000 wide the last
    // column is 999 and the grip ends at 998, which leaves one pixel free at the edge.
    QTRY_COMPARE(grip->geometry().bottomRight(),
                 QPoint(central->width() - 2, central->height() - 2));
    QVERIFY(grip->isVisible());
    window.showMaximized();
    QTRY_VERIFY(!grip->isVisible());
    window.showNormal();
    QTRY_VERIFY(grip->isVisible());
    // Being visible again is not enough: the window has changed its size twice, and the grip must
    // be back in the corner of the restored one.
    QTRY_COMPARE(grip->geometry().bottomRight(),
                 QPoint(central->width() - 2, central->height() - 2));
}

void MainWindowTest::toggleSwitch() {
    ToggleSwitch toggle;
    QCOMPARE(toggle.sizeHint(), QSize(42, 26));
    QVERIFY(toggle.isCheckable());
    QTest::mouseClick(&toggle, Qt::LeftButton);
    QVERIFY(toggle.isChecked());
    toggle.setEnabled(false);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    // The switch was on when it was disabled, so a click that still got through would turn it off
    // here.
    QVERIFY(toggle.isChecked());
    QCOMPARE(toggle.grab().size(), QSize(42, 26));
}

void MainWindowTest::englishFrame() {
    setUiLanguage(QStringLiteral("en"));
    MainWindow window;
    // Put back before the first comparison, since a failed one would leave English in force for
    // the next tests. It also shows that the window takes its texts while it is built: they stay
    // English after the language has changed back.
    setUiLanguage(QStringLiteral("ru"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Ondrivel"));
    QCOMPARE(window.navButtons.value(QStringLiteral("check"))->text(), QStringLiteral("Check"));
    QCOMPARE(window.navButtons.value(QStringLiteral("settings"))->text(),
             QStringLiteral("Settings"));
    QCOMPARE(window.checkPage->resolveConnection->text(), QStringLiteral("Resolve not connected"));
    QCOMPARE(window.checkPage->projectValue->text(), QStringLiteral("No project selected"));
}

void MainWindowTest::languageSwitchIsRefusedWhileBusyAndRestoredWhenDeclined() {
    MainWindow window;
    // Finds the entries by their language code, so the order of the list may change without
    // breaking the test.
    const int russian = window.settingsPage->languageSelector->findData(QStringLiteral("ru"));
    const int english = window.settingsPage->languageSelector->findData(QStringLiteral("en"));
    QCOMPARE(window.settingsPage->languageSelector->currentIndex(), russian);

    // Busy: nothing is asked or stored; the selector keeps the new item.
    window.busyState = true;
    window.settingsPage->languageSelector->setCurrentIndex(english);
    QCOMPARE(window.settingsPage->languageSelector->currentIndex(), english);
    QVERIFY(!QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"))
                 .contains(QStringLiteral("ui_language")));
    window.busyState = false;
    // No answer is armed for this step: going back to the language already in force must not open
    // a question.
    window.settingsPage->languageSelector->setCurrentIndex(russian);

    // Declined: the selector shows the language in force again.
    answerNextMessageBox(QMessageBox::No);
    // The question opens inside this call and is declined there by the timer armed above. When the
    // call returns, the selector has already gone back, so the checks need no waiting.
    window.settingsPage->languageSelector->setCurrentIndex(english);
    QCOMPARE(window.settingsPage->languageSelector->currentIndex(), russian);
    QCOMPARE(uiLanguage(), QStringLiteral("ru"));
    QVERIFY(!QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"))
                 .contains(QStringLiteral("ui_language")));
}

// Creates the QApplication that the widgets need and runs the test slots. The moc include after it
// is required because classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
