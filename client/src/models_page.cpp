// The models page: the active model, the compute device, the catalogue table and the
// installation panel; its view of the Snapshot also fills the check page's model selector.
#include "models_page.hpp"

#include "file_dialogs.hpp"
#include "page_host.hpp"
#include "style.hpp"
#include "ui_language.hpp"
#include "widget_kit.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Sizes are shown in decimal units, as the catalogue and the download progress give them.
constexpr double BYTES_PER_GB = 1e9;
// A download larger than this asks first.
constexpr double DOWNLOAD_QUESTION_BYTES = BYTES_PER_GB;
// The free space a download leaves untouched, as the engine's downloads keep it.
constexpr double DOWNLOAD_RESERVE_BYTES = 209715200.0;

// The match is exact and case-sensitive. Both catalogueModels and updateModelsView skip a row
// whose key fails it, so a model with another key appears neither in the table and selector nor in
// the two dialogs until its key is added here.
bool isCatalogueKey(const QString& key) {
    return key == QLatin1String("9b") || key == QLatin1String("27b");
}

// `mode` is the value sent in settings_set, the key in deviceButtons and the tail of the button's
// object name, so it must equal what the Snapshot gives as the device mode. `text` is only the
// label, and `translated` says whether it passes through uiText.
struct DeviceMode {
    const char* mode;
    const char* text;
    bool translated;
};

// The order here is the order of the buttons on the page. The labels are read as UTF-8 and the
// modes as Latin-1, so a mode has to stay plain ASCII.
const DeviceMode DEVICE_MODES[] = {
    {"auto", "Авто", true}, {"gpu", "GPU", false}, {"cpu", "CPU", false}};

// Puts the texts on the left with all the spare width and the button on the right at its own
// width. The description wraps while the title does not. The button comes ready made, so the
// caller can connect it and set its properties; the row's layout gives it its new parent.
QFrame* addModelSourceRow(QVBoxLayout* layout, const QString& title, const QString& description,
                          QPushButton* button) {
    QFrame* row = makePanel(QString(), true);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(13, 11, 13, 11);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget(makeLabel(title));
    texts->addWidget(wrapped(makeLabel(description, "small")));
    rowLayout->addLayout(texts, 1);
    rowLayout->addWidget(button);
    layout->addWidget(row);
    return row;
}

// The catalogue rows of the Snapshot, in order: (name, key), installed ones only when asked.
QList<QPair<QString, QString>> catalogueModels(const QJsonObject& snapshot, bool installedOnly) {
    QList<QPair<QString, QString>> models;
    for (const QJsonValue& value : snapshot.value(QStringLiteral("models")).toArray()) {
        const QJsonObject row = value.toObject();
        const QString key = row.value(QStringLiteral("key")).toString();
        // A row without a boolean `installed` counts as not installed, the same reading that
        // updateModelsView and installModel use.
        if (!isCatalogueKey(key) ||
            (installedOnly && !row.value(QStringLiteral("installed")).toBool(false))) {
            continue;
        }
        models.append({row.value(QStringLiteral("name")).toString(), key});
    }
    return models;
}

// Gives the dialogs the line to preselect. With the keys 9b and 27b and `current` 27b it returns
// 1; a key that is not in the list gives 0. An empty list gives 0 too, which is no valid index, so
// the callers return before they get here with one.
int initialChoice(const QList<QPair<QString, QString>>& models, const QString& current) {
    for (int index = 0; index < models.size(); ++index) {
        if (models.at(index).second == current) {
            return index;
        }
    }
    return 0;
}

// The mark of an installed model, short enough for one line at every scale, and its whole
// sentence for the tooltip: the user's own file, or one verified against the hub.
struct OriginMark {
    // Both strings are empty when the origin has no mark; updateModelsView tests `text` and then
    // leaves the whole line out.
    QString text;
    QString tooltip;
};

// Goes by `origin` alone and does not look at `installed`; the caller combines the two. An origin
// other than import or hub, or none, gives an empty mark.
OriginMark originMark(const QJsonObject& row) {
    const QString origin = row.value(QStringLiteral("origin")).toString();
    if (origin == QLatin1String("import")) {
        return {uiText(QStringLiteral("Свой файл GGUF")),
                uiText(QStringLiteral("Свой файл GGUF, добавлен с этого компьютера"))};
    }
    if (origin == QLatin1String("hub")) {
        return {uiText(QStringLiteral("Проверена по сайту моделей")),
                uiText(QStringLiteral("Проверена по контрольной сумме сайта моделей"))};
    }
    return {};
}

// Gives each cell widget its whole cell, which its own layout margins pad: the style sheet's
// item padding is meant for the text cells, and would take a row's height from the widget.
class WholeCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The view places its cell widgets through this call as it places editors. option.rect is the
    // full cell, so the widget gets all of it and no style option is asked for a smaller text
    // area.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& /*index*/) const override {
        editor->setGeometry(option.rect);
    }
};

} // namespace

