// The models page: the active model, the compute device, the catalogue table and the
// installation panel. Its view of the Snapshot also fills the check page's model selector, so
// both pages always show the same chosen model.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QWidget>

class PageHost;
class QBoxLayout;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

class ModelsPage : public QWidget {
    Q_OBJECT

public:
    // `modelSelector` is the check page's selector, which this page fills.
    ModelsPage(PageHost& host, QComboBox* modelSelector);

    // Stacks the panels that no longer fit side by side in `width` pixels.
    void fitWidth(int width);
    // Sizes the table's rows and columns for the interface scale in percent.
    void setUiScale(int percent);
    // Renders the host's Snapshot into the page and into the model selector.
    void updateModelsView();
    // Asks which installed model to use; sends model_select for a new choice.
    void chooseModel();
    // Asks for a catalogue model and a GGUF file of it; sends model_import.
    void importModel();
    // Asks whether to remove the model file; sends model_remove on Yes.
    void confirmModelRemoval(const QString& key, const QString& name);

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
    QBoxLayout* topRow = nullptr;
    QBoxLayout* bottomRow = nullptr;
    double scale = 1.0;

    int scaled(int length) const;
    QComboBox* modelSelector;
};

// Returns the "На диске" text of an installed ModelRow.
QString modelSizeText(const QJsonObject& row);
