// The title list of the check page: its items, the selection, and the counts on the chips and
// in the review bar. The list keeps its items between Snapshots and changes only the cards
// whose title changed, so accepting one title of thousands costs little more than the change.
#include "check_page.hpp"

#include "page_host.hpp"
#include "title_list.hpp"
#include "ui_language.hpp"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <utility>

namespace {

// Sets the card roles of `item` for `title` at list position `index`.
void fillCard(QListWidgetItem* item, const TitleFacts& title, int index) {
    const QString preview = titlePreview(title);
    item->setData(Qt::UserRole, title.id);
    const bool applied = title.review == QLatin1String("applied") && !title.proposed.isEmpty();
    item->setData(Qt::ToolTipRole, applied ? title.proposed : title.original);
    item->setData(CardNumberRole, QStringLiteral("%1").arg(index + 1, 2, 10, QLatin1Char('0')));
    item->setData(CardPlaceRole, titlePlace(title));
    item->setData(CardBadgeRole, titleBadge(title));
    item->setData(CardBadgeColourRole, titleBadgeColour(title));
    item->setData(CardPreviewRole, preview);
    // The text that keyboard search and assistive tools read.
    item->setData(Qt::DisplayRole, preview);
}

} // namespace

void CheckPage::refreshFacts() const {
    const QJsonArray titles = host.snapshot().value(QStringLiteral("titles")).toArray();
    // A filter click or a selection renders the same array again; it is read once.
    if (factsRead && titles == factsSource) {
        return;
    }
    // Rows equal to the ones read last keep their facts: comparing costs less than reading.
    QList<TitleFacts> previous = std::exchange(facts, {});
    facts.reserve(titles.size());
    summary = TitleSummary();
    for (qsizetype index = 0; index < titles.size(); ++index) {
        const QJsonValue value = titles.at(index);
        const TitleFacts& title =
            factsRead && index < previous.size() && value == factsSource.at(index)
                ? facts.emplace_back(std::move(previous[index]))
                : facts.emplace_back(titleFacts(value.toObject()));
        const bool open = isOpenProposal(title);
        const bool accepted = title.review == QLatin1String("accepted");
        summary.checked +=
            (title.checkedIsBool && title.checked) || title.status == QLatin1String("manual") ? 1
                                                                                              : 0;
        summary.changes += open ? 1 : 0;
        summary.warnings += title.status == QLatin1String("warning") ? 1 : 0;
        summary.errors += title.status == QLatin1String("error") ? 1 : 0;
        summary.accepted += accepted ? 1 : 0;
        summary.acceptedOpen += open && accepted ? 1 : 0;
        summary.applied += title.review == QLatin1String("applied") ? 1 : 0;
        summary.unapplied += isUnappliedProposal(title) ? 1 : 0;
        summary.anyEditable = summary.anyEditable || title.editable;
    }
    summary.all = static_cast<int>(facts.size());
    factsRead = true;
    factsSource = titles;
}

const TitleSummary& CheckPage::titleSummary() const {
    refreshFacts();
    return summary;
}

QJsonObject CheckPage::selectedRow() const {
    if (selectedTitleId.isEmpty()) {
        return {};
    }
    refreshFacts();
    for (qsizetype index = 0; index < facts.size(); ++index) {
        if (facts.at(index).id == selectedTitleId) {
            return factsSource.at(index).toObject();
        }
    }
    return {};
}

void CheckPage::setUiScale(int percent) {
    titleCards->setUiScale(percent);
    titleList->doItemsLayout();
}

