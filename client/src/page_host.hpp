// What a page needs of the window it lives in: the Snapshot being shown, the window's busy
// flags, and the one path for requests and status texts. Pages hold a PageHost, never the
// window itself, so a page is built and tested on its own terms.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

class QWidget;

class PageHost {
public:
    virtual ~PageHost() = default;

    // Returns the last Snapshot rendered (empty before the first).
    virtual const QJsonObject& snapshot() const = 0;
    // Returns whether a request is running.
    virtual bool isBusy() const = 0;
    // Returns whether an apply is running.
    virtual bool isApplying() const = 0;
    // Returns whether a Snapshot is being rendered; change handlers send nothing meanwhile.
    virtual bool isRendering() const = 0;
    // Sends an action to the engine, or refuses it with a status text while busy or applying.
    virtual void requestAction(const QString& action,
                               const QJsonObject& params = QJsonObject()) = 0;
    // Shows `message` (through uiText) in the status line, in the error colour when `error`.
    virtual void setStatus(const QString& message, bool error = false) = 0;
    // Makes the page of a navigation key current.
    virtual void showPage(const QString& key) = 0;
    // Brings every control's enabled state up to date.
    virtual void updateActionStates() = 0;
    // Returns the widget that parents the pages' modal dialogs.
    virtual QWidget* dialogParent() = 0;
    // Runs `next` once the export_report request sent next has succeeded, `failed` when it
    // failed instead; empty functions drop what was waiting.
    virtual void afterNextReport(std::function<void()> next, std::function<void()> failed = {}) = 0;
};
