// Sections: construction and navigation; page-building functions; requests, status and
// pills; the bridge's slots; Snapshot rendering; action availability; closing and the
// language switch.
#include "main_window.hpp"

#include "style.hpp"
#include "title_bar.hpp"
#include "ui_language.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSizeGrip>
#include <QStackedWidget>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace {

struct NavigationItem {
    const char *key;
    const char *text;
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

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(uiText(QStringLiteral("Ондривел")));
    setWindowIcon(appIcon());
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    resize(1480, 940);
    setMinimumSize(1080, 720);

    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralRoot"));
    auto *rootLayout = new QVBoxLayout(central);
    rootLayout->setContentsMargins(1, 1, 1, 1);
    rootLayout->setSpacing(0);
    rootLayout->addWidget(new TitleBar(central));
    auto *body = new QHBoxLayout();
    body->setSpacing(0);
    rootLayout->addLayout(body, 1);

    sidebar = new QFrame(central);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(218);
    auto *sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(12, 23, 12, 17);
    sidebarLayout->setSpacing(9);
    QLabel *navHeading = makeLabel(uiText(QStringLiteral("РАЗДЕЛЫ ПРОГРАММЫ")));
    navHeading->setObjectName(QStringLiteral("navHeading"));
    navHeading->setContentsMargins(14, 0, 0, 7);
    sidebarLayout->addWidget(navHeading);
    for (const NavigationItem &item : NAVIGATION) {
        const QString key = QString::fromLatin1(item.key);
        auto *button = new QPushButton(uiText(QString::fromUtf8(item.text)), sidebar);
        button->setObjectName(QStringLiteral("nav_") + key);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("nav", true);
        button->setCheckable(true);
        button->setIcon(lineIcon(key, QColor(QStringLiteral("#abc3df")), 22));
        button->setIconSize(QSize(21, 21));
        navButtons.insert(key, button);
        connect(button, &QPushButton::clicked, this, [this, key] { showPage(key); });
        sidebarLayout->addWidget(button);
    }
    sidebarLayout->addStretch();
    auto *hint = new QFrame(sidebar);
    hint->setObjectName(QStringLiteral("sidebarHint"));
    auto *hintLayout = new QHBoxLayout(hint);
    hintLayout->setContentsMargins(13, 14, 13, 14);
    hintLayout->setSpacing(10);
    auto *hintIcon = new QLabel(hint);
    hintIcon->setPixmap(
        lineIcon(QStringLiteral("info"), QColor(QStringLiteral("#6ba9ee")), 22).pixmap(22, 22));
    hintLayout->addWidget(hintIcon);
    auto *hintTexts = new QVBoxLayout();
    hintTexts->setSpacing(4);
    hintTexts->addWidget(makeLabel(uiText(QStringLiteral("Работа с Resolve"))));
    hintTexts->addWidget(makeLabel(
        uiText(QStringLiteral("Активный таймлайн ·\nсогласование исправлений")), "small"));
    hintLayout->addLayout(hintTexts);
    sidebarLayout->addWidget(hint);
    body->addWidget(sidebar);

    auto *column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    body->addLayout(column, 1);
    pageStack = new QStackedWidget(central);
    pageStack->setObjectName(QStringLiteral("pageStack"));
    column->addWidget(pageStack, 1);

    const QList<QPair<QString, QWidget *>> pages = {
        {QStringLiteral("check"), buildCheckPage(this)},
        {QStringLiteral("models"), buildModelsPage(this)},
        {QStringLiteral("settings"), buildSettingsPage(this)},
        {QStringLiteral("help"), buildHelpPage(this)},
    };
    for (const auto &[key, page] : pages) {
        auto *scroll = new QScrollArea(pageStack);
        scroll->setObjectName(QStringLiteral("scroll_") + key);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidget(page);
        pageIndex.insert(key, pageStack->addWidget(scroll));
    }

    auto *footer = new QFrame(central);
    footer->setObjectName(QStringLiteral("globalFooter"));
    auto *footerLayout = new QVBoxLayout(footer);
    footerLayout->setContentsMargins(25, 0, 25, 10);
    footerLayout->setSpacing(8);
    footerLayout->addWidget(reviewActions);
    footerLayout->addWidget(taskProgress);
    auto *statusRow = new QHBoxLayout();
    statusRow->addWidget(bottomStatus, 1);
    statusRow->addWidget(cancelButton);
    footerLayout->addLayout(statusRow);
    column->addWidget(footer);

    setCentralWidget(central);
    sizeGrip = new QSizeGrip(central);
    sizeGrip->setFixedSize(17, 17);
    sizeGrip->raise();

    setStyleSheet(styleSheetText());
    showPage(QStringLiteral("check"));
    applySnapshot(QJsonObject());
}

MainWindow::~MainWindow() = default;

