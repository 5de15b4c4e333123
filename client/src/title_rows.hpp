// Functions over the Snapshot's TitleRows, shared by the check page, the action rules and the
// review dialogs. A key that is missing or of another JSON type reads as its default.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The keys of one TitleRow that the list, the filters and the action rules read, taken out
// once with their defaults, so thousands of rows are not looked up key by key again and again.
struct TitleFacts {
    QString id;
    QString original;
    QString proposed;
    QString status;
    QString review;
    QString track;
    qint64 startFrame = 0;
    bool hasStartFrame = false;
    bool editable = true;
    // `checked` when it is a JSON boolean; a missing or other value reads as the default of
    // the place that reads it.
    bool checkedIsBool = false;
    bool checked = false;
    bool hasProposal = false;

    bool operator==(const TitleFacts&) const = default;
};

// Returns the facts of one TitleRow.
TitleFacts titleFacts(const QJsonObject& row);
// isOpenProposal, titleBadge and the filter over facts; the same rules as for the row.
bool isOpenProposal(const TitleFacts& title);
// Whether the title carries a proposal that nobody decided on and that an apply left unwritten:
// after an apply no title is editable, so only a new scan and check offer it again.
bool isUnappliedProposal(const TitleFacts& title);
// Whether the title is an editable one the check could not settle ("warning" or "error"),
// which the user may skip although it carries no proposal.
bool isFailedTitle(const TitleFacts& title);
QString titleBadge(const TitleFacts& title);
bool isListed(const TitleFacts& title, const QString& filter);

// Returns the TitleRow's `original_text`, else its `text`, else the empty text.
QString titleOriginalText(const QJsonObject& row);
// Returns the row's `id` when it is a text, else that value as a whole number in decimal.
QString titleId(const QJsonObject& row);
// Returns whether the row carries a proposal that can still be decided.
bool isOpenProposal(const QJsonObject& row);
// Returns the state badge text of a row (through uiText).
QString titleBadge(const QJsonObject& row);
// Returns a one-line preview: line feeds as " ↵ ", no carriage returns, at most `maximum`
// UTF-16 code units, the last one "…" when cut.
QString compactText(const QString& text, int maximum);
// Returns the TitleRows of `snapshot` that the filter key shows, in Snapshot order.
QList<QJsonObject> filteredTitles(const QJsonObject& snapshot, const QString& filter);
// Returns the first TitleRow of `snapshot` whose id is `id`, or an empty object.
QJsonObject selectedTitle(const QJsonObject& snapshot, const QString& id);
// Returns the number of open proposals of `snapshot` whose review is "accepted".
int acceptedCount(const QJsonObject& snapshot);

// What a new scan, a new check, a restart or the end of the program would discard of the
// review in a Snapshot (a review the timeline watcher keeps aside included).
struct ReviewAtStake {
    // Titles the model checked ("ok") of a review not yet applied.
    int checked = 0;
    // Proposals not yet written.
    int proposals = 0;
    // Titles the user accepted or skipped, and manual edits not yet written.
    int decided = 0;
    int manual = 0;

    bool userWork() const { return decided > 0 || manual > 0; }
    bool any() const { return checked > 0 || proposals > 0 || userWork(); }
};
ReviewAtStake reviewAtStake(const QJsonObject& snapshot);
// Whether the Snapshot shows an applied review (the titles written read "applied").
bool isApplied(const QJsonObject& snapshot);
