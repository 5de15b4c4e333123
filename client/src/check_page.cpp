// Sections: building the page; the project strip; the comparison panel.
#include "check_page.hpp"

#include "page_host.hpp"
#include "review_dialogs.hpp"
#include "style.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

struct CheckMode {
    const char* key;
    const char* text;
    const char* tooltip;
};

const CheckMode CHECK_MODES[] = {
    {"editor", "Полная проверка",
     "Орфография, грамматика, пунктуация и согласование. Без ненужной перефразировки."},
    {"spelling", "Орфография", "Только исправление орфографических ошибок."},
    {"style", "Редактура", "Отдельный режим редакторской правки текста."},
};

struct FilterChip {
    const char* key;
    const char* text;
};

const FilterChip FILTER_CHIPS[] = {
    {"all", "Все"}, {"changes", "Правки"}, {"attention", "Внимание"}, {"accepted", "Принятые"}};

// The style sheet draws the checked mode in a bolder weight than the font the button is
// sized with; the hint makes room for the bolder text so the checked caption is never cut.
class ModeButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    QSize sizeHint() const override {
        QSize hint = QPushButton::sizeHint();
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        const int extra =
            QFontMetrics(bold).horizontalAdvance(text()) - fontMetrics().horizontalAdvance(text());
        hint.rwidth() += qMax(0, extra);
        return hint;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

QLabel* addInfoField(QHBoxLayout* row, const QString& caption, int stretch) {
    auto* field = new QVBoxLayout();
    field->setSpacing(4);
    field->addWidget(makeLabel(caption, "small"));
    QLabel* value = makeLabel(QStringLiteral("—"));
    value->setWordWrap(true);
    value->setStyleSheet(QStringLiteral("font-weight:600;"));
    field->addWidget(value);
    row->addLayout(field, stretch);
    return value;
}

QPlainTextEdit* addCompareCard(QHBoxLayout* row, const QString& caption,
                               const QString& objectName) {
    QFrame* card = new QFrame();
    card->setProperty("compareCard", true);
    card->setFixedHeight(140);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(15, 13, 15, 13);
    layout->setSpacing(10);
    layout->addWidget(makeLabel(caption, "small"));
    auto* editor = new QPlainTextEdit(card);
    editor->setObjectName(objectName);
    editor->setProperty("compare", true);
    editor->setReadOnly(true);
    editor->setMinimumHeight(65);
    editor->setMaximumHeight(100);
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    editor->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(editor, 1);
    row->addWidget(card, 1);
    return editor;
}

} // namespace