// Divides by 1000 until the value is below 1000 or the last unit is reached, then rounds and
// formats it. For example 5680000000 takes three divisions and becomes 5.68 in the fourth unit. A
// negative size counts as 0, and whole bytes are shown without decimals.
QString sizeText(double bytes) {
    // LAST_UNIT is the index of the last entry and must follow the array when a unit is added. It
    // also stops the division there, so 5e15 bytes stay 5000 of the largest unit instead of
    // running past the array.
    static const char* const UNITS[] = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
    constexpr int LAST_UNIT = 4;
    double value = std::max(bytes, 0.0);
    int unit = 0;
    while (value >= 1000 && unit < LAST_UNIT) {
        value /= 1000;
        ++unit;
    }
    // Three significant digits; a value that rounds up to the next unit moves there.
    int decimals = unit == 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
    // The rounding is done here rather than left to toString, because its result can change the
    // unit. 999999 bytes are 999.999 after one division, round to 1000 with no decimals, and so
    // become 1.00 of the next unit.
    const double scale = std::pow(10.0, decimals);
    value = std::round(value * scale) / scale;
    if (value >= 1000 && unit < LAST_UNIT) {
        value /= 1000;
        ++unit;
        decimals = 2;
    } else if (decimals > 0 && value >= (decimals == 2 ? 10 : 100)) {
        // Rounding gained a digit before the point, so one behind it goes to keep three in all:
        // 9.996 rounds to 10 and is shown with one decimal as 10.0, and 99.96 rounds to 100 and is
        // shown with none.
        --decimals;
    }
    // The fixed format keeps trailing zeros, so the number of digits stays as computed above; the
    // locale supplies the decimal sign.
    return localeFor().toString(value, 'f', decimals) + u' ' +
           uiText(QString::fromUtf8(UNITS[unit]));
}

// A size that is missing, not a number or zero gives a dash, so an unknown size does not read as
// an empty file.
QString modelSizeText(const QJsonObject& row) {
    const double bytes = row.value(QStringLiteral("size_bytes")).toDouble(0);
    return bytes > 0 ? sizeText(bytes) : QStringLiteral("—");
}

// Returns whether the download may go on. Up to the question limit it only reports the sizes in
// the status line and agrees; above it the user decides. Too little free space adds a warning
// sentence but does not refuse by itself.
bool ModelsPage::confirmDownload(const QJsonObject& row) {
    const double bytes = row.value(QStringLiteral("size_bytes")).toDouble(0);
    // Kept as a JSON value so that an absent number differs from 0: without a number nothing is
    // said about the disk, while a real 0 is shown and brings the warning.
    const QJsonValue free = row.value(QStringLiteral("free_bytes"));
    QString sizes = uiText(QStringLiteral("Размер загрузки: %1.")).arg(sizeText(bytes));
    if (free.isDouble()) {
        sizes +=
            u' ' + uiText(QStringLiteral("Свободно на диске: %1.")).arg(sizeText(free.toDouble()));
        // The reserve counts as needed space. A download of 4.9e9 bytes with 5.0e9 free would fit
        // by itself, but with the reserve it needs about 5.11e9, so the warning appears.
        if (free.toDouble() < bytes + DOWNLOAD_RESERVE_BYTES) {
            sizes += u' ' + uiText(QStringLiteral("Места на диске не хватит для загрузки."));
        }
    }
    // A size of exactly 1e9 bytes still goes without a question, and so does a row with no size,
    // which is read as 0.
    if (bytes <= DOWNLOAD_QUESTION_BYTES) {
        host.setStatus(sizes);
        return true;
    }
    const QString name = row.value(QStringLiteral("name")).toString();
    // The same sizes text that a small download puts in the status line goes into the question,
    // including the disk warning. Any answer other than Yes, such as closing the dialog, means no.
    const auto answer =
        QMessageBox::question(host.dialogParent(), uiText(QStringLiteral("Загрузка модели")),
                              uiText(QStringLiteral("Загрузить %1 из каталога?")).arg(name) +
                                  QStringLiteral("\n\n") + sizes,
                              QMessageBox::Yes | QMessageBox::No);
    return answer == QMessageBox::Yes;
}

// Serves both the table's download button and the prepare button. A model that is already
// installed skips the question, since nothing large has to be fetched, yet the same model_install
// request is sent for it.
void ModelsPage::installModel(const QJsonObject& row) {
    // The key is copied before the question. The dialog runs its own event loop, in which the
    // table may be rebuilt, and after it `row` is not read again.
    const QString key = row.value(QStringLiteral("key")).toString();
    if (!row.value(QStringLiteral("installed")).toBool(false) && !confirmDownload(row)) {
        return;
    }
    host.requestAction(QStringLiteral("model_install"),
                       QJsonObject{{QStringLiteral("model"), key}});
}

