// Sections: construction and navigation; requests and status; the bridge's slots; Snapshot
// rendering; action availability; closing and the language switch.
#include "main_window.hpp"

#include "check_page.hpp"
#include "engine_bridge.hpp"
#include "file_dialogs.hpp"
#include "help_page.hpp"
#include "models_page.hpp"
#include "review_dialogs.hpp"
#include "settings_page.hpp"
#include "style.hpp"
#include "title_bar.hpp"
#include "title_rows.hpp"
#include "toggle_switch.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"
#include "window_frame.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSizeGrip>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <memory>
#include <utility>

namespace {

// `key` ties the parts together: it is the argument of showPage, the key of pageIndex and
// navButtons, the name given for the icon and the end of the button's object name.
struct NavigationItem {
    const char* key;
    const char* text;
};

// The order is also the order of the pages in the stack.
const NavigationItem NAVIGATION[] = {
    {"check", "Проверка"},
    {"models", "Модели"},
    {"settings", "Настройки"},
    {"help", "Справка"},
};

} // namespace

// ---- Construction and navigation ----

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // The order of construction matters. The pages come before the footer, which takes in the
    // check page's action bar. Everything must be in the window's child tree before the closing
    // applySnapshot call, because setControlStates finds buttons by name there and uses them
    // without testing for null.
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(uiText(QStringLiteral("Ондривел")));
    setWindowIcon(appIcon());
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // Never larger than the screen it opens on: a frameless window has no system frame to
    // pull it back with.
    const QRect available = screen()->availableGeometry();
    setMinimumSize(minimumWindowSize(available));
    setGeometry(initialWindowGeometry(available));

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralRoot"));
    auto* rootLayout = new QVBoxLayout(central);
    rootLayout->setContentsMargins(1, 1, 1, 1);
    rootLayout->setSpacing(0);
    rootLayout->addWidget(new TitleBar(central));
    auto* body = new QHBoxLayout();
    body->setSpacing(0);
    rootLayout->addLayout(body, 1);

    auto* sidebar = new QFrame(central);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(218);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(12, 23, 12, 17);
    sidebarLayout->setSpacing(9);
    QLabel* navHeading = makeLabel(uiText(QStringLiteral("РАЗДЕЛЫ ПРОГРАММЫ")));
    navHeading->setObjectName(QStringLiteral("navHeading"));
    navHeading->setContentsMargins(14, 0, 0, 7);
    sidebarLayout->addWidget(navHeading);
    for (const NavigationItem& item : NAVIGATION) {
        const QString key = QString::fromLatin1(item.key);
        auto* button = new QPushButton(uiText(QString::fromUtf8(item.text)), sidebar);
        button->setObjectName(QStringLiteral("nav_") + key);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("nav", true);
        button->setCheckable(true);
        setLineIcon(button, key, QColor(QStringLiteral("#abc3df")), 22, 21);
        navButtons.insert(key, button);
        connect(button, &QPushButton::clicked, this, [this, key] { showPage(key); });
        sidebarLayout->addWidget(button);
    }
    sidebarLayout->addStretch();
    auto* hint = new QFrame(sidebar);
    hint->setObjectName(QStringLiteral("sidebarHint"));
    auto* hintLayout = new QHBoxLayout(hint);
    hintLayout->setContentsMargins(13, 14, 13, 14);
    hintLayout->setSpacing(10);
    auto* hintIcon = new QLabel(hint);
    setLineIcon(hintIcon, QStringLiteral("info"), QColor(QStringLiteral("#6ba9ee")), 22);
    hintLayout->addWidget(hintIcon);
    auto* hintTexts = new QVBoxLayout();
    hintTexts->setSpacing(4);
    // The sidebar is narrow; wider fonts than the intended one wrap instead of being cut.
    hintTexts->addWidget(wrapped(makeLabel(uiText(QStringLiteral("Работа с Resolve")))));
    hintTexts->addWidget(wrapped(makeLabel(
        uiText(QStringLiteral("Активный таймлайн ·\nсогласование исправлений")), "small")));
    hintLayout->addLayout(hintTexts);
    sidebarLayout->addWidget(hint);
    body->addWidget(sidebar);

    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    body->addLayout(column, 1);
    pageStack = new QStackedWidget(central);
    pageStack->setObjectName(QStringLiteral("pageStack"));
    column->addWidget(pageStack, 1);

    checkPage = new CheckPage(*this);
    // Both pages work with the one model selector, so the check page has to exist first.
    modelsPage = new ModelsPage(*this, checkPage->modelSelector);
    settingsPage = new SettingsPage(*this);
    helpPage = new HelpPage(*this);
    connect(settingsPage, &SettingsPage::languageChosen, this, &MainWindow::changeLanguage);
    const QList<QPair<QString, QWidget*>> pages = {
        {QStringLiteral("check"), checkPage},
        {QStringLiteral("models"), modelsPage},
        {QStringLiteral("settings"), settingsPage},
        {QStringLiteral("help"), helpPage},
    };
    for (const auto& [key, page] : pages) {
        auto* scroll = new QScrollArea(pageStack);
        scroll->setObjectName(QStringLiteral("scroll_") + key);
        scroll->setWidgetResizable(true);
        // A page wider than a small screen scrolls sideways rather than losing its right edge.
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // setWidget makes the viewport the page's parent. eventFilter relies on this to tell which
        // page a resized viewport belongs to.
        scroll->setWidget(page);
        // Keeps the index that addWidget returned, so showPage finds a page by its key and does
        // not count positions.
        pageIndex.insert(key, pageStack->addWidget(scroll));
        if (page == checkPage) {
            checkScroll = scroll;
        }
        // Every page rearranges itself to the width it is given.
        scroll->viewport()->installEventFilter(this);
    }
    // The review bar rearranges itself to the width it is given.
    checkPage->reviewActions->installEventFilter(this);

    auto* footer = new QFrame(central);
    footer->setObjectName(QStringLiteral("globalFooter"));
    auto* footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(25, 0, 25, 10);
    footerLayout->setSpacing(8);
    // The action bar belongs to the check page in meaning but sits in the footer, outside the
    // scroll area, so it stays in view while the titles scroll. It is no longer hidden together
    // with its page, so showPage has to show and hide it.
    footerLayout->addWidget(checkPage->reviewActions);
    taskProgress = new QProgressBar(footer);
    taskProgress->setObjectName(QStringLiteral("taskProgress"));
    taskProgress->setTextVisible(false);
    // The bar and the cancel button keep their room while hidden, so the footer keeps its
    // height and the page above it does not move when a request starts or ends.
    taskProgress->setFixedWidth(240);
    QSizePolicy barPolicy = taskProgress->sizePolicy();
    barPolicy.setRetainSizeWhenHidden(true);
    taskProgress->setSizePolicy(barPolicy);
    taskProgress->hide();
    bottomStatus = makeLabel(uiText(
        QStringLiteral("Откройте Resolve и активный таймлайн, затем обновите список титров.")));
    bottomStatus->setObjectName(QStringLiteral("bottomStatus"));
    bottomStatus->setWordWrap(true);
    bottomStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cancelButton = makeButton(uiText(QStringLiteral("Отменить")), QStringLiteral("cancelButton"));
    QSizePolicy cancelPolicy = cancelButton->sizePolicy();
    cancelPolicy.setRetainSizeWhenHidden(true);
    cancelButton->setSizePolicy(cancelPolicy);
    cancelButton->hide();
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        // The engine answers a cancel only after the running action has ended; until then
        // the user sees that the click was taken.
        if (busyState && !applyInProgress) {
            setStatus(QStringLiteral("Отменяю операцию…"));
            // Lets handleResult tell a failure the user asked for from one that needs an alert.
            cancelRequested = true;
        }
        // "cancel" is the one action requestAction lets through while another runs, and it too is
        // refused during an apply.
        requestAction(QStringLiteral("cancel"));
    });
    // The status line shares its row with the progress of a request and its cancel button.
    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(12);
    statusRow->addWidget(bottomStatus, 1);
    statusRow->addWidget(taskProgress, 0, Qt::AlignVCenter);
    statusRow->addWidget(cancelButton);
    footerLayout->addLayout(statusRow);
    column->addWidget(footer);

    setCentralWidget(central);
    // The grip is in no layout, so resizeEvent moves it by hand; raise() puts it above the footer
    // that fills the same corner.
    sizeGrip = new QSizeGrip(central);
    sizeGrip->setFixedSize(17, 17);
    sizeGrip->raise();

    setStyleSheet(styleSheetText());
    keepMessageBoxButtonsWhole(this);
    showPage(QStringLiteral("check"));
    // An empty Snapshot brings the pages and buttons to their unconnected state at once, without
    // waiting for the engine. The rendering must therefore cope with missing fields.
    applySnapshot(QJsonObject());
}

