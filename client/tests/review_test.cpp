// The check page fed with Snapshots: which controls can be pressed in each state of a session,
// the title list with its filters and counts, the comparison panel, the requests that clicks
// send, and the review, apply and report dialogs.
#include "check_page.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "settings_page.hpp"
#include "support/modal_script.hpp"
#include "support/sample_snapshots.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>

namespace {

using samples::Title;
using Ranges = QList<QPair<int, int>>;

// The controls whose enabled state the action rules decide, on every page.
const char* const GOVERNED[] = {
    "scanButton",        "checkButton",         "cancelButton",      "acceptButton",
    "skipButton",        "manualButton",        "acceptAllButton",   "partialButton",
    "applyButton",       "reportButton",        "modelSelector",     "prepareModelButton",
    "changeModelButton", "scaleSelector",       "languageSelector",  "setting_save_audit",
    "setting_backups",   "resetSettingsButton", "testResolveButton", "diagnosticReportButton",
    "gpuDiagnostics",    "importModelButton",   "openLogsButton",    "openCatalogButton",
    "modelAction_27b",   "modelRemove_9b",
};

// Looks up the names of GOVERNED in the order of that table and keeps those whose widget exists
// and is enabled. Expected lists must therefore stand in the same order, since QStringList
// compares by position. A widget inside a disabled parent also reports itself disabled, so
// disabling a whole page drops its controls from the result.
QStringList enabledControls(const MainWindow& window) {
    QStringList enabled;
    for (const char* name : GOVERNED) {
        // The search is by object name through the whole widget tree, so controls on pages that
        // are not in front are found too. A name that matches nothing is left out of the result,
        // which reads the same as a disabled control.
        const auto* widget = window.findChild<QWidget*>(QString::fromLatin1(name));
        if (widget != nullptr && widget->isEnabled()) {
            enabled.append(QString::fromLatin1(name));
        }
    }
    return enabled;
}

// The four chips are read in a fixed order, so index 0 is «Все», 1 is «Правки», 2 is «Внимание»
// and 3 is «Принятые». Tests compare the whole list against this order or pick one chip by its
// index, as afterAnApplyTheCardsChipsAndSummaryAgree does with at(1).
QStringList chipTexts(const MainWindow& window) {
    QStringList texts;
    for (const char* key : {"all", "changes", "attention", "accepted"}) {
        texts.append(window.checkPage->filterChips.value(QString::fromLatin1(key))->text());
    }
    return texts;
}

// The name must belong to a QPushButton in the window. findChild returns null for an unknown name
// or another widget type, and the callers use the result at once, so renaming an object in the
// interface means renaming it in these tests as well.
QPushButton* button(const MainWindow& window, const char* name) {
    return window.findChild<QPushButton*>(QString::fromLatin1(name));
}

// The extra selections of an editor as [start, end) ranges.
Ranges marks(const QPlainTextEdit* editor) {
    // Positions count characters of the editor's document, where a line break takes one position
    // even if the text came with a carriage return and a line feed. In "один\r\nдва" the break is
    // position 4 and the last letter is the range 7 to 8. Expected marks must be given in these
    // document positions, not as indexes into the source string.
    Ranges ranges;
    for (const QTextEdit::ExtraSelection& selection : editor->extraSelections()) {
        ranges.append({selection.cursor.selectionStart(), selection.cursor.selectionEnd()});
    }
    return ranges;
}

// The row is looked up in the list as it is filtered at the moment of the call, by the id stored
// under Qt::UserRole. The same title can have another row after a filter change, and -1 means that
// the current filter does not list it.
int rowOfTitle(const MainWindow& window, const QString& id) {
    for (int row = 0; row < window.checkPage->titleList->count(); ++row) {
        if (window.checkPage->titleList->item(row)->data(Qt::UserRole).toString() == id) {
            return row;
        }
    }
    return -1;
}

// Puts one title into the Snapshot of a session without a scan, replacing its titles and leaving
// the other values as they are. The single row becomes row 0 and is selected when the window takes
// the Snapshot, so a test can look at the comparison panel and its buttons straight away.
QJsonObject withTitle(const QJsonObject& row) {
    QJsonObject snapshot = samples::noScan();
    snapshot.insert(QStringLiteral("titles"), QJsonArray{row});
    return snapshot;
}

using Request = QPair<QString, QJsonObject>;

// Turns the recorded actionRequested signals into pairs of action name and parameters, in the
// order they were sent. Comparing the whole list checks the number, the order and the exact
// parameters of the requests at once, so an extra request fails the comparison as surely as a
// missing one.
QList<Request> requests(const QSignalSpy& spy) {
    QList<Request> list;
    for (const QList<QVariant>& call : spy) {
        list.append({call.at(0).toString(), call.at(1).toJsonObject()});
    }
    return list;
}

} // namespace

// Drives a real MainWindow with sample Snapshots and reads back its widgets and the
// actionRequested signals; no engine takes part. Qt Test runs the slots in the order declared,
// with initTestCase first, and feeds a slot from the one of the same name ending in _data. A test
// builds its own window, but the interface language, the environment, the stored settings and the
// temporary folder are shared by the whole run. Where a dialog is expected, a ModalScript is
// prepared before the click, because the click returns only after the dialog has closed.
class ReviewTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionStates_data();
    void sessionStates();
    void reviewButtonsFollowTheSelectedProposal_data();
    void reviewButtonsFollowTheSelectedProposal();
    void checkButtonTooltip_data();
    void checkButtonTooltip();
    void filtersAndCounts();
    void selectionSurvivesRebuilds();
    void afterAnApplyTheCardsChipsAndSummaryAgree();
    void cardsShowNumberPlaceBadgeAndPreview();
    void badges_data();
    void badges();
    void openProposals_data();
    void openProposals();
    void compactText_data();
    void compactText();
    void changeMarks_data();
    void changeMarks();
    void explanations_data();
    void explanations();
    void failedTitleDetailsAndSkip();
    void metaLineAndPosition();
    void previousAndNextStayInTheList();
    void clicksSendRequests();
    void guardsBeforeTheReviewIsLost_data();
    void guardsBeforeTheReviewIsLost();
    void theReportSavedFirstLetsTheActionGoOn();
    void closingAndTheLanguageAskToo();
    void acceptAllAsksBeforeOverwritingDecisions_data();
    void acceptAllAsksBeforeOverwritingDecisions();
    void theModeNoteFollowsTheMode();
    void comparisonTextsGrowScrollTogetherAndShowTheChange();
    void theTitleActionsStayInPlace();
    void renderingSendsNothing();
    void checkedModeCaptionIsNotCut();
    void partialReviewSendsEveryListedProposal();
    void partialReviewSelectAllAndCancel();
    void partialReviewShowsTheChangeOfALongTitle();
    void checklistShowsEveryBoxAndTheCurrentRow();
    void fileDialogListsOnTheDarkBackground();
    void fileDialogsStartInTheLastFolderWithReadableColumns();
    void manualEditSendsTheTitleItWasOpenedFor();
    void manualEditRefusesEmptyText();
    void applyLiveAsksAndSendsEmptyParams();
    void applyFileModeAsksForTheNewFile_data();
    void applyFileModeAsksForTheNewFile();
    void applyNamesTheProposalsItEnds_data();
    void applyNamesTheProposalsItEnds();
    void reportExportFixesTheSuffix_data();
    void reportExportFixesTheSuffix();
    void requestRefusedOnceTheDialogCloses();
    void closeGuard();
    void focusStaysOnTheWorkWhileARequestRuns();
    void englishTexts();

private:
    // QTemporaryDir deletes its folder when it is destroyed. As a member it lives as long as the
    // test object, so the home, the settings and the chosen file paths stay valid from
    // initTestCase to the last test.
    QTemporaryDir m_folder;
};

