// The dialogs behind the review controls: the checklist of proposals, the manual edit of one
// title, the apply confirmation (with the new project file in file mode) and the report export.
// Each is filled from the host's Snapshot when it opens and sends at most one request after it
// closes.
#pragma once

#include <QString>

#include <functional>

class PageHost;

// The actions that discard what the review holds.
enum class ReviewLoss { Scan, Check, Language, Close };

// Runs `proceed` at once when `loss` would discard nothing the user would miss (for a new
// check: no decision and no manual edit; otherwise: no checked title and no proposal either).
// Else asks, naming how much would go, and offers to save the review report first: `proceed`
// then runs once the report is written; `declined` runs when the user keeps the review, or when
// the report they asked for first could not be written.
void guardReview(PageHost& host, ReviewLoss loss, const std::function<void()>& proceed,
                 const std::function<void()>& declined = {});
// Accepts every open proposal (review_all); asks first when that would turn titles the user
// skipped, or manual edits not yet accepted, into accepted ones, and offers to accept only the
// undecided proposals of the check (review_many).
void acceptAll(PageHost& host);

// Asks which open proposals to accept; sends review_many with a decision for every one.
void partialReview(PageHost& host);
// Asks for a new text of the editable title `id` (a copy: Snapshots rendered while the dialog
// is open may move the selection); sends manual unless the text is blank.
void manualEdit(PageHost& host, QString id);
// Confirms the apply of the accepted proposals, saying what the apply makes and which undecided
// proposals it ends (in file mode it asks for the new file); sends apply.
void applyCorrections(PageHost& host);
// Asks for the report's new path; sends export_report. Returns whether it was sent.
bool exportReport(PageHost& host);
