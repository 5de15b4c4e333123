// The check page: the project strip, the mode bar and model selector, the check button, the
// title list with its filters and the comparison panel; it also builds the review-actions bar
// that the window places in its footer under this page.
#pragma once

#include "title_rows.hpp"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

class PageHost;
class QBoxLayout;
class QComboBox;
class QGridLayout;
class QFrame;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class TitleCardDelegate;

// Counts over every TitleRow of a Snapshot, whatever the filter.
struct TitleSummary {
    int all = 0;
    int checked = 0;
    int changes = 0;
    int warnings = 0;
    int errors = 0;
    int accepted = 0;
    // Open proposals whose review is "accepted" (acceptedCount).
    int acceptedOpen = 0;
    // Titles whose correction was written ("applied").
    int applied = 0;
    // Proposals an apply left unwritten without a decision (isUnappliedProposal).
    int unapplied = 0;
    bool anyEditable = false;
};

class CheckPage : public QWidget {
    Q_OBJECT

public:
    explicit CheckPage(PageHost& host);

    // Renders the connection pill and the project strip of the host's Snapshot.
    void renderProject();
    // Rebuilds the title list, the chip captions, the count badge and the summary lines.
    void rebuildTitleList();
    // Keeps selectedTitleId in step with the list's current row, whose card is drawn selected.
    void handleTitleRowChanged(int row);
    // Sizes the title cards for the interface scale in percent.
    void setUiScale(int percent);
    // Stacks the halves of the page that no longer fit side by side in `width` pixels.
    void fitWidth(int width);
    // Makes the top of the page compact when only `height` pixels of it show, so that the
    // title list starts within the first view.
    void fitHeight(int height);
    // Puts the review summary above its buttons when the footer is narrower than both.
    void fitFooterWidth(int width);
    // Renders the comparison panel for the selected TitleRow.
    void updateComparison();
    // Shows "label · count" on the chip of a filter key; an unknown key changes nothing.
    void setFilterChipCaption(const QString& key, const QString& label, int count);
    // Returns the selected TitleRow of the host's Snapshot, or an empty object.
    QJsonObject selectedRow() const;
    // Returns the counts over the titles of the host's Snapshot.
    const TitleSummary& titleSummary() const;

    // The dialogs behind the review controls; each sends at most one request.
    void partialReview();
    void manualEdit();
    void applyCorrections();
    void exportReport();

    // Shows why the check cannot start now beside its button; the empty text hides it.
    void setCheckReason(const QString& reason);
    // Shows what an apply made (its apply_result) and where, with a button that opens the
    // folder; `fileMode` tells a new .drp from a corrected copy in the editor.
    void showApplyResult(const QJsonObject& result, bool fileMode);
    void clearApplyResult();
    // Gives both comparison texts the height the longer one needs, within limits.
    void fitCompareHeight();

    QString selectedTitleId;
    QString currentFilter = QStringLiteral("all");
    QString checkMode = QStringLiteral("editor");
    QHash<QString, QPushButton*> filterChips;

    QLabel* resolveConnection = nullptr;
    QLabel* projectValue = nullptr;
    QLabel* timelineValue = nullptr;
    QLabel* tracksValue = nullptr;
    QComboBox* modelSelector = nullptr;
    QLabel* titleCountBadge = nullptr;
    QListWidget* titleList = nullptr;
    QLabel* comparisonMeta = nullptr;
    QLabel* comparisonPosition = nullptr;
    QLabel* beforeCaption = nullptr;
    QLabel* afterCaption = nullptr;
    QPlainTextEdit* beforeText = nullptr;
    QPlainTextEdit* afterText = nullptr;
    QLabel* explanationText = nullptr;
    QPushButton* detailsToggle = nullptr;
    QLabel* explanationDetails = nullptr;
    QLabel* modeExplanation = nullptr;
    QLabel* checkReason = nullptr;
    QFrame* applyResultPanel = nullptr;
    QFrame* comparisonPanel = nullptr;
    QLabel* applyResultText = nullptr;
    QLabel* resultFolderNote = nullptr;
    QPushButton* openResultFolder = nullptr;
    // The review-actions bar; built here, shown in the window's footer under this page.
    QFrame* reviewActions = nullptr;
    QLabel* reviewSummary = nullptr;
    QLabel* reviewNote = nullptr;
    QPushButton* applyButton = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Marks the characters of `oldText` in `oldEditor` and of `newText` in `newEditor` that
    // differ, and scrolls each mark into view.
    void markChanges(QPlainTextEdit* oldEditor, const QString& oldText, QPlainTextEdit* newEditor,
                     const QString& newText);
    // Scrolls the marked change of each comparison text into view.
    void revealMarks();
    // Keeps the comparison panel at least as high as its wrapped texts need.
    void fitComparisonPanel();
    // Lays the review buttons out in rows of `columns`.
    void placeReviewButtons(int columns);
    // Returns where the first title card ends in the page at the width of the last fitWidth,
    // with the page's parts shown as they are now and at their preferred heights.
    int firstCardBottom();
    // Reads the facts of the host's titles again when they are not the ones read last.
    void refreshFacts() const;

    PageHost& host;
    TitleCardDelegate* titleCards = nullptr;
    QLabel* listHeading = nullptr;
    // The size of the page's view at the last fitWidth and fitHeight, and the height of the
    // first card fitHeight made room for.
    int shownWidth = 0;
    int shownHeight = 0;
    int fittedCardHeight = -1;
    QBoxLayout* modeBarLayout = nullptr;
    QSplitter* splitter = nullptr;
    QBoxLayout* reviewActionsLayout = nullptr;
    QGridLayout* reviewButtonsLayout = nullptr;
    QList<QPushButton*> reviewButtons;
    // The titles the facts were read from, their facts and counts.
    mutable QJsonArray factsSource;
    mutable QList<TitleFacts> facts;
    mutable TitleSummary summary;
    mutable bool factsRead = false;
    // Positions in `facts` of the listed titles, and the facts each list item shows.
    QList<qsizetype> listed;
    QList<TitleFacts> shown;
    // The folder of what the last apply made.
    QString resultFolder;
    // Set while one comparison text follows the other's scrolling.
    bool syncingScroll = false;
    // Where the marked change of each comparison text begins, in document positions; -1: none.
    int beforeMark = -1;
    int afterMark = -1;
};