void ReviewTest::initTestCase() {
    // A failed check in initTestCase makes Qt Test skip the test functions, so none of them runs
    // against the user's real home or settings when the temporary folder could not be made.
    QVERIFY(m_folder.isValid());
    // The file dialogs remember their folder and start in the documents: both stay here.
    QVERIFY(QDir().mkpath(m_folder.filePath(QStringLiteral("home/Documents/Проекты"))));
    // Both variables are set before the first window exists, so that what the windows read and
    // store lands in the temporary folder. fileDialogsStartInTheLastFolderWithReadableColumns
    // relies on this: it expects the first dialog in home/Documents and looks there for the folder
    // «Проекты» made above.
    qputenv("HOME", QFile::encodeName(m_folder.filePath(QStringLiteral("home"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.filePath(QStringLiteral("config"))));
    // Registers the resource collection named ui by hand. Qt needs this call when resources are
    // linked in from a static library, because nothing else there refers to their initialiser and
    // the linker may drop it.
    Q_INIT_RESOURCE(ui);
    // The expected texts are Russian, so the language is fixed here instead of being taken from
    // the system or the settings. It is a process-wide value; englishTexts changes it and puts it
    // back.
    setUiLanguage(QStringLiteral("ru"));
}

// ---- Availability across the states of a session ----

void ReviewTest::sessionStates_data() {
    // The values of a row are streamed in the order in which the columns are added here. A column
    // inserted in the middle shifts the values of all the rows below, so a new one needs its value
    // at the same place in each row.
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("applying");
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QString>("applyCaption");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QStringList>("chips");
    QTest::addColumn<QString>("pill");

    // Always usable while idle, whatever the Snapshot says.
    const QStringList idleAlways{
        "scanButton",        "modelSelector",          "prepareModelButton", "changeModelButton",
        "scaleSelector",     "languageSelector",       "setting_save_audit", "resetSettingsButton",
        "testResolveButton", "diagnosticReportButton", "gpuDiagnostics",     "importModelButton",
        "openLogsButton",    "openCatalogButton",      "modelAction_27b",    "modelRemove_9b"};
    // Joins the controls that are usable while idle with the extra ones of a row and sorts the
    // result into the order of GOVERNED, which is the order enabledControls returns. A row can so
    // name its extras in any order. A name that GOVERNED does not hold is dropped, so a newly
    // governed control has to be added to that table first.
    const auto idleWith = [&idleAlways](const QStringList& more) {
        QStringList all = idleAlways + more;
        QStringList ordered;
        for (const char* name : GOVERNED) {
            if (all.contains(QString::fromLatin1(name))) {
                ordered.append(QString::fromLatin1(name));
            }
        }
        return ordered;
    };
    // While busy only the controls without requiresIdle stay usable.
    const QStringList busyOnly{"openLogsButton", "openCatalogButton"};

    // Without titles the four chips stand at 0 and the summary says that nothing was read, instead
    // of showing 0 of 0. Checking, manual editing and the report are unavailable because they need
    // titles to work on.
    QTest::newRow("no scan") << samples::noScan() << false << false << idleWith({})
                             << "Применить в Resolve"
                             << "Титры ещё не считаны"
                             << "Запись в проект — только после согласования"
                             << QStringList{"Все · 0", "Правки · 0", "Внимание · 0", "Принятые · 0"}
                             << "Resolve не подключён";
    // Five titles are read but none is checked. A manual edit and a report are possible already at
    // this stage, while accepting, skipping and the choice of corrections wait for a proposal.
    QTest::newRow("scanned") << samples::scanned() << false << false
                             << idleWith({"checkButton", "manualButton", "reportButton"})
                             << "Применить в Resolve"
                             << "0 / 5 проверено · 0 правок"
                             << "Запись в проект — только после согласования"
                             << QStringList{"Все · 5", "Правки · 0", "Внимание · 0", "Принятые · 0"}
                             << "●  DaVinci Resolve подключён";
    // Of five titles one needs attention and one failed, which leaves 5 - 1 - 1 = 3 for the
    // summary's checked count. The chip «Внимание» shows 2 because it takes the warning and the
    // failure together, whereas the summary lists them apart.
    QTest::newRow("checked with proposals")
        << samples::checked() << false << false
        << idleWith({"checkButton", "acceptButton", "skipButton", "manualButton", "acceptAllButton",
                     "partialButton", "reportButton"})
        << "Применить в Resolve"
        << "3 / 5 проверено · 2 правок · внимание: 1 · сбоев: 1"
        << "Запись в проект — только после согласования"
        << QStringList{"Все · 5", "Правки · 2", "Внимание · 2", "Принятые · 0"}
        << "●  DaVinci Resolve подключён";
    // The selected title t1 is the accepted one, so accepting it again is off while skipping it
    // stays possible. Accepting everything stays on since another proposal is still open, and one
    // accepted proposal is enough to enable writing. An accepted proposal is still a change, so
    // «Правки» keeps its 2.
    QTest::newRow("accepted") << samples::accepted() << false << false
                              << idleWith({"checkButton", "skipButton", "manualButton",
                                           "acceptAllButton", "partialButton", "applyButton",
                                           "reportButton"})
                              << "Применить в Resolve"
                              << "3 / 5 проверено · 2 правок · внимание: 1 · сбоев: 1"
                              << "Принято: 1. Запись — отдельным действием."
                              << QStringList{"Все · 5", "Правки · 2", "Внимание · 2",
                                             "Принятые · 1"}
                              << "●  DaVinci Resolve подключён";
    // After the apply the review is closed: checking, deciding and writing are off, and the report
    // is the one session control left beside those that are always usable when idle. The applied
    // correction no longer counts under «Правки» or «Принятые»; the summary names it instead.
    QTest::newRow("applied") << samples::applied() << false << false << idleWith({"reportButton"})
                             << "Применить в Resolve"
                             << "3 / 5 проверено · применено: 1 · внимание: 1 · сбоев: 1"
                             << "Исправления записаны в копию проекта."
                             << QStringList{"Все · 5", "Правки · 0", "Внимание · 2", "Принятые · 0"}
                             << "●  DaVinci Resolve подключён";
    // The proposals the apply left undecided are counted alike by the chip and the summary.
    QTest::newRow("applied, proposals left undecided")
        << samples::appliedLeavingUndecided() << false << false << idleWith({"reportButton"})
        << "Применить в Resolve"
        << "5 / 7 проверено · применено: 1 · не применено: 2 · внимание: 1 · сбоев: 1"
        << "Исправления записаны в копию проекта."
        << QStringList{"Все · 7", "Правки · 2", "Внимание · 2", "Принятые · 0"}
        << "●  DaVinci Resolve подключён";
    // The same review as in the accepted state, with the same buttons and counts. What the project
    // file changes is the caption of the apply button, which now saves a file, and the connection
    // text, which no longer speaks of a running Resolve.
    QTest::newRow("file mode") << samples::fileMode() << false << false
                               << idleWith({"checkButton", "skipButton", "manualButton",
                                            "acceptAllButton", "partialButton", "applyButton",
                                            "reportButton"})
                               << "Сохранить исправленный DRP"
                               << "3 / 5 проверено · 2 правок · внимание: 1 · сбоев: 1"
                               << "Принято: 1. Запись — отдельным действием."
                               << QStringList{"Все · 5", "Правки · 2", "Внимание · 2",
                                              "Принятые · 1"}
                               << "Открыт файл проекта";
    // A live session that is not connected has no titles to show, so it must look exactly like the
    // state before the first scan.
    QTest::newRow("live disconnected")
        << samples::liveDisconnected() << false << false << idleWith({}) << "Применить в Resolve"
        << "Титры ещё не считаны"
        << "Запись в проект — только после согласования"
        << QStringList{"Все · 0", "Правки · 0", "Внимание · 0", "Принятые · 0"}
        << "Resolve не подключён";
    // The Snapshot is that of the checked state and the texts stay the same; being busy changes
    // only what can be pressed. cancelButton is put first because it comes before the two others
    // in GOVERNED.
    QTest::newRow("busy") << samples::checked() << true << false
                          << QStringList{"cancelButton"} + busyOnly << "Применить в Resolve"
                          << "3 / 5 проверено · 2 правок · внимание: 1 · сбоев: 1"
                          << "Запись в проект — только после согласования"
                          << QStringList{"Все · 5", "Правки · 2", "Внимание · 2", "Принятые · 0"}
                          << "●  DaVinci Resolve подключён";
    // While the project is being written even cancelling is off, which is the difference from the
    // ordinary busy state. The accepted count and the note stay visible until a new Snapshot
    // brings the outcome.
    QTest::newRow("apply in progress")
        << samples::accepted() << true << true << busyOnly << "Применить в Resolve"
        << "3 / 5 проверено · 2 правок · внимание: 1 · сбоев: 1"
        << "Принято: 1. Запись — отдельным действием."
        << QStringList{"Все · 5", "Правки · 2", "Внимание · 2", "Принятые · 1"}
        << "●  DaVinci Resolve подключён";
}

// Brings the window into the state of the row and then compares the enabled controls and the
// visible texts with it. The apply is requested before the window is made busy: a busy window
// refuses requests, as requestRefusedOnceTheDialogCloses shows, and the state of a running apply
// would never be reached.
void ReviewTest::sessionStates() {
    QFETCH(QJsonObject, snapshot);
    QFETCH(bool, busy);
    QFETCH(bool, applying);
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(snapshot);
    if (applying) {
        window.requestAction(QStringLiteral("apply"));
    }
    if (busy) {
        window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    }
    // Showing a Snapshot and becoming busy must not send anything by themselves. The one signal
    // allowed here is the apply that the test asked for.
    QCOMPARE(spy.count(), applying ? 1 : 0);

    QFETCH(QStringList, enabled);
    QCOMPARE(enabledControls(window), enabled);
    // Locked rows never become usable.
    QVERIFY(!window.findChild<QWidget*>(QStringLiteral("setting_backups"))->isEnabled());
    // The tooltip explains why cancelling is off, so it appears during an apply and is empty in
    // the other states, where the button is either usable or has nothing to cancel.
    QCOMPARE(window.cancelButton->toolTip(),
             applying ? QStringLiteral("Дождитесь завершения записи проекта.") : QString());

    QFETCH(QString, applyCaption);
    QFETCH(QString, summary);
    QFETCH(QString, note);
    QFETCH(QStringList, chips);
    QFETCH(QString, pill);
    QCOMPARE(window.checkPage->applyButton->text(), applyCaption);
    QCOMPARE(window.checkPage->reviewSummary->text(), summary);
    QCOMPARE(window.checkPage->reviewNote->text(), note);
    QCOMPARE(chipTexts(window), chips);
    QCOMPARE(window.checkPage->resolveConnection->text(), pill);
    const int titles = static_cast<int>(snapshot.value(QStringLiteral("titles")).toArray().size());
    QCOMPARE(window.checkPage->titleCountBadge->text(), QString::number(titles));
    // An empty list still holds one row, the grey placeholder, so its count is 1 and not 0. The
    // selected id must be empty in that case, since the placeholder is no title; otherwise the
    // first title is selected without a click.
    QCOMPARE(window.checkPage->titleList->count(), titles == 0 ? 1 : titles);
    QCOMPARE(window.checkPage->selectedTitleId, titles == 0 ? QString() : QStringLiteral("t1"));
}

// Varies one property of a proposal at a time. A decision can be changed to its opposite but not
// repeated: accepted leaves skipping possible, rejected leaves accepting possible, and pending
// allows both. A manual edit depends on whether the title may be edited, not on the decision.
void ReviewTest::reviewButtonsFollowTheSelectedProposal_data() {
    QTest::addColumn<QJsonObject>("row");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<bool>("manual");
    const Title pending{QStringLiteral("a"), QStringLiteral("абв"), QStringLiteral("абг"),
                        QStringLiteral("ok"), QStringLiteral("pending")};
    QTest::newRow("pending") << samples::titleRow(pending) << true << true << true;
    Title acceptedTitle = pending;
    acceptedTitle.review = QStringLiteral("accepted");
    QTest::newRow("accepted") << samples::titleRow(acceptedTitle) << false << true << true;
    Title rejected = pending;
    rejected.review = QStringLiteral("rejected");
    QTest::newRow("rejected") << samples::titleRow(rejected) << true << false << true;
    // Being read-only outweighs the pending decision and turns the three buttons off together.
    Title readOnly = pending;
    readOnly.editable = false;
    QTest::newRow("read-only") << samples::titleRow(readOnly) << false << false << false;
    QTest::newRow("unchecked and editable")
        << samples::titleRow({QStringLiteral("a"), QStringLiteral("абв"), QString()}) << false
        << false << true;
    // The row carries an id and its text and nothing else, so it stands for an engine answer with
    // missing keys. The manual edit must stay possible, while accepting and skipping stay off
    // because there is no proposal.
    QJsonObject bare{{QStringLiteral("id"), QStringLiteral("a")},
                     {QStringLiteral("original_text"), QStringLiteral("абв")}};
    QTest::newRow("missing editable counts as editable") << bare << false << false << true;
}

// The Snapshot has one title, which is selected automatically, so the three buttons speak about
// that title. The check of the selected id guards against a false pass: without a selection the
// expected values of the read-only row would hold for another reason.
void ReviewTest::reviewButtonsFollowTheSelectedProposal() {
    QFETCH(QJsonObject, row);
    QFETCH(bool, accept);
    QFETCH(bool, skip);
    QFETCH(bool, manual);
    MainWindow window;
    window.applySnapshot(withTitle(row));
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("a"));
    QCOMPARE(button(window, "acceptButton")->isEnabled(), accept);
    QCOMPARE(button(window, "skipButton")->isEnabled(), skip);
    QCOMPARE(button(window, "manualButton")->isEnabled(), manual);
}

// When checking is impossible the tooltip names the step that would make it possible, and when it
// is possible the tooltip is empty. The rows cover the reasons: nothing scanned, the model
// missing, the corrections written already, and no title that may be edited.
void ReviewTest::checkButtonTooltip_data() {
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("no titles") << samples::noScan() << false << "Сначала обновите таймлайн.";
    // The sample has five titles and can be checked as it is. Selecting 27b, which is not
    // installed there, is the single change, so the disabled button can come from nothing else.
    QJsonObject notInstalled = samples::scanned();
    notInstalled.insert(QStringLiteral("selected_model"), QStringLiteral("27b"));
    QTest::newRow("model not installed")
        << notInstalled << false << "Установите выбранную модель в разделе «Модели».";
    QTest::newRow("ready") << samples::scanned() << true << "";
    QTest::newRow("applied")
        << samples::applied() << false
        << "Исправления уже записаны в копию проекта. Чтобы проверить её ещё раз, нажмите "
           "«Обновить таймлайн».";
    // Qt's JSON values are copied on reading, so changing a row does not touch the Snapshot. The
    // loop builds a new array with editable set to false on every title and puts it back in place
    // of the old one.
    QJsonObject readOnly = samples::scanned();
    QJsonArray rows;
    for (const QJsonValue& row : readOnly.value(QStringLiteral("titles")).toArray()) {
        QJsonObject title = row.toObject();
        title.insert(QStringLiteral("editable"), false);
        rows.append(title);
    }
    readOnly.insert(QStringLiteral("titles"), rows);
    QTest::newRow("only read-only titles")
        << readOnly << false << "В этом таймлайне нет текстов, доступных для проверки.";
}

// The tooltip is compared before and after the window becomes busy. Busy switches the button off
// for a moment, but the lasting reason, or its absence, must stay readable.
void ReviewTest::checkButtonTooltip() {
    QFETCH(QJsonObject, snapshot);
    QFETCH(bool, enabled);
    QFETCH(QString, tooltip);
    MainWindow window;
    window.applySnapshot(snapshot);
    QCOMPARE(button(window, "checkButton")->isEnabled(), enabled);
    QCOMPARE(button(window, "checkButton")->toolTip(), tooltip);
    // The tooltip does not depend on the busy state.
    window.setBusy(true);
    QVERIFY(!button(window, "checkButton")->isEnabled());
    QCOMPARE(button(window, "checkButton")->toolTip(), tooltip);
}

// ---- Title list ----

void ReviewTest::filtersAndCounts() {
    // Walks through the four filters on one window. In the accepted sample t1 and t4 carry
    // changes, t3 and t5 need attention, and t1 is accepted, so one title can appear under two
    // filters. t2 has nothing to report and shows up only under «Все».
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::accepted());
    // Collects the ids of the rows in display order, so the comparisons below check both which
    // titles pass the filter and that they keep the order of the Snapshot.
    const auto listed = [&window] {
        QStringList ids;
        for (int index = 0; index < window.checkPage->titleList->count(); ++index) {
            ids.append(window.checkPage->titleList->item(index)->data(Qt::UserRole).toString());
        }
        return ids;
    };
    QCOMPARE(listed(), (QStringList{"t1", "t2", "t3", "t4", "t5"}));
    window.checkPage->filterChips.value(QStringLiteral("changes"))->click();
    QCOMPARE(window.checkPage->currentFilter, QStringLiteral("changes"));
    QCOMPARE(listed(), (QStringList{"t1", "t4"}));
    window.checkPage->filterChips.value(QStringLiteral("attention"))->click();
    QCOMPARE(listed(), (QStringList{"t3", "t5"}));
    window.checkPage->filterChips.value(QStringLiteral("accepted"))->click();
    QCOMPARE(listed(), QStringList{"t1"});
    // The chip numbers count every title whatever the filter.
    QCOMPARE(chipTexts(window),
             (QStringList{"Все · 5", "Правки · 2", "Внимание · 2", "Принятые · 1"}));

    // A group without titles shows the grey placeholder, which cannot be selected.
    window.applySnapshot(samples::checked());
    // The filter is still «Принятые» from the click above, and a new Snapshot does not reset it.
    // This Snapshot has no accepted title, so the single row left is the placeholder.
    QCOMPARE(window.checkPage->titleList->count(), 1);
    QListWidgetItem* placeholder = window.checkPage->titleList->item(0);
    QCOMPARE(placeholder->text(), QStringLiteral("В этой группе титров нет."));
    // Without any item flags the row can be neither selected nor activated, so it never becomes
    // the selected title. It also carries no preview data, unlike a title's card.
    QCOMPARE(placeholder->flags(), Qt::NoItemFlags);
    QCOMPARE(placeholder->foreground().color(), QColor(QStringLiteral("#8ca2bc")));
    QVERIFY(!placeholder->data(CardPreviewRole).isValid());
    QVERIFY(window.checkPage->selectedTitleId.isEmpty());

    // The filter is set back to «Все» before the empty Snapshot, so that the next text is the one
    // for a session without titles and not the one for a group that happens to be empty.
    window.checkPage->filterChips.value(QStringLiteral("all"))->click();
    window.applySnapshot(samples::noScan());
    QCOMPARE(window.checkPage->titleList->item(0)->text(),
             QStringLiteral("Обновите таймлайн, чтобы увидеть титры."));
    // Changing filters and showing Snapshots is local to the window; the engine hears nothing of
    // it.
    QCOMPARE(spy.count(), 0);
}

// Selection follows the id of the title, not its row. The list is rebuilt on a new Snapshot and on
// a filter change, so the current row, the drawn selection and selectedTitleId could drift apart;
// the test compares the three after each rebuild.
void ReviewTest::selectionSurvivesRebuilds() {
    MainWindow window;
    window.applySnapshot(samples::checked());
    QListWidget* list = window.checkPage->titleList;
    // Row 3 is t4, which is neither the first nor the last title. If a rebuild fell back to the
    // first row, the checks after the next Snapshot would show it.
    list->setCurrentRow(3);
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t4"));
    // The card of the current row is the one drawn selected.
    QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(3)});

    // A new Snapshot keeps the title selected while it is listed.
    window.applySnapshot(samples::accepted());
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t4"));
    QCOMPARE(list->currentRow(), 3);
    QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(3)});

    // A filter that hides it selects the first listed title.
    window.checkPage->filterChips.value(QStringLiteral("attention"))->click();
    // The filter leaves t3 and t5. t4 is not among them, so the selection moves to row 0, which is
    // t3, and the comparison panel never shows a title that the list hides.
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t3"));
    QCOMPARE(list->currentRow(), 0);
    QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(0)});
}

