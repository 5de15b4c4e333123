// The dialogs behind the review controls: the checklist of proposals, the manual edit of one
// title, the apply confirmation (with the new project file in file mode) and the report export.
// Each dialog is filled when it opens and sends at most one request after it closes.
#include "review_dialogs.hpp"

#include "file_dialogs.hpp"
#include "page_host.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Adds the closing buttons and wires them to the dialog, so that exec() returns Accepted for OK
// and Rejected for Cancel. The captions are set by hand to follow the interface language instead
// of Qt's own translation. The box is returned so that a caller can add further buttons, as
// partialReview does.
QDialogButtonBox* addOkCancel(QDialog* dialog, QVBoxLayout* layout, const QString& okText) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(okText);
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(QStringLiteral("Отмена")));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return buttons;
}

} // namespace

// Shows the open proposals as a list with check boxes and turns the final ticks into one
// review_many request. Each listed title gets an explicit decision, so an unticked row is sent as
// rejected and not left out. Cancel sends nothing and leaves earlier decisions as they were.
void partialReview(PageHost& host) {
    // This reference is read only while the list is being filled. exec() runs an event loop in
    // which the host may render another Snapshot, so the code after it works from the list items
    // alone.
    const QJsonObject& currentSnapshot = host.snapshot();
    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(uiText(QStringLiteral("Выбор исправлений")));
    dialog.resize(850, 520);
    auto* layout = new QVBoxLayout(&dialog);
    QLabel* hint = makeLabel(uiText(QStringLiteral("Отметьте правки, которые нужно принять. "
                                                   "Запись в проект выполняется отдельно.")),
                             "dim");
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* list = new QListWidget(&dialog);
    list->setObjectName(QStringLiteral("partialReviewList"));
    layout->addWidget(list, 1);
    for (const QJsonValue& value : currentSnapshot.value(QStringLiteral("titles")).toArray()) {
        const QJsonObject row = value.toObject();
        if (!isOpenProposal(row)) {
            continue;
        }
        // Both lines begin near the change, so a change at the end of a long title shows.
        const QString original = titleOriginalText(row);
        const QString proposed = row.value(QStringLiteral("proposed_text")).toString();
        // One start position serves both texts, so the two lines of an item show the same stretch
        // of the title and can be compared.
        const qsizetype start = changeStart(original, proposed, 70);
        auto* item = new QListWidgetItem(compactText(fromChange(original, start), 70) +
                                             QStringLiteral("\n→ ") +
                                             compactText(fromChange(proposed, start), 90),
                                         list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // Rejected and undecided proposals both open unticked. With one accepted, one rejected and
        // one undecided title, pressing OK without touching the list sends accepted, rejected,
        // rejected.
        item->setCheckState(row.value(QStringLiteral("review")).toString() ==
                                    QLatin1String("accepted")
                                ? Qt::Checked
                                : Qt::Unchecked);
        // The item carries the title's id, because its row number counts open proposals only and
        // does not match the index in the Snapshot's titles.
        item->setData(Qt::UserRole, titleId(row));
        item->setSizeHint(QSize(0, 61));
    }
    QDialogButtonBox* buttons =
        addOkCancel(&dialog, layout, uiText(QStringLiteral("Согласовать выбор")));
    // ActionRole makes the button box emit neither accepted nor rejected, so the dialog stays open
    // and the user can still untick single rows before confirming.
    QPushButton* all =
        buttons->addButton(uiText(QStringLiteral("Выбрать все")), QDialogButtonBox::ActionRole);
    QObject::connect(all, &QPushButton::clicked, &dialog, [list] {
        for (int index = 0; index < list->count(); ++index) {
            list->item(index)->setCheckState(Qt::Checked);
        }
    });
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    // The decisions go out together in one request. Separate ones could be refused, since the host
    // takes no new action while one is running.
    QJsonArray items;
    for (int index = 0; index < list->count(); ++index) {
        const QListWidgetItem* item = list->item(index);
        items.append(QJsonObject{{QStringLiteral("id"), item->data(Qt::UserRole).toString()},
                                 {QStringLiteral("decision"), item->checkState() == Qt::Checked
                                                                  ? QStringLiteral("accepted")
                                                                  : QStringLiteral("rejected")}});
    }
    host.requestAction(QStringLiteral("review_many"),
                       QJsonObject{{QStringLiteral("items"), items}});
}

// Opens an editor for one title and sends the result as a manual proposal. The row and the id are
// local copies, so they stay the same while the dialog runs, even if the host's Snapshot is
// replaced.
void manualEdit(PageHost& host, QString id) {
    const QJsonObject row = selectedTitle(host.snapshot(), id);
    // A row without an "editable" field counts as editable; an explicit false closes this path. An
    // unknown title gives an empty row, and both cases return silently.
    if (row.isEmpty() || !row.value(QStringLiteral("editable")).toBool(true)) {
        return;
    }
    // Snapshots rendered while the dialog is open may move the selection; the edit belongs to
    // the title it was opened for.
    QDialog dialog(host.dialogParent());
    dialog.setWindowTitle(uiText(QStringLiteral("Ручная правка титра")));
    dialog.resize(760, 350);
    auto* layout = new QVBoxLayout(&dialog);
    QLabel* hint = makeLabel(
        uiText(QStringLiteral("Сохраните смысл, имена, числа и переносы строк. Правка появится в "
                              "предложениях и потребует согласования.")),
        "dim");
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* editor = new QPlainTextEdit(&dialog);
    editor->setObjectName(QStringLiteral("manualTextEditor"));
    // An open proposal is the starting text, so the user refines the suggested wording; a title
    // without one starts from its original text.
    editor->setPlainText(isOpenProposal(row) ? row.value(QStringLiteral("proposed_text")).toString()
                                             : titleOriginalText(row));
    layout->addWidget(editor, 1);
    addOkCancel(&dialog, layout, uiText(QStringLiteral("Сохранить предложение")));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QString text = editor->toPlainText();
    // Trimming serves this test only, and the text is sent as typed. An editor holding just spaces
    // and line breaks is refused, while " Hello " keeps both its spaces. After the warning the
    // function ends and the editor is not opened again.
    if (text.trimmed().isEmpty()) {
        QMessageBox::warning(host.dialogParent(), uiText(QStringLiteral("Пустой текст")),
                             uiText(QStringLiteral("Титр нельзя заменить пустым текстом.")),
                             QMessageBox::Ok);
        return;
    }
    // The text is not compared with what the editor started from, so confirming without a change
    // also sends a manual request.
    host.requestAction(QStringLiteral("manual"),
                       QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("text"), text}});
}

