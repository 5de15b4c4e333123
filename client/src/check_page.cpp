// The check page: project strip, mode bar, check button, the review splitter and the widgets
// of the window's footer (review actions, progress, status, cancel).
#include "main_window.hpp"

#include "style.hpp"
#include "ui_language.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

struct CheckMode {
    const char *key;
    const char *text;
    const char *tooltip;
};

const CheckMode CHECK_MODES[] = {
    {"editor", "Полная проверка",
     "Орфография, грамматика, пунктуация и согласование. Без ненужной перефразировки."},
    {"spelling", "Орфография", "Только исправление орфографических ошибок."},
    {"style", "Редактура", "Отдельный режим редакторской правки текста."},
};

struct FilterChip {
    const char *key;
    const char *text;
};

const FilterChip FILTER_CHIPS[] = {
    {"all", "Все"}, {"changes", "Правки"}, {"attention", "Внимание"}, {"accepted", "Принятые"}};

QLabel *addInfoField(QHBoxLayout *row, const QString &caption, int stretch) {
    auto *field = new QVBoxLayout();
    field->setSpacing(4);
    field->addWidget(makeLabel(caption, "small"));
    QLabel *value = makeLabel(QStringLiteral("—"));
    value->setWordWrap(true);
    value->setStyleSheet(QStringLiteral("font-weight:600;"));
    field->addWidget(value);
    row->addLayout(field, stretch);
    return value;
}

void addCompareCard(QHBoxLayout *row, const QString &caption, const QString &objectName) {
    QFrame *card = new QFrame();
    card->setProperty("compareCard", true);
    card->setFixedHeight(140);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(15, 13, 15, 13);
    layout->setSpacing(10);
    layout->addWidget(makeLabel(caption, "small"));
    auto *editor = new QPlainTextEdit(card);
    editor->setObjectName(objectName);
    editor->setProperty("compare", true);
    editor->setReadOnly(true);
    editor->setMinimumHeight(65);
    editor->setMaximumHeight(100);
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    editor->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(editor, 1);
    row->addWidget(card, 1);
}

} // namespace

