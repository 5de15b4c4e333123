// The title list of the check page: its cards and filters, and the counts on the chips and in
// the review bar.
#include "check_page.hpp"

#include "page_host.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QString rowText(const QJsonObject& row, const char* key) {
    return row.value(QLatin1String(key)).toString();
}

QString badgeStyle(const QJsonObject& row) {
    const QString status = rowText(row, "status");
    if (status == QLatin1String("warning")) {
        return QStringLiteral("color:#eac884;");
    }
    if (status == QLatin1String("error")) {
        return QStringLiteral("color:#f1a1aa;");
    }
    if (rowText(row, "review") == QLatin1String("accepted")) {
        return QStringLiteral("color:#80e7b7;");
    }
    return QStringLiteral("color:#9cc6f6;");
}

void markCard(QWidget* card, bool selected) {
    card->setProperty("selected", selected);
    repolish(card);
}

QFrame* makeCard(const QJsonObject& row, int index) {
    auto* card = new QFrame();
    card->setProperty("issue", true);
    card->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    QLabel* number =
        makeLabel(QStringLiteral("%1").arg(index + 1, 2, 10, QLatin1Char('0')), "small");
    number->setStyleSheet(
        QStringLiteral("background:#254567;border-radius:5px;padding:2px 6px;color:#bfdbfa;"));
    header->addWidget(number);
    QString place = rowText(row, "track");
    if (row.contains(QStringLiteral("start_frame"))) {
        place += uiText(QStringLiteral(" · кадр ")) +
                 QString::number(row.value(QStringLiteral("start_frame")).toVariant().toLongLong());
    }
    header->addWidget(makeLabel(place, "small"));
    header->addStretch();
    QLabel* badge = makeLabel(titleBadge(row), "small");
    badge->setStyleSheet(badgeStyle(row));
    header->addWidget(badge);
    layout->addLayout(header);

    QString preview = titleOriginalText(row);
    if (isOpenProposal(row)) {
        preview = compactText(preview, 46) + QStringLiteral(" → ") +
                  compactText(rowText(row, "proposed_text"), 46);
    }
    QLabel* previewLabel = makeLabel(compactText(preview, 100));
    previewLabel->setWordWrap(true);
    previewLabel->setStyleSheet(QStringLiteral("font-size:12px;font-weight:600;"));
    layout->addWidget(previewLabel);
    return card;
}

} // namespace

// ---- The list ----

void CheckPage::rebuildTitleList() {
    const QString remembered = selectedTitleId;
    const QSignalBlocker blocker(titleList);
    titleList->clear();

    const QList<QJsonObject> rows = filteredTitles(host.snapshot(), currentFilter);
    int selectIndex = -1;
    for (int index = 0; index < rows.size(); ++index) {
        const QJsonObject& row = rows.at(index);
        auto* item = new QListWidgetItem(titleList);
        item->setData(Qt::UserRole, titleId(row));
        item->setToolTip(titleOriginalText(row));
        item->setSizeHint(QSize(0, 80));
        titleList->setItemWidget(item, makeCard(row, index));
        if (titleId(row) == remembered) {
            selectIndex = index;
        }
    }
    if (selectIndex < 0 && titleList->count() > 0) {
        selectIndex = 0;
    }
    if (selectIndex < 0) {
        selectedTitleId.clear();
    } else {
        titleList->setCurrentRow(selectIndex);
        QListWidgetItem* item = titleList->item(selectIndex);
        selectedTitleId = item->data(Qt::UserRole).toString();
        markCard(titleList->itemWidget(item), true);
    }

    const QJsonArray titles = host.snapshot().value(QStringLiteral("titles")).toArray();
    if (rows.isEmpty()) {
        auto* placeholder = new QListWidgetItem(
            titles.isEmpty() ? uiText(QStringLiteral("Обновите таймлайн, чтобы увидеть титры."))
                             : uiText(QStringLiteral("В этой группе титров нет.")),
            titleList);
        placeholder->setFlags(Qt::NoItemFlags);
        placeholder->setForeground(QColor(QStringLiteral("#8ca2bc")));
    }

    int checked = 0;
    int changes = 0;
    int warnings = 0;
    int errors = 0;
    int accepted = 0;
    for (const QJsonValue& value : titles) {
        const QJsonObject row = value.toObject();
        const QString status = rowText(row, "status");
        if (row.value(QStringLiteral("checked")).toBool(false) ||
            status == QLatin1String("manual")) {
            ++checked;
        }
        changes += isOpenProposal(row) ? 1 : 0;
        warnings += status == QLatin1String("warning") ? 1 : 0;
        errors += status == QLatin1String("error") ? 1 : 0;
        accepted += rowText(row, "review") == QLatin1String("accepted") ? 1 : 0;
    }
    const int all = static_cast<int>(titles.size());
    titleCountBadge->setText(QString::number(all));
    setFilterChipCaption(QStringLiteral("all"), uiText(QStringLiteral("Все")), all);
    setFilterChipCaption(QStringLiteral("changes"), uiText(QStringLiteral("Правки")), changes);
    setFilterChipCaption(QStringLiteral("attention"), uiText(QStringLiteral("Внимание")),
                         warnings + errors);
    setFilterChipCaption(QStringLiteral("accepted"), uiText(QStringLiteral("Принятые")), accepted);

    if (titles.isEmpty()) {
        reviewSummary->setText(uiText(QStringLiteral("Титры ещё не считаны")));
    } else {
        QString summary = uiText(QStringLiteral("%1 / %2 проверено · %3 правок"))
                              .arg(checked)
                              .arg(all)
                              .arg(changes);
        if (warnings > 0) {
            summary += uiText(QStringLiteral(" · внимание: %1")).arg(warnings);
        }
        if (errors > 0) {
            summary += uiText(QStringLiteral(" · сбоев: %1")).arg(errors);
        }
        reviewSummary->setText(summary);
    }
    const int acceptedOpen = acceptedCount(host.snapshot());
    reviewNote->setText(
        acceptedOpen > 0
            ? uiText(QStringLiteral("Принято: %1. Запись — отдельным действием.")).arg(acceptedOpen)
            : uiText(QStringLiteral("Запись в проект — только после согласования")));

    updateComparison();
}

void CheckPage::handleTitleRowChanged(int row) {
    if (row < 0) {
        selectedTitleId.clear();
    } else {
        QListWidgetItem* item = titleList->item(row);
        selectedTitleId = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
    }
    for (int index = 0; index < titleList->count(); ++index) {
        if (QWidget* card = titleList->itemWidget(titleList->item(index))) {
            markCard(card, index == row);
        }
    }
    updateComparison();
}
