// The settings and help pages. Sections: the settings page and its view of the Snapshot; the
// help page.
#include "main_window.hpp"

#include "style.hpp"
#include "toggle_switch.hpp"
#include "ui_language.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QHBoxLayout* addSelectorRow(QVBoxLayout* section, const QString& title, QComboBox* selector) {
    auto* row = new QHBoxLayout();
    row->addWidget(makeLabel(title), 1);
    selector->setMinimumWidth(155);
    row->addWidget(selector);
    section->addLayout(row);
    return row;
}

QLabel* wrapped(QLabel* label) {
    label->setWordWrap(true);
    return label;
}

// Rows whose switch is always on and disabled; all but `backups` exist only in the client.
const char* const LOCKED_KEYS[] = {"backups", "active_timeline", "confirm_apply",
                                   "preserve_correct", "preserve_timing"};

struct SettingRow {
    const char* key;
    bool editable;
    const char* title;
    const char* description;
};

const SettingRow RESOLVE_ROWS[] = {
    {"auto_connect", true, "Подключаться при запуске",
     "Автоматически находить работающий экземпляр Resolve."},
    {"active_timeline", false, "Использовать активный таймлайн",
     "Работать с текущим монтажом без выбора файла проекта."},
    {"watch_timeline", true, "Отслеживать смену таймлайна",
     "Сообщать, если в Resolve выбран другой монтаж."},
};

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

void settingRow(MainWindow* window, QVBoxLayout* section, const SettingRow& setting) {
    const QString key = QString::fromLatin1(setting.key);
    const QString title = uiText(QString::fromUtf8(setting.title));
    auto* row = new QHBoxLayout();
    row->setSpacing(16);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    texts->addWidget(makeLabel(title));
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
    toggle->setChecked(true);
    toggle->setEnabled(setting.editable);
    if (!setting.editable) {
        toggle->setToolTip(
            uiText(QStringLiteral("Этот параметр закреплён движком и не отключается.")));
    }
    row->addWidget(toggle);
    section->addLayout(row);
    section->addWidget(makeSeparator());
    window->settingToggles.insert(key, toggle);
    if (setting.editable) {
        QObject::connect(toggle, &ToggleSwitch::toggled, window, [window, key](bool checked) {
            if (!window->updatingFromSnapshot) {
                window->requestSettingChange(key, checked);
            }
        });
    }
}

QFrame* settingsSection(MainWindow* window, const QString& name, QLayout* header,
                        const QString& title, const SettingRow (&rows)[3],
                        QVBoxLayout** sectionLayout) {
    QFrame* panel = makePanel(name);
    QVBoxLayout* layout = makeVBox(panel, 17, 12);
    if (header != nullptr) {
        layout->addLayout(header);
    } else {
        layout->addWidget(makeLabel(title, "section"));
    }
    for (const SettingRow& row : rows) {
        settingRow(window, layout, row);
    }
    *sectionLayout = layout;
    return panel;
}

struct HelpStep {
    const char* title;
    const char* description;
};

const HelpStep HELP_STEPS[] = {
    {"Откройте Resolve", "Выберите проект и активный таймлайн с титрами."},
    {"Откройте Ондривел", "Обновите список титров и выберите модель для проверки."},
    {"Проверьте титры", "Запустите проверку и посмотрите предложения в сравнении."},
    {"Подтвердите правки", "Примите нужные предложения и отдельно примените их в проект."},
};

struct HelpQuestion {
    const char* question;
    const char* answer;
};

const HelpQuestion HELP_QUESTIONS[] = {
    {"Нужно ли открывать файл проекта вручную?",
     "Нет. В DaVinci Resolve выберите нужный проект и таймлайн. Ондривел считывает титры "
     "командой «Обновить таймлайн». Внутренние операции с проектным файлом выполняет движок без "
     "дополнительных действий пользователя."},
    {"Почему после проверки текст не изменился?",
     "Корректный титр получает статус «Без замечаний». Программа не должна придумывать "
     "изменения. Если результат модели не удалось подтвердить, титр остаётся требующим внимания "
     "и не применяется автоматически."},
    {"Можно ли отклонить отдельное исправление?",
     "Да. Используйте «Пропустить» или «Выбрать правки». Только принятые предложения попадут в "
     "проект после отдельного подтверждения записи."},
    {"Почему некоторые титры недоступны для записи?",
     "Не все типы текста Resolve предоставляют надёжный способ изменения. Программа показывает "
     "ограничения и сохраняет исходный объект. Текст внутри растрового изображения не является "
     "текстовым полем."},
    {"Что произойдёт при сбое применения?",
     "Перед записью создаётся резервная копия. При сбое программа сообщает результат операции. "
     "Сохраните диагностический отчёт и используйте указанную копию для восстановления."},
};

