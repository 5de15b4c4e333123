#include "title_rows.hpp"

#include "ui_language.hpp"

#include <QJsonArray>

namespace {

QString rowText(const QJsonObject& row, const char* key) {
    return row.value(QLatin1String(key)).toString();
}

} // namespace

QString titleOriginalText(const QJsonObject& row) {
    const QJsonValue original = row.value(QStringLiteral("original_text"));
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
    return QString::number(id.toVariant().toLongLong());
}

bool isOpenProposal(const QJsonObject& row) {
    if (!row.value(QStringLiteral("editable")).toBool(true)) {
        return false;
    }
    const QString status = rowText(row, "status");
    if (status != QLatin1String("ok") && status != QLatin1String("manual")) {
        return false;
    }
    if (status == QLatin1String("ok") && !row.value(QStringLiteral("checked")).toBool(true)) {
        return false;
    }
    const QString proposed = rowText(row, "proposed_text");
    return !proposed.isEmpty() && proposed != titleOriginalText(row) &&
           rowText(row, "review") != QLatin1String("applied");
}

QString titleBadge(const QJsonObject& row) {
    const QString review = rowText(row, "review");
    const QString status = rowText(row, "status");
    const char* badge = "Не проверен";
    if (review == QLatin1String("applied")) {
        badge = "Применено";
    } else if (review == QLatin1String("accepted")) {
        badge = "Принято";
    } else if (review == QLatin1String("rejected")) {
        badge = "Пропущено";
    } else if (status == QLatin1String("checking")) {
        badge = "Проверяется";
    } else if (status == QLatin1String("warning")) {
        badge = "Нужна проверка";
    } else if (status == QLatin1String("error")) {
        badge = "Сбой проверки";
    } else if (status == QLatin1String("manual")) {
        badge = "Ручная правка";
    } else if (status == QLatin1String("ok")) {
        const QString proposed = rowText(row, "proposed_text");
        badge = !proposed.isEmpty() && proposed != titleOriginalText(row) ? "Предложена правка"
                                                                          : "Без замечаний";
    }
    return uiText(QString::fromUtf8(badge));
}

QString compactText(const QString& text, int maximum) {
    QString result = text;
    result.replace(QLatin1Char('\n'), QStringLiteral(" ↵ "));
    result.remove(QLatin1Char('\r'));
    if (result.size() > maximum) {
        result = result.left(qMax(0, maximum - 1)) + QStringLiteral("…");
    }
    return result;
}

QList<QJsonObject> filteredTitles(const QJsonObject& snapshot, const QString& filter) {
    QList<QJsonObject> rows;
    for (const QJsonValue& value : snapshot.value(QStringLiteral("titles")).toArray()) {
        const QJsonObject row = value.toObject();
        const QString status = rowText(row, "status");
        if (filter == QLatin1String("all") ||
            (filter == QLatin1String("changes") && isOpenProposal(row)) ||
            (filter == QLatin1String("attention") &&
             (status == QLatin1String("warning") || status == QLatin1String("error"))) ||
            (filter == QLatin1String("accepted") &&
             rowText(row, "review") == QLatin1String("accepted"))) {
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
        const QJsonObject row = value.toObject();
        if (isOpenProposal(row) && rowText(row, "review") == QLatin1String("accepted")) {
            ++count;
        }
    }
    return count;
}