// The proposals an apply left undecided read «Не применено» on their cards, are what the chip
// «Правки» lists and counts, and are what the summary counts as not applied; the ones the
// user skipped stay skipped.
void ReviewTest::afterAnApplyTheCardsChipsAndSummaryAgree() {
    // Runs one Snapshot through the cards, the filter, the chip, the summary and the comparison
    // panel. These places must agree on what was not applied: here t4 and t6, which gives the 2 in
    // the chip and in the summary.
    MainWindow window;
    window.applySnapshot(samples::appliedLeavingUndecided());
    // Joins id, badge and preview of a row into one string, so a failed comparison names the title
    // together with what its card said. The preview shows an arrow where a change is still worth
    // seeing; an applied or skipped title shows a single text.
    const auto cards = [&window] {
        QStringList texts;
        for (int row = 0; row < window.checkPage->titleList->count(); ++row) {
            const QListWidgetItem* item = window.checkPage->titleList->item(row);
            texts.append(item->data(Qt::UserRole).toString() + QStringLiteral(" | ") +
                         item->data(CardBadgeRole).toString() + QStringLiteral(" | ") +
                         item->data(CardPreviewRole).toString());
        }
        return texts;
    };
    // t7 was skipped by the user and keeps «Пропущено», whereas t4 and t6 never got a decision and
    // read «Не применено». The difference is what keeps t7 out of the filter and the counts
    // checked next.
    QCOMPARE(cards(), (QStringList{
                          "t1 | Применено | Привет, мир",
                          "t2 | Без замечаний | Река течёт на север",
                          "t3 | Нужна проверка | Зделано в 2024 году",
                          "t4 | Не применено | Титры сняты с эфира → Титры сняты с эфира.",
                          "t5 | Сбой проверки | Конец",
                          "t6 | Не применено | Один дома → Одна дома",
                          "t7 | Пропущено | Двое",
                      }));
    window.checkPage->filterChips.value(QStringLiteral("changes"))->click();
    QCOMPARE(cards(), (QStringList{
                          "t4 | Не применено | Титры сняты с эфира → Титры сняты с эфира.",
                          "t6 | Не применено | Один дома → Одна дома",
                      }));
    QCOMPARE(chipTexts(window).at(1), QStringLiteral("Правки · 2"));
    QVERIFY2(window.checkPage->reviewSummary->text().contains(QStringLiteral("не применено: 2")),
             qPrintable(window.checkPage->reviewSummary->text()));

    // The comparison says why the proposal can no longer be decided and what reviews it.
    window.checkPage->titleList->setCurrentRow(1);
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t6"));
    QCOMPARE(window.checkPage->beforeText->toPlainText(), QStringLiteral("Один дома"));
    QCOMPARE(window.checkPage->afterText->toPlainText(), QStringLiteral("Одна дома"));
    // The reason why nothing can be decided any more comes first, and the checker's own
    // explanation follows on its own line. In a live session the way forward is a new scan, so the
    // text names the button for it.
    QCOMPARE(window.checkPage->explanationText->text(),
             QStringLiteral("Это предложение осталось без решения и не записано в копию "
                            "проекта. Чтобы рассмотреть его, нажмите «Обновить таймлайн» и "
                            "проверьте титры заново.\nИсправлено согласование."));
    QVERIFY(!button(window, "acceptButton")->isEnabled());
    QVERIFY(!button(window, "skipButton")->isEnabled());
    QVERIFY(!button(window, "manualButton")->isEnabled());

    // The same review, now with the project source set to drp. The nested object is a copy and has
    // to be inserted back. The filter and t6 stay selected across the Snapshot, so only the advice
    // changes: it speaks of reading the project file again instead of refreshing the timeline.
    QJsonObject fromFile = samples::appliedLeavingUndecided();
    QJsonObject project = fromFile.value(QStringLiteral("project")).toObject();
    project.insert(QStringLiteral("source"), QStringLiteral("drp"));
    fromFile.insert(QStringLiteral("project"), project);
    window.applySnapshot(fromFile);
    QCOMPARE(window.checkPage->explanationText->text(),
             QStringLiteral("Это предложение осталось без решения и не записано в новый файл "
                            "DRP. Рассмотреть его можно после нового чтения файла проекта и "
                            "новой проверки.\nИсправлено согласование."));
}

// A hundred titles show how the card number is padded: 1 becomes 01, 10 stays 10 and 100 keeps its
// three digits.
void ReviewTest::cardsShowNumberPlaceBadgeAndPreview() {
    QList<Title> titles;
    for (int index = 1; index <= 100; ++index) {
        titles.append({QString::number(index), QStringLiteral("Текст %1").arg(index), QString()});
    }
    // The first title gets the two kinds of line break, a carriage return with a line feed in the
    // original and a lone line feed in the proposal. Both must appear as one arrow in the preview.
    // The last two values are the track and the start frame, from which the card makes "S2 · кадр
    // 77".
    titles[0] = {QStringLiteral("1"),           QStringLiteral("Превет\r\nмир"),
                 QStringLiteral("Привет\nмир"), QStringLiteral("ok"),
                 QStringLiteral("pending"),     true,
                 QStringLiteral("S2"),          77};
    MainWindow window;
    window.applySnapshot(samples::withTitles(titles));
    const auto card = [&window](int row) {
        const QListWidgetItem* item = window.checkPage->titleList->item(row);
        return QStringList{
            item->data(CardNumberRole).toString(), item->data(CardPlaceRole).toString(),
            item->data(CardBadgeRole).toString(), item->data(CardPreviewRole).toString()};
    };
    QCOMPARE(card(0), (QStringList{"01", "S2 · кадр 77", "Предложена правка",
                                   "Превет ↵ мир → Привет ↵ мир"}));
    QCOMPARE(card(9).first(), QStringLiteral("10"));
    QCOMPARE(card(99).first(), QStringLiteral("100"));
    QCOMPARE(card(99).at(3), QStringLiteral("Текст 100"));
    // The tooltip gives the original text with its line breaks untouched, so the user can read
    // what the one-line preview had to flatten or cut.
    QListWidgetItem* item = window.checkPage->titleList->item(0);
    QCOMPARE(item->toolTip(), QStringLiteral("Превет\r\nмир"));
    QCOMPARE(item->data(Qt::UserRole).toString(), QStringLiteral("1"));
}

// The badge text is chosen from the review decision first and from the check status after it,
// while the colour follows the status in some cases. The rows keep the two apart by giving the
// expected text and the expected colour separately.
void ReviewTest::badges_data() {
    QTest::addColumn<QJsonObject>("row");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("style");
    const auto row = [](const QString& status, const QString& review, const QString& proposed) {
        return samples::titleRow(
            {QStringLiteral("a"), QStringLiteral("текст"), proposed, status, review});
    };
    QTest::newRow("applied") << row("ok", "applied", "Текст") << "Применено"
                             << "color:#9cc6f6;";
    QTest::newRow("accepted") << row("ok", "accepted", "Текст") << "Принято"
                              << "color:#80e7b7;";
    QTest::newRow("rejected") << row("ok", "rejected", "Текст") << "Пропущено"
                              << "color:#9cc6f6;";
    QTest::newRow("checking") << row("checking", "", "") << "Проверяется"
                              << "color:#9cc6f6;";
    QTest::newRow("warning") << row("warning", "", "") << "Нужна проверка"
                             << "color:#eac884;";
    // Here text and colour come from different sources: the user's decision sets the text to
    // «Принято», and the warning status keeps its yellow instead of the green of an accepted ok
    // title.
    QTest::newRow("warning and accepted") << row("warning", "accepted", "") << "Принято"
                                          << "color:#eac884;";
    QTest::newRow("error") << row("error", "", "") << "Сбой проверки"
                           << "color:#f1a1aa;";
    QTest::newRow("manual") << row("manual", "pending", "Текст") << "Ручная правка"
                            << "color:#9cc6f6;";
    QTest::newRow("ok with a change") << row("ok", "pending", "Текст") << "Предложена правка"
                                      << "color:#9cc6f6;";
    // A pending proposal on a title that can no longer be edited is what an apply leaves behind.
    // The same object is then given the manual status, because both kinds must read alike once
    // nothing can be decided about them.
    QJsonObject undecided = row("ok", "pending", "Текст");
    undecided.insert(QStringLiteral("editable"), false);
    QTest::newRow("left undecided by an apply") << undecided << "Не применено"
                                                << "color:#9cc6f6;";
    undecided.insert(QStringLiteral("status"), QStringLiteral("manual"));
    QTest::newRow("manual edit left undecided by an apply") << undecided << "Не применено"
                                                            << "color:#9cc6f6;";
    // The proposal is the same as the original text, so there is nothing to correct although a
    // proposal is present. The comparison of the texts decides this, not whether the field is
    // filled.
    QTest::newRow("ok unchanged") << row("ok", "", "текст") << "Без замечаний"
                                  << "color:#9cc6f6;";
    QTest::newRow("unchecked") << row("unchecked", "", "") << "Не проверен"
                               << "color:#9cc6f6;";
    QTest::newRow("missing status")
        << QJsonObject{{QStringLiteral("id"), QStringLiteral("a")}} << "Не проверен"
        << "color:#9cc6f6;";
}

// The badge is checked twice, from titleBadge directly and from the card that the window builds,
// so a card that worked out its own text would be noticed. The colour is taken from the card and
// wrapped in the style form that the rows use.
void ReviewTest::badges() {
    QFETCH(QJsonObject, row);
    QFETCH(QString, badge);
    QFETCH(QString, style);
    QCOMPARE(titleBadge(row), badge);
    MainWindow window;
    window.applySnapshot(withTitle(row));
    const QListWidgetItem* card = window.checkPage->titleList->item(0);
    QCOMPARE(card->data(CardBadgeRole).toString(), badge);
    QCOMPARE(QStringLiteral("color:%1;").arg(card->data(CardBadgeColourRole).toString()), style);
}

// A proposal is open while the user can still decide on it. The base row satisfies that, and the
// following rows break one condition at a time: editable, not applied, a text that differs from
// the original, and a status of ok or manual.
void ReviewTest::openProposals_data() {
    QTest::addColumn<QJsonObject>("row");
    QTest::addColumn<bool>("open");
    const Title base{QStringLiteral("a"), QStringLiteral("текст"), QStringLiteral("Текст"),
                     QStringLiteral("ok"), QStringLiteral("pending")};
    QTest::newRow("ok with a change") << samples::titleRow(base) << true;
    Title manual = base;
    manual.status = QStringLiteral("manual");
    QTest::newRow("manual") << samples::titleRow(manual) << true;
    Title readOnly = base;
    readOnly.editable = false;
    QTest::newRow("read-only") << samples::titleRow(readOnly) << false;
    Title applied = base;
    applied.review = QStringLiteral("applied");
    QTest::newRow("applied") << samples::titleRow(applied) << false;
    Title same = base;
    same.proposed = same.original;
    QTest::newRow("proposal equals the original") << samples::titleRow(same) << false;
    Title warning = base;
    warning.status = QStringLiteral("warning");
    QTest::newRow("warning") << samples::titleRow(warning) << false;
    // An explicit false in checked closes the proposal, but a missing key does not. The second row
    // removes the key from the same object, so the two results differ by nothing else.
    QJsonObject notChecked = samples::titleRow(base);
    notChecked.insert(QStringLiteral("checked"), false);
    QTest::newRow("ok but not checked") << notChecked << false;
    notChecked.remove(QStringLiteral("checked"));
    QTest::newRow("checked missing") << notChecked << true;
    // The original is given under text instead of original_text, and the id is a number. Since the
    // proposal equals that text, the expected answer is false; if the fallback to text were
    // missing, the original would be empty, the texts would differ and the proposal would count as
    // open.
    QJsonObject textOnly{{QStringLiteral("id"), 7},
                         {QStringLiteral("text"), QStringLiteral("текст")},
                         {QStringLiteral("proposed_text"), QStringLiteral("текст")},
                         {QStringLiteral("status"), QStringLiteral("manual")}};
    QTest::newRow("original from text") << textOnly << false;
}

void ReviewTest::openProposals() {
    QFETCH(QJsonObject, row);
    QFETCH(bool, open);
    QCOMPARE(isOpenProposal(row), open);
}

// The maximum includes the ellipsis. With 47 letters and a maximum of 46 the result is 45 letters
// and the ellipsis, 46 characters together, while a text of exactly 46 is left whole.
void ReviewTest::compactText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QString>("expected");
    const QString long47 = QString(47, QLatin1Char('a'));
    QTest::newRow("cut to the maximum") << long47 << 46 << QString(45, QLatin1Char('a')) + "…";
    QTest::newRow("exactly the maximum")
        << QString(46, QLatin1Char('a')) << 46 << QString(46, QLatin1Char('a'));
    QTest::newRow("line breaks") << "один\r\nдва" << 46 << "один ↵ два";
    // Line breaks are replaced before the length is measured. "ab\ncd" becomes "ab ↵ cd", which is
    // 7 characters; with a maximum of 5 the first 4 stay and the ellipsis takes the fifth place.
    QTest::newRow("arrow counts in the length") << "ab\ncd" << 5 << "ab ↵…";
}

void ReviewTest::compactText() {
    QFETCH(QString, text);
    QFETCH(int, maximum);
    QFETCH(QString, expected);
    // The leading colons are needed because the test method has the same name as the function and
    // would hide it inside the class.
    QCOMPARE(::compactText(text, maximum), expected);
}

// ---- Comparison panel ----

