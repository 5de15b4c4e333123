/*
 * Builds the settings page once and then keeps it in step with the engine. The constructor makes
 * four panels, three of them from the static row tables below, and wires each control to a request
 * to the host. User changes go out through requestSettingChange, while updateSettingsView writes
 * the Snapshot back into the same widgets with their signals blocked, so a rendered value is not
 * sent back as a new request. The panels stay the same objects for the life of the page: fitWidth
 * only moves them between one and two grid columns.
 */
#include "settings_page.hpp"

#include "page_host.hpp"
#include "style.hpp"
#include "toggle_switch.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The stretch of 1 on the label takes the spare width and so pushes the selector to the right
// edge, where the selectors of all rows line up.
QHBoxLayout* addSelectorRow(QVBoxLayout* section, const QString& title, QComboBox* selector) {
    auto* row = new QHBoxLayout();
    row->addWidget(makeLabel(title), 1);
    selector->setMinimumWidth(155);
    row->addWidget(selector);
    section->addLayout(row);
    return row;
}

// Rows whose switch is always on and disabled; all but `backups` exist only in the client.
const char* const LOCKED_KEYS[] = {"backups", "active_timeline", "confirm_apply",
                                   "preserve_correct", "preserve_timing"};

// `key` names the setting in the Snapshot and in settings_set, and also ends the object names
// setting_<key> and mandatory_<key>. `title` and `description` are UTF-8 source texts that go
// through uiText. A row with `editable` false must also stand in LOCKED_KEYS, or
// updateSettingsView could show it switched off.
struct SettingRow {
    const char* key;
    bool editable;
    const char* title;
    const char* description;
};

// Each table has exactly three rows because settingsSection takes a reference to an array of
// three; a fourth row does not compile until that signature changes.
const SettingRow RESOLVE_ROWS[] = {
    {"auto_connect", true, "Подключаться при запуске",
     "Автоматически находить работающий экземпляр Resolve."},
    {"active_timeline", false, "Использовать активный таймлайн",
     "Работать с текущим монтажом без выбора файла проекта."},
    {"watch_timeline", true, "Отслеживать смену таймлайна",
     "Сообщать, если в Resolve выбран другой монтаж."},
};

// Of these rows only save_audit can send a change; the other two are shown so that the user knows
// the rule.
const SettingRow APPLY_ROWS[] = {
    {"backups", false, "Создавать резервную копию проекта",
     "Обязательно перед записью: исходный проект сохраняется для восстановления."},
    {"confirm_apply", false, "Запрашивать подтверждение записи",
     "Согласование предложений и запись в проект — отдельные действия."},
    {"save_audit", true, "Хранить журнал исправлений",
     "Сохранять сведения о применённых правках для последующей проверки."},
};

const SettingRow RULES_ROWS[] = {
    {"preserve_correct", false, "Не менять корректный текст",
     "В полной проверке сохраняются авторские формулировки. Редактура включается отдельным "
     "режимом."},
    {"use_context", true, "Учитывать соседние титры",
     "Передавать модели соседние фразы из того же таймлайна."},
    {"preserve_timing", false, "Не изменять тайминги",
     "Исправлять текст, не сдвигая и не сокращая титры."},
};