void CheckPage::rebuildTitleList() {
    const QString remembered = selectedTitleId;
    const QSignalBlocker blocker(titleList);
    refreshFacts();

    listed.clear();
    for (qsizetype index = 0; index < facts.size(); ++index) {
        if (isListed(facts.at(index), currentFilter)) {
            listed.append(index);
        }
    }
    // A placeholder is never reused as a card; surplus cards go.
    if (listed.isEmpty() || shown.size() != titleList->count()) {
        titleList->clear();
        shown.clear();
    }
    if (shown.size() > 2 * listed.size()) {
        titleList->clear();
        shown.clear();
    }
    while (shown.size() > listed.size()) {
        delete titleList->takeItem(titleList->count() - 1);
        shown.removeLast();
    }
    int selectIndex = -1;
    for (int index = 0; index < listed.size(); ++index) {
        const TitleFacts& title = facts.at(listed.at(index));
        if (index < shown.size()) {
            if (shown.at(index) != title) {
                fillCard(titleList->item(index), title, index);
                shown[index] = title;
            }
        } else {
            // Filled before it joins the list, so a new card costs one insertion.
            auto* item = new QListWidgetItem();
            fillCard(item, title, index);
            titleList->addItem(item);
            shown.append(title);
        }
        if (title.id == remembered) {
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
        selectedTitleId = titleList->item(selectIndex)->data(Qt::UserRole).toString();
    }

    if (listed.isEmpty()) {
        // A review the timeline watcher keeps aside says where it belongs.
        const QJsonObject project = host.snapshot().value(QStringLiteral("project")).toObject();
        const QString kept = project.value(QStringLiteral("kept_timeline")).toString();
        QString text = facts.isEmpty()
                           ? uiText(QStringLiteral("Обновите таймлайн, чтобы увидеть титры."))
                           : uiText(QStringLiteral("В этой группе титров нет."));
        if (facts.isEmpty() && project.contains(QStringLiteral("kept_timeline"))) {
            text = uiText(QStringLiteral("Титры и результаты проверки таймлайна «%1» проекта «%2» "
                                         "сохранены. Вернитесь к нему в Resolve, чтобы "
                                         "продолжить, или обновите таймлайн, чтобы начать "
                                         "заново."))
                       .arg(kept, project.value(QStringLiteral("kept_project")).toString());
        }
        auto* placeholder = new QListWidgetItem(text, titleList);
        placeholder->setFlags(Qt::NoItemFlags);
        placeholder->setForeground(QColor(QStringLiteral("#8ca2bc")));
    }

    titleCountBadge->setText(QString::number(summary.all));
    setFilterChipCaption(QStringLiteral("all"), uiText(QStringLiteral("Все")), summary.all);
    // After an apply the chip lists the proposals it left unwritten, as the cards say.
    setFilterChipCaption(QStringLiteral("changes"), uiText(QStringLiteral("Правки")),
                         summary.changes + summary.unapplied);
    setFilterChipCaption(QStringLiteral("attention"), uiText(QStringLiteral("Внимание")),
                         summary.warnings + summary.errors);
    setFilterChipCaption(QStringLiteral("accepted"), uiText(QStringLiteral("Принятые")),
                         summary.accepted);

    if (facts.isEmpty()) {
        reviewSummary->setText(uiText(QStringLiteral("Титры ещё не считаны")));
    } else {
        // After an apply nothing is left to review: the line says what was written and what
        // was not.
        QString text = summary.applied > 0
                           ? uiText(QStringLiteral("%1 / %2 проверено · применено: %3"))
                                 .arg(summary.checked)
                                 .arg(summary.all)
                                 .arg(summary.applied)
                           : uiText(QStringLiteral("%1 / %2 проверено · %3 правок"))
                                 .arg(summary.checked)
                                 .arg(summary.all)
                                 .arg(summary.changes);
        if (summary.unapplied > 0) {
            text += uiText(QStringLiteral(" · не применено: %1")).arg(summary.unapplied);
        }
        if (summary.warnings > 0) {
            text += uiText(QStringLiteral(" · внимание: %1")).arg(summary.warnings);
        }
        if (summary.errors > 0) {
            text += uiText(QStringLiteral(" · сбоев: %1")).arg(summary.errors);
        }
        reviewSummary->setText(text);
    }
    const bool fileMode = host.snapshot()
                              .value(QStringLiteral("project"))
                              .toObject()
                              .value(QStringLiteral("source"))
                              .toString() == QLatin1String("drp");
    reviewNote->setText(
        summary.applied > 0
            ? (fileMode ? uiText(QStringLiteral("Исправления записаны в новый файл DRP."))
                        : uiText(QStringLiteral("Исправления записаны в копию проекта.")))
        : summary.acceptedOpen > 0
            ? uiText(QStringLiteral("Принято: %1. Запись — отдельным действием."))
                  .arg(summary.acceptedOpen)
            : uiText(QStringLiteral("Запись в проект — только после согласования")));

    // A first card of another height moves where the list's first card ends.
    if (shownHeight > 0 && titleList->sizeHintForRow(0) != fittedCardHeight) {
        fitHeight(shownHeight);
    }
    updateComparison();
}

void CheckPage::handleTitleRowChanged(int row) {
    if (row < 0) {
        selectedTitleId.clear();
    } else {
        QListWidgetItem* item = titleList->item(row);
        selectedTitleId = item != nullptr ? item->data(Qt::UserRole).toString() : QString();
    }
    updateComparison();
}