void ReviewTest::changeMarks_data() {
    // Marks are half-open ranges of what lies between the common start and the common end of the
    // two texts. From "abc" to "abXc" the start "ab" and the end "c" are shared, so the mark is 2
    // to 3 in the new text and there is none in the old one.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("status");
    QTest::addColumn<Ranges>("beforeMarks");
    QTest::addColumn<Ranges>("afterMarks");
    QTest::addColumn<QString>("shownAfter");
    QTest::newRow("insertion") << "abc"
                               << "abXc"
                               << "ok" << Ranges{} << Ranges{{2, 3}} << "abXc";
    QTest::newRow("deletion") << "abXc"
                              << "abc"
                              << "ok" << Ranges{{2, 3}} << Ranges{} << "abc";
    // Any of the three letters could be called the deleted one. The common start is taken as far
    // as it goes, here two letters, so the mark is the last letter and the start and the end never
    // overlap.
    QTest::newRow("repeated letters") << "aaa"
                                      << "aa"
                                      << "ok" << Ranges{{2, 3}} << Ranges{} << "aa";
    QTest::newRow("empty before") << ""
                                  << "abc"
                                  << "manual" << Ranges{} << Ranges{{0, 3}} << "abc";
    QTest::newRow("replacement") << "Превет"
                                 << "Привет"
                                 << "ok" << Ranges{{2, 3}} << Ranges{{2, 3}} << "Привет";
    QTest::newRow("after a two-character line break")
        << "один\r\nдва"
        << "один\r\nдве"
        << "ok" << Ranges{{7, 8}} << Ranges{{7, 8}} << "один\r\nдве";
    QTest::newRow("identical") << "abc"
                               << "abc"
                               << "ok" << Ranges{} << Ranges{} << "abc";
    // An ok title without a proposal needs no correction, so the right box repeats the original
    // instead of staying empty, which would look like a proposal to delete the text.
    QTest::newRow("ok without proposal shows the original")
        << "abc"
        << ""
        << "ok" << Ranges{} << Ranges{} << "abc";
    // A warning means that the result was not accepted, so even a proposal that differs is not
    // shown and nothing is marked on either side.
    QTest::newRow("warning shows nothing after") << "abc"
                                                 << "abd"
                                                 << "warning" << Ranges{} << Ranges{} << "";
}

// Shows one title and compares the text and the marks of both boxes. The unchanged title shown at
// the end makes sure that marks belong to the title on display and do not stay in the editor when
// its text is replaced.
void ReviewTest::changeMarks() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, status);
    QFETCH(Ranges, beforeMarks);
    QFETCH(Ranges, afterMarks);
    QFETCH(QString, shownAfter);
    MainWindow window;
    window.applySnapshot(samples::noScan());
    window.applySnapshot(withTitle(samples::titleRow(
        {QStringLiteral("a"), before, after, status, QStringLiteral("pending")})));
    // The editors show a carriage return and line feed as one line break.
    QCOMPARE(window.checkPage->beforeText->toPlainText(), QString(before).replace("\r\n", "\n"));
    QCOMPARE(window.checkPage->afterText->toPlainText(), QString(shownAfter).replace("\r\n", "\n"));
    QCOMPARE(marks(window.checkPage->beforeText), beforeMarks);
    QCOMPARE(marks(window.checkPage->afterText), afterMarks);
    // The colours are read from the first mark, which exists only when marks are expected, hence
    // the condition. Added text is green and removed text is red; the colours are part of what the
    // user relies on to tell the two apart.
    if (!afterMarks.isEmpty()) {
        const QTextCharFormat format =
            window.checkPage->afterText->extraSelections().first().format;
        QCOMPARE(format.background().color(), QColor(QStringLiteral("#195941")));
        QCOMPARE(format.foreground().color(), QColor(QStringLiteral("#b5f7d4")));
    }
    if (!beforeMarks.isEmpty()) {
        const QTextCharFormat format =
            window.checkPage->beforeText->extraSelections().first().format;
        QCOMPARE(format.background().color(), QColor(QStringLiteral("#713346")));
        QCOMPARE(format.foreground().color(), QColor(QStringLiteral("#ffd2db")));
    }
    // A later title without changes clears the earlier marks.
    window.applySnapshot(withTitle(samples::titleRow(
        {QStringLiteral("b"), QStringLiteral("x"), QStringLiteral("x"), QStringLiteral("ok")})));
    QVERIFY(window.checkPage->beforeText->extraSelections().isEmpty());
    QVERIFY(window.checkPage->afterText->extraSelections().isEmpty());
}

// The text under the comparison is put together from the status, the decision, whether the title
// can be edited, and the explanation that came with it. The rows fix which of these wins and which
// are joined on separate lines.
void ReviewTest::explanations_data() {
    QTest::addColumn<QJsonObject>("row");
    QTest::addColumn<QString>("explanation");
    const auto row = [](const QString& status, const QString& proposed, const QString& explanation,
                        bool editable = true) {
        return samples::titleRow({QStringLiteral("a"), QStringLiteral("abc"), proposed, status,
                                  QString(), editable, QStringLiteral("V1"), 0, explanation});
    };
    QTest::newRow("unchecked") << row("unchecked", "", "") << "Титр ещё не проверен.";
    QTest::newRow("checking wins over an explanation")
        << row("checking", "", "причина") << "Проверка выполняется…";
    QTest::newRow("explanation as given")
        << row("ok", "abd", "Исправлена ошибка.") << "Исправлена ошибка.";
    QTest::newRow("ok unchanged") << row("ok", "abc", "")
                                  << "Проверка завершена. Изменения не требуются.";
    QTest::newRow("ok with a change")
        << row("ok", "abd", "") << "Предложенное исправление готово к согласованию.";
    QTest::newRow("manual") << row("manual", "abd", "")
                            << "Ручная правка. Подтвердите её перед записью в проект.";
    QTest::newRow("warning without explanation")
        << row("warning", "", "")
        << "Результат проверки этого титра не принят. Проверьте его сами или исправьте вручную.";
    // The number of attempts is taken out of the checker's sentence and put into the advice:
    // "Попыток: 3" gives «за 3 попытки» and "Попыток: 1" gives «с одной попытки». A reason without
    // a number, as in the acceptance row, leads to the general advice that the result was not
    // accepted.
    QTest::newRow("error after three attempts")
        << row("error", "", "Проверка не подтверждена. Попыток: 3. Модель вернула не JSON")
        << "Модель не смогла проверить этот титр за 3 попытки. Проверьте его сами или исправьте "
           "вручную.";
    QTest::newRow("warning after one attempt")
        << row("warning", "", "Проверка не подтверждена. Попыток: 1. Титр слишком длинный")
        << "Модель не смогла проверить этот титр с одной попытки. Проверьте его сами или "
           "исправьте вручную.";
    QTest::newRow("error of the acceptance")
        << row("error", "", "Нет единственного подтверждённого ответа для этого титра.")
        << "Результат проверки этого титра не принят. Проверьте его сами или исправьте вручную.";
    // The decision does not replace the advice; it is added as a second line. The user still sees
    // what went wrong and also that the title will stay as it is.
    QJsonObject skipped =
        row("error", "", "Проверка не подтверждена. Попыток: 3. Модель вернула не JSON");
    skipped.insert(QStringLiteral("review"), QStringLiteral("rejected"));
    QTest::newRow("a skipped failed title")
        << skipped
        << "Модель не смогла проверить этот титр за 3 попытки. Проверьте его сами или исправьте "
           "вручную.\nВы пропустили этот титр: он останется как есть.";
    // Adds a decision to a row whose texts differ, "abc" and "abd", so that a real proposal stands
    // behind the review state. The last argument tells an active review from one closed by an
    // apply.
    const auto reviewed = [&row](const QString& status, const QString& review,
                                 const QString& explanation, bool editable) {
        QJsonObject title = row(status, "abd", explanation, editable);
        title.insert(QStringLiteral("review"), review);
        title.insert(QStringLiteral("has_proposal"), true);
        return title;
    };
    // The explanation stored with a manual edit asks the user to accept it, which would be wrong
    // once a decision was made. Accepted, skipped and applied edits therefore get a text of their
    // own, while a checker's explanation is kept below the status line in the applied and
    // undecided rows.
    QTest::newRow("manual accepted")
        << reviewed("manual", "accepted", "Ручная правка. Примите её перед применением.", true)
        << "Ручная правка принята. Она будет записана при применении.";
    QTest::newRow("manual skipped")
        << reviewed("manual", "rejected", "Ручная правка. Примите её перед применением.", true)
        << "Ручная правка пропущена и не будет записана.";
    QTest::newRow("manual applied")
        << reviewed("manual", "applied", "Ручная правка. Примите её перед применением.", false)
        << "Исправление записано в копию проекта в Resolve.";
    QTest::newRow("proposal applied")
        << reviewed("ok", "applied", "Исправлена ошибка.", false)
        << "Исправление записано в копию проекта в Resolve.\nИсправлена ошибка.";
    QTest::newRow("proposal left undecided by an apply")
        << reviewed("ok", "pending", "Исправлена ошибка.", false)
        << "Это предложение осталось без решения и не записано в копию проекта. Чтобы "
           "рассмотреть его, нажмите «Обновить таймлайн» и проверьте титры заново.\nИсправлена "
           "ошибка.";
    QTest::newRow("read-only unchecked")
        << row("unchecked", "", "", false)
        << "Титр ещё не проверен.\nЭтот текст доступен только для чтения.";
}

void ReviewTest::explanations() {
    QFETCH(QJsonObject, row);
    QFETCH(QString, explanation);
    MainWindow window;
    // Before any Snapshot the panel invites the user to choose a title. Checking it first also
    // shows that the text compared afterwards was written by applySnapshot.
    QCOMPARE(window.checkPage->explanationText->text(),
             QStringLiteral("Выберите титр. После проверки здесь появится объяснение результата."));
    window.applySnapshot(withTitle(row));
    QCOMPARE(window.checkPage->explanationText->text(), explanation);
}

// A title the check could not settle says what to do; the checker's own reason waits under
// «Подробнее», and the title can be skipped, not accepted.
void ReviewTest::failedTitleDetailsAndSkip() {
    // The window has to be shown, because isVisible is false for a child of a hidden window
    // whatever the page itself has decided. Without it the checks that something is hidden would
    // prove nothing.
    MainWindow window;
    window.show();
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::checked());
    window.checkPage->titleList->setCurrentRow(rowOfTitle(window, QStringLiteral("t3")));
    CheckPage& page = *window.checkPage;
    QVERIFY(page.detailsToggle->isVisible());
    QVERIFY(!page.explanationDetails->isVisible());
    // The details start hidden and open on a click. The advice comes first for the user, and the
    // checker's own wording is there for those who ask for it.
    page.detailsToggle->click();
    QVERIFY(page.explanationDetails->isVisible());
    QCOMPARE(page.explanationDetails->text(), QStringLiteral("Ответ модели не подтверждён."));
    QVERIFY(button(window, "skipButton")->isEnabled());
    QVERIFY(!button(window, "acceptButton")->isEnabled());
    button(window, "skipButton")->click();
    // Skipping a failed title sends the same review request as rejecting a proposal, although this
    // title has no proposal. The engine is told by the id and the decision alone.
    QCOMPARE(requests(spy), (QList<Request>{{"review", {{"id", "t3"}, {"decision", "rejected"}}}}));

    // Skipped, it reads so on its card and can no longer be skipped.
    QList<Title> titles = samples::checkedTitles();
    // Index 2 is t3. The new Snapshot plays the part of the engine's answer: the card and the
    // button follow what the Snapshot says, not the click that went before.
    titles[2].review = QStringLiteral("rejected");
    window.applySnapshot(samples::withTitles(titles));
    QCOMPARE(page.titleList->item(2)->data(CardBadgeRole).toString(), QStringLiteral("Пропущено"));
    QVERIFY(!button(window, "skipButton")->isEnabled());
    // A title without a problem shows no details.
    page.titleList->setCurrentRow(rowOfTitle(window, QStringLiteral("t2")));
    QVERIFY(!page.detailsToggle->isVisible());
    QVERIFY(!page.explanationDetails->isVisible());
}

// The position counts within the filtered list and not within the whole session: row 1 of the two
// titles that need attention reads «2 из 2».
void ReviewTest::metaLineAndPosition() {
    MainWindow window;
    QCOMPARE(window.checkPage->comparisonPosition->text(), QStringLiteral("—"));
    window.applySnapshot(samples::checked());
    QCOMPARE(window.checkPage->comparisonMeta->text(),
             QStringLiteral("V1 · Text+ · кадры 120–168"));
    QCOMPARE(window.checkPage->comparisonPosition->text(), QStringLiteral("1 из 5"));
    window.checkPage->filterChips.value(QStringLiteral("attention"))->click();
    window.checkPage->titleList->setCurrentRow(1);
    QCOMPARE(window.checkPage->comparisonPosition->text(), QStringLiteral("2 из 2"));

    // A track given as a number and no frames: only the kind is shown.
    window.applySnapshot(withTitle(QJsonObject{{QStringLiteral("id"), QStringLiteral("a")},
                                               {QStringLiteral("track"), 3},
                                               {QStringLiteral("kind"), QStringLiteral("Text")}}));
    // The filter «Внимание» is still active and does not list a title without a status. Switching
    // to «Все» lists and selects it, and only then does the line above the comparison describe it.
    window.checkPage->filterChips.value(QStringLiteral("all"))->click();
    QCOMPARE(window.checkPage->comparisonMeta->text(), QStringLiteral("Text"));
}

// The buttons stop at the ends and do not wrap round. After one step to t2, six more steps would
// pass the end of a list of five, and the selection must rest on row 4.
void ReviewTest::previousAndNextStayInTheList() {
    MainWindow window;
    window.applySnapshot(samples::checked());
    button(window, "previousTitle")->click();
    QCOMPARE(window.checkPage->titleList->currentRow(), 0);
    button(window, "nextTitle")->click();
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t2"));
    for (int step = 0; step < 6; ++step) {
        button(window, "nextTitle")->click();
    }
    QCOMPARE(window.checkPage->titleList->currentRow(), 4);
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t5"));
}

// ---- Requests ----

