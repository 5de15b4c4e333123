// The dialogs behind the review controls: the checklist of proposals, the manual edit of one
// title, the apply confirmation (with the new project file in file mode) and the report export.
// Each dialog is filled when it opens and sends at most one request after it closes.
#include "review_dialogs.hpp"

#include "page_host.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QDialogButtonBox* addOkCancel(QDialog* dialog, QVBoxLayout* layout, const QString& okText) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(okText);
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(QStringLiteral("Отмена")));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return buttons;
}

// Qt's own save dialog; a bare file name as the directory makes it start in the working folder
// with that name filled in. The suffix is appended unless the name ends with it in any case.
QString askSavePath(QWidget* parent, const QString& caption, const QString& suggested,
                    const QString& filter, const QString& suffix) {
    QString path = QFileDialog::getSaveFileName(parent, caption, suggested, filter, nullptr,
                                                QFileDialog::DontUseNativeDialog);
    if (!path.isEmpty() && !path.endsWith(suffix, Qt::CaseInsensitive)) {
        path += suffix;
    }
    return path;
}

} // namespace

void partialReview(PageHost& host) {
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
        const qsizetype start = changeStart(original, proposed, 70);
        auto* item = new QListWidgetItem(compactText(fromChange(original, start), 70) +
                                             QStringLiteral("\n→ ") +
                                             compactText(fromChange(proposed, start), 90),
                                         list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(row.value(QStringLiteral("review")).toString() ==
                                    QLatin1String("accepted")
                                ? Qt::Checked
                                : Qt::Unchecked);
        item->setData(Qt::UserRole, titleId(row));
        item->setSizeHint(QSize(0, 61));
    }
    QDialogButtonBox* buttons =
        addOkCancel(&dialog, layout, uiText(QStringLiteral("Согласовать выбор")));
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

void manualEdit(PageHost& host, QString id) {
    const QJsonObject row = selectedTitle(host.snapshot(), id);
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
    editor->setPlainText(isOpenProposal(row) ? row.value(QStringLiteral("proposed_text")).toString()
                                             : titleOriginalText(row));
    layout->addWidget(editor, 1);
    addOkCancel(&dialog, layout, uiText(QStringLiteral("Сохранить предложение")));
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QString text = editor->toPlainText();
    if (text.trimmed().isEmpty()) {
        QMessageBox::warning(host.dialogParent(), uiText(QStringLiteral("Пустой текст")),
                             uiText(QStringLiteral("Титр нельзя заменить пустым текстом.")),
                             QMessageBox::Ok);
        return;
    }
    host.requestAction(QStringLiteral("manual"),
                       QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("text"), text}});
}

void applyCorrections(PageHost& host) {
    const int accepted = acceptedCount(host.snapshot());
    if (accepted == 0) {
        return;
    }
    const bool fileMode = host.snapshot()
                              .value(QStringLiteral("project"))
                              .toObject()
                              .value(QStringLiteral("source"))
                              .toString() == QLatin1String("drp");
    const auto answer = QMessageBox::question(
        host.dialogParent(), uiText(QStringLiteral("Подтверждение записи")),
        uiText(QStringLiteral("Применить принятые исправления: %1?\n\nИсходный проект будет "
                              "сохранён. Время и длительность титров не изменяются."))
            .arg(accepted),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        return;
    }
    QJsonObject params;
    if (fileMode) {
        const QString path = askSavePath(
            host.dialogParent(), uiText(QStringLiteral("Сохранить исправленный проект")),
            QStringLiteral("corrected_project.drp"),
            uiText(QStringLiteral("Проект Resolve (*.drp)")), QStringLiteral(".drp"));
        if (path.isEmpty()) {
            return;
        }
        params.insert(QStringLiteral("output_path"), path);
    }
    host.requestAction(QStringLiteral("apply"), params);
}

void exportReport(PageHost& host) {
    const QString path =
        askSavePath(host.dialogParent(), uiText(QStringLiteral("Экспорт отчёта проверки")),
                    QStringLiteral("title_review.json"),
                    uiText(QStringLiteral("Отчёт JSON (*.json)")), QStringLiteral(".json"));
    if (path.isEmpty()) {
        return;
    }
    host.requestAction(QStringLiteral("export_report"),
                       QJsonObject{{QStringLiteral("path"), path}});
}