// Adds one row and its separator to `section` and registers the switch in the page's
// settingToggles. An editable switch is connected to requestSettingChange; a locked one is
// disabled and gets no handler at all.
void settingRow(SettingsPage* page, const PageHost* host, QVBoxLayout* section,
                const SettingRow& setting) {
    const QString key = QString::fromLatin1(setting.key);
    const QString title = uiText(QString::fromUtf8(setting.title));
    auto* row = new QHBoxLayout();
    row->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    texts->addWidget(wrapped(makeLabel(title)));
    texts->addWidget(wrapped(makeLabel(uiText(QString::fromUtf8(setting.description)), "small")));
    row->addLayout(texts, 1);
    if (!setting.editable) {
        QLabel* mandatory = makeLabel(uiText(QStringLiteral("Обязательно")), "small");
        mandatory->setObjectName(QStringLiteral("mandatory_") + key);
        mandatory->setToolTip(
            uiText(QStringLiteral("Обязательное правило безопасности: всегда включено.")));
        row->addWidget(mandatory);
    }
    auto* toggle = new ToggleSwitch();
    toggle->setObjectName(QStringLiteral("setting_") + key);
    toggle->setAccessibleName(title);
    // Set before the connection below exists, so the starting value sends nothing. It agrees with
    // updateSettingsView, which also shows a key missing from the Snapshot as on.
    toggle->setChecked(true);
    toggle->setEnabled(setting.editable);
    if (!setting.editable) {
        toggle->setToolTip(
            uiText(QStringLiteral("Этот параметр закреплён программой и не отключается.")));
    }
    row->addWidget(toggle);
    section->addLayout(row);
    section->addWidget(makeSeparator());
    // updateSettingsView finds the switches through this hash. Keys must be unique across the
    // three tables, since a second insert under the same key would replace the first switch and
    // leave it without updates.
    page->settingToggles.insert(key, toggle);
    if (setting.editable) {
        // `page` is the context object, so the connection ends with it. The key is captured by
        // value because the lambda outlives this call.
        QObject::connect(toggle, &ToggleSwitch::toggled, page, [page, host, key](bool checked) {
            // A toggle during rendering comes from the Snapshot and not from the user, so it must
            // not go back to the engine.
            if (!host->isRendering()) {
                page->requestSettingChange(key, checked);
            }
        });
    }
}

// Makes a panel with a heading and three rows. `title` is used only when `header` is null. The
// layout is handed back through `sectionLayout` so the caller can append its own widgets below the
// rows.
QFrame* settingsSection(SettingsPage* page, const PageHost* host, const QString& name,
                        QLayout* header, const QString& title, const SettingRow (&rows)[3],
                        QVBoxLayout** sectionLayout) {
    QFrame* panel = makePanel(name);
    QVBoxLayout* layout = makeVBox(panel, 17, 12);
    if (header != nullptr) {
        layout->addLayout(header);
    } else {
        layout->addWidget(makeLabel(title, "section"));
    }
    for (const SettingRow& row : rows) {
        settingRow(page, host, layout, row);
    }
    *sectionLayout = layout;
    return panel;
}

} // namespace

// ---- Settings page ----