MainWindow::~MainWindow() = default;

// Changes the page, the review bar and the navigation buttons together. An unknown key changes
// none of them.
void MainWindow::showPage(const QString& key) {
    const auto found = pageIndex.constFind(key);
    if (found == pageIndex.constEnd()) {
        return;
    }
    pageStack->setCurrentIndex(found.value());
    checkPage->reviewActions->setVisible(key == QLatin1String("check"));
    // A click by itself flips a checkable button, so a click on the current page's button would
    // leave it unchecked. Setting all buttons from the key corrects that and clears the page left
    // behind.
    for (auto button = navButtons.constBegin(); button != navButtons.constEnd(); ++button) {
        button.value()->setChecked(button.key() == key);
    }
}

// Watches the viewports and not the pages, because a page may be wider than the room it has when
// it scrolls sideways. The filter only observes: the event goes on to the base class in every
// case. checkScroll is used here without a test, which holds because the check page comes first in
// the constructor's loop and sets it before any filter is installed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        if (watched == checkScroll->viewport()) {
            checkPage->fitWidth(checkScroll->viewport()->width());
            checkPage->fitHeight(checkScroll->viewport()->height());
        } else if (auto* viewport = qobject_cast<QWidget*>(watched);
                   viewport != nullptr && modelsPage->parentWidget() == viewport) {
            // `viewport` is declared in this branch's condition and stays in scope for the
            // branches that follow.
            modelsPage->fitWidth(viewport->width());
        } else if (viewport != nullptr && helpPage->parentWidget() == viewport) {
            helpPage->fitWidth(viewport->width());
        } else if (viewport != nullptr && settingsPage->parentWidget() == viewport) {
            settingsPage->fitWidth(viewport->width());
        } else if (watched == checkPage->reviewActions) {
            checkPage->fitFooterWidth(checkPage->reviewActions->width());
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The event comes again whenever the window is shown, for instance after a failed restart in
    // restartIn; the test keeps it to one resizer.
    if (edgeResizer == nullptr) {
        edgeResizer = new EdgeResizer(this);
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // A resize that arrives before the constructor has made the grip has nothing to place.
    if (sizeGrip == nullptr) {
        return;
    }
    const QWidget* central = centralWidget();
    // Leaves free the one-pixel margin of the root layout: in a central widget of 1000 by 700 the
    // grip of 17 pixels goes to 982, 682.
    sizeGrip->move(central->width() - sizeGrip->width() - 1,
                   central->height() - sizeGrip->height() - 1);
    sizeGrip->setVisible(!isMaximized());
    sizeGrip->raise();
}

// ---- Requests and status ----

void MainWindow::requestAction(const QString& action, const QJsonObject& params) {
    // While an apply runs nothing passes, not even a cancel; during any other request only a
    // cancel does. A refused action is not queued: the user gets a status line and has to ask
    // again.
    if (applyInProgress || (busyState && action != QLatin1String("cancel"))) {
        setStatus(QStringLiteral("Дождитесь завершения текущей операции."));
        return;
    }
    if (action == QLatin1String("apply")) {
        // Set before the signal goes out and not left to setBusy, so that no second request or
        // close slips in between. Only the result of "apply" in handleResult clears it, and until
        // then the window refuses to close.
        applyInProgress = true;
        updateActionStates();
    }
    emit actionRequested(action, params);
}

// Translates the message itself, so callers pass the source text. The colour is set anew with
// every message, so the error colour lasts only until the next one.
void MainWindow::setStatus(const QString& message, bool error) {
    const QString shown = uiText(message);
    bottomStatus->setText(shown);
    bottomStatus->setStyleSheet(error ? QStringLiteral("color:#f1a1aa;")
                                      : QStringLiteral("color:#a6bbd2;"));
    bottomStatus->setToolTip(shown);
}

// ---- The bridge's slots ----

void MainWindow::setBusy(bool busy, const QString& message) {
    // Focus parked on the cancel button goes back when the request ends, unless the user
    // moved it meanwhile.
    const bool restoreFocus = !busy && cancelButton->hasFocus();
    // Only the step from idle to busy clears the flag. A second busy message within the same
    // request must not forget a cancel already asked for.
    if (busy && !busyState) {
        cancelRequested = false;
    }
    busyState = busy;
    taskProgress->setVisible(busy);
    if (busy) {
        // A range of 0 to 0 makes the bar move without showing a share, until a progress event
        // brings a total.
        taskProgress->setRange(0, 0);
    }
    // Comes before updateActionStates, which hands the focus to this button only if it is visible.
    cancelButton->setVisible(busy);
    if (!message.isEmpty()) {
        setStatus(message);
    }
    updateActionStates();
    if (restoreFocus) {
        // updateActionStates has just enabled the controls again, so the test sees their new
        // state. A control that is still disabled, or sits on a page no longer shown, cannot take
        // the focus back.
        QWidget* target = focusBeforeBusy;
        if (target == nullptr || !target->isEnabled() || !target->isVisible()) {
            target = sensibleFocus();
        }
        target->setFocus(Qt::OtherFocusReason);
    }
}

// Gives the title list on the check page and the current page's navigation button elsewhere.
// pageIndex maps keys to indexes, so the key is found by searching for the current index. Callers
// use the result without testing for null.
QWidget* MainWindow::sensibleFocus() const {
    if (pageStack->currentIndex() == pageIndex.value(QStringLiteral("check"))) {
        return checkPage->titleList;
    }
    for (auto key = pageIndex.cbegin(); key != pageIndex.cend(); ++key) {
        if (key.value() == pageStack->currentIndex()) {
            return navButtons.value(key.key());
        }
    }
    return checkPage->titleList;
}

// Takes the messages that are not the result of an action: a new Snapshot, progress or a log line.
// Other types are ignored, and an empty message leaves the status line as it is.
void MainWindow::handleEvent(const QJsonObject& event) {
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("snapshot")) {
        const QJsonValue snapshot = event.value(QStringLiteral("snapshot"));
        if (snapshot.isObject()) {
            applySnapshot(snapshot.toObject());
        }
    } else if (type == QLatin1String("progress")) {
        const int total = event.value(QStringLiteral("total")).toInt(0);
        if (total < 1) {
            taskProgress->setRange(0, 0);
        } else {
            // The range must be set before the value, because the bar ignores a value outside its
            // range: 8 of 12 would be lost while the range still ended at 5.
            taskProgress->setRange(0, total);
            taskProgress->setValue(event.value(QStringLiteral("current")).toInt(0));
        }
        const QString message = event.value(QStringLiteral("message")).toString();
        if (!message.isEmpty()) {
            setStatus(message);
        }
    } else if (type == QLatin1String("log")) {
        const QString message = event.value(QStringLiteral("message")).toString();
        if (!message.isEmpty()) {
            setStatus(message);
        }
    }
}

