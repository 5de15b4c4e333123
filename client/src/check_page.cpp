// Sections: building the page; the project strip; the comparison panel.
#include "check_page.hpp"

#include "file_dialogs.hpp"
#include "page_host.hpp"
#include "review_dialogs.hpp"
#include "style.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>
#include <tuple>
#include <utility>

namespace {

// One row per check mode. The key does three jobs: it names the button ("mode_" plus key), it is
// what checkMode holds, and it goes out as the "mode" parameter of the check request. Renaming a
// key therefore changes the request and the object name together.
struct CheckMode {
    const char* key;
    const char* text;
    const char* tooltip;
    // The note under the mode bar while the mode is chosen.
    const char* note;
};

// The buttons appear in this order. The captions, tooltips and notes are UTF-8 and pass through
// uiText before they are shown, while the keys are plain ASCII read as Latin-1, so a key with
// other letters would not survive.
const CheckMode CHECK_MODES[] = {
    {"editor", "Полная проверка",
     "Орфография, грамматика, пунктуация и согласование. Без ненужной перефразировки.",
     "Полная проверка включает грамматику, пунктуацию и согласование. Редактура выбирается "
     "отдельно."},
    {"spelling", "Орфография", "Только исправление орфографических ошибок.",
     "Орфография исправляет только написание слов; грамматика, пунктуация и формулировки "
     "остаются как есть."},
    {"style", "Редактура", "Отдельный режим редакторской правки текста.",
     "Редактура может менять формулировки ради ясности и стиля; просматривайте каждое "
     "предложение внимательно."},
};

// A linear search by key. An unknown key gives an empty string, so the note under the mode bar is
// then blank and nothing fails.
QString modeNote(const QString& key) {
    for (const CheckMode& mode : CHECK_MODES) {
        if (key == QLatin1String(mode.key)) {
            return uiText(QString::fromUtf8(mode.note));
        }
    }
    return QString();
}

// The key becomes currentFilter when the chip is clicked, and it is also the index into
// filterChips, by which setFilterChipCaption later finds the button to write a count on.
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

    // Adds the difference between the two caption widths to the ordinary hint. A caption 90 pixels
    // wide in the normal weight and 96 in DemiBold widens the hint by 6; if the bolder text were
    // narrower, qMax leaves the hint as it is.
    QSize sizeHint() const override {
        QSize hint = QPushButton::sizeHint();
        QFont bold = font();
        bold.setWeight(QFont::DemiBold);
        const int extra =
            QFontMetrics(bold).horizontalAdvance(text()) - fontMetrics().horizontalAdvance(text());
        hint.rwidth() += qMax(0, extra);
        return hint;
    }
    // The minimum equals the hint, so a crowded layout cannot squeeze the button back to the width
    // that would cut the bolder caption. fitWidth sees the wider size too, through the minimum
    // widths of the mode bar.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// Stacks a small caption over a bold value and returns the value label, which the caller keeps and
// fills later. Until renderProject runs it shows a dash. The stretch is the field's share of the
// strip: 4, 3 and 2 give the project name the most room.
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

// A card of the comparison: its caption over a read-only editor whose height follows the
// longer of the two texts (fitCompareHeight).
QPlainTextEdit* addCompareCard(QHBoxLayout* row, const QString& caption, const QString& objectName,
                               QLabel** captionLabel) {
    // The card has no parent yet; adding it to the row's layout hands it to the widget that owns
    // that layout. The caption label goes back through captionLabel because updateComparison
    // rewrites it when a title has been applied.
    QFrame* card = new QFrame();
    card->setProperty("compareCard", true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(15, 13, 15, 13);
    layout->setSpacing(10);
    *captionLabel = makeLabel(caption, "small");
    layout->addWidget(*captionLabel);
    auto* editor = new QPlainTextEdit(card);
    editor->setObjectName(objectName);
    editor->setProperty("compare", true);
    editor->setReadOnly(true);
    // The vertical policy is Fixed because the layout must not choose the height: fitCompareHeight
    // sets the same one on both editors. Lines wrap at the editor's width, so no horizontal scroll
    // bar is needed, and click focus keeps the read-only texts out of the Tab order.
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    editor->setFocusPolicy(Qt::ClickFocus);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(editor, 1);
    row->addWidget(card, 1);
    return editor;
}

} // namespace

// Builds the page from top to bottom and connects its controls. The page keeps a reference to the
// host, not a copy, so the host must outlive it. User actions leave as host.requestAction calls or
// through the review dialogs, and the render methods further down put the host's snapshot back on
// the page.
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
    setLineIcon(resolveIcon, QStringLiteral("resolve"), QColor(QStringLiteral("#72b9ff")), 32);
    stripLayout->addWidget(resolveIcon);
    projectValue = addInfoField(stripLayout, uiText(QStringLiteral("Активный проект")), 4);
    timelineValue = addInfoField(stripLayout, uiText(QStringLiteral("Таймлайн")), 3);
    tracksValue = addInfoField(stripLayout, uiText(QStringLiteral("Дорожки")), 2);
    QPushButton* scan =
        makeButton(uiText(QStringLiteral("Обновить таймлайн")), QStringLiteral("scanButton"));
    setLineIcon(scan, QStringLiteral("refresh"), QColor(QStringLiteral("#abc3df")), 22, 16);
    stripLayout->addWidget(scan);
    layout->addWidget(strip);
    connect(scan, &QPushButton::clicked, this, [this] {
        // The scan request sits in the callback given to guardReview, not in the click handler
        // itself, so a review in progress can be considered before a new scan replaces it.
        guardReview(host, ReviewLoss::Scan, [this] { host.requestAction(QStringLiteral("scan")); });
    });

