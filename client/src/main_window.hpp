// MainWindow: the client's only top-level window. A frameless frame with its own title bar,
// the sidebar, the page stack and the footer; it renders the Snapshots the engine sends and
// turns the user's actions into requests (actionRequested).
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>

class QBoxLayout;
class QComboBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSizeGrip;
class QStackedWidget;
class QVBoxLayout;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Builds the whole window, shows the check page and renders an empty Snapshot.
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Makes the page of a navigation key current; an unknown key changes nothing.
    void showPage(const QString &key);
    // Emits actionRequested, or refuses with a status text while busy or applying.
    void requestAction(const QString &action, const QJsonObject &params = QJsonObject());
    // Shows `message` (through uiText) in the status line, in the error colour when `error`.
    void setStatus(const QString &message, bool error = false);
    // Shows `text` in a pill with a tone ("" green, "neutral", "warning", "error").
    void setPill(QLabel *label, const QString &text, const QString &tone);
    // Renders a Snapshot into the project strip and the page views.
    void applySnapshot(const QJsonObject &snapshot);
    // Enables the controls that fit the busy state and the current Snapshot.
    void updateActionStates();

    // Window state; the page builders and views of the window's unit read and write it.
    QJsonObject currentSnapshot;
    QHash<QString, int> pageIndex;
    QHash<QString, QPushButton *> navButtons;
    QHash<QString, QPushButton *> filterChips;
    QString selectedTitleId;
    QString currentFilter = QStringLiteral("all");
    QString checkMode = QStringLiteral("editor");
    bool busyState = false;
    bool applyInProgress = false;
    bool updatingFromSnapshot = false;
    int uiScale = 100;

    // Widgets that the views update after construction.
    QLabel *resolveConnection = nullptr;
    QLabel *projectValue = nullptr;
    QLabel *timelineValue = nullptr;
    QLabel *tracksValue = nullptr;
    QLabel *titleCountBadge = nullptr;
    QComboBox *modelSelector = nullptr;
    QLabel *reviewSummary = nullptr;
    QLabel *reviewNote = nullptr;
    QPushButton *applyButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QFrame *reviewActions = nullptr;
    QProgressBar *taskProgress = nullptr;
    QLabel *bottomStatus = nullptr;
    QLabel *settingsConnectionPill = nullptr;
    QComboBox *scaleSelector = nullptr;
    QComboBox *languageSelector = nullptr;

signals:
    void actionRequested(const QString &action, const QJsonObject &params);

public slots:
    void handleResult(const QString &action, const QJsonObject &result);
    void handleEvent(const QJsonObject &event);
    void setBusy(bool busy, const QString &message = QString());
    // Stores the language chosen on the settings page and restarts the program with it.
    void changeLanguage();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void updateModelsView();
    void updateSettingsView();
    void rebuildTitleList();
    void showDiagnosticDialog(const QString &text);

    QStackedWidget *pageStack = nullptr;
    QFrame *sidebar = nullptr;
    QSizeGrip *sizeGrip = nullptr;
};

// Page-building functions shared by the page builders.

// Returns a plain-text label; `property`, when given, is set to boolean true.
QLabel *makeLabel(const QString &text, const char *property = nullptr);
// Returns a frame with property "panel" (or "subpanel" when `sub`) and an optional name.
QFrame *makePanel(const QString &objectName = QString(), bool sub = false);
// Installs a vertical layout on `widget` with one margin on all sides and `spacing`.
QVBoxLayout *makeVBox(QWidget *widget, int margin, int spacing);
// Names `page` "pageContent", adds the heading row and returns the page's main layout.
QVBoxLayout *beginPage(QWidget *page, const QString &heading, const QString &description,
                       QWidget *headerWidget = nullptr);
// Returns a one-pixel separator line.
QFrame *makeSeparator();
// Returns a push button with a pointing-hand cursor; `primary` sets the "primary" property.
QPushButton *makeButton(const QString &text, const QString &objectName, bool primary = false);
// Returns the TitleRow's `original_text`, else its `text`, else the empty text.
QString titleOriginalText(const QJsonObject &row);

// The page builders; each returns a new page widget without parent.
QWidget *buildCheckPage(MainWindow *window);
QWidget *buildModelsPage(MainWindow *window);
QWidget *buildSettingsPage(MainWindow *window);
QWidget *buildHelpPage(MainWindow *window);