void MainWindow::handleResult(const QString& action, const QJsonObject& result) {
    // Cleared for a failed apply too, and ahead of every early return, since the controls stay
    // locked while it is set.
    if (action == QLatin1String("apply")) {
        applyInProgress = false;
    }
    // Once the user confirmed the close, the answers of the engine's last moments have no
    // window to appear over: a message box would keep the process alive behind nothing.
    if (closeConfirmed) {
        return;
    }
    // Applied before success is looked at: a failed action may also bring a Snapshot, and the code
    // below reads currentSnapshot and the title counts as they are after the action.
    const QJsonValue snapshot = result.value(QStringLiteral("snapshot"));
    if (snapshot.isObject()) {
        applySnapshot(snapshot.toObject());
    }
    // A result without `ok` counts as a success.
    const bool ok = result.value(QStringLiteral("ok")).toBool(true);
    if (action == QLatin1String("export_report")) {
        // A report saved on the way to an action that discards the review lets it go on.
        std::function<void()> next = std::exchange(pendingAfterReport, {});
        // Both continuations are taken out whatever the outcome, so neither can fire at a later
        // report. The one that applies runs from a zero timer, after this handler has returned,
        // because it may close the window or send the next request.
        std::function<void()> failed = std::exchange(pendingReportFailed, {});
        if (ok && next) {
            QTimer::singleShot(0, this, std::move(next));
        } else if (!ok && failed) {
            QTimer::singleShot(0, this, std::move(failed));
        }
    }
    if (!ok) {
        const QJsonValue error = result.value(QStringLiteral("error"));
        const QJsonValue message = result.value(QStringLiteral("message"));
        // The engine's `error` goes before its `message`; the fixed text serves when neither is a
        // string.
        const QString text = error.isString()     ? error.toString()
                             : message.isString() ? message.toString()
                                                  : QStringLiteral("Операция не завершена.");
        // A cancel the user asked for is what they wanted: the status line says how it
        // ended (the engine's status tells what was kept), without an alert.
        const bool cancelled = std::exchange(cancelRequested, false) &&
                               action != QLatin1String("cancel") &&
                               text == QStringLiteral("Операция отменена. Проект не изменён.");
        if (cancelled) {
            const QString status =
                currentSnapshot.value(QStringLiteral("status_message")).toString();
            setStatus(status.isEmpty() ? text : status);
            updateActionStates();
            return;
        }
        setStatus(text, true);
        QMessageBox::warning(this, uiText(QStringLiteral("Ондривел")), uiText(text),
                             QMessageBox::Ok);
        return;
    }
    if (action == QLatin1String("apply")) {
        lastApplyResult = result.value(QStringLiteral("apply_result")).toObject();
        // The counts come from the Snapshot applied above, so the card appears only when at least
        // one title is really marked as applied. applySnapshot removes it once a Snapshot has
        // none.
        if (checkPage->titleSummary().applied > 0 && !lastApplyResult.isEmpty()) {
            checkPage->showApplyResult(lastApplyResult,
                                       currentSnapshot.value(QStringLiteral("project"))
                                               .toObject()
                                               .value(QStringLiteral("source"))
                                               .toString() == QLatin1String("drp"));
        }
    }
    // The answer to a cancel comes after the cancelled action's own result, which already
    // said how it ended (an action that finished first may well have succeeded).
    const bool lateCancel = action == QLatin1String("cancel") && !busyState;
    if (result.contains(QStringLiteral("message")) && !lateCancel) {
        setStatus(result.value(QStringLiteral("message")).toString());
    }
    const QString diagnosticText = result.value(QStringLiteral("diagnostic_text")).toString();
    if (!diagnosticText.isEmpty() && action == QLatin1String("diagnose")) {
        showDiagnosticDialog(diagnosticText);
    }
    const QString reportPath = result.value(QStringLiteral("report_path")).toString();
    if (action == QLatin1String("open_logs") && !reportPath.isEmpty()) {
        // A text from openFolder is something to tell the user; an empty one leaves the status
        // line alone.
        if (const QString note = openFolder(reportPath); !note.isEmpty()) {
            setStatus(note);
        }
    }
    if (action == QLatin1String("export_report") && !reportPath.isEmpty()) {
        // Comes after the general message, so the line with the path is the one that remains.
        setStatus(uiText(QStringLiteral("Отчёт сохранён: ")) + reportPath);
    }
    updateActionStates();
}