    // What the last apply made, shown until a new scan.
    applyResultPanel = makePanel(QStringLiteral("applyResultPanel"), true);
    auto* resultLayout = new QHBoxLayout(applyResultPanel);
    resultLayout->setContentsMargins(15, 12, 15, 12);
    resultLayout->setSpacing(12);
    applyResultText = makeLabel(QString());
    applyResultText->setObjectName(QStringLiteral("applyResultText"));
    applyResultText->setWordWrap(true);
    applyResultText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Where no file manager opens the folder, its path shows here to be copied.
    resultFolderNote = makeLabel(QString(), "dim");
    resultFolderNote->setObjectName(QStringLiteral("resultFolderNote"));
    resultFolderNote->setWordWrap(true);
    resultFolderNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    resultFolderNote->hide();
    auto* resultTexts = new QVBoxLayout();
    resultTexts->setSpacing(6);
    resultTexts->addWidget(applyResultText);
    resultTexts->addWidget(resultFolderNote);
    resultLayout->addLayout(resultTexts, 1);
    openResultFolder = makeButton(uiText(QStringLiteral("Открыть папку")),
                                  QStringLiteral("openResultFolderButton"));
    resultLayout->addWidget(openResultFolder, 0, Qt::AlignVCenter);
    // Hidden until showApplyResult has something to report; a hidden widget takes no space in the
    // layout, so the mode bar moves up to the project strip.
    applyResultPanel->hide();
    layout->addWidget(applyResultPanel);
    connect(openResultFolder, &QPushButton::clicked, this, [this] {
        // openFolder answers with a text to show, or an empty string when there is nothing to say.
        // Setting the note on each click also removes one left by an earlier attempt.
        const QString note = openFolder(resultFolder);
        resultFolderNote->setText(note);
        resultFolderNote->setVisible(!note.isEmpty());
    });

    // Mode bar: the modes, then the model and the check button; side by side, or one above
    // the other on a narrow page (fitWidth).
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
        // checkMode must already hold one of the table's keys here. With another value no button
        // would start checked and the note below the bar would be empty.
        button->setChecked(key == checkMode);
        button->setToolTip(uiText(QString::fromUtf8(mode.tooltip)));
        modeGroup->addButton(button);
        modeLayout->addWidget(button);
        // Connected to clicked, which setChecked does not emit. That matters during construction:
        // modeExplanation, used in this handler, is created further down.
        connect(button, &QPushButton::clicked, this, [this, key] {
            checkMode = key;
            modeExplanation->setText(modeNote(key));
        });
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
    // The whole name shows at every scale: the selector takes the width its items need.
    modelSelector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    modelLayout->addWidget(modelSelector);
    connect(modelSelector, &QComboBox::currentIndexChanged, this, [this] {
        // Filling the selector from code changes its index just as the user does. Without this
        // check a redraw would send the model back to the host as if it had just been chosen.
        if (host.isRendering()) {
            return;
        }
        const QString model = modelSelector->currentData().toString();
        // currentData is empty when no item is selected or the item carries no model name, and
        // then there is nothing to ask for.
        if (!model.isEmpty()) {
            host.requestAction(QStringLiteral("model_select"),
                               QJsonObject{{QStringLiteral("model"), model}});
        }
    });
    QPushButton* check =
        makeButton(uiText(QStringLiteral("Проверить титры")), QStringLiteral("checkButton"), true);
    setLineIcon(check, QStringLiteral("play"), QColor(Qt::white), 18, 16);
    modelLayout->addWidget(check);
    layout->addWidget(modeBar);
    connect(check, &QPushButton::clicked, this, [this] {
        // The mode and model are read at the click and captured by value. If the guarded callback
        // runs later, it still sends what was chosen when the button was pressed.
        const QJsonObject params{
            {QStringLiteral("mode"), checkMode},
            {QStringLiteral("model"), modelSelector->currentData().toString()}};
        guardReview(host, ReviewLoss::Check,
                    [this, params] { host.requestAction(QStringLiteral("check"), params); });
    });

    // The note of the chosen mode, and beside it why the check cannot start now.
    auto* notes = new QHBoxLayout();
    notes->setSpacing(12);
    modeExplanation = makeLabel(modeNote(checkMode), "small");
    modeExplanation->setObjectName(QStringLiteral("checkModeExplanation"));
    modeExplanation->setWordWrap(true);
    notes->addWidget(modeExplanation, 1);
    checkReason = makeLabel(QString(), "small");
    checkReason->setObjectName(QStringLiteral("checkReason"));
    checkReason->setWordWrap(true);
    checkReason->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    checkReason->hide();
    notes->addWidget(checkReason, 1);
    layout->addLayout(notes);