void addDiagnosticRow(MainWindow* window, QVBoxLayout* panel, const QString& title,
                      const QString& hint, const QString& buttonText, const QString& target) {
    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    texts->addWidget(makeLabel(title));
    texts->addWidget(wrapped(makeLabel(hint, "small")));
    row->addLayout(texts, 1);
    auto* button = new QPushButton(buttonText);
    button->setCursor(Qt::PointingHandCursor);
    row->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, window, [window, target] {
        if (target == QLatin1String("resolve")) {
            window->requestAction(
                QStringLiteral("diagnose"),
                QJsonObject{{QStringLiteral("target"), QStringLiteral("resolve")}});
        } else {
            window->showPage(target);
        }
    });
    panel->addLayout(row);
    panel->addWidget(makeSeparator());
}

} // namespace

// ---- Settings page ----

QWidget* buildSettingsPage(MainWindow* window) {
    auto* page = new QWidget();
    QPushButton* reset = makeButton(uiText(QStringLiteral("Сбросить настройки")),
                                    QStringLiteral("resetSettingsButton"));
    reset->setProperty("requiresIdle", true);
    QVBoxLayout* layout = beginPage(
        page, uiText(QStringLiteral("Настройки")),
        uiText(QStringLiteral("Подключение к DaVinci Resolve, поведение проверки, сохранность "
                              "проекта и интерфейс.")),
        reset);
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

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(15);
    grid->setVerticalSpacing(15);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    auto* resolveHeader = new QHBoxLayout();
    resolveHeader->addWidget(makeLabel(QStringLiteral("DaVinci Resolve"), "section"));
    resolveHeader->addStretch();
    window->settingsConnectionPill = makeLabel(uiText(QStringLiteral("Не подключён")), "pill");
    resolveHeader->addWidget(window->settingsConnectionPill, 0, Qt::AlignVCenter);
    QVBoxLayout* resolveLayout = nullptr;
    QFrame* resolvePanel = settingsSection(window, QStringLiteral("resolveSettings"), resolveHeader,
                                           QString(), RESOLVE_ROWS, &resolveLayout);
    QPushButton* testResolve = makeButton(uiText(QStringLiteral("Проверить соединение")),
                                          QStringLiteral("testResolveButton"));
    testResolve->setProperty("requiresIdle", true);
    resolveLayout->addWidget(testResolve, 0, Qt::AlignRight);
    QObject::connect(testResolve, &QPushButton::clicked, window, [window] {
        window->requestAction(QStringLiteral("diagnose"),
                              QJsonObject{{QStringLiteral("target"), QStringLiteral("resolve")}});
    });
    grid->addWidget(resolvePanel, 0, 0);

    QVBoxLayout* applyLayout = nullptr;
    QFrame* applyPanel =
        settingsSection(window, QStringLiteral("applySettings"), nullptr,
                        uiText(QStringLiteral("Применение исправлений")), APPLY_ROWS, &applyLayout);
    QFrame* note = makePanel(QStringLiteral("settingsSafetyNote"), true);
    auto* noteLayout = new QHBoxLayout(note);
    noteLayout->setContentsMargins(13, 12, 13, 12);
    auto* noteIcon = new QLabel();
    noteIcon->setPixmap(
        lineIcon(QStringLiteral("info"), QColor(QStringLiteral("#8cbaf0")), 21).pixmap(21, 21));
    noteLayout->addWidget(noteIcon, 0, Qt::AlignTop);
    noteLayout->addWidget(
        wrapped(makeLabel(
            uiText(QStringLiteral("Программа использует текущий таймлайн. Резервное копирование и "
                                  "запись управляются существующим движком без ручных действий с "
                                  "DRP.")),
            "small")),
        1);
    applyLayout->addWidget(note);
    grid->addWidget(applyPanel, 0, 1);

    QVBoxLayout* rulesLayout = nullptr;
    QFrame* rulesPanel =
        settingsSection(window, QStringLiteral("rulesSettings"), nullptr,
                        uiText(QStringLiteral("Правила проверки")), RULES_ROWS, &rulesLayout);
    rulesLayout->addStretch();
    grid->addWidget(rulesPanel, 1, 0);

    QFrame* interfacePanel = makePanel(QStringLiteral("interfaceSettings"));
    QVBoxLayout* interfaceLayout = makeVBox(interfacePanel, 17, 12);
    interfaceLayout->addWidget(
        makeLabel(uiText(QStringLiteral("Интерфейс и диагностика")), "section"));
    auto* theme = new QComboBox();
    theme->addItem(uiText(QStringLiteral("Тёмная")));
    theme->setEnabled(false);
    theme->setToolTip(
        uiText(QStringLiteral("На данном этапе программа использует утверждённую тёмную тему.")));
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Тема")), theme);

    window->scaleSelector = new QComboBox();
    window->scaleSelector->setObjectName(QStringLiteral("scaleSelector"));
    for (const int scale : {100, 110, 125, 150}) {
        window->scaleSelector->addItem(QString::number(scale) + QStringLiteral(" %"), scale);
    }
    addSelectorRow(interfaceLayout, uiText(QStringLiteral("Масштаб интерфейса")),
                   window->scaleSelector);
    QObject::connect(window->scaleSelector, &QComboBox::currentIndexChanged, window, [window] {
        if (window->updatingFromSnapshot) {
            return;
        }
        window->requestSettingChange(QStringLiteral("scale"),
                                     window->scaleSelector->currentData().toInt());
    });

    window->languageSelector = new QComboBox();
    window->languageSelector->setObjectName(QStringLiteral("languageSelector"));
    window->languageSelector->addItem(QStringLiteral("Русский"), QStringLiteral("ru"));
    window->languageSelector->addItem(QStringLiteral("English"), QStringLiteral("en"));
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
    QObject::connect(openLogs, &QPushButton::clicked, window,
                     [window] { window->requestAction(QStringLiteral("open_logs")); });
    grid->addWidget(interfacePanel, 1, 1);

    layout->addLayout(grid);
    layout->addStretch();
    return page;
}