// Builds the widgets with their waiting texts. Only the click handlers read the Snapshot, so the
// page shows no models and no checked device button until updateModelsView has run. The selector
// is not created here; the page fills it and reads the chosen key from it.
ModelsPage::ModelsPage(PageHost& host_, QComboBox* modelSelector_)
    : host(host_), modelSelector(modelSelector_) {
    QVBoxLayout* layout = beginPage(
        this, uiText(QStringLiteral("Модели")),
        uiText(QStringLiteral(
            "Выбор и обслуживание языковых моделей. Здесь — только параметры вычисления.")));

    // Active model and compute device.
    // Side by side, or one above the other on a narrow page (fitWidth).
    topRow = new QBoxLayout(QBoxLayout::LeftToRight);
    topRow->setSpacing(15);
    QFrame* activePanel = makePanel(QStringLiteral("activeModelPanel"));
    QVBoxLayout* activeLayout = makeVBox(activePanel, 17, 12);
    auto* activeHeader = new QHBoxLayout();
    activeHeader->addWidget(makeLabel(uiText(QStringLiteral("Активная модель")), "section"));
    activeHeader->addStretch();
    activeModelBadge = makeLabel(uiText(QStringLiteral("Ожидание модели")), "pill");
    activeModelBadge->setObjectName(QStringLiteral("activeModelBadge"));
    activeModelBadge->setProperty("tone", QStringLiteral("neutral"));
    activeHeader->addWidget(activeModelBadge);
    activeLayout->addLayout(activeHeader);
    auto* activeBody = new QHBoxLayout();
    auto* modelIcon = new QLabel();
    setLineIcon(modelIcon, QStringLiteral("models"), QColor(QStringLiteral("#9dcefa")), 44);
    activeBody->addWidget(modelIcon);
    auto* activeTexts = new QVBoxLayout();
    activeTexts->setSpacing(5);
    activeTexts->addWidget(
        makeLabel(uiText(QStringLiteral("Выбрана для проверки титров")), "small"));
    activeModelName = makeLabel(uiText(QStringLiteral("Модель не выбрана")));
    activeModelName->setObjectName(QStringLiteral("activeModelName"));
    activeTexts->addWidget(activeModelName);
    activeModelDetails = wrapped(makeLabel(QString(), "dim"));
    activeTexts->addWidget(activeModelDetails);
    activeBody->addLayout(activeTexts, 1);
    activeLayout->addLayout(activeBody);
    auto* activeButtons = new QHBoxLayout();
    activeButtons->addStretch();
    changeModelButton =
        makeButton(uiText(QStringLiteral("Сменить модель")), QStringLiteral("changeModelButton"));
    changeModelButton->setToolTip(uiText(QStringLiteral("Выбрать другую установленную модель.")));
    activeButtons->addWidget(changeModelButton);
    prepareModelButton = makeButton(uiText(QStringLiteral("Подготовить / запустить")),
                                    QStringLiteral("prepareModelButton"));
    prepareModelButton->setToolTip(
        uiText(QStringLiteral("Проверить готовность выбранной модели, установить недостающие "
                              "компоненты и запустить.")));
    activeButtons->addWidget(prepareModelButton);
    activeLayout->addLayout(activeButtons);
    activeLayout->addStretch();
    // The stretch factors 5 here and 4 for the device panel divide the spare width while the row
    // lies side by side.
    topRow->addWidget(activePanel, 5);
    connect(changeModelButton, &QPushButton::clicked, this, &ModelsPage::chooseModel);
    // Takes the key from the selector, not from the Snapshot's selected_model, and looks up its
    // row because installModel needs the row's size and installed state. A key without a row goes
    // to the engine as it is, with no question about a download.
    connect(prepareModelButton, &QPushButton::clicked, this, [this] {
        const QString key = modelSelector->currentData().toString();
        for (const QJsonValue& value : host.snapshot().value(QStringLiteral("models")).toArray()) {
            if (value.toObject().value(QStringLiteral("key")).toString() == key) {
                installModel(value.toObject());
                return;
            }
        }
        host.requestAction(QStringLiteral("model_install"),
                           QJsonObject{{QStringLiteral("model"), key}});
    });

    QFrame* devicePanel = makePanel(QStringLiteral("devicePanel"));
    QVBoxLayout* deviceLayout = makeVBox(devicePanel, 17, 12);
    auto* deviceHeader = new QHBoxLayout();
    deviceHeader->addWidget(
        makeLabel(uiText(QStringLiteral("Вычислительное устройство")), "section"));
    deviceHeader->addStretch();
    QPushButton* diagnostics =
        makeButton(uiText(QStringLiteral("Диагностика")), QStringLiteral("gpuDiagnostics"));
    diagnostics->setProperty("requiresIdle", true);
    deviceHeader->addWidget(diagnostics);
    deviceLayout->addLayout(deviceHeader);
    connect(diagnostics, &QPushButton::clicked, this, [this] {
        host.requestAction(QStringLiteral("diagnose"),
                           QJsonObject{{QStringLiteral("target"), QStringLiteral("gpu")}});
    });
    deviceNameLabel = wrapped(makeLabel(uiText(QStringLiteral("Устройство ещё не определено"))));
    deviceLayout->addWidget(deviceNameLabel);
    deviceMemoryLabel = makeLabel(QString(), "small");
    deviceLayout->addWidget(deviceMemoryLabel);
    auto* deviceRow = new QHBoxLayout();
    // The group draws and places nothing; it only keeps one button checked at a time. The row
    // layout holds the buttons, and the page owns the group.
    auto* deviceGroup = new QButtonGroup(this);
    deviceGroup->setExclusive(true);
    for (const DeviceMode& device : DEVICE_MODES) {
        const QString mode = QString::fromLatin1(device.mode);
        const QString text = QString::fromUtf8(device.text);
        QPushButton* button =
            makeButton(device.translated ? uiText(text) : text, QStringLiteral("device_") + mode);
        button->setCheckable(true);
        button->setProperty("mode", true);
        button->setProperty("requiresIdle", true);
        deviceGroup->addButton(button);
        deviceButtons.insert(mode, button);
        deviceRow->addWidget(button);
        // Connected to clicked, not toggled, so the setChecked calls in updateModelsView do not
        // send the setting back to the engine. The clicked button looks checked at once; the next
        // updateModelsView sets it again from what the Snapshot says. `mode` is captured by value
        // because it ends with this turn of the loop.
        connect(button, &QPushButton::clicked, this, [this, mode] {
            host.requestAction(QStringLiteral("settings_set"),
                               QJsonObject{{QStringLiteral("settings"),
                                            QJsonObject{{QStringLiteral("device"), mode}}}});
        });
    }
    deviceLayout->addLayout(deviceRow);
    deviceModeHint = wrapped(makeLabel(
        uiText(QStringLiteral("Режим «Авто» подбирает доступный способ ускорения.")), "small"));
    deviceLayout->addWidget(deviceModeHint);
    deviceLayout->addWidget(wrapped(makeLabel(
        uiText(QStringLiteral("Авто использует доступное ускорение. GPU требует совместимой "
                              "видеокарты, CPU работает без неё.")),
        "small")));
    topRow->addWidget(devicePanel, 4);
    layout->addLayout(topRow);

    // The catalogue table.
    QFrame* tablePanel = makePanel(QStringLiteral("modelsTablePanel"));
    QVBoxLayout* tableLayout = makeVBox(tablePanel, 17, 8);
    auto* tableHeader = new QHBoxLayout();
    tableHeader->addWidget(makeLabel(uiText(QStringLiteral("Модели для проверки")), "section"));
    tableHeader->addStretch();
    modelUsageLabel = makeLabel(QString(), "small");
    tableHeader->addWidget(modelUsageLabel);
    tableLayout->addLayout(tableHeader);
    // The table starts without rows. The column numbers are fixed by position: 0 name, 1 size on
    // disk, 2 state, 3 actions; updateModelsView fills the cells by the same numbers, so a new
    // column must be added in both places.
    modelTable = new QTableWidget(0, 4);
    modelTable->setObjectName(QStringLiteral("modelTable"));
    modelTable->setHorizontalHeaderLabels(
        {uiText(QStringLiteral("Модель")), uiText(QStringLiteral("На диске")),
         uiText(QStringLiteral("Состояние")), uiText(QStringLiteral("Действия"))});
    modelTable->verticalHeader()->hide();
    modelTable->setShowGrid(false);
    modelTable->setSelectionMode(QAbstractItemView::NoSelection);
    modelTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not take ownership of its delegate, so the table is given as its parent and
    // deletes it.
    modelTable->setItemDelegate(new WholeCellDelegate(modelTable));
    QHeaderView* header = modelTable->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // The width of the actions column is set by hand: 216 to begin with, then by updateModelsView,
    // which widens it to the largest action cell. The name column stretches over what is left.
    header->setSectionResizeMode(3, QHeaderView::Fixed);
    header->resizeSection(3, 216);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // This is the height at 100 percent. setUiScale computes it from the same 191, so the two
    // numbers have to change together.
    modelTable->setMinimumHeight(191);
    tableLayout->addWidget(modelTable);
    tableLayout->addWidget(wrapped(makeLabel(
        uiText(QStringLiteral("В таблице показан каталог поддерживаемых моделей. Установленные "
                              "можно выбрать, отсутствующие — загрузить.")),
        "small")));
    layout->addWidget(tablePanel);

    // Installation and compatibility.
    bottomRow = new QBoxLayout(QBoxLayout::LeftToRight);
    bottomRow->setSpacing(15);
    QFrame* installPanel = makePanel(QStringLiteral("installModelPanel"));
    QVBoxLayout* installLayout = makeVBox(installPanel, 17, 12);
    installLayout->addWidget(makeLabel(uiText(QStringLiteral("Установка моделей")), "section"));
    installLayout->addWidget(wrapped(makeLabel(
        uiText(QStringLiteral("Загрузите модель из каталога или добавьте уже скачанный файл. "
                              "Каждая модель устанавливается отдельно.")),
        "dim")));
    QPushButton* openCatalog =
        makeButton(uiText(QStringLiteral("Выбрать модель")), QStringLiteral("openCatalogButton"));
    addModelSourceRow(installLayout, uiText(QStringLiteral("Каталог моделей")),
                      uiText(QStringLiteral("Доступны варианты 9B и 27B.")), openCatalog);
    QPushButton* importButton =
        makeButton(uiText(QStringLiteral("Добавить GGUF")), QStringLiteral("importModelButton"));
    // Only the import button carries this property; the catalogue button beside it sends no
    // request and so may be used at any time.
    importButton->setProperty("requiresIdle", true);
    importButton->setToolTip(
        uiText(QStringLiteral("Файл должен соответствовать версии 9B или 27B из каталога. "
                              "Целостность проверяется перед установкой.")));
    addModelSourceRow(installLayout, uiText(QStringLiteral("Файл модели на компьютере")),
                      uiText(QStringLiteral("Добавление без повторной загрузки из интернета.")),
                      importButton);
    bottomRow->addWidget(installPanel, 1);
    // Starts no download: it moves the focus to the table and tells the user what to press there.
    // The text is passed untranslated because setStatus puts it through uiText itself.
    connect(openCatalog, &QPushButton::clicked, this, [this] {
        modelTable->setFocus();
        host.setStatus(QStringLiteral("Выберите 9B или 27B в таблице моделей. Кнопка "
                                      "«Скачать» установит выбранную модель."));
    });
    connect(importButton, &QPushButton::clicked, this, &ModelsPage::importModel);

    QFrame* compatibilityPanel = makePanel(QStringLiteral("compatibilityPanel"));
    QVBoxLayout* compatibilityLayout = makeVBox(compatibilityPanel, 17, 12);
    compatibilityLayout->addWidget(
        makeLabel(uiText(QStringLiteral("Совместимость и память")), "section"));
    compatibilityText = wrapped(
        makeLabel(uiText(QStringLiteral(
                      "Запустите диагностику, чтобы определить видеокарту и доступную память.")),
                  "dim"));
    compatibilityText->setObjectName(QStringLiteral("compatibilityText"));
    compatibilityLayout->addWidget(compatibilityText);
    compatibilityLayout->addWidget(makeSeparator());
    compatibilityLayout->addWidget(wrapped(makeLabel(
        uiText(QStringLiteral("При запуске модели программа проверяет доступность устройства и "
                              "загружает её. Если памяти недостаточно, программа покажет "
                              "причину сбоя.")),
        "dim")));
    compatibilityLayout->addStretch();
    bottomRow->addWidget(compatibilityPanel, 1);
    layout->addLayout(bottomRow);
    layout->addStretch();
}