void ReviewTest::clicksSendRequests() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::checked());
    // The review holds proposals and a manual edit: the scan, the new check and accepting all
    // ask first (guardsBeforeTheReviewIsLost).
    ModalScript answers;
    // The answers are queued in the order in which the questions will come: the scan, the new
    // check, then accepting all. The other clicks below ask nothing, so reordering the clicks
    // means reordering these answers.
    answers.press(QStringLiteral("discardReviewButton"))
        .press(QStringLiteral("discardReviewButton"))
        .press(QStringLiteral("acceptEveryButton"));
    button(window, "scanButton")->click();
    // Choosing a mode is remembered for the next check and sends nothing; the count is still the
    // one scan. The mode appears later in the parameters of the check.
    button(window, "mode_spelling")->click();
    QCOMPARE(spy.count(), 1);
    button(window, "checkButton")->click();
    // No engine answers here, so the window keeps showing the first Snapshot and stays idle. That
    // is why t1 is still selected and undecided, and why one click after another can go out
    // without waiting.
    button(window, "acceptButton")->click();
    window.checkPage->titleList->setCurrentRow(3);
    button(window, "skipButton")->click();
    button(window, "acceptAllButton")->click();
    QVERIFY(answers.finished());
    // The index is looked up by the model id stored as item data, so the test does not depend on
    // captions or on the order of the models. Changing the index in code counts as a choice of the
    // user here and is sent; a change made while showing a Snapshot is not, which
    // renderingSendsNothing checks.
    window.checkPage->modelSelector->setCurrentIndex(
        window.checkPage->modelSelector->findData(QStringLiteral("27b")));
    QCOMPARE(requests(spy), (QList<Request>{
                                {"scan", {}},
                                {"check", {{"mode", "spelling"}, {"model", "9b"}}},
                                {"review", {{"id", "t1"}, {"decision", "accepted"}}},
                                {"review", {{"id", "t4"}, {"decision", "rejected"}}},
                                {"review_all", {{"decision", "accepted"}}},
                                {"model_select", {{"model", "27b"}}},
                            }));
}

// ---- The review is the user's work ----

void ReviewTest::guardsBeforeTheReviewIsLost_data() {
    // A question is due when an action would throw away work. A scan replaces the titles, so
    // checked titles, proposals, decisions and manual edits count as work; a new check makes
    // results anew, so it asks for the sake of decisions and manual edits. The expected counts
    // follow the same split: the question before a check does not mention checked titles.
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<QString>("control");
    // The button the test presses in the question; empty: no question is expected.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("counts");
    QTest::addColumn<QStringList>("sent");
    QList<Title> pendingOnly{{QStringLiteral("t1"), QStringLiteral("Превет"),
                              QStringLiteral("Привет"), QStringLiteral("ok"),
                              QStringLiteral("pending")}};
    // This session lists no titles of its own; the counts come from the kept_ values of the
    // project. They say 4 checked, 3 proposals and 1 decision, and the question must repeat these
    // numbers, with 0 manual edits since none are given.
    QJsonObject kept = samples::liveDisconnected();
    QJsonObject project = kept.value(QStringLiteral("project")).toObject();
    project.insert(QStringLiteral("kept_project"), QStringLiteral("Фильм о реке"));
    project.insert(QStringLiteral("kept_timeline"), QStringLiteral("Монтаж 3"));
    project.insert(QStringLiteral("kept_proposals"), 3);
    project.insert(QStringLiteral("kept_decisions"), 1);
    project.insert(QStringLiteral("kept_checked"), 4);
    kept.insert(QStringLiteral("project"), project);

    // A check that found nothing to correct: its results took the model's time all the same.
    const QJsonObject nothingToCorrect = samples::withTitles(
        {{QStringLiteral("t1"), QStringLiteral("Река"), QStringLiteral("Река"),
          QStringLiteral("ok")},
         {QStringLiteral("t2"), QStringLiteral("Лес"), QStringLiteral("Лес"), QStringLiteral("ok")},
         {QStringLiteral("t3"), QStringLiteral("Поле"), QString(), QStringLiteral("warning")}});

    QTest::newRow("a scan with nothing checked") << samples::scanned() << "scanButton"
                                                 << ""
                                                 << "" << QStringList{"scan"};
    // The proposals are t1 and t4, which gives 2, and one of them is counted again as a manual
    // edit. The 2 checked titles are those that the model settled: the warning, the failure and
    // the manual edit are not among them, so this number is lower than the 3 of the summary.
    QTest::newRow("a scan over proposals, the user goes on")
        << samples::checked() << "scanButton"
        << "discardReviewButton"
        << "Будет потеряно: проверенных титров — 2, предложений — 2, ваших решений — 0, ручных "
           "правок — 1."
        << QStringList{"scan"};
    QTest::newRow("a scan over decisions, the user keeps them")
        << samples::accepted() << "scanButton"
        << "keepReviewButton"
        << "Будет потеряно: проверенных титров — 2, предложений — 2, ваших решений — 1, ручных "
           "правок — 1."
        << QStringList{};
    // No proposal and no decision exists, yet the scan asks, because two results would be lost.
    // The third title has a warning and is not counted as checked.
    QTest::newRow("a scan over checked titles only, the user keeps them")
        << nothingToCorrect << "scanButton"
        << "keepReviewButton"
        << "Будет потеряно: проверенных титров — 2, предложений — 0, ваших решений — 0, ручных "
           "правок — 0."
        << QStringList{};
    // Once applied, the review has done its work; only proposals nobody decided on remain.
    QTest::newRow("a scan after the apply") << samples::applied() << "scanButton"
                                            << ""
                                            << "" << QStringList{"scan"};
    // The applied corrections are safe in the copy, so the question no longer speaks of checked
    // titles. It is asked at all because two proposals never got a decision.
    QTest::newRow("a scan after an apply that left proposals undecided")
        << samples::appliedLeavingUndecided() << "scanButton"
        << "keepReviewButton"
        << "Будет потеряно: предложений — 2, ваших решений — 0, ручных правок — 0."
        << QStringList{};
    QTest::newRow("a scan over a review kept aside")
        << kept << "scanButton"
        << "keepReviewButton"
        << "Будет потеряно: проверенных титров — 4, предложений — 3, ваших решений — 1, ручных "
           "правок — 0."
        << QStringList{};
    // The proposal is open but nobody has decided on it, so a new check loses nothing that the
    // user did and starts without a question.
    QTest::newRow("a new check over undecided proposals")
        << samples::withTitles(pendingOnly) << "checkButton"
        << ""
        << "" << QStringList{"check"};
    QTest::newRow("a new check over checked titles only") << nothingToCorrect << "checkButton"
                                                          << ""
                                                          << "" << QStringList{"check"};
    QTest::newRow("a new check over decisions")
        << samples::accepted() << "checkButton"
        << "discardReviewButton"
        << "Будет потеряно: предложений — 2, ваших решений — 1, ручных правок — 1."
        << QStringList{"check"};
}

// Runs one click and compares the names of the requests with the row. Keeping the review must send
// nothing, and going on must send the action once. The parameters are left to clicksSendRequests.
void ReviewTest::guardsBeforeTheReviewIsLost() {
    QFETCH(QJsonObject, snapshot);
    QFETCH(QString, control);
    QFETCH(QString, answer);
    QFETCH(QString, counts);
    QFETCH(QStringList, sent);
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(snapshot);
    ModalScript script;
    QString asked;
    // An empty answer leaves the script without a step, so the row states that the click goes
    // straight through. With an answer, finished() below proves that the question did come.
    if (!answer.isEmpty()) {
        script.press(answer, &asked);
    }
    window.findChild<QPushButton*>(control)->click();
    QVERIFY(script.finished());
    QStringList actions;
    for (const Request& request : requests(spy)) {
        actions.append(request.first);
    }
    QCOMPARE(actions, sent);
    if (!counts.isEmpty()) {
        QVERIFY2(asked.contains(counts), qPrintable(asked));
    }
}

// Follows the third way out of the question: save a report first, then go on. The action waits for
// the engine's answer to the report, and the test plays that answer by calling handleResult.
void ReviewTest::theReportSavedFirstLetsTheActionGoOn() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::accepted());
    const QString path = m_folder.filePath(QStringLiteral("before-the-scan.json"));
    ModalScript script;
    script.press(QStringLiteral("reportFirstButton")).chooseFile(path);
    button(window, "scanButton")->click();
    QVERIFY(script.finished());
    // At this point the path was chosen but nothing was written yet. Sending the scan now could
    // destroy the review before the report holds it, so the export must stand alone in the list.
    QCOMPARE(requests(spy), (QList<Request>{{"export_report", {{"path", path}}}}));
    // Only a report that was written lets the scan go on.
    window.handleResult(QStringLiteral("export_report"),
                        QJsonObject{{"ok", true},
                                    {"message", "Отчёт сохранён."},
                                    {"report_path", path},
                                    {"snapshot", samples::accepted()}});
    // The scan follows from the event loop and not inside handleResult, so the test waits for the
    // second request instead of reading the count at once.
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(requests(spy).last(), (Request{"scan", {}}));

    // A refused report stops it; cancelling the file dialog sends nothing at all.
    ModalScript again;
    // The third step closes the message that reports the failure. That message appears during
    // handleResult, so its answer has to be queued before the button is clicked.
    again.press(QStringLiteral("reportFirstButton")).chooseFile(path).answer(QMessageBox::Ok);
    button(window, "scanButton")->click();
    QCOMPARE(spy.count(), 3);
    window.handleResult(QStringLiteral("export_report"),
                        QJsonObject{{"ok", false},
                                    {"error", "Укажите новое имя отчёта .json или .txt."},
                                    {"snapshot", samples::accepted()}});
    QVERIFY(again.finished());
    // The count is 3 after the first export, the scan and the second export. As the waiting action
    // would be sent from the event loop, the loop gets a moment to run before the test concludes
    // that nothing followed.
    QTest::qWait(20);
    QCOMPARE(spy.count(), 3);
    ModalScript cancelled;
    cancelled.press(QStringLiteral("reportFirstButton")).chooseFile(QString());
    button(window, "scanButton")->click();
    QVERIFY(cancelled.finished());
    // A successful report arriving later must not start the scan. Cancelling the file dialog has
    // ended the wait, so this answer belongs to no action and the count stays at 3.
    window.handleResult(QStringLiteral("export_report"),
                        QJsonObject{{"ok", true}, {"snapshot", samples::accepted()}});
    QTest::qWait(20);
    QCOMPARE(spy.count(), 3);
}

// Closing the window and changing the language lose the review just as a scan does, so they lead
// to the same question with the same buttons. Only its opening words differ, and the test tells
// the two cases apart by them.
void ReviewTest::closingAndTheLanguageAskToo() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.applySnapshot(samples::checked());
    ModalScript keep;
    QString asked;
    keep.press(QStringLiteral("keepReviewButton"), &asked);
    // close() returns after the question is answered. Keeping the review must cancel the close, so
    // the window is still visible afterwards.
    window.close();
    QVERIFY(keep.finished());
    QVERIFY(window.isVisible());
    QVERIFY2(asked.startsWith(QStringLiteral("Закрыть программу?")), qPrintable(asked));
    QVERIFY2(asked.contains(QStringLiteral("проверенных титров — 2")), qPrintable(asked));

    // The language restart asks in place of its own question and puts the selector back.
    ModalScript language;
    language.press(QStringLiteral("keepReviewButton"), &asked);
    QComboBox* selector = window.settingsPage->languageSelector;
    // The question comes up while the index is being changed. When the user keeps the review, the
    // selector has to return to the language in use; otherwise it would show a language that was
    // never applied.
    selector->setCurrentIndex(selector->findData(QStringLiteral("en")));
    QVERIFY(language.finished());
    QVERIFY2(asked.startsWith(QStringLiteral("Сменить язык?")), qPrintable(asked));
    QCOMPARE(selector->currentData().toString(), QStringLiteral("ru"));
    // A report asked for first that could not be written keeps the language and its selector.
    ModalScript reportFirst;
    reportFirst.press(QStringLiteral("reportFirstButton"))
        .chooseFile(m_folder.filePath(QStringLiteral("before-the-restart.json")))
        .answer(QMessageBox::Ok);
    selector->setCurrentIndex(selector->findData(QStringLiteral("en")));
    // While the report is on its way the selector keeps showing the new language, because the
    // change is only postponed. It goes back after the refusal, and it does so from the event
    // loop, hence the waiting comparison below.
    QCOMPARE(selector->currentData().toString(), QStringLiteral("en"));
    window.handleResult(QStringLiteral("export_report"),
                        QJsonObject{{"ok", false},
                                    {"error", "Укажите новое имя отчёта .json или .txt."},
                                    {"snapshot", samples::checked()}});
    QVERIFY(reportFirst.finished());
    QTRY_COMPARE(selector->currentData().toString(), QStringLiteral("ru"));
    QCOMPARE(uiLanguage(), QStringLiteral("ru"));

    ModalScript release;
    release.press(QStringLiteral("discardReviewButton"));
    window.close();
    QVERIFY(release.finished());
    QVERIFY(!window.isVisible());
}

// Accepting all would also turn the user's skips and undecided manual edits into acceptances. The
// mixed list holds one of each, t2 skipped and t3 edited by hand, beside t1 and t4, which are
// plain undecided proposals.
void ReviewTest::acceptAllAsksBeforeOverwritingDecisions_data() {
    QTest::addColumn<QList<Title>>("titles");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QList<Request>>("sent");
    const QList<Title> mixed{
        {QStringLiteral("t1"), QStringLiteral("Превет"), QStringLiteral("Привет"),
         QStringLiteral("ok"), QStringLiteral("pending")},
        {QStringLiteral("t2"), QStringLiteral("Корова"), QStringLiteral("Корова."),
         QStringLiteral("ok"), QStringLiteral("rejected")},
        {QStringLiteral("t3"), QStringLiteral("Конец"), QStringLiteral("Конец!"),
         QStringLiteral("manual"), QStringLiteral("pending")},
        {QStringLiteral("t4"), QStringLiteral("Река"), QStringLiteral("Реки"), QStringLiteral("ok"),
         QStringLiteral("pending")},
    };
    const QJsonObject all{{"decision", "accepted"}};
    QTest::newRow("all of them") << mixed << "acceptEveryButton"
                                 << QList<Request>{{"review_all", all}};
    // This choice leaves t2 and t3 alone, so it cannot use review_all. It names t1 and t4 one by
    // one in review_many, in the order of the list.
    QTest::newRow("only the undecided proposals of the check")
        << mixed << "acceptUndecidedButton"
        << QList<Request>{
               {"review_many",
                {{"items", QJsonArray{QJsonObject{{"id", "t1"}, {"decision", "accepted"}},
                                      QJsonObject{{"id", "t4"}, {"decision", "accepted"}}}}}}};
    QTest::newRow("kept as they are") << mixed << "keepDecisionsButton" << QList<Request>{};
    // The list is reduced to t1 and t4. There is nothing to overwrite, so the request goes out
    // without a question and as the same review_all as in the first row.
    QTest::newRow("nothing to overwrite asks nothing")
        << QList<Title>{mixed.at(0), mixed.at(3)} << "" << QList<Request>{{"review_all", all}};
}