CheckPage::CheckPage(PageHost& host_) : host(host_) {
    resolveConnection = makeLabel(uiText(QStringLiteral("Resolve не подключён")), "pill");
    resolveConnection->setObjectName(QStringLiteral("resolveConnection"));
    QVBoxLayout* layout = beginPage(
        this, uiText(QStringLiteral("Проверка титров")),
        uiText(QStringLiteral("Проверяйте титры прямо из активного таймлайна DaVinci Resolve.")),
        resolveConnection);
    layout->setSpacing(12);

    // Project strip.
    QFrame* strip = makePanel(QStringLiteral("projectStrip"));
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(17, 11, 17, 11);
    stripLayout->setSpacing(19);
    auto* resolveIcon = new QLabel();
    resolveIcon->setPixmap(
        lineIcon(QStringLiteral("resolve"), QColor(QStringLiteral("#72b9ff")), 32).pixmap(32, 32));
    stripLayout->addWidget(resolveIcon);
    projectValue = addInfoField(stripLayout, uiText(QStringLiteral("Активный проект")), 4);
    timelineValue = addInfoField(stripLayout, uiText(QStringLiteral("Таймлайн")), 3);
    tracksValue = addInfoField(stripLayout, uiText(QStringLiteral("Дорожки")), 2);
    QPushButton* scan =
        makeButton(uiText(QStringLiteral("Обновить таймлайн")), QStringLiteral("scanButton"));
    scan->setIcon(lineIcon(QStringLiteral("refresh"), QColor(QStringLiteral("#abc3df")), 22));
    stripLayout->addWidget(scan);
    layout->addWidget(strip);
    connect(scan, &QPushButton::clicked, this,
            [this] { host.requestAction(QStringLiteral("scan")); });

    // Mode bar.
    // The modes and the model selector stand side by side, or one above the other on a narrow
    // page (fitWidth).
    QFrame* modeBar = makePanel(QStringLiteral("modeBar"));
    modeBarLayout = new QBoxLayout(QBoxLayout::LeftToRight, modeBar);
    modeBarLayout->setContentsMargins(16, 10, 16, 10);
    modeBarLayout->setSpacing(9);
    auto* modeLayout = new QHBoxLayout();
    modeLayout->setSpacing(9);
    modeBarLayout->addLayout(modeLayout);
    modeLayout->addWidget(makeLabel(uiText(QStringLiteral("Режим проверки")), "small"));
    auto* modeGroup = new QButtonGroup(this);
    modeGroup->setExclusive(true);
    for (const CheckMode& mode : CHECK_MODES) {
        const QString key = QString::fromLatin1(mode.key);
        auto* button = new ModeButton(uiText(QString::fromUtf8(mode.text)));
        button->setObjectName(QStringLiteral("mode_") + key);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("mode", true);
        button->setCheckable(true);
        button->setChecked(key == checkMode);
        button->setToolTip(uiText(QString::fromUtf8(mode.tooltip)));
        modeGroup->addButton(button);
        modeLayout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, key] { checkMode = key; });
    }
    modeLayout->addStretch();
    auto* modelLayout = new QHBoxLayout();
    modelLayout->setSpacing(9);
    modeBarLayout->addLayout(modelLayout);
    modelLayout->addStretch();
    modelLayout->addWidget(makeLabel(uiText(QStringLiteral("Модель")), "small"));
    modelSelector = new QComboBox();
    modelSelector->setObjectName(QStringLiteral("modelSelector"));
    modelSelector->setMinimumWidth(168);
    modelLayout->addWidget(modelSelector);
    layout->addWidget(modeBar);
    connect(modelSelector, &QComboBox::currentIndexChanged, this, [this] {
        if (host.isRendering()) {
            return;
        }
        const QString model = modelSelector->currentData().toString();
        if (!model.isEmpty()) {
            host.requestAction(QStringLiteral("model_select"),
                               QJsonObject{{QStringLiteral("model"), model}});
        }
    });

    QLabel* explanation = makeLabel(
        uiText(QStringLiteral("Полная проверка включает грамматику, пунктуацию и согласование. "
                              "Редактура выбирается отдельно.")),
        "small");
    explanation->setObjectName(QStringLiteral("checkModeExplanation"));
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* checkRow = new QHBoxLayout();
    QPushButton* check =
        makeButton(uiText(QStringLiteral("Проверить титры")), QStringLiteral("checkButton"), true);
    check->setIcon(lineIcon(QStringLiteral("play"), QColor(Qt::white), 18));
    check->setMinimumHeight(47);
    check->setStyleSheet(QStringLiteral("font-size:14px;"));
    checkRow->addWidget(check, 1);
    layout->addLayout(checkRow);
    connect(check, &QPushButton::clicked, this, [this] {
        host.requestAction(
            QStringLiteral("check"),
            QJsonObject{{QStringLiteral("mode"), checkMode},
                        {QStringLiteral("model"), modelSelector->currentData().toString()}});
    });

    // Review splitter: the title list and the comparison panel.
    splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("reviewSplitter"));
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(14);
    splitter->setMinimumHeight(350);
    layout->addWidget(splitter, 1);

    QFrame* issues = makePanel(QStringLiteral("issuesPanel"));
    QVBoxLayout* issuesLayout = makeVBox(issues, 16, 10);
    auto* issuesHeader = new QHBoxLayout();
    issuesHeader->addWidget(
        makeLabel(uiText(QStringLiteral("Список титров и замечаний")), "section"));
    issuesHeader->addStretch();
    titleCountBadge = makeLabel(QStringLiteral("0"));
    titleCountBadge->setStyleSheet(QStringLiteral(
        "background:#203c5a;border-radius:6px;padding:4px 9px;font-weight:600;color:#b9d9fc;"));
    issuesHeader->addWidget(titleCountBadge);
    issuesLayout->addLayout(issuesHeader);
    auto* chipRow = new QHBoxLayout();
    chipRow->setSpacing(6);
    auto* chipGroup = new QButtonGroup(this);
    chipGroup->setExclusive(true);
    for (const FilterChip& chip : FILTER_CHIPS) {
        const QString key = QString::fromLatin1(chip.key);
        auto* button = new QPushButton(uiText(QString::fromUtf8(chip.text)));
        button->setObjectName(QStringLiteral("filter_") + key);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty("chip", true);
        button->setCheckable(true);
        button->setChecked(key == QLatin1String("all"));
        chipGroup->addButton(button);
        filterChips.insert(key, button);
        chipRow->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, key] {
            currentFilter = key;
            rebuildTitleList();
        });
    }
    chipRow->addStretch();
    issuesLayout->addLayout(chipRow);
    titleList = new QListWidget();
    titleList->setObjectName(QStringLiteral("titleList"));
    titleList->setSelectionMode(QAbstractItemView::SingleSelection);
    titleList->setSpacing(0);
    titleList->setMinimumWidth(320);
    // Cards follow the list's width: their previews wrap again when it changes.
    titleList->setResizeMode(QListView::Adjust);
    titleList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    titleCards = new TitleCardDelegate(titleList);
    titleList->setItemDelegate(titleCards);
    issuesLayout->addWidget(titleList, 1);
    connect(titleList, &QListWidget::currentRowChanged, this, &CheckPage::handleTitleRowChanged);
    splitter->addWidget(issues);

    QFrame* comparison = makePanel(QStringLiteral("comparisonPanel"));
    QVBoxLayout* comparisonLayout = makeVBox(comparison, 14, 9);
    auto* comparisonHeader = new QHBoxLayout();
    auto* headerTexts = new QVBoxLayout();
    headerTexts->setSpacing(3);
    headerTexts->addWidget(makeLabel(uiText(QStringLiteral("Сравнение и исправление")), "section"));
    comparisonMeta = makeLabel(QString(), "small");
    comparisonMeta->setWordWrap(true);
    headerTexts->addWidget(comparisonMeta);
    comparisonHeader->addLayout(headerTexts, 1);
    comparisonHeader->addStretch();
    QPushButton* previous = makeButton(QStringLiteral("‹"), QStringLiteral("previousTitle"));
    previous->setFixedWidth(35);
    comparisonHeader->addWidget(previous);
    comparisonPosition = makeLabel(QStringLiteral("—"), "small");
    comparisonHeader->addWidget(comparisonPosition);
    QPushButton* next = makeButton(QStringLiteral("›"), QStringLiteral("nextTitle"));
    next->setFixedWidth(35);
    comparisonHeader->addWidget(next);
    connect(previous, &QPushButton::clicked, this,
            [this] { titleList->setCurrentRow(qMax(0, titleList->currentRow() - 1)); });
    connect(next, &QPushButton::clicked, this, [this] {
        titleList->setCurrentRow(qMin(titleList->currentRow() + 1, titleList->count() - 1));
    });
    comparisonLayout->addLayout(comparisonHeader);
    auto* cards = new QHBoxLayout();
    cards->setSpacing(12);
    beforeText = addCompareCard(cards, uiText(QStringLiteral("До · в проекте")),
                                QStringLiteral("beforeText"));
    afterText = addCompareCard(cards, uiText(QStringLiteral("После · предложение")),
                               QStringLiteral("afterText"));
    comparisonLayout->addLayout(cards);
    QFrame* explanationCard = makePanel(QStringLiteral("explanationCard"), true);
    QVBoxLayout* explanationLayout = makeVBox(explanationCard, 14, 5);
    explanationLayout->addWidget(makeLabel(uiText(QStringLiteral("Объяснение"))));
    explanationText =
        makeLabel(uiText(QStringLiteral(
                      "Выберите титр. После проверки здесь появится объяснение результата.")),
                  "dim");
    explanationText->setObjectName(QStringLiteral("explanationText"));
    explanationText->setWordWrap(true);
    explanationText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    explanationLayout->addWidget(explanationText);
    comparisonLayout->addWidget(explanationCard);
    auto* titleActions = new QHBoxLayout();
    QPushButton* manual =
        makeButton(uiText(QStringLiteral("Изменить текст…")), QStringLiteral("manualButton"));
    titleActions->addWidget(manual);
    titleActions->addStretch();
    QPushButton* skip =
        makeButton(uiText(QStringLiteral("Пропустить")), QStringLiteral("skipButton"));
    titleActions->addWidget(skip);
    QPushButton* accept =
        makeButton(uiText(QStringLiteral("Принять")), QStringLiteral("acceptButton"), true);
    titleActions->addWidget(accept);
    comparisonLayout->addLayout(titleActions);
    connect(manual, &QPushButton::clicked, this, &CheckPage::manualEdit);
    const auto review = [this](const QString& decision) {
        host.requestAction(QStringLiteral("review"),
                           QJsonObject{{QStringLiteral("id"), selectedTitleId},
                                       {QStringLiteral("decision"), decision}});
    };
    connect(skip, &QPushButton::clicked, this, [review] { review(QStringLiteral("rejected")); });
    connect(accept, &QPushButton::clicked, this, [review] { review(QStringLiteral("accepted")); });
    comparisonLayout->addStretch();
    splitter->addWidget(comparison);
    splitter->setSizes({400, 620});

    // The review-actions bar; the window places it in its footer.
    // The summary stands beside the buttons, or above them in a narrow window (fitFooterWidth).
    reviewActions = makePanel(QStringLiteral("reviewActions"));
    reviewActionsLayout = new QBoxLayout(QBoxLayout::LeftToRight, reviewActions);
    reviewActionsLayout->setContentsMargins(16, 14, 16, 14);
    reviewActionsLayout->setSpacing(8);
    reviewButtonsLayout = new QGridLayout();
    reviewButtonsLayout->setSpacing(8);
    auto* summaryTexts = new QVBoxLayout();
    summaryTexts->setSpacing(4);
    reviewSummary = makeLabel(uiText(QStringLiteral("Титры ещё не считаны")));
    reviewSummary->setWordWrap(true);
    summaryTexts->addWidget(reviewSummary);
    reviewNote =
        makeLabel(uiText(QStringLiteral("Запись в проект — только после согласования")), "small");
    reviewNote->setWordWrap(true);
    summaryTexts->addWidget(reviewNote);
    reviewActionsLayout->addLayout(summaryTexts, 1);
    reviewActionsLayout->addLayout(reviewButtonsLayout);
    QPushButton* acceptAll =
        makeButton(uiText(QStringLiteral("Принять все")), QStringLiteral("acceptAllButton"));
    reviewButtons.append(acceptAll);
    QPushButton* partial =
        makeButton(uiText(QStringLiteral("Выбрать правки…")), QStringLiteral("partialButton"));
    reviewButtons.append(partial);
    applyButton = makeButton(uiText(QStringLiteral("Применить в Resolve")),
                             QStringLiteral("applyButton"), true);
    reviewButtons.append(applyButton);
    QPushButton* report =
        makeButton(uiText(QStringLiteral("Экспорт отчёта")), QStringLiteral("reportButton"));
    reviewButtons.append(report);
    placeReviewButtons(static_cast<int>(reviewButtons.size()));
    connect(partial, &QPushButton::clicked, this, &CheckPage::partialReview);
    connect(applyButton, &QPushButton::clicked, this, &CheckPage::applyCorrections);
    connect(report, &QPushButton::clicked, this, &CheckPage::exportReport);
    connect(acceptAll, &QPushButton::clicked, this, [this] {
        host.requestAction(QStringLiteral("review_all"),
                           QJsonObject{{QStringLiteral("decision"), QStringLiteral("accepted")}});
    });
}

