// MainWindow: the client's only top-level window. A frameless frame with its own title bar,
// the sidebar, the page stack and the footer; it renders the Snapshots the engine sends and
// turns the user's actions into requests (actionRequested). The pages reach it only through
// PageHost.
#pragma once

#include "page_host.hpp"

#include <QHash>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>

class CheckPage;
class EdgeResizer;
class HelpPage;
class ModelsPage;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSizeGrip;
class QStackedWidget;
class SettingsPage;

class MainWindow : public QMainWindow, public PageHost {
    Q_OBJECT

public:
    // Builds the whole window, shows the check page and renders an empty Snapshot.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Makes the page of a navigation key current; an unknown key changes nothing.
    void showPage(const QString& key) override;
    // Emits actionRequested, or refuses with a status text while busy or applying.
    void requestAction(const QString& action, const QJsonObject& params = QJsonObject()) override;
    // Shows `message` (through uiText) in the status line, in the error colour when `error`.
    void setStatus(const QString& message, bool error = false) override;
    // Enables the controls that fit the busy state and the current Snapshot.
    void updateActionStates() override;
    const QJsonObject& snapshot() const override { return currentSnapshot; }
    bool isBusy() const override { return busyState; }
    bool isApplying() const override { return applyInProgress; }
    bool isRendering() const override { return updatingFromSnapshot; }
    QWidget* dialogParent() override { return this; }
    void afterNextReport(std::function<void()> next, std::function<void()> failed = {}) override;

    // Renders a Snapshot into the project strip and the page views.
    void applySnapshot(const QJsonObject& snapshot);
    // Scales the whole look to `percent` (100, 110, 125 or 150; anything else counts as 100).
    void applyUiScale(int percent);

    // Window state.
    QJsonObject currentSnapshot;
    QHash<QString, int> pageIndex;
    QHash<QString, QPushButton*> navButtons;
    bool busyState = false;
    bool applyInProgress = false;
    bool updatingFromSnapshot = false;
    int uiScale = 100;

    // The pages, owned by the page stack.
    CheckPage* checkPage = nullptr;
    ModelsPage* modelsPage = nullptr;
    SettingsPage* settingsPage = nullptr;
    HelpPage* helpPage = nullptr;

    // The footer, shown under every page.
    QProgressBar* taskProgress = nullptr;
    QLabel* bottomStatus = nullptr;
    QPushButton* cancelButton = nullptr;

signals:
    void actionRequested(const QString& action, const QJsonObject& params);
    // The language restart ends the engine before the new instance starts, and starts it
    // again when the new instance could not be started.
    void engineStopRequested();
    void engineStartRequested();

public slots:
    void handleResult(const QString& action, const QJsonObject& result);
    void handleEvent(const QJsonObject& event);
    void setBusy(bool busy, const QString& message = QString());
    // Stores the language chosen on the settings page and restarts the program with it.
    void changeLanguage();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showDiagnosticDialog(const QString& text);
    // Stores `language` and starts the program again in it; puts the selector back when the
    // new instance does not start.
    void restartIn(const QString& language);
    // Sets the enabled states and tooltips of updateActionStates.
    void setControlStates();
    // Returns where the keyboard focus goes when its control is disabled: the title list on
    // the check page, else the current page's navigation button.
    QWidget* sensibleFocus() const;

    QStackedWidget* pageStack = nullptr;
    QScrollArea* checkScroll = nullptr;
    QSizeGrip* sizeGrip = nullptr;
    EdgeResizer* edgeResizer = nullptr;
    // Set when a close was accepted; the results that still arrive show nothing.
    bool closeConfirmed = false;
    // The control that had the focus when a request disabled it.
    QPointer<QWidget> focusBeforeBusy;
    // What runs once the next report export has succeeded, or failed (afterNextReport).
    std::function<void()> pendingAfterReport;
    std::function<void()> pendingReportFailed;
    // Set when the user pressed cancel during the request that runs: its cancellation is
    // the user's wish, not a failure.
    bool cancelRequested = false;
    // Set when the user chose to close without the review (or after saving its report).
    bool reviewReleased = false;
    // The answer of the last apply (its apply_result), shown until the Snapshot no longer
    // shows it applied.
    QJsonObject lastApplyResult;
};

class EngineBridge;

// Wires the window and the engine bridge together as the program does: the window's actions
// go to the engine; its results, events and busy state come back to the window.
void connectWindowToEngine(MainWindow& window, EngineBridge& bridge);
// Shows the window, starts the engine of `applicationFolder` from the running event loop and
// runs the loop; the engine stops before the window goes. Returns the loop's exit code.
int runClient(const QString& applicationFolder);