// Blocks in exec() until the dialog is closed; the dialog lives on the stack and takes its child
// widgets with it. The copy button has the action role, which leaves the dialog open, while Close
// has the reject role and ends it.
void MainWindow::showDiagnosticDialog(const QString& text) {
    QDialog dialog(this);
    dialog.setWindowTitle(uiText(QStringLiteral("Диагностика")));
    dialog.resize(800, 520);
    auto* layout = new QVBoxLayout(&dialog);
    auto* view = new QPlainTextEdit(&dialog);
    view->setReadOnly(true);
    view->setPlainText(text);
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton* copy =
        buttons->addButton(uiText(QStringLiteral("Копировать")), QDialogButtonBox::ActionRole);
    connect(copy, &QPushButton::clicked, &dialog,
            [text] { QGuiApplication::clipboard()->setText(text); });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}

// ---- Snapshot rendering ----

void MainWindow::applySnapshot(const QJsonObject& snapshot) {
    // Stored first, because the render calls below take no Snapshot as an argument and
    // setControlStates reads this field.
    currentSnapshot = snapshot;
    // While this is set, changeLanguage returns at once, so filling the language selector is not
    // taken for the user's choice. There must be no return between here and the line that clears
    // it, or the selector would stop working.
    updatingFromSnapshot = true;
    checkPage->renderProject();
    const bool connected = snapshot.value(QStringLiteral("project"))
                               .toObject()
                               .value(QStringLiteral("connected"))
                               .toBool(false);
    if (connected) {
        setPill(settingsPage->settingsConnectionPill, uiText(QStringLiteral("Подключён")),
                QString());
    } else {
        setPill(settingsPage->settingsConnectionPill, uiText(QStringLiteral("Не подключён")),
                QStringLiteral("neutral"));
    }

    // With no applied title left, the result of the last apply no longer describes what is on the
    // screen.
    if (checkPage->titleSummary().applied == 0) {
        lastApplyResult = QJsonObject();
        checkPage->clearApplyResult();
    }
    modelsPage->updateModelsView();
    settingsPage->updateSettingsView();
    // The scale is read from the selector, so updateSettingsView has to fill it first. The title
    // list is rebuilt afterwards, with the new scale already in force.
    applyUiScale(settingsPage->scaleSelector->currentData().toInt());
    checkPage->rebuildTitleList();

    // While a request runs the status line belongs to it and its progress; the Snapshot's
    // status is the one of the action before.
    const QString status = snapshot.value(QStringLiteral("status_message")).toString();
    if (!status.isEmpty() && !busyState) {
        setStatus(status);
    }
    updatingFromSnapshot = false;
    updateActionStates();
}