// ---- Narrow windows ----

namespace {

// The width `layout` needs to keep its parts side by side.
int sideBySideWidth(const QBoxLayout* layout) {
    const QMargins margins = layout->contentsMargins();
    int width = margins.left() + margins.right();
    for (int index = 0; index < layout->count(); ++index) {
        width += layout->itemAt(index)->minimumSize().width() + (index > 0 ? layout->spacing() : 0);
    }
    return width;
}

void arrange(QBoxLayout* layout, bool sideBySide) {
    layout->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

// The widest the summary of the review bar may be squeezed to beside the buttons.
constexpr int SUMMARY_WIDTH = 240;

} // namespace

void CheckPage::fitWidth(int width) {
    const QMargins margins = layout()->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    const int splitWidth = splitter->widget(0)->minimumSizeHint().width() +
                           splitter->handleWidth() + splitter->widget(1)->minimumSizeHint().width();
    const bool sideBySide = splitWidth <= inner;
    if (sideBySide != (splitter->orientation() == Qt::Horizontal)) {
        splitter->setOrientation(sideBySide ? Qt::Horizontal : Qt::Vertical);
        // Stacked, each half keeps the height the list had beside the comparison.
        splitter->setMinimumHeight(sideBySide ? 350 : 2 * 350);
    }
    arrange(modeBarLayout, sideBySideWidth(modeBarLayout) <= inner);
}

void CheckPage::placeReviewButtons(int columns) {
    for (int index = 0; index < reviewButtons.size(); ++index) {
        reviewButtonsLayout->removeWidget(reviewButtons.at(index));
        reviewButtonsLayout->addWidget(reviewButtons.at(index), index / columns, index % columns);
    }
}

void CheckPage::fitFooterWidth(int width) {
    const QMargins margins = reviewActionsLayout->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    int row = reviewButtonsLayout->horizontalSpacing() * static_cast<int>(reviewButtons.size() - 1);
    for (QPushButton* button : reviewButtons) {
        row += button->minimumSizeHint().width();
    }
    // One row of buttons beside the summary, below it, or two rows of two below it.
    const bool oneRow = row <= inner;
    placeReviewButtons(oneRow ? static_cast<int>(reviewButtons.size()) : 2);
    arrange(reviewActionsLayout, SUMMARY_WIDTH + reviewActionsLayout->spacing() + row <= inner);
}

// ---- The project strip ----

void CheckPage::renderProject() {
    const QJsonObject project = host.snapshot().value(QStringLiteral("project")).toObject();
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
        for (const QJsonValue& label : tracks.toArray()) {
            labels.append(label.toString());
        }
        tracksText = labels.join(QStringLiteral(" · "));
    }
    if (tracksText.isEmpty()) {
        refreshFacts();
        QStringList labels;
        for (const TitleFacts& title : facts) {
            if (!title.track.isEmpty() && !labels.contains(title.track)) {
                labels.append(title.track);
            }
        }
        tracksText = labels.join(QStringLiteral(" · "));
    }
    tracksValue->setText(tracksText.isEmpty() ? QStringLiteral("—") : tracksText);

