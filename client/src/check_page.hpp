// The check page: the project strip, the mode bar and model selector, the check button, the
// title list with its filters and the comparison panel; it also builds the review-actions bar
// that the window places in its footer under this page.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class PageHost;
class QComboBox;
class QFrame;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

class CheckPage : public QWidget {
    Q_OBJECT

public:
    explicit CheckPage(PageHost& host);

    // Renders the connection pill and the project strip of a Snapshot.
    void renderProject(const QJsonObject& snapshot);
    // Rebuilds the title list, the chip captions, the count badge and the summary lines.
    void rebuildTitleList();
    // Keeps selectedTitleId and the cards' "selected" marks in step with the list's row.
    void handleTitleRowChanged(int row);
    // Renders the comparison panel for the selected TitleRow.
    void updateComparison();
    // Shows "label · count" on the chip of a filter key; an unknown key changes nothing.
    void setFilterChipCaption(const QString& key, const QString& label, int count);
    // Returns the selected TitleRow of the host's Snapshot, or an empty object.
    QJsonObject selectedRow() const;

    // The dialogs behind the review controls; each sends at most one request.
    void partialReview();
    void manualEdit();
    void applyCorrections();
    void exportReport();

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
    QPlainTextEdit* beforeText = nullptr;
    QPlainTextEdit* afterText = nullptr;
    QLabel* explanationText = nullptr;
    // The review-actions bar; built here, shown in the window's footer under this page.
    QFrame* reviewActions = nullptr;
    QLabel* reviewSummary = nullptr;
    QLabel* reviewNote = nullptr;
    QPushButton* applyButton = nullptr;

private:
    PageHost& host;
};