// The numbers in the question are those of the mixed list: one skipped title and one manual edit
// without a decision. The row without a question does not use that list and is left out of the
// text comparison.
void ReviewTest::acceptAllAsksBeforeOverwritingDecisions() {
    QFETCH(QList<Title>, titles);
    QFETCH(QString, answer);
    QFETCH(QList<Request>, sent);
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::withTitles(titles));
    ModalScript script;
    QString asked;
    if (!answer.isEmpty()) {
        script.press(answer, &asked);
    }
    button(window, "acceptAllButton")->click();
    QVERIFY(script.finished());
    QCOMPARE(requests(spy), sent);
    if (!answer.isEmpty()) {
        QVERIFY2(asked.contains(QStringLiteral("Пропущено вами: 1, ручных правок без решения: 1.")),
                 qPrintable(asked));
    }
}

// The note describes the mode that is selected, beginning with the full check a new window starts
// with. Comparing just the opening words leaves the rest of the wording free to change.
void ReviewTest::theModeNoteFollowsTheMode() {
    MainWindow window;
    QLabel* note = window.checkPage->modeExplanation;
    QVERIFY(note->text().startsWith(QStringLiteral("Полная проверка включает")));
    button(window, "mode_spelling")->click();
    QVERIFY(note->text().startsWith(QStringLiteral("Орфография исправляет только")));
    button(window, "mode_style")->click();
    QVERIFY(note->text().startsWith(QStringLiteral("Редактура может менять")));
}

// At 1280 x 800 a long title is read whole in both boxes, which scroll together, and the
// marked change is in view.
void ReviewTest::comparisonTextsGrowScrollTogetherAndShowTheChange() {
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Fourteen lines are more than the nine required to be visible below, so the boxes have to
    // grow and still have something to scroll. The proposal differs in the element with index 11,
    // the twelfth line, which lies outside the first nine.
    QStringList lines;
    for (int line = 1; line <= 14; ++line) {
        lines.append(QStringLiteral("Строка титра номер %1").arg(line));
    }
    const QString original = lines.join(u'\n');
    lines[11] = QStringLiteral("Строка титра номер двенацать");
    const QString proposed = lines.join(u'\n');
    window.applySnapshot(samples::withTitles(
        {{QStringLiteral("long"), original, proposed, QStringLiteral("ok"),
          QStringLiteral("pending")},
         {QStringLiteral("short"), QStringLiteral("Коротко"), QStringLiteral("Коротко."),
          QStringLiteral("ok"), QStringLiteral("pending")}}));
    CheckPage& page = *window.checkPage;
    // The heights and the scroll position settle after the Snapshot, when the event loop has
    // processed the layout. Measuring without this pause would read the sizes from before.
    QTest::qWait(50);
    // The limits are given in lines of the font in use, not in pixels, so they hold with another
    // font or size: at least nine lines for the long title and at most five for the short one.
    const int line = QFontMetrics(page.beforeText->font()).lineSpacing();
    QVERIFY2(page.beforeText->height() >= 9 * line,
             qPrintable(QString::number(page.beforeText->height())));
    QCOMPARE(page.afterText->height(), page.beforeText->height());
    // The change on the twelfth line shows in both boxes without scrolling.
    for (QPlainTextEdit* editor : {page.beforeText, page.afterText}) {
        // The cursor is a copy, so moving it leaves the mark in place. Setting it to the start of
        // the mark drops the selection, and cursorRect then gives the position of the first
        // changed character in viewport coordinates, which can be compared with the visible area.
        QTextCursor mark = editor->extraSelections().first().cursor;
        mark.setPosition(mark.selectionStart());
        QVERIFY(editor->viewport()->rect().contains(editor->cursorRect(mark).center()));
    }
    page.beforeText->verticalScrollBar()->setValue(0);
    QCOMPARE(page.afterText->verticalScrollBar()->value(), 0);
    // The scrolling is tried in both directions, first from the left box and then from the right,
    // since a link that works one way only would pass the first half.
    page.afterText->verticalScrollBar()->setValue(page.afterText->verticalScrollBar()->maximum());
    QCOMPARE(page.beforeText->verticalScrollBar()->value(),
             page.beforeText->verticalScrollBar()->maximum());
    // A short title gives short boxes.
    page.titleList->setCurrentRow(1);
    QTest::qWait(50);
    QVERIFY(page.beforeText->height() <= 5 * line);
}

// A manual edit, an accepted decision or a request that runs moves nothing the user clicks next.
void ReviewTest::theTitleActionsStayInPlace() {
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.applySnapshot(samples::checked());
    QTest::qWait(50);
    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("scroll_check"));
    // The page is scrolled to its end before the baseline is taken. In that position a change in
    // height above the buttons moves them in the window, so a shift would show in the numbers.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QTest::qWait(50);
    // The places are taken as the vertical position in the window, not in the page. That is where
    // the user's pointer is, and it covers both a changed layout and a changed scroll position.
    const auto places = [&window] {
        QList<int> ys;
        for (const char* name : {"manualButton", "skipButton", "acceptButton", "nextTitle"}) {
            ys.append(button(window, name)->mapTo(&window, QPoint()).y());
        }
        return ys;
    };
    const QList<int> before = places();
    window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    QTest::qWait(50);
    QCOMPARE(places(), before);
    // The first title becomes a manual edit with a long explanation of another length.
    QList<Title> titles = samples::checkedTitles();
    // The selected title gets another status, a longer proposal and another explanation, which are
    // the parts above the buttons whose height could change. The buttons must stay at the same
    // height all the same.
    titles[0].status = QStringLiteral("manual");
    titles[0].proposed = QStringLiteral("Привет, мир! Это длинная ручная правка, которая заметно "
                                        "длиннее исходного текста и переносится на другую строку");
    titles[0].explanation = QStringLiteral("Ручная правка. Примите её перед применением.");
    window.setBusy(false);
    window.applySnapshot(samples::withTitles(titles));
    QTest::qWait(50);
    QCOMPARE(places(), before);
}

// Filling in a Snapshot sets the model selector and other controls from code, which raises the
// same signals as a user's choice. Each Snapshot is shown with another model, then with its own,
// then once more unchanged, and none of these changes may come back as a request.
void ReviewTest::renderingSendsNothing() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    for (const QJsonObject& snapshot :
         {samples::noScan(), samples::checked(), samples::accepted(), samples::applied(),
          samples::fileMode(), samples::liveDisconnected(), samples::accepted()}) {
        QJsonObject changed = snapshot;
        changed.insert(QStringLiteral("selected_model"), QStringLiteral("27b"));
        window.applySnapshot(changed);
        window.applySnapshot(snapshot);
        window.applySnapshot(snapshot);
    }
    QCOMPARE(spy.count(), 0);
}

// The caption is measured in the heavier weight, since the text of the checked mode is wider than
// the same text in the normal font and would be cut if the button were sized for the latter.
void ReviewTest::checkedModeCaptionIsNotCut() {
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPushButton* full = button(window, "mode_editor");
    QVERIFY(full->isChecked());
    QFont bold = full->font();
    bold.setWeight(QFont::DemiBold);
    // The style sheet pads mode buttons by 12 pixels and a 1-pixel border on each side.
    QVERIFY2(full->width() >= QFontMetrics(bold).horizontalAdvance(full->text()) + 26,
             qPrintable(QString::number(full->width())));
}

// ---- Dialogs ----

void ReviewTest::partialReviewSendsEveryListedProposal() {
    // Three titles are open to a decision: t1 accepted, t4 undecided and the added t6 skipped. The
    // dialog has to list all three whatever their state, so that an earlier skip can be
    // reconsidered.
    QList<Title> titles = samples::checkedTitles(QStringLiteral("accepted"));
    titles.append({QStringLiteral("t6"), QStringLiteral("один"), QStringLiteral("Один"),
                   QStringLiteral("ok"), QStringLiteral("rejected")});
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::withTitles(titles, true));
    QStringList shown;
    QList<Qt::CheckState> states;
    QString title;
    int countAfterSnapshot = -1;
    ModalScript script;
    // The step returns true only once it has dealt with the dialog it is meant for. It captures
    // the locals by reference, which is sound because the click below does not return before the
    // dialog has closed.
    script.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("partialReviewList"));
        for (int index = 0; index < list->count(); ++index) {
            shown.append(list->item(index)->text());
            states.append(list->item(index)->checkState());
        }
        title = dialog->windowTitle();
        // A Snapshot that arrives meanwhile does not change the list.
        window.applySnapshot(samples::noScan());
        countAfterSnapshot = list->count();
        clickButton(dialog, QDialogButtonBox::Ok);
        return true;
    });
    button(window, "partialButton")->click();
    QVERIFY(script.finished());
    QCOMPARE(title, QStringLiteral("Выбор исправлений"));
    QCOMPARE(countAfterSnapshot, 3);
    QCOMPARE(shown, (QStringList{"Превет, мир\n→ Привет, мир",
                                 "Титры сняты с эфира\n→ Титры сняты с эфира.", "один\n→ Один"}));
    // A box is ticked when the proposal is accepted at the moment. Undecided and skipped proposals
    // look alike here, both without a tick.
    QCOMPARE(states, (QList<Qt::CheckState>{Qt::Checked, Qt::Unchecked, Qt::Unchecked}));
    // Confirming decides on the whole list: a tick is sent as accepted and a missing tick as
    // rejected. So t4, undecided before, is rejected now. The items were fixed when the dialog
    // opened; the empty Snapshot that arrived meanwhile changes neither the list nor the request.
    const QJsonArray items{QJsonObject{{"id", "t1"}, {"decision", "accepted"}},
                           QJsonObject{{"id", "t4"}, {"decision", "rejected"}},
                           QJsonObject{{"id", "t6"}, {"decision", "rejected"}}};
    QCOMPARE(requests(spy), (QList<Request>{{"review_many", {{"items", items}}}}));
}

// The only difference is one letter near the end of a long line. If the text were cut at the end,
// both lines would look the same in the dialog.
void ReviewTest::partialReviewShowsTheChangeOfALongTitle() {
    const QString original = QStringLiteral("Это очень длинный титр, в котором ошибка стоит почти "
                                            "в самом канце строки");
    QString proposed = original;
    proposed.replace(QStringLiteral("канце"), QStringLiteral("конце"));
    MainWindow window;
    window.applySnapshot(samples::withTitles({{QStringLiteral("t1"), original, proposed,
                                               QStringLiteral("ok"), QStringLiteral("pending")}},
                                             true));
    QString shown;
    ModalScript script;
    script.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        shown =
            dialog->findChild<QListWidget*>(QStringLiteral("partialReviewList"))->item(0)->text();
        dialog->reject();
        return true;
    });
    button(window, "partialButton")->click();
    QVERIFY(script.finished());
    // Both texts are cut at the front and begin at the same word, so the changed letter is visible
    // and the two lines can be compared by eye.
    QCOMPARE(shown, QStringLiteral("…почти в самом канце строки\n→ …почти в самом конце строки"));
}

// Cancelling must send nothing. Afterwards the same window opens the dialog again, which also
// shows that the cancelled round left no trace in the list.
void ReviewTest::partialReviewSelectAllAndCancel() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::checked());
    ModalScript cancel;
    cancel.then([](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        clickButton(dialog, QDialogButtonBox::Cancel);
        return true;
    });
    window.checkPage->partialReview();
    QVERIFY(cancel.finished());
    QCOMPARE(spy.count(), 0);

    bool stayedOpen = false;
    ModalScript all;
    all.then([&stayedOpen](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        // The button is found by its caption, so this text has to change together with the
        // interface. The ticks it sets are seen in the request below, where both proposals are
        // accepted.
        for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
            if (candidate->text() == QStringLiteral("Выбрать все")) {
                candidate->click();
            }
        }
        // Read before OK is pressed, because that closes the dialog. It makes sure that choosing
        // all only sets the ticks and does not end the dialog as a confirming button would.
        stayedOpen = dialog->isVisible();
        clickButton(dialog, QDialogButtonBox::Ok);
        return true;
    });
    window.checkPage->partialReview();
    QVERIFY(all.finished());
    QVERIFY(stayedOpen);
    const QJsonArray items{QJsonObject{{"id", "t1"}, {"decision", "accepted"}},
                           QJsonObject{{"id", "t4"}, {"decision", "accepted"}}};
    QCOMPARE(requests(spy), (QList<Request>{{"review_many", {{"items", items}}}}));
}