// Turns a length meant for 100 percent into one for the current scale, rounded to the nearest
// pixel with halves going up: 34 at 125 percent is 42.5 and becomes 43, and 191 at 150 percent is
// 286.5 and becomes 287.
int ModelsPage::scaled(int length) const {
    return static_cast<int>(std::lround(length * scale));
}

// `scale` must be set first, because scaled reads it both here and in the rebuild. The rows are
// built anew, not stretched, since their heights and button widths are measured once, when each
// row is made.
void ModelsPage::setUiScale(int percent) {
    scale = percent / 100.0;
    // The table's fixed lengths follow the scale as the style sheet's do.
    modelTable->setMinimumHeight(scaled(191));
    updateModelsView();
}

// `width` is that of the whole page. The margins come off first, so each row is judged by the
// space its panels really get, and both are measured against the same inner width.
void ModelsPage::fitWidth(int width) {
    const QMargins margins = layout()->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    fitSideBySide(topRow, inner);
    fitSideBySide(bottomRow, inner);
}

// Renders the Snapshot's models and device from scratch: it empties the selector and the table,
// refills both in one pass, then sets the active panel, the usage total and the device panel from
// what that pass found. Row widgets do not survive a call, so no pointer to one may be kept.
void ModelsPage::updateModelsView() {
    // Clearing and refilling the selector changes its current index several times. Blocked until
    // the function returns, these changes do not reach listeners as if the user had picked a
    // model.
    const QSignalBlocker blocker(modelSelector);
    const QString selected = host.snapshot().value(QStringLiteral("selected_model")).toString();
    modelSelector->clear();
    // Removing the rows also disposes of their cell widgets, so the buttons of the previous
    // Snapshot go with the connections made for them.
    modelTable->setRowCount(0);
    double total = 0;
    QJsonObject active;
    int actionsWidth = 0;

    for (const QJsonValue& value : host.snapshot().value(QStringLiteral("models")).toArray()) {
        const QJsonObject row = value.toObject();
        const QString key = row.value(QStringLiteral("key")).toString();
        if (!isCatalogueKey(key)) {
            continue;
        }
        const bool installed = row.value(QStringLiteral("installed")).toBool(false);
        const bool isSelected = key == selected;
        const QString name = row.value(QStringLiteral("name")).toString();
        modelSelector->addItem(name, key);
        if (isSelected) {
            // The item was appended just above, so the last index is the one of this row. If no
            // row matches selected_model, `active` stays empty and the panel below reports that no
            // model is chosen.
            modelSelector->setCurrentIndex(modelSelector->count() - 1);
            active = row;
        }

        const int tableRow = modelTable->rowCount();
        modelTable->insertRow(tableRow);
        auto* nameCell = new QWidget();
        auto* nameLayout = new QVBoxLayout(nameCell);
        nameLayout->setContentsMargins(8, 9, 8, 9);
        nameLayout->setSpacing(4);
        // The lines stay together in the middle of a row that is higher than they need.
        nameLayout->addStretch();
        QLabel* nameLabel = makeLabel(name);
        nameLabel->setStyleSheet(QStringLiteral("font-weight:600;"));
        nameLayout->addWidget(nameLabel);
        // One line whatever the column's width, so the row keeps its height; whole in its
        // tooltip.
        auto* description = new ElidedLabel();
        description->setProperty("small", true);
        description->setText(uiText(row.value(QStringLiteral("description")).toString()));
        description->setToolTip(description->text());
        nameLayout->addWidget(description);
        if (const OriginMark origin = originMark(row); installed && !origin.text.isEmpty()) {
            auto* mark = new ElidedLabel();
            mark->setProperty("small", true);
            mark->setObjectName(QStringLiteral("modelOrigin_") + key);
            mark->setText(origin.text);
            mark->setToolTip(origin.tooltip);
            nameLayout->addWidget(mark);
        }
        nameLayout->addStretch();
        modelTable->setCellWidget(tableRow, 0, nameCell);
        // A model that is not installed shows a dash even when its row gives a size, because the
        // column tells what is used on the disk, not what a download would take.
        modelTable->setItem(
            tableRow, 1,
            new QTableWidgetItem(installed ? modelSizeText(row) : QStringLiteral("—")));
        const char* state = !installed ? "Не установлена" : isSelected ? "Выбрана" : "Установлена";
        modelTable->setItem(tableRow, 2, new QTableWidgetItem(uiText(QString::fromUtf8(state))));

        auto* actionCell = new QWidget();
        auto* actionLayout = new QHBoxLayout(actionCell);
        actionLayout->setContentsMargins(3, 10, 3, 10);
        actionLayout->setSpacing(6);
        const char* actionText = !installed ? "Скачать" : isSelected ? "Выбрана" : "Выбрать";
        QPushButton* action =
            makeButton(uiText(QString::fromUtf8(actionText)), QStringLiteral("modelAction_") + key);
        // The model in use has nothing left to select, so its button serves as a label: it is
        // disabled here whether or not the host is busy, and the property is false for it as well.
        // Setting the state now matters because the button is new and may be created during a
        // request.
        const bool inUse = installed && isSelected;
        action->setProperty("requiresIdle", !inUse);
        action->setEnabled(!host.isBusy() && !inUse);
        actionLayout->addWidget(action);
        // The handler holds its own copies of the key and the row, as they were when this table
        // was built. An installed model is only selected; a missing one goes through installModel
        // and so through the question about its size.
        connect(action, &QPushButton::clicked, this, [this, key, installed, row] {
            if (installed) {
                host.requestAction(QStringLiteral("model_select"),
                                   QJsonObject{{QStringLiteral("model"), key}});
            } else {
                installModel(row);
            }
        });
        // The selected model gets a remove button too; only a model that is not installed goes
        // without one.
        if (installed) {
            QPushButton* remove =
                makeButton(QStringLiteral("×"), QStringLiteral("modelRemove_") + key);
            remove->setToolTip(uiText(QStringLiteral("Удалить файл модели")));
            remove->setProperty("requiresIdle", true);
            remove->setFixedWidth(scaled(34));
            // The sheet's side padding of buttons would leave no room for the mark.
            remove->setStyleSheet(QStringLiteral("padding-left:0px;padding-right:0px;"));
            actionLayout->addWidget(remove);
            connect(remove, &QPushButton::clicked, this,
                    [this, key, name] { confirmModelRemoval(key, name); });
            // Only installed models count towards the total, in whole bytes; a row without a size
            // adds 0.
            total += std::trunc(row.value(QStringLiteral("size_bytes")).toDouble(0));
        }
        // The cell joins the table before it is measured. As its child it comes under the style
        // sheet that applies there, and the size hints read below then include that font and
        // padding.
        modelTable->setCellWidget(tableRow, 3, actionCell);
        // Sized with the style sheet's font and padding, never squeezed below its text.
        actionCell->ensurePolished();
        action->setMinimumWidth(action->sizeHint().width());
        // Read after the button got its minimum width, so the cell's minimum already covers the
        // full text. The widest cell of all rows then decides the column, and a longer label in
        // one row moves the others too.
        actionsWidth = qMax(actionsWidth, actionCell->minimumSizeHint().width());
        // As high as its lines need (an imported model has three), never lower than the
        // catalogue's rows.
        nameCell->ensurePolished();
        // The lower limit follows the scale, for example 68 at 100 percent and 102 at 150, while
        // the two hints can only raise it.
        modelTable->setRowHeight(tableRow, std::max({scaled(68), nameCell->sizeHint().height(),
                                                     actionCell->sizeHint().height()}));
    }
    // The actions keep the width they need at a larger scale, and the names the rest.
    modelTable->horizontalHeader()->resizeSection(3, qMax(216, actionsWidth + 12));

    // Only the label depends on running_backend. A click takes the same way through installModel
    // and sends the same request whether the model already runs or not.
    prepareModelButton->setText(
        !active.isEmpty() && !active.value(QStringLiteral("running_backend")).toString().isEmpty()
            ? uiText(QStringLiteral("Проверить запуск"))
            : uiText(QStringLiteral("Подготовить / запустить")));
    // Three cases, tested in this order: no catalogue row matches the selection, the selected
    // model is installed, or it is selected but its file is missing. The first test must come
    // first, since an empty row would otherwise read as a missing file with no name.
    if (active.isEmpty()) {
        setPill(activeModelBadge, uiText(QStringLiteral("Не выбрана")), QStringLiteral("neutral"));
        activeModelName->setText(uiText(QStringLiteral("Модель не выбрана")));
        activeModelDetails->setText(
            uiText(QStringLiteral("Выберите 9B или 27B, когда программа запустится.")));
    } else if (active.value(QStringLiteral("installed")).toBool(false)) {
        setPill(activeModelBadge, uiText(QStringLiteral("Установлена")), QString());
        activeModelName->setText(active.value(QStringLiteral("name")).toString());
        const QString origin = active.value(QStringLiteral("origin")).toString();
        activeModelDetails->setText(
            origin == QLatin1String("import") ? uiText(QStringLiteral("GGUF · свой файл"))
            : origin == QLatin1String("hub")
                ? uiText(QStringLiteral("GGUF · проверена по сайту моделей"))
                : uiText(QStringLiteral("GGUF · модель установлена")));
    } else {
        setPill(activeModelBadge, uiText(QStringLiteral("Не установлена")),
                QStringLiteral("warning"));
        activeModelName->setText(active.value(QStringLiteral("name")).toString());
        activeModelDetails->setText(
            uiText(QStringLiteral("Скачайте модель, чтобы начать проверку")));
    }
    // The total doubles as the test for installed models, so it is above 0 only if at least one
    // installed row gave a size.
    modelUsageLabel->setText(total > 0
                                 ? uiText(QStringLiteral("Использовано: %1")).arg(sizeText(total))
                                 : uiText(QStringLiteral("Установленные модели не обнаружены")));

    const QJsonObject device = host.snapshot().value(QStringLiteral("device")).toObject();
    // The engine names an undetected device with one of its sentences, shown in English too.
    const QJsonValue deviceName = device.value(QStringLiteral("name"));
    deviceNameLabel->setText(deviceName.isString()
                                 ? uiText(deviceName.toString())
                                 : uiText(QStringLiteral("Устройство ещё не определено")));
    deviceMemoryLabel->setText(device.value(QStringLiteral("memory_text")).toString());
    const QJsonValue message = device.value(QStringLiteral("message"));
    // The same engine message is shown here and in the compatibility panel; only the fallback
    // texts differ, a note on the automatic mode here and a call to run the diagnostics there.
    deviceModeHint->setText(
        message.isString()
            ? uiText(message.toString())
            : uiText(QStringLiteral("Режим «Авто» подбирает доступный способ ускорения.")));
    compatibilityText->setText(
        message.isString()
            ? uiText(message.toString())
            : uiText(QStringLiteral(
                  "Запустите диагностику, чтобы определить видеокарту и доступную память.")));
    // The device object's mode comes first, then the stored setting, then auto. An empty Snapshot
    // therefore checks the auto button instead of leaving none checked.
    QString mode = device.value(QStringLiteral("mode")).toString();
    if (mode.isEmpty()) {
        mode = host.snapshot()
                   .value(QStringLiteral("settings"))
                   .toObject()
                   .value(QStringLiteral("device"))
                   .toString();
    }
    if (mode.isEmpty()) {
        mode = QStringLiteral("auto");
    }
    // An exclusive group keeps one button checked; unchecking the one that is on needs the
    // group released for a moment.
    for (auto button = deviceButtons.cbegin(); button != deviceButtons.cend(); ++button) {
        QButtonGroup* group = button.value()->group();
        if (group != nullptr) {
            group->setExclusive(false);
        }
        // Each button is set by its own comparison, so the result does not depend on the order of
        // the map. A mode that matches no button leaves all of them unchecked.
        button.value()->setChecked(button.key() == mode);
        if (group != nullptr) {
            group->setExclusive(true);
        }
    }
}