void MainWindow::applyUiScale(int percent) {
    const int before = uiScale;
    // The control the user works with (the scale selector, when they just chose a scale)
    // stays where it was on the screen while the page grows or shrinks around it.
    auto* scroll = qobject_cast<QScrollArea*>(pageStack->currentWidget());
    QWidget* anchor = focusWidget();
    if (scroll == nullptr || anchor == nullptr || !scroll->widget()->isAncestorOf(anchor)) {
        anchor = nullptr;
    }
    // Taken before anything changes size; keepInPlace compares the new position with it. Without a
    // focused control on the current page there is nothing to hold in place.
    const int anchorBefore =
        anchor != nullptr ? anchor->mapTo(scroll->viewport(), QPoint()).y() : 0;
    ::applyUiScale(this, uiScale, percent);
    // The free function changes uiScale through its argument. Every Snapshot comes through here,
    // so an unchanged scale ends the work early.
    if (uiScale == before) {
        return;
    }
    for (ToggleSwitch* toggle : findChildren<ToggleSwitch*>()) {
        toggle->setScale(uiScale / 100.0);
    }
    // Follows the scale from the base width of 240: at 125 percent the bar is 300 pixels wide.
    taskProgress->setFixedWidth(static_cast<int>(std::lround(240 * uiScale / 100.0)));
    checkPage->setUiScale(uiScale);
    modelsPage->setUiScale(uiScale);
    // A new scale changes what fits without necessarily resizing the viewport, so no resize event
    // may come. The fitting that eventFilter does is therefore called directly.
    checkPage->fitWidth(checkScroll->viewport()->width());
    checkPage->fitFooterWidth(checkPage->reviewActions->width());
    settingsPage->fitWidth(settingsPage->parentWidget()->width());
    if (anchor != nullptr && isVisible()) {
        // Once the page has settled at its new size (fonts, wrapped texts and the scroll bar
        // change it in turns), it is scrolled back under the control.
        const auto keepInPlace = [scroll, target = QPointer<QWidget>(anchor), anchorBefore] {
            if (target == nullptr) {
                return;
            }
            // Delivers the waiting layout requests now; otherwise the next line would measure
            // positions of the old layout.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const int anchorNow = target->mapTo(scroll->viewport(), QPoint()).y();
            QScrollBar* bar = scroll->verticalScrollBar();
            // If the control stood at 200 and is now at 260, the bar moves on by 60 and the
            // control is back at 200.
            bar->setValue(bar->value() + anchorNow - anchorBefore);
            // Grown, it may need a few more pixels to show whole.
            scroll->ensureWidgetVisible(target, 0, 0);
        };
        keepInPlace();
        // The second run catches changes that settle only in the event loop. It is dropped if the
        // scroll area is gone, and the QPointer covers a control deleted in the meantime.
        QTimer::singleShot(0, scroll, keepInPlace);
    }
}

