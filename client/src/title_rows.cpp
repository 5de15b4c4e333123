/*
 * Turns the JSON rows of a Snapshot into TitleFacts and decides from them which titles hold open
 * proposals, which a filter lists, which badge they show and what a discarded review would cost.
 * The rules are written over facts; the overloads that take a row convert it with titleFacts and
 * pass it on. Functions over a whole Snapshot walk its `titles` array and convert rows again on
 * each call, since nothing is cached here. A missing `titles` key reads as an empty array, giving
 * empty lists and zero counts from the rows.
 */
#include "title_rows.hpp"

#include "ui_language.hpp"

#include <QJsonArray>

#include <algorithm>

namespace {

QString rowText(const QJsonObject& row, const char* key) {
    return row.value(QLatin1String(key)).toString();
}

} // namespace

QString titleOriginalText(const QJsonObject& row) {
    const QJsonValue original = row.value(QStringLiteral("original_text"));
    // Tests the type, not the content: an original that is present but empty is returned as empty
    // and does not fall back to `text`.
    if (original.isString()) {
        return original.toString();
    }
    return row.value(QStringLiteral("text")).toString();
}

QString titleId(const QJsonObject& row) {
    const QJsonValue id = row.value(QStringLiteral("id"));
    if (id.isString()) {
        return id.toString();
    }
    // A numeric 17 becomes "17", so it compares equal to an id kept as text. A row without an id
    // yields "0", not an empty string.
    return QString::number(id.toVariant().toLongLong());
}

TitleFacts titleFacts(const QJsonObject& row) {
    TitleFacts facts;
    facts.id = titleId(row);
    facts.original = titleOriginalText(row);
    facts.proposed = rowText(row, "proposed_text");
    facts.status = rowText(row, "status");
    facts.review = rowText(row, "review");
    facts.track = rowText(row, "track");
    const QJsonValue start = row.value(QLatin1String("start_frame"));
    // Presence is kept apart from the value because a missing key also leaves startFrame at 0,
    // which would otherwise look like a title starting at frame 0.
    facts.hasStartFrame = !start.isUndefined();
    facts.startFrame = start.toVariant().toLongLong();
    facts.editable = row.value(QLatin1String("editable")).toBool(true);
    const QJsonValue checked = row.value(QLatin1String("checked"));
    // Keeps three cases apart: true, false and not a boolean. isOpenProposal closes an "ok" title
    // only on an explicit false, while reviewAtStake counts one only on an explicit true.
    facts.checkedIsBool = checked.isBool();
    facts.checked = checked.toBool(false);
    facts.hasProposal = row.value(QLatin1String("has_proposal")).toBool(false);
    return facts;
}

bool isOpenProposal(const TitleFacts& title) {
    if (!title.editable) {
        return false;
    }
    if (title.status != QLatin1String("ok") && title.status != QLatin1String("manual")) {
        return false;
    }
    // An "ok" title with `checked` false is not open, but one with no `checked` value passes. A
    // "manual" title skips this test, so its proposal does not depend on `checked`.
    if (title.status == QLatin1String("ok") && title.checkedIsBool && !title.checked) {
        return false;
    }
    // Accepted and rejected proposals stay open, so a decision can still be changed; only
    // "applied" ends it. A proposal equal to the original changes nothing and does not count.
    return !title.proposed.isEmpty() && title.proposed != title.original &&
           title.review != QLatin1String("applied");
}

bool isUnappliedProposal(const TitleFacts& title) {
    // Proposals are made for editable titles only; one that is no longer editable was left
    // by an apply.
    if (title.editable || !title.hasProposal || title.review != QLatin1String("pending")) {
        return false;
    }
    // isOpenProposal refuses a title that is not editable, so the same rule is asked of a copy
    // with that flag set back. The caller's facts stay untouched.
    TitleFacts beforeTheApply = title;
    beforeTheApply.editable = true;
    return isOpenProposal(beforeTheApply);
}

bool isFailedTitle(const TitleFacts& title) {
    return title.editable &&
           (title.status == QLatin1String("warning") || title.status == QLatin1String("error"));
}

bool isOpenProposal(const QJsonObject& row) {
    return isOpenProposal(titleFacts(row));
}

// The first match wins, so the order is the rule: a decision outranks the status, and an unapplied
// proposal is tested before "ok", which would otherwise label it as a fresh suggestion. A status
// that matches no branch keeps the initial badge.
QString titleBadge(const TitleFacts& title) {
    const QString& review = title.review;
    const QString& status = title.status;
    const char* badge = "Не проверен";
    if (review == QLatin1String("applied")) {
        badge = "Применено";
    } else if (review == QLatin1String("accepted")) {
        badge = "Принято";
    } else if (review == QLatin1String("rejected")) {
        badge = "Пропущено";
    } else if (isUnappliedProposal(title)) {
        badge = "Не применено";
    } else if (status == QLatin1String("checking")) {
        badge = "Проверяется";
    } else if (status == QLatin1String("warning")) {
        badge = "Нужна проверка";
    } else if (status == QLatin1String("error")) {
        badge = "Сбой проверки";
    } else if (status == QLatin1String("manual")) {
        badge = "Ручная правка";
    } else if (status == QLatin1String("ok")) {
        badge = !title.proposed.isEmpty() && title.proposed != title.original ? "Предложена правка"
                                                                              : "Без замечаний";
    }
    // Translated last, because the Russian literal is itself the key that uiText looks up.
    return uiText(QString::fromUtf8(badge));
}