namespace {

// Whether `rect` of `image` holds a pixel within a few steps of `colour`.
bool hasColour(const QImage& image, const QRect& rect, const QColor& colour) {
    // The rectangle is clipped to the image, so a row partly outside is searched as far as it is
    // visible, and one wholly outside gives false. The distance is the sum over red, green and
    // blue: a pixel off by 8 in each channel makes 24 and matches, while 9 in each makes 27 and
    // does not.
    for (int y = qMax(0, rect.top()); y <= qMin(image.height() - 1, rect.bottom()); ++y) {
        for (int x = qMax(0, rect.left()); x <= qMin(image.width() - 1, rect.right()); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (qAbs(pixel.red() - colour.red()) + qAbs(pixel.green() - colour.green()) +
                    qAbs(pixel.blue() - colour.blue()) <=
                24) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// The checklist draws a box on every item, checked or not, and marks the current row.
void ReviewTest::checklistShowsEveryBoxAndTheCurrentRow() {
    // Looks at the picture the dialog draws, because check states alone would not tell whether a
    // box can be seen on the dark background. One proposal is accepted and two are not, which
    // gives both kinds of box.
    QList<Title> titles = samples::checkedTitles(QStringLiteral("accepted"));
    titles.append({QStringLiteral("t6"), QStringLiteral("один"), QStringLiteral("Один"),
                   QStringLiteral("ok"), QStringLiteral("pending")});
    MainWindow window;
    window.show();
    window.applySnapshot(samples::withTitles(titles, true));
    QImage image;
    QList<QRect> rows;
    ModalScript script;
    script.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("partialReviewList"));
        list->setFocus();
        // Row 1 is made current and gets the focus. Row 2 has the same unticked box but is not
        // current, so the pair separates the colour of the box from the colour of the selection.
        list->setCurrentRow(1);
        for (int index = 0; index < list->count(); ++index) {
            // The rectangles are in viewport coordinates, and the picture is taken of the
            // viewport, so they can be used on it directly. Both are collected while the dialog is
            // open, since its list cannot be asked afterwards.
            rows.append(list->visualItemRect(list->item(index)));
        }
        image = list->viewport()->grab().toImage();
        clickButton(dialog, QDialogButtonBox::Cancel);
        return true;
    });
    button(window, "partialButton")->click();
    QVERIFY(script.finished());
    QCOMPARE(rows.size(), 3);
    const QColor uncheckedBox(QStringLiteral("#7d9cbf"));
    const QColor checkedBox(QStringLiteral("#2d7edf"));
    const QColor currentRow(QStringLiteral("#225488"));
    // Only the first 40 pixels of a row are searched for the box, which keeps the text and the
    // rest of the row out of the comparison.
    const auto box = [](const QRect& row) {
        return QRect(row.left(), row.top(), 40, row.height());
    };
    QVERIFY(hasColour(image, box(rows.at(0)), checkedBox));
    QVERIFY(hasColour(image, box(rows.at(1)), uncheckedBox));
    QVERIFY(hasColour(image, box(rows.at(2)), uncheckedBox));
    // Only the current row carries the selection colour.
    QVERIFY(hasColour(image, rows.at(1), currentRow));
    QVERIFY(!hasColour(image, rows.at(2), currentRow));
}

// Qt's own file dialog lists its files on the dark background that the light text needs.
void ReviewTest::fileDialogListsOnTheDarkBackground() {
    // The light text of the interface would be unreadable on a file dialog that kept a white list.
    // The test takes pictures of the visible lists in the dialog and checks their background.
    MainWindow window;
    window.show();
    window.applySnapshot(samples::checked());
    QList<QImage> views;
    ModalScript script;
    script.then([&views](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        for (QAbstractItemView* view : dialog->findChildren<QAbstractItemView*>()) {
            // The dialog has more than one view of the files and shows some of them only in
            // another mode. A hidden one is never drawn for the user, so it is left out.
            if (view->isVisible()) {
                views.append(view->viewport()->grab().toImage());
            }
        }
        dialog->reject();
        return true;
    });
    window.checkPage->exportReport();
    QVERIFY(script.finished());
    QVERIFY(!views.isEmpty());
    for (const QImage& view : views) {
        // A spot near the lower right corner is where a list is most likely empty, so the pixel
        // shows the background and not a letter. Lightness runs from 0 to 255, and below 80 is
        // clearly dark.
        const QColor corner = view.pixelColor(view.width() - 3, view.height() - 3);
        QVERIFY2(corner.lightness() < 80, qPrintable(corner.name()));
    }
}

void ReviewTest::fileDialogsStartInTheLastFolderWithReadableColumns() {
    // Other tests in this run choose files and so leave a folder in the settings. The entry is
    // removed first; otherwise the dialog would start there and not in the documents.
    QSettings(QStringLiteral("Palvenor"), QStringLiteral("Ondrivel"))
        .remove(QStringLiteral("last_folder"));
    MainWindow window;
    window.show();
    window.applySnapshot(samples::checked());
    const QString documents = m_folder.filePath(QStringLiteral("home/Documents"));
    QString started;
    QString folderType;
    QStringList cutColumns;
    const QString elsewhere = m_folder.filePath(QStringLiteral("Отчёты"));
    QVERIFY(QDir().mkpath(elsewhere));
    ModalScript first;
    first.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        started = dialog->directory().absolutePath();
        // The folder's type reads in the interface language once the list is loaded.
        auto* model = dialog->findChild<QFileSystemModel*>();
        const QString folder = documents + QStringLiteral("/Проекты");
        // QFileSystemModel reads folders in the background, so the entry is not there when the
        // dialog opens. Waiting runs the event loop inside the dialog until the folder has an
        // index and a type, for five seconds at most; a distinct text then tells a folder that
        // never came from a wrong translation.
        const bool listed = QTest::qWaitFor(
            [&] {
                return model->index(folder).isValid() &&
                       !model->type(model->index(folder)).isEmpty();
            },
            5000);
        folderType = listed ? model->type(model->index(folder)) : QStringLiteral("(not listed)");
        for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
            if (!view->isVisible()) {
                continue;
            }
            QHeaderView* header = view->header();
            const QFontMetrics metrics(header->font());
            for (int column = 0; column < header->count(); ++column) {
                const QString caption =
                    view->model()->headerData(column, Qt::Horizontal).toString();
                // A column narrower than its own caption would cut it. The captions found that way
                // are collected, so a failure names the columns instead of only saying that one
                // was cut.
                if (header->sectionSize(column) < metrics.horizontalAdvance(caption)) {
                    cutColumns.append(caption);
                }
            }
        }
        dialog->selectFile(elsewhere + QStringLiteral("/проверка.json"));
        // accept() is protected in QFileDialog but public in QDialog. The call through the base
        // class is allowed and, being virtual, still runs the file dialog's own version, which
        // takes over the selected file.
        static_cast<QDialog*>(dialog)->accept();
        return true;
    });
    window.checkPage->exportReport();
    QVERIFY(first.finished());
    QCOMPARE(started, documents);
    QCOMPARE(folderType, QStringLiteral("Папка"));
    QCOMPARE(cutColumns, QStringList());

    // The next dialog starts where the last file was chosen.
    ModalScript second;
    second.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        started = dialog->directory().absolutePath();
        dialog->reject();
        return true;
    });
    window.checkPage->exportReport();
    QVERIFY(second.finished());
    // The folder of the chosen file was remembered, although no engine confirmed the report.
    // Rejecting the second dialog is enough here, as only its starting folder matters.
    QCOMPARE(started, elsewhere);
}

// The dialog can stay open while answers from the engine arrive. The edit must go to the title for
// which it was opened, not to the one that happens to be selected when it is confirmed.
void ReviewTest::manualEditSendsTheTitleItWasOpenedFor() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::checked());
    window.checkPage->titleList->setCurrentRow(3);
    QString prefilled;
    QString selectedMeanwhile;
    ModalScript script;
    script.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        auto* editor = dialog->findChild<QPlainTextEdit*>(QStringLiteral("manualTextEditor"));
        prefilled = editor->toPlainText();
        // The engine's answer to something else moves the selection to the first title.
        QJsonObject later = samples::checked();
        QJsonArray rows = later.value(QStringLiteral("titles")).toArray();
        // t4 is taken out of the Snapshot while its dialog is open. The list can no longer keep it
        // selected and falls back to t1, so an edit sent for the selected title would carry the
        // wrong id.
        rows.removeAt(3);
        later.insert(QStringLiteral("titles"), rows);
        window.applySnapshot(later);
        selectedMeanwhile = window.checkPage->selectedTitleId;
        editor->setPlainText(QStringLiteral("  Титры сняты\nс эфира!"));
        clickButton(dialog, QDialogButtonBox::Ok);
        return true;
    });
    button(window, "manualButton")->click();
    QVERIFY(script.finished());
    QCOMPARE(prefilled, QStringLiteral("Титры сняты с эфира."));
    QCOMPARE(selectedMeanwhile, QStringLiteral("t1"));
    // The text goes out exactly as typed, with its leading spaces and its line break. Trimming
    // serves only to recognise an empty text, as manualEditRefusesEmptyText shows.
    QCOMPARE(requests(spy),
             (QList<Request>{{"manual", {{"id", "t4"}, {"text", "  Титры сняты\nс эфира!"}}}}));

    // An error title starts from its original text; cancel sends nothing.
    window.applySnapshot(samples::checked());
    // Row 4 is t5, whose check failed. It has no usable proposal, so the editor starts from the
    // original, whereas t4 above started from its proposed text.
    window.checkPage->titleList->setCurrentRow(4);
    ModalScript cancel;
    cancel.then([&](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        prefilled =
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("manualTextEditor"))->toPlainText();
        clickButton(dialog, QDialogButtonBox::Cancel);
        return true;
    });
    window.checkPage->manualEdit();
    QVERIFY(cancel.finished());
    QCOMPARE(prefilled, QStringLiteral("Конец"));
    QCOMPARE(spy.count(), 1);
}

// A text of spaces, tabs and line breaks counts as empty. The user is told so, and no request is
// sent.
void ReviewTest::manualEditRefusesEmptyText() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::checked());
    QString warning;
    ModalScript script;
    // Two dialogs follow each other, the editor and then the message. QMessageBox is a QDialog as
    // well, so the first step has to refuse it by type, or it would look for an editor inside the
    // message.
    script
        .then([](QWidget* widget) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            if (dialog == nullptr || qobject_cast<QMessageBox*>(widget) != nullptr) {
                return false;
            }
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("manualTextEditor"))
                ->setPlainText(QStringLiteral(" \n\t "));
            clickButton(dialog, QDialogButtonBox::Ok);
            return true;
        })
        .answer(QMessageBox::Ok, &warning);
    window.checkPage->manualEdit();
    QVERIFY(script.finished());
    QCOMPARE(warning, QStringLiteral("Титр нельзя заменить пустым текстом."));
    QCOMPARE(spy.count(), 0);

    // A read-only title opens no dialog at all.
    window.applySnapshot(samples::applied());
    // After an apply the selected title is read-only. The slot is called directly, past the
    // disabled button, to show that it checks this by itself; no script is prepared because no
    // dialog may open.
    window.checkPage->manualEdit();
    QCOMPARE(spy.count(), 0);
}

// Three proposals are accepted, t1, t4 and the added t6, which is the 3 in the question. In a live
// session the engine makes the copy by itself, so the request carries no parameters.
void ReviewTest::applyLiveAsksAndSendsEmptyParams() {
    QList<Title> titles =
        samples::checkedTitles(QStringLiteral("accepted"), QStringLiteral("accepted"));
    titles.append({QStringLiteral("t6"), QStringLiteral("один"), QStringLiteral("Один"),
                   QStringLiteral("ok"), QStringLiteral("accepted")});
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::withTitles(titles, true));

    QString question;
    // Declining comes first and on the same window, so the confirmed round after it also shows
    // that a refusal leaves the review ready to be applied.
    ModalScript declined;
    declined.answer(QMessageBox::No, &question);
    window.checkPage->applyButton->click();
    QVERIFY(declined.finished());
    // It says what the apply makes, and that the user's project stays as it is.
    QCOMPARE(question,
             QStringLiteral("Применить принятые исправления: 3?\nВ Resolve будет создана копия "
                            "проекта «Фильм о реке [проверена орфография]» с исправленными "
                            "титрами, и она останется открытой. Исходный проект «Фильм о реке» "
                            "не изменится. Резервная копия исходного проекта и файл DRP "
                            "исправленной копии сохраняются в папке Ondrivel_Backups.\n\nВремя и "
                            "длительность титров не изменяются."));
    QCOMPARE(spy.count(), 0);

    ModalScript confirmed;
    confirmed.answer(QMessageBox::Yes);
    window.checkPage->applyButton->click();
    QVERIFY(confirmed.finished());
    QCOMPARE(requests(spy), (QList<Request>{{"apply", {}}}));
    // Confirming puts the window into the apply state at once, before the engine answers. The
    // button is off from then on, so a second click cannot write the project twice.
    QVERIFY(window.applyInProgress);
    QVERIFY(!window.checkPage->applyButton->isEnabled());

    // Without an accepted open proposal nothing is asked.
    MainWindow other;
    QSignalSpy otherSpy(&other, &MainWindow::actionRequested);
    other.applySnapshot(samples::checked());
    // Called directly, past the disabled button. The slot itself has to notice that no proposal is
    // accepted and return before it asks anything.
    other.checkPage->applyCorrections();
    QCOMPARE(otherSpy.count(), 0);
}

// The ending is added when it is missing and compared without regard to case, so "fixed" becomes
// "fixed.drp" and "fixed.DRP" is sent as typed. An empty name stands for a cancelled dialog.
void ReviewTest::applyFileModeAsksForTheNewFile_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sent");
    QTest::newRow("suffix added") << "fixed"
                                  << "fixed.drp";
    QTest::newRow("suffix in capitals kept") << "fixed.DRP"
                                             << "fixed.DRP";
    QTest::newRow("cancelled") << ""
                               << "";
}

void ReviewTest::applyFileModeAsksForTheNewFile() {
    QFETCH(QString, name);
    QFETCH(QString, sent);
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::fileMode());
    ModalScript::FileDialogSeen seen;
    ModalScript script;
    // The question comes before the file dialog, and the order of the steps states that. The user
    // confirms what will be written and then says where.
    script.answer(QMessageBox::Yes)
        .chooseFile(name.isEmpty() ? QString() : m_folder.filePath(name), &seen);
    window.checkPage->applyButton->click();
    QVERIFY(script.finished());
    QCOMPARE(seen.caption, QStringLiteral("Сохранить исправленный проект"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("Проект Resolve (*.drp)")});
    QVERIFY(seen.ownDialog);
    QVERIFY2(seen.suggested.endsWith(QLatin1String("corrected_project.drp")),
             qPrintable(seen.suggested));
    // Cancelling the file dialog takes back the confirmation given before it: no apply is sent,
    // and the rest of the test has no request to look at.
    if (sent.isEmpty()) {
        QCOMPARE(spy.count(), 0);
        return;
    }
    QCOMPARE(requests(spy),
             (QList<Request>{{"apply", {{"output_path", m_folder.filePath(sent)}}}}));
}