SettingsPage::SettingsPage(PageHost& host_) : host(host_) {
    QPushButton* reset = makeButton(uiText(QStringLiteral("Сбросить настройки")),
                                    QStringLiteral("resetSettingsButton"));
    reset->setProperty("requiresIdle", true);
    QVBoxLayout* layout = beginPage(
        this, uiText(QStringLiteral("Настройки")),
        uiText(QStringLiteral("Подключение к DaVinci Resolve, поведение проверки, сохранность "
                              "проекта и интерфейс.")),
        reset);
    connect(reset, &QPushButton::clicked, this, [this] {
        const auto answer = QMessageBox::question(
            host.dialogParent(), uiText(QStringLiteral("Сброс настроек")),
            uiText(QStringLiteral("Вернуть настройки программы к исходным значениям?\n"
                                  "Установленные модели останутся установленными.")),
            QMessageBox::Yes | QMessageBox::No);
        // Closing the question in another way counts as No and keeps the settings.
        if (answer == QMessageBox::Yes) {
            host.requestAction(QStringLiteral("settings_reset"));
        }
    });

    // Two columns of two panels, or one column on a narrow page (fitWidth).
    grid = new QGridLayout();
    grid->setHorizontalSpacing(15);
    grid->setVerticalSpacing(15);

    auto* resolveHeader = new QHBoxLayout();
    resolveHeader->addWidget(makeLabel(QStringLiteral("DaVinci Resolve"), "section"));
    resolveHeader->addStretch();
    // The text before any connection is known. updateSettingsView does not touch this label; it is
    // reached through the public pointer.
    settingsConnectionPill = makeLabel(uiText(QStringLiteral("Не подключён")), "pill");
    resolveHeader->addWidget(settingsConnectionPill, 0, Qt::AlignVCenter);
    QVBoxLayout* resolveLayout = nullptr;
    QFrame* resolvePanel = settingsSection(this, &host, QStringLiteral("resolveSettings"),
                                           resolveHeader, QString(), RESOLVE_ROWS, &resolveLayout);
    QPushButton* testResolve = makeButton(uiText(QStringLiteral("Проверить соединение")),
                                          QStringLiteral("testResolveButton"));
    testResolve->setProperty("requiresIdle", true);
    resolveLayout->addWidget(testResolve, 0, Qt::AlignRight);
    // A panel beside a taller one keeps its rows at the top.
    resolveLayout->addStretch();
    connect(testResolve, &QPushButton::clicked, this, [this] {
        host.requestAction(QStringLiteral("diagnose"),
                           QJsonObject{{QStringLiteral("target"), QStringLiteral("resolve")}});
    });

    QVBoxLayout* applyLayout = nullptr;
    QFrame* applyPanel =
        settingsSection(this, &host, QStringLiteral("applySettings"), nullptr,
                        uiText(QStringLiteral("Применение исправлений")), APPLY_ROWS, &applyLayout);
    QFrame* note = makePanel(QStringLiteral("settingsSafetyNote"), true);
    auto* noteLayout = new QHBoxLayout(note);
    noteLayout->setContentsMargins(13, 12, 13, 12);
    auto* noteIcon = new QLabel();
    // setLineIcon records the name, colour and size on the label, which lets a later change of the
    // interface scale redraw the icon.
    setLineIcon(noteIcon, QStringLiteral("info"), QColor(QStringLiteral("#8cbaf0")), 21);
    noteLayout->addWidget(noteIcon, 0, Qt::AlignTop);
    noteLayout->addWidget(
        wrapped(makeLabel(
            uiText(QStringLiteral("Программа использует текущий таймлайн. Резервные копии и запись "
                                  "программа делает сама, без ручной работы с файлами DRP.")),
            "small")),
        1);
    applyLayout->addWidget(note);
    applyLayout->addStretch();

    QVBoxLayout* rulesLayout = nullptr;
    QFrame* rulesPanel =
        settingsSection(this, &host, QStringLiteral("rulesSettings"), nullptr,
                        uiText(QStringLiteral("Правила проверки")), RULES_ROWS, &rulesLayout);
    rulesLayout->addStretch();

    QFrame* interfacePanel = makePanel(QStringLiteral("interfaceSettings"));
    QVBoxLayout* interfaceLayout = makeVBox(interfacePanel, 17, 12);
    interfaceLayout->addWidget(
        makeLabel(uiText(QStringLiteral("Интерфейс и диагностика")), "section"));
    auto* theme = new QComboBox();
    theme->addItem(uiText(QStringLiteral("Тёмная")));
    // With a single item there is nothing to choose, so the selector is disabled and has no
    // handler.
    theme->setEnabled(false);
    theme->setToolTip(
        uiText(QStringLiteral("На данном этапе программа использует утверждённую тёмную тему.")));
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Тема")), theme);

    scaleSelector = new QComboBox();
    scaleSelector->setObjectName(QStringLiteral("scaleSelector"));
    // The item data holds the percentage that is sent; the text is only for display. The list must
    // match the values applyUiScale accepts, because it treats any other percentage as 100.
    for (const int scale : {100, 110, 125, 150}) {
        scaleSelector->addItem(QString::number(scale) + QStringLiteral(" %"), scale);
    }
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Масштаб интерфейса")), scaleSelector);
    // Connected after the items are added: the first item added to an empty combo box moves the
    // current index from -1 to 0, which would otherwise send a scale request while the page is
    // being built.
    connect(scaleSelector, &QComboBox::currentIndexChanged, this, [this] {
        if (host.isRendering()) {
            return;
        }
        requestSettingChange(QStringLiteral("scale"), scaleSelector->currentData().toInt());
    });

    languageSelector = new QComboBox();
    languageSelector->setObjectName(QStringLiteral("languageSelector"));
    languageSelector->addItem(QStringLiteral("Русский"), QStringLiteral("ru"));
    languageSelector->addItem(QStringLiteral("English"), QStringLiteral("en"));
    // Selected before the signal is connected, so showing the language in force does not count as
    // the user's choice.
    languageSelector->setCurrentIndex(languageSelector->findData(uiLanguage()));
    // Speaks the language in force, whatever the dictionary holds.
    languageSelector->setToolTip(
        uiLanguage() == QLatin1String("ru")
            ? QStringLiteral("Для смены языка программа перезапустится.")
            : QStringLiteral("The app will restart to change the language."));
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Язык интерфейса")), languageSelector);
    // The page only forwards the choice as its own signal and sends no request for it.
    // updateSettingsView leaves this selector alone.
    connect(languageSelector, &QComboBox::currentIndexChanged, this, &SettingsPage::languageChosen);

    interfaceLayout->addWidget(makeSeparator());
    auto* logsRow = new QHBoxLayout();
    auto* logsTexts = new QVBoxLayout();
    logsTexts->addWidget(makeLabel(uiText(QStringLiteral("Диагностический журнал"))));
    logsTexts->addWidget(wrapped(
        makeLabel(uiText(QStringLiteral("Соединение, проверка и применение правок.")), "small")));
    logsRow->addLayout(logsTexts, 1);
    QPushButton* openLogs =
        makeButton(uiText(QStringLiteral("Открыть")), QStringLiteral("openLogsButton"));
    logsRow->addWidget(openLogs);
    interfaceLayout->addLayout(logsRow);
    connect(openLogs, &QPushButton::clicked, this,
            [this] { host.requestAction(QStringLiteral("open_logs")); });
    interfaceLayout->addStretch();

    // The order decides the places: in two columns Resolve and apply share the first row, rules
    // and interface the second; in one column they follow each other downwards.
    panels = {resolvePanel, applyPanel, rulesPanel, interfacePanel};
    // The panels first go into one column, which agrees with inTwoColumns being false at the
    // start. The call of arrangePanels(true) below therefore does not return early.
    for (int index = 0; index < panels.size(); ++index) {
        grid->addWidget(panels.at(index), index, 0);
    }
    arrangePanels(true);
    layout->addLayout(grid);
    layout->addStretch();
}