    // Review splitter: the title list and the comparison panel.
    splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("reviewSplitter"));
    // Neither half can be dragged down to nothing, so the list and the comparison both stay
    // reachable. The 350 below is the minimum height for the side-by-side arrangement; fitWidth
    // doubles it when the halves are stacked.
    splitter->setChildrenCollapsible(false);
    splitter->setHandleWidth(14);
    splitter->setMinimumHeight(350);
    layout->addWidget(splitter, 1);

    QFrame* issues = makePanel(QStringLiteral("issuesPanel"));
    QVBoxLayout* issuesLayout = makeVBox(issues, 16, 10);
    auto* issuesHeader = new QHBoxLayout();
    listHeading = makeLabel(uiText(QStringLiteral("Список титров и замечаний")), "section");
    issuesHeader->addWidget(listHeading);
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
        // The chip checked at the start is fixed here and not read from currentFilter, so the two
        // have to agree on "all" from the beginning.
        button->setChecked(key == QLatin1String("all"));
        chipGroup->addButton(button);
        filterChips.insert(key, button);
        chipRow->addWidget(button);
        // The filter has to be stored before the rebuild, since rebuildTitleList takes no argument
        // and works from the page's own state.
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
    // A long placeholder wraps; the cards wrap their previews themselves.
    titleList->setWordWrap(true);
    // Cards follow the list's width: their previews wrap again when it changes.
    titleList->setResizeMode(QListView::Adjust);
    titleList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    titleCards = new TitleCardDelegate(titleList);
    titleList->setItemDelegate(titleCards);
    issuesLayout->addWidget(titleList, 1);
    // Selection from the mouse, the keyboard and the two arrow buttons arrives through this one
    // signal, so handleTitleRowChanged is the single entry for a change of title.
    connect(titleList, &QListWidget::currentRowChanged, this, &CheckPage::handleTitleRowChanged);
    splitter->addWidget(issues);

    QFrame* comparison = makePanel(QStringLiteral("comparisonPanel"));
    comparisonPanel = comparison;
    // The panel's own resizes are watched because its wrapped texts need another height at another
    // width; eventFilter answers with fitComparisonPanel.
    comparison->installEventFilter(this);
    QVBoxLayout* comparisonLayout = makeVBox(comparison, 14, 9);
    auto* comparisonHeader = new QHBoxLayout();
    auto* headerTexts = new QVBoxLayout();
    headerTexts->setSpacing(3);
    headerTexts->addWidget(makeLabel(uiText(QStringLiteral("Сравнение и исправление")), "section"));
    // One line whatever the title: the controls under it keep their place.
    comparisonMeta = new ElidedLabel();
    comparisonMeta->setProperty("small", true);
    headerTexts->addWidget(comparisonMeta);
    comparisonHeader->addLayout(headerTexts, 1);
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
    // The title's actions stand above its texts, so a text of another length never moves them.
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
    auto* cards = new QHBoxLayout();
    cards->setSpacing(12);
    beforeText = addCompareCard(cards, uiText(QStringLiteral("До · в проекте")),
                                QStringLiteral("beforeText"), &beforeCaption);
    afterText = addCompareCard(cards, uiText(QStringLiteral("После · предложение")),
                               QStringLiteral("afterText"), &afterCaption);
    comparisonLayout->addLayout(cards);
    // The two texts scroll together when the user scrolls one of them.
    for (auto [from, to] : {std::pair{beforeText, afterText}, std::pair{afterText, beforeText}}) {
        connect(from->verticalScrollBar(), &QScrollBar::valueChanged, this,
                [this, from, to](int value) {
                    // Setting the other bar makes it emit valueChanged as well, and its handler
                    // would write a rounded value back to the bar the user is dragging. The flag
                    // stops that echo; revealMarks sets it for the same reason.
                    if (syncingScroll) {
                        return;
                    }
                    syncingScroll = true;
                    // The bars are matched by their share of the range, not by line. At 3 of 6, an
                    // editor whose maximum is 4 goes to 3 * 4 / 6 = 2. A maximum of 0 means the
                    // whole text is visible, and it would be a division by zero, so the other bar
                    // goes to the top.
                    const int range = from->verticalScrollBar()->maximum();
                    to->verticalScrollBar()->setValue(
                        range == 0
                            ? 0
                            : static_cast<int>(std::lround(
                                  double(value) * to->verticalScrollBar()->maximum() / range)));
                    syncingScroll = false;
                });
    }
    // The viewports are watched and not the editors, because a vertical scroll bar that appears
    // narrows the viewport, and so rewraps the text, while the editor keeps its size.
    beforeText->viewport()->installEventFilter(this);
    afterText->viewport()->installEventFilter(this);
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
    // The reason a failed title gives, in the checker's own words, on request.
    detailsToggle = new QPushButton(uiText(QStringLiteral("Подробнее")));
    detailsToggle->setObjectName(QStringLiteral("explanationDetailsButton"));
    detailsToggle->setProperty("link", true);
    detailsToggle->setCheckable(true);
    detailsToggle->setCursor(Qt::PointingHandCursor);
    detailsToggle->hide();
    explanationLayout->addWidget(detailsToggle, 0, Qt::AlignLeft);
    explanationDetails = makeLabel(QString(), "small");
    explanationDetails->setObjectName(QStringLiteral("explanationDetails"));
    explanationDetails->setWordWrap(true);
    explanationDetails->setTextInteractionFlags(Qt::TextSelectableByMouse);
    explanationDetails->hide();
    explanationLayout->addWidget(explanationDetails);
    connect(detailsToggle, &QPushButton::toggled, this, [this](bool open) {
        // The visibility has to change before the panel is measured, otherwise fitComparisonPanel
        // would still count the old state. The toggle's own visibility is part of the condition,
        // so details never open for a title that has none to offer.
        explanationDetails->setVisible(open && detailsToggle->isVisible());
        fitComparisonPanel();
        detailsToggle->setText(open ? uiText(QStringLiteral("Скрыть подробности"))
                                    : uiText(QStringLiteral("Подробнее")));
    });
    comparisonLayout->addWidget(explanationCard);
    connect(manual, &QPushButton::clicked, this, &CheckPage::manualEdit);
    // selectedTitleId is read when a button is pressed, so the decision goes to the title selected
    // at that moment. The two handlers below copy this lambda, since the local one is gone when
    // the constructor ends.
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
    // The order of the append calls is the order on screen: placeReviewButtons derives row and
    // column from the index in this list.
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
    // One column per button gives a single row to start with; fitFooterWidth rearranges them once
    // the real width is known.
    placeReviewButtons(static_cast<int>(reviewButtons.size()));
    connect(partial, &QPushButton::clicked, this, &CheckPage::partialReview);
    connect(applyButton, &QPushButton::clicked, this, &CheckPage::applyCorrections);
    connect(report, &QPushButton::clicked, this, &CheckPage::exportReport);
    // The leading :: picks the free function from the review dialogs, which works on the host, and
    // not a member of the page.
    connect(acceptAll, &QPushButton::clicked, this, [this] { ::acceptAll(host); });
}

