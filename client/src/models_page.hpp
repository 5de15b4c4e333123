// The models page: the active model, the compute device, the catalogue table and the
// installation panel. Its view of the Snapshot also fills the check page's model selector, so
// both pages always show the same chosen model.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class PageHost;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

class ModelsPage : public QWidget {
    Q_OBJECT

public:
    // `modelSelector` is the check page's selector, which this page fills.
    ModelsPage(PageHost& host, QComboBox* modelSelector);

    // Renders the host's Snapshot into the page and into the model selector.
    void updateModelsView();
    // Asks which installed model to use; sends model_select for a new choice.
    void chooseModel();
    // Asks for a catalogue model and a GGUF file of it; sends model_import.
    void importModel();
    // Asks whether to remove the model file; sends model_remove on Yes.
    void confirmModelRemoval(const QString& key, const QString& name);
    // Sends model_install for a ModelRow; one that is not installed is downloaded, and the
    // download's size and the free space are shown first (asked about above 1 GB).
    void installModel(const QJsonObject& row);
    // Shows a download's size and the free space; returns whether to go on (a question above
    // 1 GB, the status line below).
    bool confirmDownload(const QJsonObject& row);

    QLabel* activeModelBadge = nullptr;
    QLabel* activeModelName = nullptr;
    QLabel* activeModelDetails = nullptr;
    QPushButton* changeModelButton = nullptr;
    QPushButton* prepareModelButton = nullptr;
    QLabel* deviceNameLabel = nullptr;
    QLabel* deviceMemoryLabel = nullptr;
    QHash<QString, QPushButton*> deviceButtons;
    QLabel* deviceModeHint = nullptr;
    QTableWidget* modelTable = nullptr;
    QLabel* modelUsageLabel = nullptr;
    QLabel* compatibilityText = nullptr;

private:
    PageHost& host;
    QComboBox* modelSelector;
};

// Returns the "На диске" text of an installed ModelRow: its size in bytes as sizeText shows it.
QString modelSizeText(const QJsonObject& row);
// Returns a size in bytes in the interface language's number format, in decimal units with
// three significant digits: "13,5 ГБ", "4,67 ГБ", "812 МБ" ("13.5 GB" in English).
QString sizeText(double bytes);
