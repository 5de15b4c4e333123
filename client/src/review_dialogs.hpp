// The dialogs behind the review controls: the checklist of proposals, the manual edit of one
// title, the apply confirmation (with the new project file in file mode) and the report export.
// Each is filled from the host's Snapshot when it opens and sends at most one request after it
// closes.
#pragma once

#include <QString>

class PageHost;

// Asks which open proposals to accept; sends review_many with a decision for every one.
void partialReview(PageHost& host);
// Asks for a new text of the editable title `id` (a copy: Snapshots rendered while the dialog
// is open may move the selection); sends manual unless the text is blank.
void manualEdit(PageHost& host, QString id);
// Confirms the apply of the accepted proposals (in file mode asks for the new file); sends apply.
void applyCorrections(PageHost& host);
// Asks for the report's new path; sends export_report.
void exportReport(PageHost& host);