// ---- Narrow windows ----

namespace {

// The narrowest the summary of the review bar may be squeezed to beside the buttons.
constexpr int SUMMARY_WIDTH = 240;

} // namespace

// Chooses between side by side and stacked for the splitter and the mode bar. It must run before
// fitHeight in a resize, because firstCardBottom measures wrapped texts at the shownWidth stored
// here.
void CheckPage::fitWidth(int width) {
    shownWidth = width;
    const QMargins margins = layout()->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    // The halves stay side by side while both minimum widths and the handle fit. With minimums of
    // 360 and 400 and a handle of 14, 774 pixels are needed; at an inner width of 773 the splitter
    // turns vertical.
    const int splitWidth = splitter->widget(0)->minimumSizeHint().width() +
                           splitter->handleWidth() + splitter->widget(1)->minimumSizeHint().width();
    const bool sideBySide = splitWidth <= inner;
    // Acts only when the answer differs from the present orientation, so a resize that changes
    // nothing does not touch the splitter.
    if (sideBySide != (splitter->orientation() == Qt::Horizontal)) {
        splitter->setOrientation(sideBySide ? Qt::Horizontal : Qt::Vertical);
        // Stacked, each half keeps the height the list had beside the comparison.
        splitter->setMinimumHeight(sideBySide ? 350 : 2 * 350);
    }
    fitSideBySide(modeBarLayout, inner);
}