// ---- Action availability ----

void MainWindow::updateActionStates() {
    // Disabling the focused control makes Qt hand the focus to the next one of the chain,
    // often a sidebar button; it is moved to the control that can act instead.
    QWidget* const focused = focusWidget();
    setControlStates();
    if (focused != nullptr && !focused->isEnabled()) {
        // While a request runs the cancel button takes the focus, and the disabled control is
        // remembered so that setBusy can return to it. During an apply the cancel button is
        // disabled as well, and sensibleFocus decides.
        if (busyState && cancelButton->isVisible() && cancelButton->isEnabled()) {
            if (focused != cancelButton) {
                focusBeforeBusy = focused;
            }
            cancelButton->setFocus(Qt::OtherFocusReason);
        } else {
            sensibleFocus()->setFocus(Qt::OtherFocusReason);
        }
    }
}

// Works out every state afresh from the two busy flags, the Snapshot, the selected row and the
// selected model, and keeps nothing between calls. It has to run again after a change to any of
// these.
void MainWindow::setControlStates() {
    const bool idle = !busyState && !applyInProgress;
    const QJsonObject selected = checkPage->selectedRow();
    const bool selectedOpen = isOpenProposal(selected);
    const QString selectedReview = selected.value(QStringLiteral("review")).toString();
    const TitleSummary& titles = checkPage->titleSummary();
    const bool anyEditable = titles.anyEditable;
    const bool anyOpen = titles.changes > 0;
    QComboBox* modelSelector = checkPage->modelSelector;
    const QString selectedModel = modelSelector->currentData().toString();
    bool modelInstalled = false;
    int installedModels = 0;
    bool modelFound = false;
    // Two separate questions are answered in one pass: whether the selected model is installed,
    // and how many of the keys 9b and 27b are. With 9b installed and 27b selected but missing, the
    // check is off, while the button for changing the model is on when idle.
    for (const QJsonValue& value : currentSnapshot.value(QStringLiteral("models")).toArray()) {
        const QJsonObject row = value.toObject();
        const QString key = row.value(QStringLiteral("key")).toString();
        const bool installed = row.value(QStringLiteral("installed")).toBool(false);
        if (!modelFound && key == selectedModel) {
            modelFound = true;
            modelInstalled = installed;
        }
        if (installed && (key == QLatin1String("9b") || key == QLatin1String("27b"))) {
            ++installedModels;
        }
    }

    cancelButton->setEnabled(busyState && !applyInProgress);
    cancelButton->setToolTip(applyInProgress
                                 ? uiText(QStringLiteral("Дождитесь завершения записи проекта."))
                                 : QString());
    // Runs before the buttons set by name, so that their narrower conditions have the last word if
    // one of them carries this property too.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->property("requiresIdle").toBool()) {
            button->setEnabled(idle);
        }
    }
    for (const char* key : {"auto_connect", "watch_timeline", "save_audit", "use_context"}) {
        if (ToggleSwitch* toggle = settingsPage->settingToggles.value(QString::fromLatin1(key))) {
            toggle->setEnabled(idle);
        }
    }
    settingsPage->scaleSelector->setEnabled(idle);
    settingsPage->languageSelector->setEnabled(idle);
    modelSelector->setEnabled(idle && modelSelector->count() > 0);
    modelsPage->prepareModelButton->setEnabled(idle && !selectedModel.isEmpty());
    modelsPage->changeModelButton->setEnabled(idle && installedModels >= 1);

    // Looks through the whole window by object name. The result is used untested, so a button
    // renamed on its page has to be renamed here as well.
    const auto button = [this](const char* name) {
        return findChild<QPushButton*>(QString::fromLatin1(name));
    };
    QPushButton* scan = button("scanButton");
    scan->setEnabled(idle);
    scan->setToolTip(QString());
    QPushButton* check = button("checkButton");
    check->setEnabled(idle && anyEditable && modelInstalled);
    const bool fileMode = currentSnapshot.value(QStringLiteral("project"))
                              .toObject()
                              .value(QStringLiteral("source"))
                              .toString() == QLatin1String("drp");
    // The cases run in order and the first that fits wins. With no editable title, 3 applied ones
    // give the first reason, 12 titles with none applied the second, and an empty list the third.
    // Only when something can be checked does a missing model matter; an empty reason means that
    // neither stands in the way.
    QString reason;
    if (!anyEditable && titles.applied > 0) {
        reason = fileMode ? uiText(QStringLiteral("Исправления уже записаны в новый файл DRP. "
                                                  "Проверить его можно после нового чтения."))
                          : uiText(QStringLiteral("Исправления уже записаны в копию проекта. "
                                                  "Чтобы проверить её ещё раз, нажмите "
                                                  "«Обновить таймлайн»."));
    } else if (!anyEditable && titles.all > 0) {
        reason = uiText(QStringLiteral("В этом таймлайне нет текстов, доступных для проверки."));
    } else if (!anyEditable) {
        reason = uiText(QStringLiteral("Сначала обновите таймлайн."));
    } else if (!modelInstalled) {
        reason = uiText(QStringLiteral("Установите выбранную модель в разделе «Модели»."));
    }
    check->setToolTip(reason);
    // Beside the button while the user could press it, so the reason needs no hovering.
    checkPage->setCheckReason(idle ? reason : QString());
    // A decision can be reversed but not repeated: for an open proposal marked "accepted" this
    // button is off and the skip button on, and for "rejected" it is the other way round.
    button("acceptButton")
        ->setEnabled(idle && selectedOpen && selectedReview != QLatin1String("accepted"));
    // A title the check could not settle is skipped like a proposal.
    button("skipButton")
        ->setEnabled(idle && (selectedOpen || isFailedTitle(titleFacts(selected))) &&
                     selectedReview != QLatin1String("rejected"));
    // A missing `editable` counts as true, so an empty selection has to be ruled out on its own.
    button("manualButton")
        ->setEnabled(idle && !selected.isEmpty() &&
                     selected.value(QStringLiteral("editable")).toBool(true));
    button("acceptAllButton")->setEnabled(idle && anyOpen);
    button("partialButton")->setEnabled(idle && anyOpen);
    // Needs at least one accepted title that is still open. A Snapshot without `can_apply` does
    // not forbid the apply.
    checkPage->applyButton->setEnabled(
        idle && titles.acceptedOpen >= 1 &&
        currentSnapshot.value(QStringLiteral("can_apply")).toBool(true));
    button("reportButton")->setEnabled(idle && titles.all > 0);
}

