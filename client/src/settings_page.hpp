// The settings page: the engine's settings as switches and a scale selector, the safety rules
// that are always on, the interface language, the Resolve diagnosis, the log folder and the
// reset. Every change goes to the engine as one settings_set request; the page shows what the
// next Snapshot says.
#pragma once

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QWidget>

class PageHost;
class QComboBox;
class QGridLayout;
class QLabel;
class ToggleSwitch;

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPage(PageHost& host);

    // Puts the panels in one column when two columns of them do not fit in `width` pixels.
    void fitWidth(int width);

    // Renders the settings of the host's Snapshot; sends nothing.
    void updateSettingsView();
    // Sends settings_set for one key; the only way the client changes an engine setting.
    void requestSettingChange(const QString& key, const QJsonValue& value);

    QHash<QString, ToggleSwitch*> settingToggles;
    QComboBox* scaleSelector = nullptr;
    QComboBox* languageSelector = nullptr;
    QLabel* settingsConnectionPill = nullptr;

signals:
    // The user chose another item of the language selector.
    void languageChosen();

private:
    // Lays the panels out in two columns, or in one.
    void arrangePanels(bool twoColumns);

    PageHost& host;
    QGridLayout* grid = nullptr;
    QList<QWidget*> panels;
    bool inTwoColumns = false;
};