// Asks for confirmation, then in file mode for the new file's path, and sends a single apply
// request. Leaving either dialog ends the function before anything is sent.
void applyCorrections(PageHost& host) {
    // With nothing accepted there is nothing to write, so no question is shown.
    const int accepted = acceptedCount(host.snapshot());
    if (accepted == 0) {
        return;
    }
    const QJsonObject project = host.snapshot().value(QStringLiteral("project")).toObject();
    // Only the source "drp" means file mode. Another value, or a Snapshot without a project, takes
    // the Resolve wording and sends no output path.
    const bool fileMode =
        project.value(QStringLiteral("source")).toString() == QLatin1String("drp");
    // The Resolve text names the project twice with the same %1, and one arg call fills both
    // places. No further arg call runs on that text, so a project name that itself contains a
    // marker such as %2 is shown unchanged.
    const QString name = project.value(QStringLiteral("name")).toString();
    // The question says what the apply makes and what it leaves alone.
    const QString made =
        fileMode
            ? uiText(QStringLiteral("Исправленный проект будет записан в новый файл DRP, имя "
                                    "которого вы выберете. Исходный файл «%1» не изменится."))
                  .arg(name)
            : uiText(QStringLiteral("В Resolve будет создана копия проекта «%1 [проверена "
                                    "орфография]» с исправленными титрами, и она останется "
                                    "открытой. Исходный проект «%1» не изменится. Резервная копия "
                                    "исходного проекта и файл DRP исправленной копии сохраняются "
                                    "в папке Ondrivel_Backups."))
                  .arg(name);
    // After the apply no title can be decided on: the proposals left undecided end with it.
    int undecided = 0;
    // A subset of undecided, not a separate group: it counts those whose proposal the user wrote.
    int undecidedManual = 0;
    for (const QJsonValue& value : host.snapshot().value(QStringLiteral("titles")).toArray()) {
        const TitleFacts title = titleFacts(value.toObject());
        // Undecided means an open proposal whose review is neither accepted nor rejected. With two
        // accepted, one rejected and two untouched, one of them manual, undecided is 2 and
        // undecidedManual is 1.
        if (isOpenProposal(title) && title.review != QLatin1String("accepted") &&
            title.review != QLatin1String("rejected")) {
            ++undecided;
            undecidedManual += title.status == QLatin1String("manual") ? 1 : 0;
        }
    }
    QString ended;
    // When everything is decided, ended stays empty and the informative text begins directly with
    // what will be made. The blank line is added inside this block for the same reason.
    if (undecided > 0) {
        ended = (fileMode ? uiText(QStringLiteral(
                                "Без решения остаются предложения: %1. Они не будут записаны, и "
                                "после применения рассмотреть их в этой проверке будет нельзя: "
                                "понадобятся новое чтение файла проекта и новая проверка моделью."))
                          : uiText(QStringLiteral(
                                "Без решения остаются предложения: %1. Они не будут записаны, и "
                                "после применения рассмотреть их в этой проверке будет нельзя: "
                                "понадобятся новое чтение таймлайна («Обновить таймлайн») и новая "
                                "проверка моделью.")))
                    .arg(undecided);
        if (undecidedManual > 0) {
            ended +=
                uiText(QStringLiteral(" Среди них ваших ручных правок: %1.")).arg(undecidedManual);
        }
        ended += QStringLiteral("\n\n");
    }
    QMessageBox question(
        QMessageBox::Question, uiText(QStringLiteral("Подтверждение записи")),
        uiText(QStringLiteral("Применить принятые исправления: %1?")).arg(accepted),
        QMessageBox::Yes | QMessageBox::No, host.dialogParent());
    question.button(QMessageBox::Yes)->setText(uiText(QStringLiteral("Применить")));
    // Going back keeps the review as it is; it is the default, Escape included.
    question.button(QMessageBox::No)->setText(uiText(QStringLiteral("Вернуться к проверке")));
    question.setDefaultButton(QMessageBox::No);
    question.setEscapeButton(QMessageBox::No);
    question.setInformativeText(
        ended + made + QStringLiteral("\n\n") +
        uiText(QStringLiteral("Время и длительность титров не изменяются.")));
    // Closing the box by its frame or with Escape gives No through the escape button, so only a
    // press on the apply button goes on.
    if (question.exec() != QMessageBox::Yes) {
        return;
    }
    QJsonObject params;
    if (fileMode) {
        // The path is asked for after the confirmation, so a user who goes back never sees the
        // file dialog. An empty path means it was cancelled, and the whole apply stops here.
        const QString path = chooseSaveFile(
            host.dialogParent(), uiText(QStringLiteral("Сохранить исправленный проект")),
            QStringLiteral("corrected_project.drp"),
            uiText(QStringLiteral("Проект Resolve (*.drp)")), QStringLiteral(".drp"));
        if (path.isEmpty()) {
            return;
        }
        params.insert(QStringLiteral("output_path"), path);
    }
    // In Resolve mode params stays empty. The request lists no titles in either mode; the counts
    // above serve the question alone.
    host.requestAction(QStringLiteral("apply"), params);
}

