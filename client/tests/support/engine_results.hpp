// Helpers of the tests that drive the window against an engine through the bridge: the
// results the bridge reported, the window's buttons and title cards, and the files a test
// prepares.
#pragma once

#include "check_page.hpp"
#include "main_window.hpp"
#include "title_list.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <functional>

// The first result of `action` among the spy's calls from `from` on, or an empty object.
inline QJsonObject resultOf(const QSignalSpy& results, const QString& action, qsizetype from) {
    for (qsizetype index = from; index < results.size(); ++index) {
        if (results.at(index).at(0).toString() == action) {
            return results.at(index).at(1).toJsonObject();
        }
    }
    return {};
}

inline QString errorOf(const QJsonObject& result) {
    return result.value(QStringLiteral("error")).toString();
}

// Calls `send`, then waits up to `timeout_ms` for the result of `action` that follows it;
// with `until_idle` also until the window has left its busy state.
inline void awaitEngineResult(const QSignalSpy& results, const MainWindow& window,
                              const std::function<void()>& send, const QString& action,
                              QJsonObject& result, int timeout_ms, bool until_idle) {
    const qsizetype from = results.size();
    send();
    QTRY_VERIFY_WITH_TIMEOUT(!(result = resultOf(results, action, from)).isEmpty(), timeout_ms);
    if (until_idle) {
        QTRY_VERIFY_WITH_TIMEOUT(!window.busyState, 10000);
    }
}

// The application folder an EngineBridge starts `program` from: the folder above the
// program's own.
inline QString appFolderOf(const QString& program) {
    return QDir::cleanPath(QFileInfo(program).dir().absoluteFilePath(QStringLiteral("..")));
}

// Writes `bytes` to `path`, its folder created first.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Every card of the title list as it reads: number, place, badge and preview.
inline QStringList cardTexts(const MainWindow& window) {
    QStringList texts;
    for (int row = 0; row < window.checkPage->titleList->count(); ++row) {
        const QListWidgetItem* item = window.checkPage->titleList->item(row);
        QStringList parts;
        if (item->data(CardPreviewRole).isValid()) {
            for (const int role : {CardNumberRole, CardPlaceRole, CardBadgeRole, CardPreviewRole}) {
                parts.append(item->data(role).toString());
            }
        }
        texts.append(parts.join(QStringLiteral(" | ")));
    }
    return texts;
}

// The row of the title `id` in the title list, or -1.
inline int rowOf(const MainWindow& window, const QString& id) {
    for (int row = 0; row < window.checkPage->titleList->count(); ++row) {
        if (window.checkPage->titleList->item(row)->data(Qt::UserRole).toString() == id) {
            return row;
        }
    }
    return -1;
}

inline QPushButton* button(const MainWindow& window, const char* name) {
    return window.findChild<QPushButton*>(QString::fromLatin1(name));
}