namespace {

// The height a vertical layout gives `item` at `width` when it has room: the preferred one.
int preferredHeight(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

// How far below the top of the widget of `layout`, `width` wide, the item of `stop` starts
// when the items above it take their preferred heights; hidden items take none.
int heightAbove(QLayout* layout, const QWidget* stop, int width) {
    // The sum begins at the top margin and adds a spacing after each visible item, which also
    // covers the gap just before `stop`. With a margin of 12, spacing 8 and items of 40 and 30,
    // the result is 12 + 48 + 38 = 98. If `stop` is not a direct item of the layout, all items are
    // counted.
    const QMargins margins = layout->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    int height = margins.top();
    for (int index = 0; index < layout->count(); ++index) {
        QLayoutItem* item = layout->itemAt(index);
        if (item->widget() == stop) {
            break;
        }
        if (!item->isEmpty()) {
            height += preferredHeight(item, inner) + layout->spacing();
        }
    }
    return height;
}

// Drops the sizes `layout` and the layouts in it remember, after a part was shown or hidden.
void forgetSizes(QLayout* layout) {
    // Layouts nested inside one another each keep their own cached sizes, so clearing the outer
    // one alone would still measure old numbers. The recursion follows layouts only; it does not
    // enter a child widget that has a layout of its own.
    for (int index = 0; index < layout->count(); ++index) {
        if (QLayout* inner = layout->itemAt(index)->layout()) {
            forgetSizes(inner);
        }
    }
    layout->invalidate();
}

} // namespace

// Computes where the first title card would end, from the top of the page, without waiting for Qt
// to lay the page out. fitHeight needs the answer at once, just after showing or hiding parts.
int CheckPage::firstCardBottom() {
    QWidget* issues = splitter->widget(0);
    forgetSizes(layout());
    // The list's panel is a widget with its own layout, which the call for the page's layout does
    // not reach, so it is cleared separately.
    forgetSizes(issues->layout());
    // Adds up the parts above the splitter, the panel's frame, the parts above the list, the
    // list's own frame and one card. sizeHintForRow gives -1 for an empty list, hence the qMax:
    // without a card the sum ends at the top of the list.
    return heightAbove(layout(), splitter, shownWidth) + issues->contentsRect().top() +
           heightAbove(issues->layout(), titleList, issues->width()) + titleList->viewport()->y() +
           qMax(0, titleList->sizeHintForRow(0));
}

// Fits the top of the page to the height available. The height and the card height it was fitted
// for are stored, so that a later change of either can be noticed.
void CheckPage::fitHeight(int height) {
    shownHeight = height;
    fittedCardHeight = titleList->sizeHintForRow(0);
    // Below this the first card would start under the footer of a small screen (1024 x 640).
    const bool compact = height < 520;
    if (QLabel* description =
            findChild<QLabel*>(QStringLiteral("pageDescription"), Qt::FindDirectChildrenOnly)) {
        description->setVisible(!compact);
    }
    // The margins and spacing change before the measurement below, because firstCardBottom reads
    // them from the layout. At 519 the page is compact with a top margin of 12; at 520 it has the
    // full 22.
    layout()->setContentsMargins(25, compact ? 12 : 22, 25, compact ? 10 : 20);
    layout()->setSpacing(compact ? 8 : 12);
    // When even the compact top leaves the first card under the footer (a short screen at a
    // large scale), the parts that say again what other controls show give way in turn: the
    // mode's note (the mode's tooltip says it too), then the list's heading (the chip «Все»
    // carries its count).
    const QList<QList<QWidget*>> givingWay = {{modeExplanation}, {listHeading, titleCountBadge}};
    // Everything is shown again first, so a window that has grown gets back what an earlier,
    // shorter one hid, and the measuring starts from the full page.
    for (const QList<QWidget*>& parts : givingWay) {
        for (QWidget* part : parts) {
            part->setVisible(true);
        }
    }
    for (const QList<QWidget*>& parts : givingWay) {
        // Measured again before each group is hidden. If dropping the mode's note already brings
        // the card above the footer, the loop ends and the heading and badge stay. A page that is
        // not compact leaves at the first test and hides nothing.
        if (!compact || firstCardBottom() <= height) {
            break;
        }
        for (QWidget* part : parts) {
            part->setVisible(false);
        }
    }
}

// Takes each button out of the grid and puts it back by its index. With four buttons and two
// columns, index 3 lands in row 3 / 2 = 1, column 3 % 2 = 1. `columns` must be at least 1, as it
// is a divisor. Removing a widget from a layout neither deletes nor hides it.
void CheckPage::placeReviewButtons(int columns) {
    for (int index = 0; index < reviewButtons.size(); ++index) {
        reviewButtonsLayout->removeWidget(reviewButtons.at(index));
        reviewButtonsLayout->addWidget(reviewButtons.at(index), index / columns, index % columns);
    }
}

void CheckPage::fitFooterWidth(int width) {
    const QMargins margins = reviewActionsLayout->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    const int spacing = reviewButtonsLayout->horizontalSpacing();
    // The width of a single row: one gap fewer than there are buttons, plus each button's minimum.
    // Four buttons with a spacing of 8 need 24 pixels for the gaps.
    int row = spacing * static_cast<int>(reviewButtons.size() - 1);
    for (QPushButton* button : reviewButtons) {
        row += button->minimumSizeHint().width();
    }
    // One row of buttons or two rows of two, beside the summary when it still fits there
    // (which keeps the footer low on a short screen), else below it.
    const bool oneRow = row <= inner;
    placeReviewButtons(oneRow ? static_cast<int>(reviewButtons.size()) : 2);
    const int buttonsWidth =
        oneRow ? row : twoColumnWidth({reviewButtons.cbegin(), reviewButtons.cend()}, spacing);
    // The summary keeps its place beside the buttons while its smallest width fits there too. With
    // a row of 564, the need is 240 + 8 + 564 = 812 inside the margins; at 700 the buttons still
    // form one row, but the summary moves above them.
    arrangeSideBySide(reviewActionsLayout,
                      SUMMARY_WIDTH + reviewActionsLayout->spacing() + buttonsWidth <= inner);
}

// ---- The project strip ----

void CheckPage::renderProject() {
    const QJsonObject project = host.snapshot().value(QStringLiteral("project")).toObject();
    const bool connected = project.value(QStringLiteral("connected")).toBool(false);
    const bool fileMode =
        project.value(QStringLiteral("source")).toString() == QLatin1String("drp");
    // An open project file is tested first, so the pill names the file even when the snapshot also
    // says Resolve is connected.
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
    // "tracks" may be a string or an array. toString gives an empty string for an array, which the
    // branch below then fills: ["V1", "V2"] becomes "V1 · V2".
    QString tracksText = tracks.toString();
    if (tracks.isArray()) {
        QStringList labels;
        for (const QJsonValue& label : tracks.toArray()) {
            labels.append(label.toString());
        }
        tracksText = labels.join(QStringLiteral(" · "));
    }
    // With no tracks named by the project they are gathered from the titles, each name once and in
    // the order first met. refreshFacts comes first because `facts` is kept between calls and
    // could belong to an earlier snapshot.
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

// This and the three methods below pass the host on to the free functions of the same names. The
// :: is required: inside the class the member hides the free function, and the call would not
// resolve to it.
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
    // value() gives a null pointer for a key with no chip, so an unknown key is ignored. Both
    // parts go into one arg call, which replaces them in a single pass: a percent sign in the
    // label is not taken for a place marker.
    if (QPushButton* chip = filterChips.value(key)) {
        chip->setText(QStringLiteral("%1 · %2").arg(label, QString::number(count)));
    }
}

namespace {

// The document keeps a carriage return and line feed pair as one paragraph mark, so positions
// after such a pair are one lower than the text's own indices.
int documentPosition(const QString& text, int index) {
    // Subtracts one for each pair that ends before `index`. In "a\r\nb" the letter b has index 3
    // and document position 2. Text with lone line feeds needs no correction and keeps its
    // indices.
    int position = index;
    for (qsizetype at = text.indexOf(QStringLiteral("\r\n")); at >= 0 && at + 1 < index;
         at = text.indexOf(QStringLiteral("\r\n"), at + 2)) {
        --position;
    }
    return position;
}

} // namespace

// Marks the half-open range from start to end, given as indices of `text`, which must be the
// string the editor was filled with. An empty range clears the marks, as happens on the old side
// when the correction only adds characters.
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
    // An extra selection colours the text without altering the document or the user's own
    // selection. setExtraSelections replaces the whole list, so a previous title's mark does not
    // remain.
    QTextEdit::ExtraSelection selection;
    selection.cursor = QTextCursor(document);
    selection.cursor.setPosition(start);
    selection.cursor.setPosition(end, QTextCursor::KeepAnchor);
    selection.format.setBackground(background);
    selection.format.setForeground(foreground);
    editor->setExtraSelections({selection});
}