// The apply ends the review: the question names the proposals nobody decided on and what it
// takes to review them afterwards; its default goes back to the review and sends nothing.
void ReviewTest::applyNamesTheProposalsItEnds_data() {
    QTest::addColumn<bool>("fileMode");
    QTest::addColumn<QString>("fourthReview");
    QTest::addColumn<QString>("ended");
    // A template with a place for the number, shared by two rows. For a live session it names the
    // button that reads the timeline again; the file mode row spells out its own wording, since
    // there the project file has to be read again.
    const QString live = QStringLiteral(
        "Без решения остаются предложения: %1. Они не будут записаны, и после применения "
        "рассмотреть их в этой проверке будет нельзя: понадобятся новое чтение таймлайна "
        "(«Обновить таймлайн») и новая проверка моделью.");
    // t4 and t6 are undecided, which makes 2, and one of them, t4, is a manual edit. Once t4 is
    // skipped in the next row, the number falls to 1 and the sentence about manual edits
    // disappears.
    QTest::newRow("live, a proposal and a manual edit undecided")
        << false << "pending" << live.arg(2) + " Среди них ваших ручных правок: 1.";
    QTest::newRow("live, the manual edit skipped") << false << "rejected" << live.arg(1);
    QTest::newRow("file mode")
        << true << "rejected"
        << "Без решения остаются предложения: 1. Они не будут записаны, и после применения "
           "рассмотреть их в этой проверке будет нельзя: понадобятся новое чтение файла "
           "проекта и новая проверка моделью.";
    QTest::newRow("every proposal decided") << false << "accepted"
                                            << "";
}

// Builds a review with one accepted proposal and the undecided ones of the row, opens the question
// and answers it with the Return key, as a user in a hurry would. Since the default button goes
// back, this must send nothing and leave the review as it was.
void ReviewTest::applyNamesTheProposalsItEnds() {
    QFETCH(bool, fileMode);
    QFETCH(QString, fourthReview);
    QFETCH(QString, ended);
    // t1 accepted, t4 (a manual edit) as the row says, t6 undecided unless all are decided.
    QList<Title> titles = samples::checkedTitles(QStringLiteral("accepted"), fourthReview);
    titles.append({QStringLiteral("t6"), QStringLiteral("Один дома"), QStringLiteral("Одна дома"),
                   QStringLiteral("ok"),
                   fourthReview == QLatin1String("accepted") ? QStringLiteral("accepted")
                                                             : QStringLiteral("pending")});
    QJsonObject snapshot = samples::withTitles(titles, true);
    if (fileMode) {
        QJsonObject project = snapshot.value(QStringLiteral("project")).toObject();
        project.insert(QStringLiteral("source"), QStringLiteral("drp"));
        snapshot.insert(QStringLiteral("project"), project);
    }
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(snapshot);

    QString informative;
    QString back;
    QString apply;
    ModalScript script;
    script.then([&](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box == nullptr) {
            return false;
        }
        informative = box->informativeText();
        // The caption is recorded only if the default button is the one that declines. Otherwise
        // it stays empty and the comparison below fails, so one value checks both the default and
        // its wording.
        back = box->defaultButton() == box->button(QMessageBox::No) ? box->defaultButton()->text()
                                                                    : QString();
        apply = box->button(QMessageBox::Yes)->text();
        QTest::keyClick(box, Qt::Key_Return);
        return true;
    });
    window.checkPage->applyButton->click();
    QVERIFY(script.finished());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(back, QStringLiteral("Вернуться к проверке"));
    QCOMPARE(apply, QStringLiteral("Применить"));
    if (ended.isEmpty()) {
        QVERIFY2(!informative.contains(QStringLiteral("Без решения")), qPrintable(informative));
    } else {
        // The warning has to stand first and be set apart by a blank line, because what follows is
        // the usual description of the copy, which is easy to skip.
        QVERIFY2(informative.startsWith(ended + QStringLiteral("\n\n")), qPrintable(informative));
    }
    // The review stays as it was.
    QVERIFY(window.checkPage->applyButton->isEnabled());
    QVERIFY(!window.applyInProgress);
}

// A different ending is not replaced: "report.txt" becomes "report.txt.json", so the name the user
// typed stays recognisable. The right ending in capitals counts as present.
void ReviewTest::reportExportFixesTheSuffix_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sent");
    QTest::newRow("other suffix") << "report.txt"
                                  << "report.txt.json";
    QTest::newRow("capitals kept") << "report.JSON"
                                   << "report.JSON";
    QTest::newRow("cancelled") << ""
                               << "";
}

// The titles are only scanned and not checked, which shows that a report can be saved before any
// check. The request carries the full path with the corrected ending.
void ReviewTest::reportExportFixesTheSuffix() {
    QFETCH(QString, name);
    QFETCH(QString, sent);
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::scanned());
    ModalScript::FileDialogSeen seen;
    ModalScript script;
    script.chooseFile(name.isEmpty() ? QString() : m_folder.filePath(name), &seen);
    button(window, "reportButton")->click();
    QVERIFY(script.finished());
    QCOMPARE(seen.caption, QStringLiteral("Экспорт отчёта проверки"));
    QCOMPARE(seen.filters, QStringList{QStringLiteral("Отчёт JSON (*.json)")});
    QVERIFY(seen.ownDialog);
    QVERIFY2(seen.suggested.endsWith(QLatin1String("title_review.json")),
             qPrintable(seen.suggested));
    if (sent.isEmpty()) {
        QCOMPARE(spy.count(), 0);
        return;
    }
    QCOMPARE(requests(spy),
             (QList<Request>{{"export_report", {{"path", m_folder.filePath(sent)}}}}));
}

// A manual edit could be opened while the window was idle and confirmed after something else had
// started. Whether a request may go out is therefore decided when it is sent, not when the dialog
// opens, and the user is told to wait.
void ReviewTest::requestRefusedOnceTheDialogCloses() {
    MainWindow window;
    QSignalSpy spy(&window, &MainWindow::actionRequested);
    window.applySnapshot(samples::checked());
    ModalScript script;
    script.then([&window](QWidget* widget) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog == nullptr) {
            return false;
        }
        // An automatic request started while the dialog was open.
        window.setBusy(true, QStringLiteral("Выполняю операцию…"));
        clickButton(dialog, QDialogButtonBox::Ok);
        return true;
    });
    window.checkPage->manualEdit();
    QVERIFY(script.finished());
    QCOMPARE(spy.count(), 0);
    QCOMPARE(window.bottomStatus->text(), QStringLiteral("Дождитесь завершения текущей операции."));
}

// Covers closing during a running request: the question, the refusal, and the silence after a
// confirmed close.
void ReviewTest::closeGuard() {
    MainWindow window;
    window.show();
    window.setBusy(true, QStringLiteral("Проверяю титры…"));
    QString question;
    ModalScript declined;
    declined.answer(QMessageBox::No, &question);
    QVERIFY(!window.close());
    QVERIFY(declined.finished());
    QCOMPARE(question,
             QStringLiteral("Завершить программу? Выполняющаяся проверка или загрузка будет "
                            "остановлена."));
    QVERIFY(window.isVisible());

    // Counts the modal dialogs that open from now on, closing each one.
    int dialogs = 0;
    // The watcher stands in for the script where the number of dialogs is the question. It looks
    // for a modal window every 5 milliseconds, counts it and closes it; closing also lets the
    // blocked call return, without which the test would hang.
    QTimer watcher;
    watcher.setInterval(5);
    QObject::connect(&watcher, &QTimer::timeout, [&dialogs] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            ++dialogs;
            modal->close();
        }
    });
    watcher.start();
    const QJsonObject cancelled{{"ok", false}, {"error", "Операция отменена. Проект не изменён."}};
    // The window stayed open: a failure is still shown.
    window.handleResult(QStringLiteral("check"), cancelled);
    QCOMPARE(dialogs, 1);

    // The watcher has to stop before the close is tried again. It would otherwise count the
    // question and close it before the script could answer Yes.
    watcher.stop();
    ModalScript confirmed;
    confirmed.answer(QMessageBox::Yes);
    QVERIFY(window.close());
    QVERIFY(confirmed.finished());
    QVERIFY(!window.isVisible());
    // What the engine answers while it stops opens nothing over the closed window.
    dialogs = 0;
    // The closed window gets the same failure that opened a dialog above, and a diagnosis with a
    // text to show. Both are answers that may still arrive while the engine stops, and a dialog
    // now would appear with no window behind it.
    watcher.start();
    window.setBusy(false);
    window.handleResult(QStringLiteral("check"), cancelled);
    window.handleResult(QStringLiteral("diagnose"),
                        QJsonObject{{"ok", true}, {"diagnostic_text", "Resolve: нет ответа"}});
    // Gives the watcher about six rounds of 5 milliseconds, so a dialog opened a little later from
    // the event loop would still be counted.
    QTest::qWait(30);
    QCOMPARE(dialogs, 0);
}

// A request disables the control that sent it: the focus waits on the cancel button, then
// goes back to that control, or to the title list when the answer disabled it.
void ReviewTest::focusStaysOnTheWorkWhileARequestRuns() {
    MainWindow window;
    window.show();
    // The application has a focus widget only while one of its windows is active, so the test
    // activates the window and waits for it before it reads the focus.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.applySnapshot(samples::withTitles(samples::checkedTitles(), true));
    QCOMPARE(window.checkPage->selectedTitleId, QStringLiteral("t1"));
    QPushButton* accept = button(window, "acceptButton");
    QPushButton* scan = button(window, "scanButton");

    // The simple case first: the scan button is enabled again when the request ends, so the focus
    // returns to it. A keyboard user can go on from where the request was started.
    scan->setFocus();
    window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    QCOMPARE(QApplication::focusWidget(), window.cancelButton);
    window.setBusy(false);
    QCOMPARE(QApplication::focusWidget(), scan);

    accept->setFocus();
    window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    QCOMPARE(QApplication::focusWidget(), window.cancelButton);
    window.setBusy(false);
    // The answer comes after the window has become idle. With t1 accepted the accept button is
    // off, so the focus that had returned to it has to move on, and the title list is where the
    // work continues.
    window.handleResult(
        QStringLiteral("review"),
        QJsonObject{{"ok", true},
                    {"message", "Решение сохранено."},
                    {"snapshot", samples::withTitles(
                                     samples::checkedTitles(QStringLiteral("accepted")), true)}});
    QVERIFY(!accept->isEnabled());
    QCOMPARE(QApplication::focusWidget(), window.checkPage->titleList);

    // Focus the user moved elsewhere while the request ran stays where it is.
    scan->setFocus();
    // The focus is on the cancel button when the request starts and is then moved to the list by
    // hand. At the end the window must not pull it back to the scan button, since the user has
    // already gone elsewhere.
    window.setBusy(true, QStringLiteral("Выполняю операцию…"));
    window.checkPage->titleList->setFocus();
    window.setBusy(false);
    QCOMPARE(QApplication::focusWidget(), window.checkPage->titleList);
}

void ReviewTest::englishTexts() {
    // The language is set before the window is built, because captions are written while the
    // widgets are made.
    setUiLanguage(QStringLiteral("en"));
    MainWindow window;
    // A failed title's advice and the engine's reason under it read in English, the reason's
    // values kept; the model's explanation stays as it came.
    const auto explanationOf = [&window](const QString& status, const QString& explanation) {
        // The model's explanation and the engine's reasons arrive in the same field. For a warning
        // or an error the text is an engine reason and is translated; for an ok title it is the
        // model's own sentence and is shown as it came, with nothing under the details.
        window.applySnapshot(samples::withTitles(
            {{QStringLiteral("w"), QStringLiteral("текст"), QStringLiteral("текст"), status,
              QString(), true, QStringLiteral("V1"), 0, explanation}}));
        return window.checkPage->explanationText->text() + QStringLiteral(" | ") +
               window.checkPage->explanationDetails->text();
    };
    QCOMPARE(explanationOf(QStringLiteral("warning"),
                           QStringLiteral("Титр изменился после проверки. Требуется повторная "
                                          "проверка.")),
             QStringLiteral("The check result of this title was not accepted. Check it yourself "
                            "or correct it by hand. | The title changed after the check. It "
                            "needs to be checked again."));
    // The single sentence is split in two: the number of attempts goes into the advice above, and
    // what follows it becomes the details. The opening about the unconfirmed check appears in
    // neither, since the advice already says it.
    QCOMPARE(explanationOf(QStringLiteral("error"),
                           QStringLiteral("Проверка не подтверждена. Попыток: 3. Модель вернула "
                                          "не JSON; предложение отклонено.")),
             QStringLiteral("The model could not check this title in 3 attempts. Check it "
                            "yourself or correct it by hand. | The model did not return JSON; "
                            "the proposal was rejected."));
    QCOMPARE(explanationOf(QStringLiteral("ok"), QStringLiteral("Исправлена опечатка в слове.")),
             QStringLiteral("Исправлена опечатка в слове. | "));
    window.applySnapshot(samples::accepted());
    // The language goes back to Russian once the Snapshot is shown. The texts compared next were
    // written before that and must still be English, while titleBadge, called afterwards, answers
    // in Russian: a text takes the language in force at the moment it is made.
    setUiLanguage(QStringLiteral("ru"));
    QCOMPARE(chipTexts(window),
             (QStringList{"All · 5", "Changes · 2", "Attention · 2", "Accepted · 1"}));
    QCOMPARE(window.checkPage->reviewSummary->text(),
             QStringLiteral("3 / 5 checked · 2 changes · attention: 1 · failures: 1"));
    QCOMPARE(window.checkPage->reviewNote->text(),
             QStringLiteral("Accepted: 1. Writing is a separate step."));
    QCOMPARE(window.checkPage->comparisonPosition->text(), QStringLiteral("1 of 5"));
    QCOMPARE(window.checkPage->comparisonMeta->text(),
             QStringLiteral("V1 · Text+ · frames 120–168"));
    QCOMPARE(titleBadge(samples::titleRow({QStringLiteral("a"), QStringLiteral("b"), QString()})),
             QStringLiteral("Не проверен"));
}

// Creates the QApplication that widgets need, unlike a main without a user interface, and then
// runs the slots of ReviewTest.
QTEST_MAIN(ReviewTest)
#include "review_test.moc"