void MainWindow::showPage(const QString &key) {
    const auto found = pageIndex.constFind(key);
    if (found == pageIndex.constEnd()) {
        return;
    }
    pageStack->setCurrentIndex(found.value());
    reviewActions->setVisible(key == QLatin1String("check"));
    for (auto button = navButtons.constBegin(); button != navButtons.constEnd(); ++button) {
        button.value()->setChecked(button.key() == key);
    }
}

void MainWindow::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    if (sizeGrip == nullptr) {
        return;
    }
    const QWidget *central = centralWidget();
    sizeGrip->move(central->width() - sizeGrip->width() - 1,
                   central->height() - sizeGrip->height() - 1);
    sizeGrip->setVisible(!isMaximized());
    sizeGrip->raise();
}

// ---- Page-building functions ----

QLabel *makeLabel(const QString &text, const char *property) {
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (property != nullptr) {
        label->setProperty(property, true);
    }
    return label;
}

QFrame *makePanel(const QString &objectName, bool sub) {
    auto *panel = new QFrame();
    panel->setProperty(sub ? "subpanel" : "panel", true);
    if (!objectName.isEmpty()) {
        panel->setObjectName(objectName);
    }
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return panel;
}

QVBoxLayout *makeVBox(QWidget *widget, int margin, int spacing) {
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

QVBoxLayout *beginPage(QWidget *page, const QString &heading, const QString &description,
                       QWidget *headerWidget) {
    page->setObjectName(QStringLiteral("pageContent"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(25, 22, 25, 20);
    layout->setSpacing(15);
    auto *header = new QHBoxLayout();
    auto *texts = new QVBoxLayout();
    texts->setSpacing(6);
    texts->addWidget(makeLabel(heading, "heading"));
    QLabel *descriptionLabel = makeLabel(description, "dim");
    descriptionLabel->setWordWrap(true);
    texts->addWidget(descriptionLabel);
    header->addLayout(texts, 1);
    if (headerWidget != nullptr) {
        header->addWidget(headerWidget, 0, Qt::AlignVCenter);
    }
    layout->addLayout(header);
    return layout;
}

QFrame *makeSeparator() {
    auto *line = new QFrame();
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background:#293f55;border:none;"));
    return line;
}

QPushButton *makeButton(const QString &text, const QString &objectName, bool primary) {
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    if (primary) {
        button->setProperty("primary", true);
    }
    return button;
}

QString titleOriginalText(const QJsonObject &row) {
    const QJsonValue original = row.value(QStringLiteral("original_text"));
    if (original.isString()) {
        return original.toString();
    }
    return row.value(QStringLiteral("text")).toString();
}

// ---- Requests, status and pills ----

void MainWindow::requestAction(const QString &action, const QJsonObject &params) {
    if (applyInProgress || (busyState && action != QLatin1String("cancel"))) {
        setStatus(QStringLiteral("Дождитесь завершения текущей операции."));
        return;
    }
    if (action == QLatin1String("apply")) {
        applyInProgress = true;
        updateActionStates();
    }
    emit actionRequested(action, params);
}

void MainWindow::setStatus(const QString &message, bool error) {
    const QString shown = uiText(message);
    bottomStatus->setText(shown);
    bottomStatus->setStyleSheet(error ? QStringLiteral("color:#f1a1aa;")
                                      : QStringLiteral("color:#a6bbd2;"));
    bottomStatus->setToolTip(shown);
}

void MainWindow::setPill(QLabel *label, const QString &text, const QString &tone) {
    label->setText(text);
    label->setProperty("tone", tone);
    label->style()->unpolish(label);
    label->style()->polish(label);
    label->update();
}

// ---- The bridge's slots ----

void MainWindow::setBusy(bool busy, const QString &message) {
    busyState = busy;
    taskProgress->setVisible(busy);
    if (busy) {
        taskProgress->setRange(0, 0);
    }
    cancelButton->setVisible(busy);
    if (!message.isEmpty()) {
        setStatus(message);
    }
    updateActionStates();
}

void MainWindow::handleEvent(const QJsonObject &event) {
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

void MainWindow::handleResult(const QString &action, const QJsonObject &result) {
    if (action == QLatin1String("apply")) {
        applyInProgress = false;
    }
    const QJsonValue snapshot = result.value(QStringLiteral("snapshot"));
    if (snapshot.isObject()) {
        applySnapshot(snapshot.toObject());
    }
    if (!result.value(QStringLiteral("ok")).toBool(true)) {
        const QJsonValue error = result.value(QStringLiteral("error"));
        const QJsonValue message = result.value(QStringLiteral("message"));
        const QString text = error.isString()     ? error.toString()
                             : message.isString() ? message.toString()
                                                  : QStringLiteral("Операция не завершена.");
        setStatus(text, true);
        QMessageBox::warning(this, uiText(QStringLiteral("Ондривел")), uiText(text),
                             QMessageBox::Ok);
        return;
    }
    if (result.contains(QStringLiteral("message"))) {
        setStatus(result.value(QStringLiteral("message")).toString());
    }
    const QString diagnosticText = result.value(QStringLiteral("diagnostic_text")).toString();
    if (!diagnosticText.isEmpty() && action == QLatin1String("diagnose")) {
        showDiagnosticDialog(diagnosticText);
    }
    const QString reportPath = result.value(QStringLiteral("report_path")).toString();
    // The path comes from the engine: only an existing folder is handed to the desktop.
    if (action == QLatin1String("open_logs") && !reportPath.isEmpty() &&
        QFileInfo(reportPath).isDir()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(reportPath));
    }
    if (action == QLatin1String("export_report") && !reportPath.isEmpty()) {
        setStatus(uiText(QStringLiteral("Отчёт сохранён: ")) + reportPath);
    }
    updateActionStates();
}

void MainWindow::showDiagnosticDialog(const QString &text) {
    QDialog dialog(this);
    dialog.setWindowTitle(uiText(QStringLiteral("Диагностика")));
    dialog.resize(800, 520);
    auto *layout = new QVBoxLayout(&dialog);
    auto *view = new QPlainTextEdit(&dialog);
    view->setReadOnly(true);
    view->setPlainText(text);
    layout->addWidget(view);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    QPushButton *copy =
        buttons->addButton(uiText(QStringLiteral("Копировать")), QDialogButtonBox::ActionRole);
    connect(copy, &QPushButton::clicked, &dialog,
            [text] { QGuiApplication::clipboard()->setText(text); });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.exec();
}

// ---- Snapshot rendering ----

void MainWindow::applySnapshot(const QJsonObject &snapshot) {
    currentSnapshot = snapshot;
    updatingFromSnapshot = true;
    const QJsonObject project = snapshot.value(QStringLiteral("project")).toObject();
    const bool connected = project.value(QStringLiteral("connected")).toBool(false);
    const bool fileMode =
        project.value(QStringLiteral("source")).toString() == QLatin1String("drp");

    if (fileMode) {
        setPill(resolveConnection, uiText(QStringLiteral("Открыт файл проекта")),
                QStringLiteral("neutral"));
    } else if (connected) {
        setPill(resolveConnection, uiText(QStringLiteral("●  DaVinci Resolve подключён")),
                QString());
    } else {
        setPill(resolveConnection, uiText(QStringLiteral("Resolve не подключён")),
                QStringLiteral("neutral"));
    }
    if (connected) {
        setPill(settingsConnectionPill, uiText(QStringLiteral("Подключён")), QString());
    } else {
        setPill(settingsConnectionPill, uiText(QStringLiteral("Не подключён")),
                QStringLiteral("neutral"));
    }

    const QJsonValue name = project.value(QStringLiteral("name"));
    const QString projectText =
        name.isString() ? name.toString() : uiText(QStringLiteral("Проект не выбран"));
    projectValue->setText(projectText);
    projectValue->setToolTip(projectText);
    const QJsonValue timeline = project.value(QStringLiteral("timeline"));
    timelineValue->setText(timeline.isString() ? timeline.toString() : QStringLiteral("—"));

    const QJsonValue tracks = project.value(QStringLiteral("tracks"));
    QString tracksText = tracks.toString();
    if (tracks.isArray()) {
        QStringList labels;
        for (const QJsonValue &label : tracks.toArray()) {
            labels.append(label.toString());
        }
        tracksText = labels.join(QStringLiteral(" · "));
    }
    if (tracksText.isEmpty()) {
        QStringList labels;
        for (const QJsonValue &row : snapshot.value(QStringLiteral("titles")).toArray()) {
            const QString track = row.toObject().value(QStringLiteral("track")).toString();
            if (!track.isEmpty() && !labels.contains(track)) {
                labels.append(track);
            }
        }
        tracksText = labels.join(QStringLiteral(" · "));
    }
    tracksValue->setText(tracksText.isEmpty() ? QStringLiteral("—") : tracksText);

    applyButton->setText(fileMode ? uiText(QStringLiteral("Сохранить исправленный DRP"))
                                  : uiText(QStringLiteral("Применить в Resolve")));

    updateModelsView();
    updateSettingsView();
    rebuildTitleList();

    const QString status = snapshot.value(QStringLiteral("status_message")).toString();
    if (!status.isEmpty()) {
        setStatus(status);
    }
    updatingFromSnapshot = false;
    updateActionStates();
}

void MainWindow::updateModelsView() {
    // FIXME: the models table and the model selector are not rendered yet.
}

void MainWindow::updateSettingsView() {
    const QJsonObject settings = currentSnapshot.value(QStringLiteral("settings")).toObject();
    const int scale = settings.value(QStringLiteral("scale")).toInt(100);
    if (scaleSelector != nullptr) {
        const QSignalBlocker blocker(scaleSelector);
        const int index = scaleSelector->findData(scale);
        scaleSelector->setCurrentIndex(index >= 0 ? index : 0);
    }
    applyUiScale(this, scale);
}

void MainWindow::rebuildTitleList() {
    // FIXME: the title list, its filters and the comparison panel are not rendered yet.
}

// ---- Action availability ----

void MainWindow::updateActionStates() {
    const bool idle = !busyState && !applyInProgress;
    cancelButton->setEnabled(busyState && !applyInProgress);
    cancelButton->setToolTip(applyInProgress
                                 ? uiText(QStringLiteral("Дождитесь завершения записи проекта."))
                                 : QString());
    for (QPushButton *button : findChildren<QPushButton *>()) {
        if (button->property("requiresIdle").toBool()) {
            button->setEnabled(idle);
        }
    }
    for (QComboBox *selector : {scaleSelector, languageSelector}) {
        if (selector != nullptr) {
            selector->setEnabled(idle);
        }
    }
    if (auto *scan = findChild<QPushButton *>(QStringLiteral("scanButton"))) {
        scan->setEnabled(idle);
        scan->setToolTip(QString());
    }
    const QJsonArray titles = currentSnapshot.value(QStringLiteral("titles")).toArray();
    bool anyEditable = false;
    for (const QJsonValue &row : titles) {
        anyEditable = anyEditable || row.toObject().value(QStringLiteral("editable")).toBool(true);
    }
    const QString selectedModel = modelSelector->currentData().toString();
    bool modelInstalled = false;
    for (const QJsonValue &model : currentSnapshot.value(QStringLiteral("models")).toArray()) {
        const QJsonObject row = model.toObject();
        if (row.value(QStringLiteral("key")).toString() == selectedModel) {
            modelInstalled = row.value(QStringLiteral("installed")).toBool(false);
            break;
        }
    }
    modelSelector->setEnabled(idle && modelSelector->count() > 0);
    if (auto *check = findChild<QPushButton *>(QStringLiteral("checkButton"))) {
        check->setEnabled(idle && anyEditable && modelInstalled);
        check->setToolTip(
            !anyEditable ? uiText(QStringLiteral("Сначала обновите таймлайн."))
            : !modelInstalled
                ? uiText(QStringLiteral("Установите выбранную модель в разделе «Модели»."))
                : QString());
    }
    // FIXME: the review buttons follow the title list's selection once it is rendered; until
    // then nothing can be reviewed, applied or reported.
    for (const char *name : {"acceptButton", "skipButton", "manualButton", "acceptAllButton",
                             "partialButton", "applyButton"}) {
        if (auto *button = findChild<QPushButton *>(QString::fromLatin1(name))) {
            button->setEnabled(false);
        }
    }
    if (auto *report = findChild<QPushButton *>(QStringLiteral("reportButton"))) {
        report->setEnabled(idle && !titles.isEmpty());
    }
}

// ---- Closing and the language switch ----

void MainWindow::closeEvent(QCloseEvent *event) {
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
    event->accept();
}

void MainWindow::changeLanguage() {
    if (updatingFromSnapshot || busyState || applyInProgress) {
        return;
    }
    const QString selected = languageSelector->currentData().toString();
    const QString inForce = uiLanguage();
    if (selected == inForce ||
        (selected != QLatin1String("ru") && selected != QLatin1String("en"))) {
        return;
    }
    const bool russian = inForce == QLatin1String("ru");
    const auto restoreSelector = [this, &inForce] {
        const QSignalBlocker blocker(languageSelector);
        languageSelector->setCurrentIndex(languageSelector->findData(inForce));
    };
    const auto answer = QMessageBox::question(
        this, russian ? QStringLiteral("Язык интерфейса") : QStringLiteral("Interface language"),
        russian ? QStringLiteral("Перезапустить программу для смены языка интерфейса?")
                : QStringLiteral("Restart the program to change the interface language?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) {
        restoreSelector();
        return;
    }
    saveUiLanguage(selected);
    if (QProcess::startDetached(QCoreApplication::applicationFilePath(), {}, QString(), nullptr)) {
        QCoreApplication::quit();
        return;
    }
    saveUiLanguage(inForce);
    restoreSelector();
    QMessageBox::warning(
        this,
        russian ? QStringLiteral("Не удалось сменить язык")
                : QStringLiteral("Language change failed"),
        russian ? QStringLiteral("Не удалось перезапустить программу. Прежний язык сохранён.")
                : QStringLiteral(
                      "Could not restart the application. The previous language was preserved."),
        QMessageBox::Ok);
}