namespace {

// The check's wording of a title it could not settle: the attempts made, then the reason of
// the last one.
QRegularExpression unconfirmedPattern() {
    // The pattern is cut from the sentence itself, so the wording stands in one place, and it has
    // to agree letter for letter with what the check writes. escape() makes the full stops
    // literal, and count + 2 steps over the "%1".
    const QString sentence = QStringLiteral("Проверка не подтверждена. Попыток: %1. %2");
    const qsizetype count = sentence.indexOf(QStringLiteral("%1"));
    const qsizetype reason = sentence.indexOf(QStringLiteral("%2"));
    return QRegularExpression(
        QStringLiteral("^") + QRegularExpression::escape(sentence.left(count)) +
            QStringLiteral("(\\d+)") +
            QRegularExpression::escape(sentence.mid(count + 2, reason - count - 2)) +
            QStringLiteral("(.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
}

// What the user reads about a title the check could not settle, and the checker's reason.
QPair<QString, QString> failedTitleTexts(const QString& explanation) {
    static const QRegularExpression unconfirmed = unconfirmedPattern();
    const QRegularExpressionMatch match = unconfirmed.match(explanation);
    if (!match.hasMatch()) {
        return {uiText(QStringLiteral("Результат проверки этого титра не принят. Проверьте его "
                                      "сами или исправьте вручную.")),
                uiText(explanation)};
    }
    const int attempts = match.captured(1).toInt();
    QString headline;
    // Russian needs three forms here: one attempt has its own sentence, 2 to 4 take «попытки», and
    // the rest, such as 5, take «попыток».
    if (attempts == 1) {
        headline = uiText(QStringLiteral("Модель не смогла проверить этот титр с одной попытки. "
                                         "Проверьте его сами или исправьте вручную."));
    } else if (attempts >= 2 && attempts <= 4) {
        headline = uiText(QStringLiteral("Модель не смогла проверить этот титр за %1 попытки. "
                                         "Проверьте его сами или исправьте вручную."))
                       .arg(attempts);
    } else {
        headline = uiText(QStringLiteral("Модель не смогла проверить этот титр за %1 попыток. "
                                         "Проверьте его сами или исправьте вручную."))
                       .arg(attempts);
    }
    return {headline, uiText(match.captured(2))};
}

} // namespace

// Finds the changed stretch by cutting off the common beginning and the common end. "teh cat" and
// "the cat" share "t" and " cat", so the range is 1 to 3 in both: "eh" against "he". Two
// corrections far apart give one mark that also covers the unchanged text between them.
void CheckPage::markChanges(QPlainTextEdit* oldEditor, const QString& oldText,
                            QPlainTextEdit* newEditor, const QString& newText) {
    const qsizetype shorter = qMin(oldText.size(), newText.size());
    qsizetype prefix = 0;
    while (prefix < shorter && oldText.at(prefix) == newText.at(prefix)) {
        ++prefix;
    }
    qsizetype endOld = oldText.size();
    qsizetype endNew = newText.size();
    // The end may not run back past the common beginning. From "aa" to "aaa" the prefix is 2, so
    // the old range is empty and the new one is 2 to 3; without the limit the same letters would
    // be counted twice.
    while (endOld > prefix && endNew > prefix && oldText.at(endOld - 1) == newText.at(endNew - 1)) {
        --endOld;
        --endNew;
    }
    highlightChanges(oldEditor, oldText, static_cast<int>(prefix), static_cast<int>(endOld),
                     QColor(QStringLiteral("#713346")), QColor(QStringLiteral("#ffd2db")));
    highlightChanges(newEditor, newText, static_cast<int>(prefix), static_cast<int>(endNew),
                     QColor(QStringLiteral("#195941")), QColor(QStringLiteral("#b5f7d4")));
    // The marks are read back from the editors because highlightChanges has already turned them
    // into document positions. They are taken from beforeText and afterText, not from the
    // parameters, as updateComparison swaps the two for an applied title. -1 stands for no mark.
    const auto markOf = [](const QPlainTextEdit* editor) {
        const QList<QTextEdit::ExtraSelection> marks = editor->extraSelections();
        return marks.isEmpty() ? -1 : marks.first().cursor.selectionStart();
    };
    beforeMark = markOf(beforeText);
    afterMark = markOf(afterText);
    revealMarks();
}

// Scrolls each editor to its own mark, or to the top if it has none. The flag is raised meanwhile,
// since the linked scroll bars would otherwise let the second editor pull the first away from its
// mark.
void CheckPage::revealMarks() {
    syncingScroll = true;
    for (const auto& [editor, mark] :
         {std::pair{beforeText, beforeMark}, std::pair{afterText, afterMark}}) {
        QTextCursor cursor(editor->document());
        cursor.setPosition(qMax(0, mark));
        editor->setTextCursor(cursor);
        if (mark < 0) {
            editor->verticalScrollBar()->setValue(0);
        } else {
            editor->ensureCursorVisible();
        }
    }
    syncingScroll = false;
}

// Measures both texts at their present widths and gives both cards the height of the taller. The
// result depends on a viewport's width, not its height, so the resize that setFixedHeight itself
// causes leads to the same value and the repetition ends.
void CheckPage::fitCompareHeight() {
    // The style sheet may set another font; it has to be applied before the font is measured.
    beforeText->ensurePolished();
    const QFontMetrics metrics(beforeText->font());
    const int margins = 2 * static_cast<int>(beforeText->document()->documentMargin()) +
                        2 * beforeText->frameWidth() + 2;
    const auto textHeight = [&metrics, margins](const QPlainTextEdit* editor) {
        // The lower limit of 40 keeps the wrapping width positive before the first layout, when
        // the viewport may be tiny. The very tall rectangle below leaves the measured height free
        // to grow.
        const int width = qMax(40, editor->viewport()->width() - margins);
        const QString text = editor->toPlainText();
        return text.isEmpty()
                   ? metrics.lineSpacing()
                   : metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, text)
                         .height();
    };
    // Three lines at least, so the cards keep their look; ten at most, past that both scroll.
    const int line = metrics.lineSpacing();
    const int height =
        qBound(3 * line, qMax(textHeight(beforeText), textHeight(afterText)), 10 * line) + margins;
    beforeText->setFixedHeight(height);
    afterText->setFixedHeight(height);
}

// Must be called after each change to the panel's texts or to the visibility of its parts; a
// change of width arrives through eventFilter. heightForWidth is -1 if nothing in the layout
// depends on the width, hence the qMax.
void CheckPage::fitComparisonPanel() {
    // The splitter knows nothing of wrapped texts: the panel asks for the height its texts
    // need at its width, so none of its parts is squeezed.
    const int needed = comparisonPanel->layout()->heightForWidth(comparisonPanel->width());
    comparisonPanel->setMinimumHeight(qMax(0, needed));
}

// Only observes: the event always goes on to the base class, so the watched widgets still handle
// their resize. A new width wraps the texts differently, so the heights are fitted first and the
// marks brought back into view after that.
bool CheckPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize &&
        (watched == beforeText->viewport() || watched == afterText->viewport())) {
        fitCompareHeight();
        revealMarks();
    }
    if (event->type() == QEvent::Resize && watched == comparisonPanel) {
        fitComparisonPanel();
    }
    return QWidget::eventFilter(watched, event);
}