// Offers only installed models and sends model_select for the one chosen. The busy test comes
// before the dialog, so the user is not asked for a choice whose request would then be refused.
void ModelsPage::chooseModel() {
    if (host.isBusy() || host.isApplying()) {
        return;
    }
    // This list is a copy, so the positions found after the dialog still fit it even if a new
    // Snapshot arrives while the dialog is open.
    const QList<QPair<QString, QString>> models = catalogueModels(host.snapshot(), true);
    if (models.isEmpty()) {
        host.setStatus(QStringLiteral("Установленных моделей нет. Выберите модель из каталога."));
        return;
    }
    const QString current = modelSelector->currentData().toString();
    QStringList names;
    for (const auto& model : models) {
        names.append(model.first);
    }
    bool confirmed = false;
    // The list is not editable, so the answer is one of `names`. A cancelled dialog can still
    // return a text, which is why `confirmed` is tested as well.
    const QString chosen =
        QInputDialog::getItem(host.dialogParent(), uiText(QStringLiteral("Выбор модели")),
                              uiText(QStringLiteral("Установленная модель:")), names,
                              initialChoice(models, current), false, &confirmed);
    if (!confirmed || chosen.isEmpty()) {
        return;
    }
    // The dialog gives back a name, and its position leads to the key because `names` was filled
    // in the order of `models`. If two models shared a name, the first would be taken. Picking the
    // current model again sends nothing.
    const qsizetype position = names.indexOf(chosen);
    if (position < 0 || models.at(position).second == current) {
        return;
    }
    host.requestAction(QStringLiteral("model_select"),
                       QJsonObject{{QStringLiteral("model"), models.at(position).second}});
}