QWidget *buildCheckPage(MainWindow *window) {
    auto *page = new QWidget();
    window->resolveConnection = makeLabel(uiText(QStringLiteral("Resolve не подключён")), "pill");
    window->resolveConnection->setObjectName(QStringLiteral("resolveConnection"));
    QVBoxLayout *layout = beginPage(
        page, uiText(QStringLiteral("Проверка титров")),
        uiText(QStringLiteral("Проверяйте титры прямо из активного таймлайна DaVinci Resolve.")),
        window->resolveConnection);
    layout->setSpacing(12);

    // Project strip.
    QFrame *strip = makePanel(QStringLiteral("projectStrip"));
    auto *stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(17, 11, 17, 11);
    stripLayout->setSpacing(19);
    auto *resolveIcon = new QLabel();
    resolveIcon->setPixmap(
        lineIcon(QStringLiteral("resolve"), QColor(QStringLiteral("#72b9ff")), 32).pixmap(32, 32));
    stripLayout->addWidget(resolveIcon);
    window->projectValue = addInfoField(stripLayout, uiText(QStringLiteral("Активный проект")), 4);
    window->timelineValue = addInfoField(stripLayout, uiText(QStringLiteral("Таймлайн")), 3);
    window->tracksValue = addInfoField(stripLayout, uiText(QStringLiteral("Дорожки")), 2);
    QPushButton *scan =
        makeButton(uiText(QStringLiteral("Обновить таймлайн")), QStringLiteral("scanButton"));
    scan->setIcon(lineIcon(QStringLiteral("refresh"), QColor(QStringLiteral("#abc3df")), 22));
    stripLayout->addWidget(scan);
    layout->addWidget(strip);
    QObject::connect(scan, &QPushButton::clicked, window,
                     [window] { window->requestAction(QStringLiteral("scan")); });

    // Mode bar.
    QFrame *modeBar = makePanel(QStringLiteral("modeBar"));
    auto *modeLayout = new QHBoxLayout(modeBar);
    modeLayout->setContentsMargins(16, 10, 16, 10);
    modeLayout->setSpacing(9);
    modeLayout->addWidget(makeLabel(uiText(QStringLiteral("Режим проверки")), "small"));
    auto *modeGroup = new QButtonGroup(window);
    modeGroup->setExclusive(true);
    for (const CheckMode &mode : CHECK_MODES) {
        const QString key = QString::fromLatin1(mode.key);
        QPushButton *button =
            makeButton(uiText(QString::fromUtf8(mode.text)), QStringLiteral("mode_") + key);
        button->setProperty("mode", true);
        button->setCheckable(true);
        button->setChecked(key == window->checkMode);
        button->setToolTip(uiText(QString::fromUtf8(mode.tooltip)));
        modeGroup->addButton(button);
        modeLayout->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, window,
                         [window, key] { window->checkMode = key; });
    }
    modeLayout->addStretch();
    modeLayout->addWidget(makeLabel(uiText(QStringLiteral("Модель")), "small"));
    window->modelSelector = new QComboBox();
    window->modelSelector->setObjectName(QStringLiteral("modelSelector"));
    window->modelSelector->setMinimumWidth(168);
    modeLayout->addWidget(window->modelSelector);
    layout->addWidget(modeBar);
    QObject::connect(window->modelSelector, &QComboBox::currentIndexChanged, window, [window] {
        if (window->updatingFromSnapshot) {
            return;
        }
        const QString model = window->modelSelector->currentData().toString();
        if (!model.isEmpty()) {
            window->requestAction(QStringLiteral("model_select"),
                                  QJsonObject{{QStringLiteral("model"), model}});
        }
    });

    QLabel *explanation = makeLabel(
        uiText(QStringLiteral("Полная проверка включает грамматику, пунктуацию и согласование. "
                              "Редактура выбирается отдельно.")),
        "small");
    explanation->setObjectName(QStringLiteral("checkModeExplanation"));
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto *checkRow = new QHBoxLayout();
    QPushButton *check =
        makeButton(uiText(QStringLiteral("Проверить титры")), QStringLiteral("checkButton"), true);
    check->setIcon(lineIcon(QStringLiteral("play"), QColor(Qt::white), 18));
    check->setMinimumHeight(47);
    check->setStyleSheet(QStringLiteral("font-size:14px;"));
    checkRow->addWidget(check, 1);
    layout->addLayout(checkRow);
    window->cancelButton =
        makeButton(uiText(QStringLiteral("Отменить")), QStringLiteral("cancelButton"));
    window->cancelButton->hide();
    QObject::connect(check, &QPushButton::clicked, window, [window] {
        window->requestAction(QStringLiteral("check"),
                              QJsonObject{{QStringLiteral("mode"), window->checkMode},
                                          {QStringLiteral("model"),
                                           window->modelSelector->currentData().toString()}});
    });
    QObject::connect(window->cancelButton, &QPushButton::clicked, window,
                     [window] { window->requestAction(QStringLiteral("cancel")); });

    // Review splitter: the title list and the comparison panel.
    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("reviewSplitter"));
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(14);
    splitter->setMinimumHeight(350);
    layout->addWidget(splitter, 1);

    QFrame *issues = makePanel(QStringLiteral("issuesPanel"));
    QVBoxLayout *issuesLayout = makeVBox(issues, 16, 10);
    auto *issuesHeader = new QHBoxLayout();
    issuesHeader->addWidget(
        makeLabel(uiText(QStringLiteral("Список титров и замечаний")), "section"));
    issuesHeader->addStretch();
    window->titleCountBadge = makeLabel(QStringLiteral("0"));
    window->titleCountBadge->setStyleSheet(QStringLiteral(
        "background:#203c5a;border-radius:6px;padding:4px 9px;font-weight:600;color:#b9d9fc;"));
    issuesHeader->addWidget(window->titleCountBadge);
    issuesLayout->addLayout(issuesHeader);
    auto *chipRow = new QHBoxLayout();
    chipRow->setSpacing(6);
    auto *chipGroup = new QButtonGroup(window);
    chipGroup->setExclusive(true);
    for (const FilterChip &chip : FILTER_CHIPS) {
        const QString key = QString::fromLatin1(chip.key);
        auto *button = new QPushButton(uiText(QString::fromUtf8(chip.text)));
        button->setObjectName(QStringLiteral("filter_") + key);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("chip", true);
        button->setCheckable(true);
        button->setChecked(key == QLatin1String("all"));
        chipGroup->addButton(button);
        window->filterChips.insert(key, button);
        chipRow->addWidget(button);
    }
    chipRow->addStretch();
    issuesLayout->addLayout(chipRow);
    auto *titleList = new QListWidget();
    titleList->setObjectName(QStringLiteral("titleList"));
    titleList->setSelectionMode(QAbstractItemView::SingleSelection);
    titleList->setSpacing(0);
    titleList->setMinimumWidth(320);
    issuesLayout->addWidget(titleList, 1);
    splitter->addWidget(issues);

    QFrame *comparison = makePanel(QStringLiteral("comparisonPanel"));
    QVBoxLayout *comparisonLayout = makeVBox(comparison, 14, 9);
    auto *comparisonHeader = new QHBoxLayout();
    auto *headerTexts = new QVBoxLayout();
    headerTexts->setSpacing(3);
    headerTexts->addWidget(makeLabel(uiText(QStringLiteral("Сравнение и исправление")), "section"));
    QLabel *meta = makeLabel(QString(), "small");
    meta->setWordWrap(true);
    headerTexts->addWidget(meta);
    comparisonHeader->addLayout(headerTexts, 1);
    comparisonHeader->addStretch();
    QPushButton *previous = makeButton(QStringLiteral("‹"), QStringLiteral("previousTitle"));
    previous->setFixedWidth(35);
    comparisonHeader->addWidget(previous);
    comparisonHeader->addWidget(makeLabel(QStringLiteral("—"), "small"));
    QPushButton *next = makeButton(QStringLiteral("›"), QStringLiteral("nextTitle"));
    next->setFixedWidth(35);
    comparisonHeader->addWidget(next);
    comparisonLayout->addLayout(comparisonHeader);
    auto *cards = new QHBoxLayout();
    cards->setSpacing(12);
    addCompareCard(cards, uiText(QStringLiteral("До · в проекте")), QStringLiteral("beforeText"));
    addCompareCard(cards, uiText(QStringLiteral("После · предложение")),
                   QStringLiteral("afterText"));
    comparisonLayout->addLayout(cards);
    QFrame *explanationCard = makePanel(QStringLiteral("explanationCard"), true);
    QVBoxLayout *explanationLayout = makeVBox(explanationCard, 14, 5);
    explanationLayout->addWidget(makeLabel(uiText(QStringLiteral("Объяснение"))));
    QLabel *explanationText =
        makeLabel(uiText(QStringLiteral(
                      "Выберите титр. После проверки здесь появится объяснение результата.")),
                  "dim");
    explanationText->setObjectName(QStringLiteral("explanationText"));
    explanationText->setWordWrap(true);
    explanationText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    explanationLayout->addWidget(explanationText);
    comparisonLayout->addWidget(explanationCard);
    auto *titleActions = new QHBoxLayout();
    titleActions->addWidget(
        makeButton(uiText(QStringLiteral("Изменить текст…")), QStringLiteral("manualButton")));
    titleActions->addStretch();
    titleActions->addWidget(
        makeButton(uiText(QStringLiteral("Пропустить")), QStringLiteral("skipButton")));
    titleActions->addWidget(
        makeButton(uiText(QStringLiteral("Принять")), QStringLiteral("acceptButton"), true));
    comparisonLayout->addLayout(titleActions);
    comparisonLayout->addStretch();
    splitter->addWidget(comparison);
    splitter->setSizes({400, 620});

    // The footer's widgets; the window places them under every page.
    window->reviewActions = makePanel(QStringLiteral("reviewActions"));
    auto *actionsLayout = new QHBoxLayout(window->reviewActions);
    actionsLayout->setContentsMargins(16, 14, 16, 14);
    actionsLayout->setSpacing(8);
    auto *summary = new QVBoxLayout();
    summary->setSpacing(4);
    window->reviewSummary = makeLabel(uiText(QStringLiteral("Титры ещё не считаны")));
    window->reviewSummary->setWordWrap(true);
    summary->addWidget(window->reviewSummary);
    window->reviewNote =
        makeLabel(uiText(QStringLiteral("Запись в проект — только после согласования")), "small");
    window->reviewNote->setWordWrap(true);
    summary->addWidget(window->reviewNote);
    actionsLayout->addLayout(summary, 1);
    QPushButton *acceptAll =
        makeButton(uiText(QStringLiteral("Принять все")), QStringLiteral("acceptAllButton"));
    actionsLayout->addWidget(acceptAll);
    actionsLayout->addWidget(
        makeButton(uiText(QStringLiteral("Выбрать правки…")), QStringLiteral("partialButton")));
    window->applyButton = makeButton(uiText(QStringLiteral("Применить в Resolve")),
                                     QStringLiteral("applyButton"), true);
    actionsLayout->addWidget(window->applyButton);
    actionsLayout->addWidget(
        makeButton(uiText(QStringLiteral("Экспорт отчёта")), QStringLiteral("reportButton")));
    QObject::connect(acceptAll, &QPushButton::clicked, window, [window] {
        window->requestAction(
            QStringLiteral("review_all"),
            QJsonObject{{QStringLiteral("decision"), QStringLiteral("accepted")}});
    });

    window->taskProgress = new QProgressBar();
    window->taskProgress->setObjectName(QStringLiteral("taskProgress"));
    window->taskProgress->setTextVisible(false);
    window->taskProgress->hide();

    window->bottomStatus = makeLabel(uiText(
        QStringLiteral("Откройте Resolve и активный таймлайн, затем обновите список титров.")));
    window->bottomStatus->setObjectName(QStringLiteral("bottomStatus"));
    window->bottomStatus->setWordWrap(true);
    window->bottomStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return page;
}