// ---- Closing and the language switch ----

void MainWindow::closeEvent(QCloseEvent* event) {
    // An apply cannot be interrupted, so the close is refused without a question. Any other
    // request may be stopped, but only if the user agrees.
    if (applyInProgress) {
        setStatus(QStringLiteral("Дождитесь завершения записи проекта. Во время применения "
                                 "исправлений закрытие программы недоступно."));
        event->ignore();
        return;
    }
    if (busyState) {
        const auto answer = QMessageBox::question(
            this, uiText(QStringLiteral("Операция выполняется")),
            uiText(QStringLiteral("Завершить программу? Выполняющаяся проверка или загрузка "
                                  "будет остановлена.")),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    // busyState is read again here. If the request is still running, the user has already agreed
    // to leave; if it ended while the question was open, the review is guarded after all.
    if (!reviewReleased && !busyState) {
        // Released at once, or once its report is saved: then the close runs again.
        const auto asking = std::make_shared<bool>(true);
        const auto released = std::make_shared<bool>(false);
        guardReview(*this, ReviewLoss::Close, [this, asking, released] {
            if (*asking) {
                *released = true;
                return;
            }
            reviewReleased = true;
            close();
        });
        *asking = false;
        // Either the user chose to stay or the report is still being saved; in both cases this
        // event must not close the window.
        if (!*released) {
            event->ignore();
            return;
        }
    }
    // From here on handleResult shows nothing more.
    closeConfirmed = true;
    event->accept();
}

void MainWindow::changeLanguage() {
    if (updatingFromSnapshot || busyState || applyInProgress) {
        return;
    }
    QComboBox* languageSelector = settingsPage->languageSelector;
    const QString selected = languageSelector->currentData().toString();
    const QString inForce = uiLanguage();
    // Covers a choice of the language already in force and a selector value that is neither ru nor
    // en.
    if (selected == inForce ||
        (selected != QLatin1String("ru") && selected != QLatin1String("en"))) {
        return;
    }
    const bool russian = inForce == QLatin1String("ru");
    // Signals are blocked so that putting the old language back is not taken for another choice.
    const auto restoreSelector = [languageSelector, inForce] {
        const QSignalBlocker blocker(languageSelector);
        languageSelector->setCurrentIndex(languageSelector->findData(inForce));
    };
    // With a review at stake its own question, which names the restart, replaces the plain one.
    if (reviewAtStake(currentSnapshot).any()) {
        guardReview(
            *this, ReviewLoss::Language, [this, selected] { restartIn(selected); },
            restoreSelector);
        return;
    }
    // Yes is the default here, unlike in closeEvent: no request is running and no review is at
    // stake.
    const auto answer = QMessageBox::question(
        this, russian ? QStringLiteral("Язык интерфейса") : QStringLiteral("Interface language"),
        russian ? QStringLiteral("Перезапустить программу для смены языка интерфейса?")
                : QStringLiteral("Restart the program to change the interface language?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) {
        restoreSelector();
        return;
    }
    restartIn(selected);
}

// The new language is saved first, because the new instance reads it at its start. Then this
// window hides, the engine stops, the new process starts and this one ends. If the start fails,
// the steps are undone and the program goes on in the old language.
void MainWindow::restartIn(const QString& selected) {
    QComboBox* languageSelector = settingsPage->languageSelector;
    const QString inForce = uiLanguage();
    const bool russian = inForce == QLatin1String("ru");
    const auto restoreSelector = [languageSelector, inForce] {
        const QSignalBlocker blocker(languageSelector);
        languageSelector->setCurrentIndex(languageSelector->findData(inForce));
    };
    saveUiLanguage(selected);
    // The user has answered for the review: nothing asks again on the way out. The engine and
    // the model server it started end before the new instance starts, which would otherwise
    // find the model's port taken by this one.
    closeConfirmed = true;
    reviewReleased = true;
    hide();
    // Window and bridge are created in the same thread, so the signal calls stopEngine directly,
    // and the next line runs only once that has returned.
    emit engineStopRequested();
    // Started with an empty argument list: a --ui-language option given to this instance would
    // otherwise override the language just saved.
    if (QProcess::startDetached(QCoreApplication::applicationFilePath(), {}, QString(), nullptr)) {
        // exit(), not quit(): quit() asks the windows to close, and the close would ask again.
        QCoreApplication::exit(0);
        return;
    }
    // Both flags must go back. With closeConfirmed left set, handleResult would drop every later
    // answer, and with reviewReleased left set, a later close would discard the review without
    // asking.
    closeConfirmed = false;
    reviewReleased = false;
    saveUiLanguage(inForce);
    restoreSelector();
    show();
    emit engineStartRequested();
    QMessageBox::warning(
        this,
        russian ? QStringLiteral("Не удалось сменить язык")
                : QStringLiteral("Language change failed"),
        russian ? QStringLiteral("Не удалось перезапустить программу. Прежний язык сохранён.")
                : QStringLiteral(
                      "Could not restart the application. The previous language was preserved."),
        QMessageBox::Ok);
}

// Holds the continuations for the next "export_report" result only, and a second call before that
// result replaces both. It does not ask for the report; the caller has to do that.
void MainWindow::afterNextReport(std::function<void()> next, std::function<void()> failed) {
    pendingAfterReport = std::move(next);
    pendingReportFailed = std::move(failed);
}

// The window only emits signals and holds no bridge, so these connections carry everything between
// the two. They must be in place before the engine starts, or its first events would be lost.
void connectWindowToEngine(MainWindow& window, EngineBridge& bridge) {
    QObject::connect(&window, &MainWindow::actionRequested, &bridge, &EngineBridge::dispatch);
    QObject::connect(&bridge, &EngineBridge::resultReady, &window, &MainWindow::handleResult);
    QObject::connect(&bridge, &EngineBridge::eventReady, &window, &MainWindow::handleEvent);
    QObject::connect(&bridge, &EngineBridge::busyChanged, &window, &MainWindow::setBusy);
    QObject::connect(&window, &MainWindow::engineStopRequested, &bridge, &EngineBridge::stopEngine);
    QObject::connect(&window, &MainWindow::engineStartRequested, &bridge,
                     &EngineBridge::startEngine);
}

int runClient(const QString& applicationFolder) {
    auto window = std::make_unique<MainWindow>();
    auto bridge = std::make_unique<EngineBridge>(applicationFolder);
    connectWindowToEngine(*window, *bridge);
    window->show();
    // The zero timer fires only after exec() has begun, so the engine starts with the window
    // already shown and the event loop there to deliver its signals.
    QTimer::singleShot(0, bridge.get(), [&bridge] { bridge->startEngine(); });
    const int exitCode = QApplication::exec();
    // The bridge goes first, so that whatever it still sends while shutting down finds a living
    // window.
    bridge.reset();
    window.reset();
    return exitCode;
}
