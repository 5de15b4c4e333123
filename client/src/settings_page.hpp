// The settings page: the engine's settings as switches and a scale selector, the safety rules
// that are always on, the interface language, the Resolve diagnosis, the log folder and the
// reset. Every change goes to the engine as one settings_set request; the page shows what the
// next Snapshot says.
#pragma once

#include <QHash>
#include <QJsonValue>
#include <QString>
#include <QWidget>

class PageHost;
class QComboBox;
class QLabel;
class ToggleSwitch;

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    explicit SettingsPage(PageHost& host);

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
    PageHost& host;
};