void MainWindow::updateSettingsView() {
    const QJsonObject settings = currentSnapshot.value(QStringLiteral("settings")).toObject();
    for (auto toggle = settingToggles.cbegin(); toggle != settingToggles.cend(); ++toggle) {
        const QSignalBlocker blocker(toggle.value());
        toggle.value()->setChecked(settings.value(toggle.key()).toBool(true));
    }
    for (const char* key : LOCKED_KEYS) {
        if (ToggleSwitch* toggle = settingToggles.value(QString::fromLatin1(key))) {
            toggle->setChecked(true);
        }
    }
    const int scale = settings.value(QStringLiteral("scale")).toInt(100);
    {
        const QSignalBlocker blocker(scaleSelector);
        const int index = scaleSelector->findData(scale);
        scaleSelector->setCurrentIndex(index >= 0 ? index : 0);
    }
    applyUiScale(this, scale);
}

void MainWindow::requestSettingChange(const QString& key, const QJsonValue& value) {
    requestAction(QStringLiteral("settings_set"),
                  QJsonObject{{QStringLiteral("settings"), QJsonObject{{key, value}}}});
}

// ---- Help page ----

QWidget* buildHelpPage(MainWindow* window) {
    auto* page = new QWidget();
    QVBoxLayout* layout =
        beginPage(page, uiText(QStringLiteral("Справка")),
                  uiText(QStringLiteral(
                      "Порядок работы, управление исправлениями и решение типичных проблем.")));

    QFrame* start = makePanel(QStringLiteral("helpStart"));
    QVBoxLayout* startLayout = makeVBox(start, 17, 12);
    startLayout->addWidget(makeLabel(uiText(QStringLiteral("Начало работы")), "section"));
    auto* steps = new QHBoxLayout();
    steps->setSpacing(10);
    int number = 0;
    for (const HelpStep& step : HELP_STEPS) {
        ++number;
        QFrame* card = makePanel(QString(), true);
        QVBoxLayout* cardLayout = makeVBox(card, 14, 9);
        QLabel* numberLabel = makeLabel(QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0')));
        numberLabel->setStyleSheet(
            QStringLiteral("background:#153c65;border:1px solid #4184c6;border-radius:7px;"
                           "padding:6px;color:#add5ff;font-weight:600;"));
        // As narrow as its text allows, whatever the font and scale.
        numberLabel->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        cardLayout->addWidget(numberLabel);
        QLabel* title = wrapped(makeLabel(uiText(QString::fromUtf8(step.title))));
        title->setStyleSheet(QStringLiteral("font-weight:600;"));
        cardLayout->addWidget(title);
        cardLayout->addWidget(
            wrapped(makeLabel(uiText(QString::fromUtf8(step.description)), "small")));
        cardLayout->addStretch();
        steps->addWidget(card, 1);
    }
    startLayout->addLayout(steps);
    layout->addWidget(start);

    auto* lower = new QHBoxLayout();
    lower->setSpacing(15);
    QFrame* faq = makePanel(QStringLiteral("faqPanel"));
    QVBoxLayout* faqLayout = makeVBox(faq, 17, 12);
    faqLayout->addWidget(makeLabel(uiText(QStringLiteral("Популярные вопросы")), "section"));
    bool first = true;
    for (const HelpQuestion& entry : HELP_QUESTIONS) {
        auto* question =
            new QPushButton(uiText(QString::fromUtf8(entry.question)) + QStringLiteral("  ⌄"));
        question->setCursor(Qt::PointingHandCursor);
        question->setStyleSheet(QStringLiteral("text-align:left;background:transparent;border:none;"
                                               "padding:8px 0;font-weight:600;"));
        question->setCheckable(true);
        question->setChecked(first);
        QLabel* answer = wrapped(makeLabel(uiText(QString::fromUtf8(entry.answer)), "small"));
        answer->setVisible(first);
        QObject::connect(question, &QPushButton::toggled, answer, &QLabel::setVisible);
        faqLayout->addWidget(question);
        faqLayout->addWidget(answer);
        faqLayout->addWidget(makeSeparator());
        first = false;
    }
    faqLayout->addStretch();
    lower->addWidget(faq, 1);

    QFrame* diagnostics = makePanel(QStringLiteral("helpDiagnostics"));
    QVBoxLayout* diagnosticsLayout = makeVBox(diagnostics, 17, 12);
    diagnosticsLayout->addWidget(
        makeLabel(uiText(QStringLiteral("Диагностика подключения")), "section"));
    addDiagnosticRow(window, diagnosticsLayout, uiText(QStringLiteral("Resolve не обнаружен")),
                     uiText(QStringLiteral("Запустите Resolve и откройте нужный проект.")),
                     uiText(QStringLiteral("Проверить")), QStringLiteral("resolve"));
    addDiagnosticRow(window, diagnosticsLayout, uiText(QStringLiteral("Список титров пустой")),
                     uiText(QStringLiteral("Проверьте активный таймлайн и выбранные дорожки.")),
                     uiText(QStringLiteral("К проверке")), QStringLiteral("check"));
    addDiagnosticRow(window, diagnosticsLayout,
                     uiText(QStringLiteral("Не удаётся загрузить модель")),
                     uiText(QStringLiteral("Проверьте состояние файла и доступную память.")),
                     uiText(QStringLiteral("К моделям")), QStringLiteral("models"));
    QPushButton* report = makeButton(uiText(QStringLiteral("Собрать диагностический отчёт")),
                                     QStringLiteral("diagnosticReportButton"), true);
    report->setProperty("requiresIdle", true);
    diagnosticsLayout->addWidget(report);
    QObject::connect(report, &QPushButton::clicked, window, [window] {
        window->requestAction(QStringLiteral("diagnose"),
                              QJsonObject{{QStringLiteral("target"), QStringLiteral("all")}});
    });
    diagnosticsLayout->addStretch();
    lower->addWidget(diagnostics, 1);
    layout->addLayout(lower);
    layout->addStretch();
    return page;
}