// Asks first which catalogue model the file is meant to be, then for the file, and sends both in
// one request. Models that are not installed are offered too, as adding one is the purpose here.
// Leaving either dialog ends the import without a message.
void ModelsPage::importModel() {
    const QList<QPair<QString, QString>> models = catalogueModels(host.snapshot(), false);
    if (models.isEmpty()) {
        return;
    }
    QStringList names;
    for (const auto& model : models) {
        names.append(model.first);
    }
    bool confirmed = false;
    const QString chosen = QInputDialog::getItem(
        host.dialogParent(), uiText(QStringLiteral("Добавить файл модели")),
        uiText(QStringLiteral("Какой модели из каталога соответствует файл?")), names,
        initialChoice(models, modelSelector->currentData().toString()), false, &confirmed);
    if (!confirmed) {
        return;
    }
    const qsizetype position = names.indexOf(chosen);
    if (position < 0) {
        return;
    }
    const QString path = chooseOpenFile(host.dialogParent(),
                                        uiText(QStringLiteral("Выберите GGUF выбранной модели")),
                                        uiText(QStringLiteral("Модель GGUF (*.gguf)")));
    // An empty path means that no file was chosen, so no request goes out.
    if (path.isEmpty()) {
        return;
    }
    host.requestAction(QStringLiteral("model_import"),
                       QJsonObject{{QStringLiteral("model"), models.at(position).second},
                                   {QStringLiteral("path"), path}});
}

// `name` serves only the question, while the request carries the key. The row is not touched here:
// the table changes when updateModelsView next runs with a Snapshot that no longer lists the model
// as installed.
void ModelsPage::confirmModelRemoval(const QString& key, const QString& name) {
    const auto answer = QMessageBox::question(
        host.dialogParent(), uiText(QStringLiteral("Удаление модели")),
        uiText(QStringLiteral("Удалить установленный файл %1? При необходимости его можно будет "
                              "скачать снова."))
            .arg(name),
        QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        host.requestAction(QStringLiteral("model_remove"),
                           QJsonObject{{QStringLiteral("model"), key}});
    }
}