QString titleBadge(const QJsonObject& row) {
    return titleBadge(titleFacts(row));
}

// An unknown filter key lists nothing. "changes" keeps rejected proposals while they are open, and
// "attention" also shows titles that are no longer editable, unlike isFailedTitle.
bool isListed(const TitleFacts& title, const QString& filter) {
    return filter == QLatin1String("all") ||
           (filter == QLatin1String("changes") &&
            (isOpenProposal(title) || isUnappliedProposal(title))) ||
           (filter == QLatin1String("attention") &&
            (title.status == QLatin1String("warning") || title.status == QLatin1String("error"))) ||
           (filter == QLatin1String("accepted") && title.review == QLatin1String("accepted"));
}

QString compactText(const QString& text, int maximum) {
    QString result = text;
    result.replace(QLatin1Char('\n'), QStringLiteral(" ↵ "));
    result.remove(QLatin1Char('\r'));
    // Measured after the replacements, since each line feed grows from one unit to three. With a
    // maximum of 5, "ab\ncd" becomes "ab ↵ cd", 7 units, and is cut to "ab ↵…". qMax keeps the
    // count from going negative, which `left` would take as the whole string.
    if (result.size() > maximum) {
        result = result.left(qMax(0, maximum - 1)) + QStringLiteral("…");
    }
    return result;
}

QList<QJsonObject> filteredTitles(const QJsonObject& snapshot, const QString& filter) {
    QList<QJsonObject> rows;
    for (const QJsonValue& value : snapshot.value(QStringLiteral("titles")).toArray()) {
        const QJsonObject row = value.toObject();
        if (isListed(titleFacts(row), filter)) {
            rows.append(row);
        }
    }
    return rows;
}

QJsonObject selectedTitle(const QJsonObject& snapshot, const QString& id) {
    if (id.isEmpty()) {
        return {};
    }
    for (const QJsonValue& value : snapshot.value(QStringLiteral("titles")).toArray()) {
        const QJsonObject row = value.toObject();
        if (titleId(row) == id) {
            return row;
        }
    }
    return {};
}

int acceptedCount(const QJsonObject& snapshot) {
    int count = 0;
    for (const QJsonValue& value : snapshot.value(QStringLiteral("titles")).toArray()) {
        const TitleFacts title = titleFacts(value.toObject());
        // Both tests are needed: an accepted review may sit on a title that is no longer editable,
        // and an open proposal may still be pending or rejected.
        if (isOpenProposal(title) && title.review == QLatin1String("accepted")) {
            ++count;
        }
    }
    return count;
}

ReviewAtStake reviewAtStake(const QJsonObject& snapshot) {
    ReviewAtStake stake;
    // Once applied, the review has done its work: what was written, what the user decided and
    // what the model found in order; only the proposals never looked at remain.
    const bool applied = isApplied(snapshot);
    for (const QJsonValue& value : snapshot.value(QStringLiteral("titles")).toArray()) {
        const TitleFacts title = titleFacts(value.toObject());
        if (title.review == QLatin1String("applied")) {
            continue;
        }
        if (applied) {
            stake.proposals +=
                title.hasProposal && title.review == QLatin1String("pending") ? 1 : 0;
            continue;
        }
        // Each of them took the model's time, whether it found something or not.
        if (title.status == QLatin1String("ok") && title.checkedIsBool && title.checked) {
            ++stake.checked;
        }
        if (title.hasProposal) {
            ++stake.proposals;
        }
        // A manual edit counts as manual even when it was also accepted, so one title never adds
        // to both `manual` and `decided`. It has already been counted in `proposals` above: an
        // accepted manual edit gives proposals 1, manual 1, decided 0.
        if (title.status == QLatin1String("manual") && title.hasProposal) {
            ++stake.manual;
        } else if (title.review == QLatin1String("accepted") ||
                   title.review == QLatin1String("rejected")) {
            ++stake.decided;
        }
    }
    // Added outside the loop, so the kept counts also apply when the visible review is applied or
    // has no titles.
    const QJsonObject project = snapshot.value(QStringLiteral("project")).toObject();
    stake.checked += project.value(QStringLiteral("kept_checked")).toInt(0);
    stake.proposals += project.value(QStringLiteral("kept_proposals")).toInt(0);
    stake.decided += project.value(QStringLiteral("kept_decisions")).toInt(0);
    return stake;
}

bool isApplied(const QJsonObject& snapshot) {
    const QJsonArray titles = snapshot.value(QStringLiteral("titles")).toArray();
    // One applied title is enough to call the whole review applied; an empty list is not applied.
    return std::any_of(titles.begin(), titles.end(), [](const QJsonValue& value) {
        return value.toObject().value(QStringLiteral("review")).toString() ==
               QLatin1String("applied");
    });
}