// Returns false when the user cancels the file dialog and true once the request has been handed to
// the host. True does not mean the report was written: the request may still be refused or fail,
// which a caller learns through afterNextReport, as guardReview does.
bool exportReport(PageHost& host) {
    const QString path =
        chooseSaveFile(host.dialogParent(), uiText(QStringLiteral("Экспорт отчёта проверки")),
                       QStringLiteral("title_review.json"),
                       uiText(QStringLiteral("Отчёт JSON (*.json)")), QStringLiteral(".json"));
    if (path.isEmpty()) {
        return false;
    }
    host.requestAction(QStringLiteral("export_report"),
                       QJsonObject{{QStringLiteral("path"), path}});
    return true;
}

// Stands between an action that would discard review results and those results. It calls proceed
// at once when nothing counts as lost or the user accepts the loss, and leaves it to the host to
// call after a successful report. Cancelling calls declined. The proceed function must not be
// empty, because it is called without a test.
void guardReview(PageHost& host, ReviewLoss loss, const std::function<void()>& proceed,
                 const std::function<void()>& declined) {
    const ReviewAtStake stake = reviewAtStake(host.snapshot());
    // A new check has a higher threshold than the other losses: it asks only if userWork() holds,
    // while a rescan, a language change or closing asks as soon as any() does.
    if (loss == ReviewLoss::Check ? !stake.userWork() : !stake.any()) {
        proceed();
        return;
    }
    QString question;
    QString discard;
    // Sets the question and the caption of the discard button together, so both name the same
    // action. There is no default branch: a new ReviewLoss value needs its own case, or the box
    // would open with both texts empty.
    switch (loss) {
    case ReviewLoss::Scan:
        question = uiText(QStringLiteral("Обновить таймлайн? Список титров будет прочитан заново, "
                                         "и результаты проверки пропадут."));
        discard = uiText(QStringLiteral("Обновить без отчёта"));
        break;
    case ReviewLoss::Check:
        question = uiText(QStringLiteral("Проверить титры заново? Новая проверка заменит текущие "
                                         "предложения, ваши решения и ручные правки."));
        discard = uiText(QStringLiteral("Проверить без отчёта"));
        break;
    case ReviewLoss::Language:
        question = uiText(QStringLiteral("Сменить язык? Программа перезапустится, и результаты "
                                         "проверки пропадут."));
        discard = uiText(QStringLiteral("Сменить язык без отчёта"));
        break;
    case ReviewLoss::Close:
        question = uiText(QStringLiteral("Закрыть программу? Результаты проверки пропадут."));
        discard = uiText(QStringLiteral("Закрыть без отчёта"));
        break;
    }
    // Created without standard buttons, because the three choices need their own captions and are
    // told apart by pointer after exec().
    QMessageBox box(QMessageBox::Warning,
                    uiText(QStringLiteral("Результаты проверки будут потеряны")), question,
                    QMessageBox::NoButton, host.dialogParent());
    box.setObjectName(QStringLiteral("reviewLossBox"));
    // A new check replaces the checked titles' results by intent; only the other losses
    // name them, when there are any.
    box.setInformativeText(
        loss == ReviewLoss::Check || stake.checked == 0
            ? uiText(QStringLiteral("Будет потеряно: предложений — %1, ваших решений — %2, ручных "
                                    "правок — %3. Сохраните отчёт проверки, чтобы результаты "
                                    "остались у вас."))
                  .arg(stake.proposals)
                  .arg(stake.decided)
                  .arg(stake.manual)
            : uiText(QStringLiteral("Будет потеряно: проверенных титров — %1, предложений — %2, "
                                    "ваших решений — %3, ручных правок — %4. Сохраните отчёт "
                                    "проверки, чтобы результаты остались у вас."))
                  .arg(stake.checked)
                  .arg(stake.proposals)
                  .arg(stake.decided)
                  .arg(stake.manual));
    QPushButton* report = box.addButton(uiText(QStringLiteral("Сохранить отчёт и продолжить")),
                                        QMessageBox::AcceptRole);
    report->setObjectName(QStringLiteral("reportFirstButton"));
    QPushButton* anyway = box.addButton(discard, QMessageBox::DestructiveRole);
    anyway->setObjectName(QStringLiteral("discardReviewButton"));
    QPushButton* keep = box.addButton(uiText(QStringLiteral("Отмена")), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepReviewButton"));
    // Cancel is both the default and the escape button, so Enter, Escape or closing the box keeps
    // the review. Losing results takes a deliberate press on another button.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    // For custom buttons the return value of exec() does not identify the choice, so
    // clickedButton() is compared with the pointers kept above.
    if (box.clickedButton() == anyway) {
        proceed();
        return;
    }
    if (box.clickedButton() == report) {
        // Registered before the export starts, so the host already holds both functions when the
        // request goes out and cannot finish it with nothing to run.
        host.afterNextReport(proceed, declined);
        if (exportReport(host)) {
            // The outcome now belongs to the host, which runs proceed or declined when the report
            // ends. Falling through would call declined while the export is still running.
            return;
        }
        // The file dialog was cancelled, so no report request was sent. Without this reset,
        // proceed would stay waiting and run after some later, unrelated export. Control then
        // falls through and is treated as a cancel.
        host.afterNextReport({});
    }
    // The caller may pass an empty function when it has nothing to undo, and calling an empty
    // std::function throws.
    if (declined) {
        declined();
    }
}

// Accepts the proposals in one step, but asks first if that would overturn a rejection or accept a
// manual edit the user has not decided on. Open proposals are sorted into rejected, undecided
// manual and other undecided ones; the first two decide whether the question appears, and the
// third becomes the narrower choice.
void acceptAll(PageHost& host) {
    int skipped = 0;
    int manual = 0;
    QJsonArray undecided;
    for (const QJsonValue& value : host.snapshot().value(QStringLiteral("titles")).toArray()) {
        const TitleFacts title = titleFacts(value.toObject());
        // Proposals already accepted are left out of the counts, since accepting them again
        // changes nothing.
        if (!isOpenProposal(title) || title.review == QLatin1String("accepted")) {
            continue;
        }
        // Tested before the manual status, so a manual edit that the user rejected counts as
        // skipped and not a second time as manual.
        if (title.review == QLatin1String("rejected")) {
            ++skipped;
        } else if (title.status == QLatin1String("manual")) {
            ++manual;
        } else {
            // Holds neither rejected titles nor manual edits. With one rejected, two undecided
            // manual and four other undecided proposals, the box reports 1 and 2, and the narrower
            // button shows 4.
            undecided.append(QJsonObject{{QStringLiteral("id"), title.id},
                                         {QStringLiteral("decision"), QStringLiteral("accepted")}});
        }
    }
    const QJsonObject all{{QStringLiteral("decision"), QStringLiteral("accepted")}};
    // No decision of the user's would be overturned, so the request goes out without a question.
    // This also happens when no open proposal is left to accept.
    if (skipped == 0 && manual == 0) {
        host.requestAction(QStringLiteral("review_all"), all);
        return;
    }
    QMessageBox box(QMessageBox::Question, uiText(QStringLiteral("Принять все предложения")),
                    uiText(QStringLiteral("Принять все предложения, и пропущенные вами тоже?")),
                    QMessageBox::NoButton, host.dialogParent());
    box.setObjectName(QStringLiteral("acceptAllBox"));
    box.setInformativeText(
        uiText(QStringLiteral("Пропущено вами: %1, ручных правок без решения: %2. «Принять все» "
                              "сделает их принятыми, и они будут записаны при применении."))
            .arg(skipped)
            .arg(manual));
    QPushButton* every = box.addButton(uiText(QStringLiteral("Принять все")), QMessageBox::YesRole);
    every->setObjectName(QStringLiteral("acceptEveryButton"));
    // Stays null when only rejected or manual proposals remain, as the button would then accept
    // nothing. The test after exec() therefore checks for null first.
    QPushButton* onlyUndecided = nullptr;
    if (!undecided.isEmpty()) {
        onlyUndecided = box.addButton(
            uiText(QStringLiteral("Принять только нерешённые (%1)")).arg(undecided.size()),
            QMessageBox::NoRole);
        onlyUndecided->setObjectName(QStringLiteral("acceptUndecidedButton"));
    }
    QPushButton* keep = box.addButton(uiText(QStringLiteral("Отмена")), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("keepDecisionsButton"));
    // As in guardReview, the harmless choice answers Enter and Escape, and no request follows it.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() == every) {
        host.requestAction(QStringLiteral("review_all"), all);
    } else if (onlyUndecided != nullptr && box.clickedButton() == onlyUndecided) {
        // Sends the ids gathered before the box opened, so the request covers the same titles as
        // the number on the button, even if another Snapshot was rendered meanwhile.
        host.requestAction(QStringLiteral("review_many"),
                           QJsonObject{{QStringLiteral("items"), undecided}});
    }
}