// An empty reason hides the label, which leaves the whole row to the mode's note.
void CheckPage::setCheckReason(const QString& reason) {
    checkReason->setText(reason);
    checkReason->setVisible(!reason.isEmpty());
}

// Composes the report of an apply and remembers the folder for the button. `written` is the file
// the button leads to: the new project file in file mode, otherwise the exported DRP of the
// corrected copy, which may be absent.
void CheckPage::showApplyResult(const QJsonObject& result, bool fileMode) {
    QStringList lines;
    QString written;
    if (fileMode) {
        written = result.value(QStringLiteral("output")).toString();
        // "output" is preferred, and "corrected_drp" is used when it is empty or missing.
        if (written.isEmpty()) {
            written = result.value(QStringLiteral("corrected_drp")).toString();
        }
        lines.append(uiText(QStringLiteral("Создан исправленный файл проекта: %1. Исходный файл "
                                           "не изменён."))
                         .arg(QDir::toNativeSeparators(written)));
    } else {
        lines.append(uiText(QStringLiteral("Создана копия проекта «%1» с исправленными титрами; "
                                           "она открыта в Resolve. Исходный проект «%2» не "
                                           "изменён."))
                         .arg(result.value(QStringLiteral("corrected_project")).toString(),
                              result.value(QStringLiteral("original_project")).toString()));
        written = result.value(QStringLiteral("corrected_drp")).toString();
        if (!written.isEmpty()) {
            lines.append(uiText(QStringLiteral("Файл DRP исправленной копии: %1"))
                             .arg(QDir::toNativeSeparators(written)));
        }
        // The backup gets a line of its own but does not change `written`, so the button still
        // opens the folder of the corrected file.
        const QString backup = result.value(QStringLiteral("backup_drp")).toString();
        if (!backup.isEmpty()) {
            lines.append(uiText(QStringLiteral("Резервная копия исходного проекта: %1"))
                             .arg(QDir::toNativeSeparators(backup)));
        }
    }
    applyResultText->setText(lines.join(u'\n'));
    // A note left here would belong to the folder of the previous result.
    resultFolderNote->hide();
    // "/work/out/film.drp" gives "/work/out". With no written file the folder is empty and the
    // button is hidden, while the text is still shown.
    resultFolder = written.isEmpty() ? QString() : QFileInfo(written).absolutePath();
    openResultFolder->setVisible(!resultFolder.isEmpty());
    applyResultPanel->show();
}

void CheckPage::clearApplyResult() {
    applyResultPanel->hide();
    applyResultText->clear();
    resultFolderNote->hide();
    resultFolder.clear();
}

