// The models, settings and help pages.
#include "main_window.hpp"

#include "style.hpp"
#include "ui_language.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Puts a caption and a selector on one line. Stretch 1 on the label gives it the spare width, so
// the selectors of successive rows line up at the right edge. The selector is created without a
// parent; Qt gives it one when the row joins a section that is already set on a panel. The
// returned row lets a caller add more widgets to it.
QHBoxLayout *addSelectorRow(QVBoxLayout *section, const QString &title, QComboBox *selector) {
    auto *row = new QHBoxLayout();
    row->addWidget(makeLabel(title), 1);
    selector->setMinimumWidth(155);
    row->addWidget(selector);
    section->addLayout(row);
    return row;
}

} // namespace

QWidget *buildModelsPage(MainWindow * /*window*/) {
    auto *page = new QWidget();
    QVBoxLayout *layout = beginPage(
        page, uiText(QStringLiteral("Модели")),
        uiText(QStringLiteral(
            "Выбор и обслуживание языковых моделей. Здесь — только параметры вычисления.")));
    // FIXME: the model cards, the device choice and the models table come here.
    layout->addStretch();
    return page;
}

QWidget *buildSettingsPage(MainWindow *window) {
    auto *page = new QWidget();
    QPushButton *reset = makeButton(uiText(QStringLiteral("Сбросить настройки")),
                                    QStringLiteral("resetSettingsButton"));
    // A dynamic property, so a plain QPushButton can carry the mark without a subclass. The
    // connection test button below has the same one.
    reset->setProperty("requiresIdle", true);
    QVBoxLayout *layout = beginPage(
        page, uiText(QStringLiteral("Настройки")),
        uiText(QStringLiteral("Подключение к DaVinci Resolve, поведение проверки, сохранность "
                              "проекта и интерфейс.")),
        reset);
    // The window is the connection's context object, so Qt drops the connection when the window
    // goes and the captured pointer is not used after that. An answer other than Yes sends
    // nothing.
    QObject::connect(reset, &QPushButton::clicked, window, [window] {
        const auto answer = QMessageBox::question(
            window, uiText(QStringLiteral("Сброс настроек")),
            uiText(QStringLiteral("Вернуть настройки программы к исходным значениям?\n"
                                  "Установленные модели останутся установленными.")),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            window->requestAction(QStringLiteral("settings_reset"));
        }
    });

    auto *grid = new QGridLayout();
    grid->setHorizontalSpacing(15);
    grid->setVerticalSpacing(15);
    // Equal stretch on both columns shares the spare width evenly between the panels, whatever
    // their contents would ask for.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    QFrame *resolvePanel = makePanel(QStringLiteral("resolveSettings"));
    QVBoxLayout *resolveLayout = makeVBox(resolvePanel, 18, 12);
    auto *resolveHeader = new QHBoxLayout();
    resolveHeader->addWidget(makeLabel(QStringLiteral("DaVinci Resolve"), "section"));
    resolveHeader->addStretch();
    // Kept in a window member so that code outside this function can change it later. It starts as
    // not connected because no state has been read while the page is being built.
    window->settingsConnectionPill = makeLabel(uiText(QStringLiteral("Не подключён")), "pill");
    resolveHeader->addWidget(window->settingsConnectionPill);
    resolveLayout->addLayout(resolveHeader);
    // FIXME: the setting rows with their switches come here.
    QPushButton *testResolve = makeButton(uiText(QStringLiteral("Проверить соединение")),
                                          QStringLiteral("testResolveButton"));
    testResolve->setProperty("requiresIdle", true);
    resolveLayout->addWidget(testResolve, 0, Qt::AlignRight);
    QObject::connect(testResolve, &QPushButton::clicked, window, [window] {
        window->requestAction(QStringLiteral("diagnose"),
                              QJsonObject{{QStringLiteral("target"), QStringLiteral("resolve")}});
    });
    grid->addWidget(resolvePanel, 0, 0);

    QFrame *interfacePanel = makePanel(QStringLiteral("interfaceSettings"));
    QVBoxLayout *interfaceLayout = makeVBox(interfacePanel, 18, 12);
    interfaceLayout->addWidget(
        makeLabel(uiText(QStringLiteral("Интерфейс и диагностика")), "section"));
    auto *theme = new QComboBox();
    theme->addItem(uiText(QStringLiteral("Тёмная")));
    // With a single entry there is nothing to choose, so the selector is disabled and has no
    // change handler; the tooltip tells the user why.
    theme->setEnabled(false);
    theme->setToolTip(
        uiText(QStringLiteral("На данном этапе программа использует утверждённую тёмную тему.")));
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Тема")), theme);

    window->scaleSelector = new QComboBox();
    window->scaleSelector->setObjectName(QStringLiteral("scaleSelector"));
    // Each entry carries its number as item data, so the handler reads an int and does not parse
    // the caption. For example, "125 %" holds 125.
    for (const int scale : {100, 110, 125, 150}) {
        window->scaleSelector->addItem(QString::number(scale) + QStringLiteral(" %"), scale);
    }
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Масштаб интерфейса")),
                   window->scaleSelector);
    // Connected after the entries are added: the first addItem on an empty combo box moves the
    // index from -1 to 0 and emits this signal, which would send a settings_set while the page is
    // still being built.
    QObject::connect(window->scaleSelector, &QComboBox::currentIndexChanged, window, [window] {
        // Setting the selector from a Snapshot emits the same signal as a user's choice. Without
        // this check, showing the stored scale would send it straight back as a new request.
        if (window->updatingFromSnapshot) {
            return;
        }
        // The changed setting is nested under its own key, so one request names just what changed:
        // choosing 110 % sends {"settings": {"scale": 110}}.
        const QJsonObject settings{
            {QStringLiteral("scale"), window->scaleSelector->currentData().toInt()}};
        window->requestAction(QStringLiteral("settings_set"),
                              QJsonObject{{QStringLiteral("settings"), settings}});
    });

    window->languageSelector = new QComboBox();
    window->languageSelector->setObjectName(QStringLiteral("languageSelector"));
    window->languageSelector->addItem(QStringLiteral("Русский"), QStringLiteral("ru"));
    window->languageSelector->addItem(QStringLiteral("English"), QStringLiteral("en"));
    // Selected by language code, not by position, so the entries can be reordered. A code without
    // an entry gives -1 and leaves the selector blank. This must stay above the connect below, or
    // showing the current language would already call changeLanguage.
    window->languageSelector->setCurrentIndex(window->languageSelector->findData(uiLanguage()));
    // Speaks the language in force, whatever the dictionary holds.
    window->languageSelector->setToolTip(
        uiLanguage() == QLatin1String("ru")
            ? QStringLiteral("Для смены языка программа перезапустится.")
            : QStringLiteral("The app will restart to change the language."));
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Язык интерфейса")),
                   window->languageSelector);
    QObject::connect(window->languageSelector, &QComboBox::currentIndexChanged, window,
                     &MainWindow::changeLanguage);

    interfaceLayout->addWidget(makeSeparator());
    auto *logsRow = new QHBoxLayout();
    auto *logsTexts = new QVBoxLayout();
    logsTexts->addWidget(makeLabel(uiText(QStringLiteral("Диагностический журнал"))));
    QLabel *logsNote =
        makeLabel(uiText(QStringLiteral("Соединение, проверка и применение правок.")), "small");
    logsNote->setWordWrap(true);
    logsTexts->addWidget(logsNote);
    logsRow->addLayout(logsTexts, 1);
    QPushButton *openLogs =
        makeButton(uiText(QStringLiteral("Открыть")), QStringLiteral("openLogsButton"));
    logsRow->addWidget(openLogs);
    interfaceLayout->addLayout(logsRow);
    QObject::connect(openLogs, &QPushButton::clicked, window,
                     [window] { window->requestAction(QStringLiteral("open_logs")); });
    grid->addWidget(interfacePanel, 1, 1);

    layout->addLayout(grid);
    // Takes the spare height below the grid, so the panels stay at the top of a tall window and
    // are not stretched apart.
    layout->addStretch();
    return page;
}

QWidget *buildHelpPage(MainWindow * /*window*/) {
    auto *page = new QWidget();
    QVBoxLayout *layout =
        beginPage(page, uiText(QStringLiteral("Справка")),
                  uiText(QStringLiteral(
                      "Порядок работы, управление исправлениями и решение типичных проблем.")));
    // FIXME: the work steps, the questions and the diagnostics rows come here.
    layout->addStretch();
    return page;
}