    applyButton->setText(fileMode ? uiText(QStringLiteral("Сохранить исправленный DRP"))
                                  : uiText(QStringLiteral("Применить в Resolve")));
}

void CheckPage::partialReview() {
    ::partialReview(host);
}

void CheckPage::manualEdit() {
    ::manualEdit(host, selectedTitleId);
}

void CheckPage::applyCorrections() {
    ::applyCorrections(host);
}

void CheckPage::exportReport() {
    ::exportReport(host);
}

// ---- The comparison panel ----

void CheckPage::setFilterChipCaption(const QString& key, const QString& label, int count) {
    if (QPushButton* chip = filterChips.value(key)) {
        chip->setText(QStringLiteral("%1 · %2").arg(label, QString::number(count)));
    }
}

namespace {

// The document keeps a carriage return and line feed pair as one paragraph mark, so positions
// after such a pair are one lower than the text's own indices.
int documentPosition(const QString& text, int index) {
    int position = index;
    for (qsizetype at = text.indexOf(QStringLiteral("\r\n")); at >= 0 && at + 1 < index;
         at = text.indexOf(QStringLiteral("\r\n"), at + 2)) {
        --position;
    }
    return position;
}

} // namespace

void highlightChanges(QPlainTextEdit* editor, const QString& text, int start, int end,
                      const QColor& background, const QColor& foreground) {
    QTextDocument* document = editor->document();
    start = documentPosition(text, start);
    end = documentPosition(text, end);
    // The document ends with its own paragraph mark, which no selection may pass.
    end = qMin(end, document->characterCount() - 1);
    if (start >= end || text.isEmpty()) {
        editor->setExtraSelections({});
        return;
    }
    QTextEdit::ExtraSelection selection;
    selection.cursor = QTextCursor(document);
    selection.cursor.setPosition(start);
    selection.cursor.setPosition(end, QTextCursor::KeepAnchor);
    selection.format.setBackground(background);
    selection.format.setForeground(foreground);
    editor->setExtraSelections({selection});
}