// Redraws the right-hand panel for the selected title: the two texts and their marks, then the
// explanation, then the line about track and frames. With no selection selectedRow gives an empty
// object, and each part falls back to its neutral text.
void CheckPage::updateComparison() {
    const QJsonObject row = selectedRow();
    const TitleFacts title = titleFacts(row);
    const QString before = titleOriginalText(row);
    const QJsonValue statusValue = row.value(QStringLiteral("status"));
    const QString status =
        statusValue.isString() ? statusValue.toString() : QStringLiteral("unchecked");
    // "checked" counts as true when it is missing, so an "ok" row is held back only if it says
    // false outright.
    const bool okChecked =
        status == QLatin1String("ok") && row.value(QStringLiteral("checked")).toBool(true);
    const bool applied = title.review == QLatin1String("applied");
    const bool unapplied = isUnappliedProposal(title);
    const bool fileMode = host.snapshot()
                              .value(QStringLiteral("project"))
                              .toObject()
                              .value(QStringLiteral("source"))
                              .toString() == QLatin1String("drp");
    QString after;
    // A proposal is shown only for a manual edit or a finished check. Any other status leaves the
    // right-hand text empty, which also prevents highlighting, since an empty `after` is not
    // compared.
    if (!row.isEmpty() && (status == QLatin1String("manual") || okChecked)) {
        after = row.value(QStringLiteral("proposed_text")).toString();
    }
    // An "ok" row without a proposal means the text stays as it is. Showing the original on both
    // sides says so, and the equality also keeps the highlight off.
    if (okChecked && after.isEmpty()) {
        after = before;
    }
    beforeText->setExtraSelections({});
    afterText->setExtraSelections({});
    // Cleared before the texts change: fitCompareHeight can resize the viewports, which leads to
    // revealMarks, and a position kept from the previous title could lie beyond the end of the new
    // text.
    beforeMark = -1;
    afterMark = -1;
    if (applied) {
        // The project holds the written text now; what it held before stands beside it.
        beforeCaption->setText(fileMode ? uiText(QStringLiteral("В новом файле · исправлено"))
                                        : uiText(QStringLiteral("В проекте · исправлено")));
        afterCaption->setText(uiText(QStringLiteral("До применения")));
        beforeText->setPlainText(after);
        afterText->setPlainText(before);
        fitCompareHeight();
        if (!after.isEmpty() && after != before) {
            // The editors are swapped along with the texts, so the colours stay with the meaning:
            // red for the old wording, now on the right, and green for the written one on the
            // left.
            markChanges(afterText, before, beforeText, after);
        } else {
            revealMarks();
        }
    } else {
        beforeCaption->setText(uiText(QStringLiteral("До · в проекте")));
        afterCaption->setText(uiText(QStringLiteral("После · предложение")));
        beforeText->setPlainText(before);
        afterText->setPlainText(after);
        fitCompareHeight();
        if (!after.isEmpty() && after != before) {
            markChanges(beforeText, before, afterText, after);
        } else {
            revealMarks();
        }
    }

    QString explanation;
    QString details;
    const QString rowExplanation = row.value(QStringLiteral("explanation")).toString();
    const QString review = title.review;
    // The order of the branches matters. Rows not yet checked come first, then the outcome of an
    // apply, which outranks the status; after that the manual decisions and failures, and only
    // then the row's own explanation and the general sentences. Moving the row's explanation up
    // would hide the more exact messages.
    if (row.isEmpty()) {
        explanation = uiText(
            QStringLiteral("Выберите титр. После проверки здесь появится объяснение результата."));
    } else if (status == QLatin1String("unchecked")) {
        explanation = uiText(QStringLiteral("Титр ещё не проверен."));
    } else if (status == QLatin1String("checking")) {
        explanation = uiText(QStringLiteral("Проверка выполняется…"));
    } else if (applied || unapplied) {
        // After an apply each proposal says whether it was written, and the model's reason.
        if (applied) {
            explanation =
                fileMode
                    ? uiText(QStringLiteral("Исправление записано в новый файл DRP."))
                    : uiText(QStringLiteral("Исправление записано в копию проекта в Resolve."));
        } else {
            explanation =
                fileMode
                    ? uiText(QStringLiteral("Это предложение осталось без решения и не записано в "
                                            "новый файл DRP. Рассмотреть его можно после нового "
                                            "чтения файла проекта и новой проверки."))
                    : uiText(
                          QStringLiteral("Это предложение осталось без решения и не записано в "
                                         "копию проекта. Чтобы рассмотреть его, нажмите «Обновить "
                                         "таймлайн» и проверьте титры заново."));
        }
        if (status == QLatin1String("ok") && !rowExplanation.isEmpty()) {
            explanation += QStringLiteral("\n") + uiText(rowExplanation);
        }
    } else if (status == QLatin1String("manual") && review == QLatin1String("accepted")) {
        explanation =
            uiText(QStringLiteral("Ручная правка принята. Она будет записана при применении."));
    } else if (status == QLatin1String("manual") && review == QLatin1String("rejected")) {
        explanation = uiText(QStringLiteral("Ручная правка пропущена и не будет записана."));
    } else if (status == QLatin1String("warning") || status == QLatin1String("error")) {
        if (rowExplanation.isEmpty()) {
            explanation = uiText(QStringLiteral("Результат проверки этого титра не принят. "
                                                "Проверьте его сами или исправьте вручную."));
        } else {
            // Only failed titles fill `details`; in the other branches it stays empty and the
            // toggle is hidden further down.
            std::tie(explanation, details) = failedTitleTexts(rowExplanation);
        }
        if (review == QLatin1String("rejected")) {
            explanation +=
                uiText(QStringLiteral("\nВы пропустили этот титр: он останется как есть."));
        }
    } else if (!rowExplanation.isEmpty()) {
        // The engine's own sentences have an English text; the model's explanations have
        // none and stay as they are.
        explanation = uiText(rowExplanation);
    } else if (status == QLatin1String("ok") && after == before) {
        explanation = uiText(QStringLiteral("Проверка завершена. Изменения не требуются."));
    } else if (status == QLatin1String("ok")) {
        explanation = uiText(QStringLiteral("Предложенное исправление готово к согласованию."));
    } else if (status == QLatin1String("manual")) {
        explanation =
            uiText(QStringLiteral("Ручная правка. Подтвердите её перед записью в проект."));
    }
    // "editable" counts as true when missing. The remark is left out after an apply, where the
    // explanation already says what became of the proposal.
    if (!row.isEmpty() && !row.value(QStringLiteral("editable")).toBool(true) && !applied &&
        !unapplied) {
        explanation += uiText(QStringLiteral("\nЭтот текст доступен только для чтения."));
    }
    explanationText->setText(explanation);
    detailsToggle->setVisible(!details.isEmpty());
    explanationDetails->setText(details);
    // The toggle keeps its checked state between titles: once the user has opened the details,
    // they are open for the next failed title as well.
    explanationDetails->setVisible(!details.isEmpty() && detailsToggle->isChecked());
    fitComparisonPanel();

    QStringList meta;
    // Track and kind are added only if they are non-empty strings, so the separators never stand
    // beside a gap. A row on track V1 with no kind and frames 100 to 148 reads "V1 · кадры
    // 100–148".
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

    // List rows count from 0 and the user from 1, so row 4 of 12 listed titles reads "5 из 12".
    // The total is the number of titles listed under the current filter.
    comparisonPosition->setText(row.isEmpty() ? QStringLiteral("—")
                                              : uiText(QStringLiteral("%1 из %2"))
                                                    .arg(titleList->currentRow() + 1)
                                                    .arg(listed.size()));
    // Comes last, when the page already shows the newly selected title.
    host.updateActionStates();
}