// Does nothing when the arrangement is already the wanted one, so fitWidth can call it for every
// width without laying the grid out again.
void SettingsPage::arrangePanels(bool twoColumns) {
    if (twoColumns == inTwoColumns) {
        return;
    }
    inTwoColumns = twoColumns;
    const int columns = twoColumns ? 2 : 1;
    // In two columns panel 3 goes to row 3 / 2 = 1, column 3 % 2 = 1; in one column it goes to row
    // 3, column 0.
    for (int index = 0; index < panels.size(); ++index) {
        grid->removeWidget(panels.at(index));
        grid->addWidget(panels.at(index), index / columns, index % columns);
    }
    grid->setColumnStretch(0, 1);
    // Stretch belongs to the column and outlasts its widgets. Without the reset to 0 the empty
    // second column would keep a share of the width.
    grid->setColumnStretch(1, twoColumns ? 1 : 0);
}

void SettingsPage::fitWidth(int width) {
    // The panels only have the width between the page margins. With margins of 20 on each side,
    // for example, a width of 900 leaves 860, and two columns needing exactly 860 still fit.
    const QMargins margins = layout()->contentsMargins();
    arrangePanels(twoColumnWidth(panels, grid->horizontalSpacing()) <=
                  width - margins.left() - margins.right());
}

void SettingsPage::updateSettingsView() {
    const QJsonObject settings = host.snapshot().value(QStringLiteral("settings")).toObject();
    for (auto toggle = settingToggles.cbegin(); toggle != settingToggles.cend(); ++toggle) {
        // setChecked would otherwise emit toggled and reach the handler made in settingRow.
        const QSignalBlocker blocker(toggle.value());
        toggle.value()->setChecked(settings.value(toggle.key()).toBool(true));
    }
    // Runs after the loop above to override a Snapshot that says false for a locked rule. These
    // switches have no request handler, so no blocker is needed.
    for (const char* key : LOCKED_KEYS) {
        if (ToggleSwitch* toggle = settingToggles.value(QString::fromLatin1(key))) {
            toggle->setChecked(true);
        }
    }
    const int scale = settings.value(QStringLiteral("scale")).toInt(100);
    {
        const QSignalBlocker blocker(scaleSelector);
        // findData gives -1 for a scale that is not in the list, such as 130; the selector then
        // shows the first item, 100 %.
        const int index = scaleSelector->findData(scale);
        scaleSelector->setCurrentIndex(index >= 0 ? index : 0);
    }
}

// Sends an object with just the changed key, for example {"settings": {"scale": 125}}. The widget
// is not put back here if the engine keeps the old value; the next updateSettingsView does that.
void SettingsPage::requestSettingChange(const QString& key, const QJsonValue& value) {
    host.requestAction(QStringLiteral("settings_set"),
                       QJsonObject{{QStringLiteral("settings"), QJsonObject{{key, value}}}});
}