void CheckPage::updateComparison() {
    const QJsonObject row = selectedRow();
    const QString before = titleOriginalText(row);
    const QJsonValue statusValue = row.value(QStringLiteral("status"));
    const QString status =
        statusValue.isString() ? statusValue.toString() : QStringLiteral("unchecked");
    const bool okChecked =
        status == QLatin1String("ok") && row.value(QStringLiteral("checked")).toBool(true);
    QString after;
    if (!row.isEmpty() && (status == QLatin1String("manual") || okChecked)) {
        after = row.value(QStringLiteral("proposed_text")).toString();
    }
    if (okChecked && after.isEmpty()) {
        after = before;
    }
    beforeText->setPlainText(before);
    afterText->setPlainText(after);
    beforeText->setExtraSelections({});
    afterText->setExtraSelections({});

    if (!after.isEmpty() && after != before) {
        const qsizetype shorter = qMin(before.size(), after.size());
        qsizetype prefix = 0;
        while (prefix < shorter && before.at(prefix) == after.at(prefix)) {
            ++prefix;
        }
        qsizetype endBefore = before.size();
        qsizetype endAfter = after.size();
        while (endBefore > prefix && endAfter > prefix &&
               before.at(endBefore - 1) == after.at(endAfter - 1)) {
            --endBefore;
            --endAfter;
        }
        highlightChanges(beforeText, before, static_cast<int>(prefix), static_cast<int>(endBefore),
                         QColor(QStringLiteral("#713346")), QColor(QStringLiteral("#ffd2db")));
        highlightChanges(afterText, after, static_cast<int>(prefix), static_cast<int>(endAfter),
                         QColor(QStringLiteral("#195941")), QColor(QStringLiteral("#b5f7d4")));
    }

    QString explanation;
    const QString rowExplanation = row.value(QStringLiteral("explanation")).toString();
    if (row.isEmpty()) {
        explanation = uiText(
            QStringLiteral("Выберите титр. После проверки здесь появится объяснение результата."));
    } else if (status == QLatin1String("unchecked")) {
        explanation = uiText(QStringLiteral("Титр ещё не проверен."));
    } else if (status == QLatin1String("checking")) {
        explanation = uiText(QStringLiteral("Проверка выполняется…"));
    } else if (!rowExplanation.isEmpty()) {
        // The engine's own warnings are fixed sentences with an English text; the model's
        // explanations have none and stay as they are.
        explanation = uiText(rowExplanation);
    } else if (status == QLatin1String("ok") && after == before) {
        explanation = uiText(QStringLiteral("Проверка завершена. Изменения не требуются."));
    } else if (status == QLatin1String("ok")) {
        explanation = uiText(QStringLiteral("Предложенное исправление готово к согласованию."));
    } else if (status == QLatin1String("manual")) {
        explanation =
            uiText(QStringLiteral("Ручная правка. Подтвердите её перед записью в проект."));
    }
    if (!row.isEmpty() && !row.value(QStringLiteral("editable")).toBool(true)) {
        explanation += uiText(QStringLiteral("\nЭтот текст доступен только для чтения."));
    }
    explanationText->setText(explanation);

    QStringList meta;
    for (const char* key : {"track", "kind"}) {
        const QJsonValue value = row.value(QLatin1String(key));
        if (value.isString() && !value.toString().isEmpty()) {
            meta.append(value.toString());
        }
    }
    if (row.contains(QStringLiteral("start_frame"))) {
        meta.append(uiText(QStringLiteral("кадры %1–%2"))
                        .arg(row.value(QStringLiteral("start_frame")).toVariant().toLongLong())
                        .arg(row.value(QStringLiteral("end_frame")).toVariant().toLongLong()));
    }
    comparisonMeta->setText(meta.join(QStringLiteral(" · ")));

    comparisonPosition->setText(row.isEmpty() ? QStringLiteral("—")
                                              : uiText(QStringLiteral("%1 из %2"))
                                                    .arg(titleList->currentRow() + 1)
                                                    .arg(listed.size()));
    host.updateActionStates();
}
