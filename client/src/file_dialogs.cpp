/*
 * Asks the user for files and hands folders to the desktop. Both choosers create a dialog in the
 * starting folder, let prepare switch it to Qt's own widgets, set its mode and pass it to run,
 * which sizes it, waits for the answer and stores the chosen file's folder in the user's settings
 * for the next dialog. prepare has to come before run, because the sizing looks for widgets that a
 * native dialog would not have.
 */
#include "file_dialogs.hpp"

#include "ui_language.hpp"

#include <QAbstractItemView>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>

namespace {

const QString LAST_FOLDER_KEY = QStringLiteral("last_folder");

// Each call opens the store anew, and destroying the returned object writes out any change.
QSettings settingsStore() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Palvenor"),
                     QStringLiteral("Ondrivel"));
}

// Qt names the types of the list's entries with texts of its own that its Russian catalogue
// does not carry; these speak the interface language.
class TypeNames : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override {
        if (info.isDir()) {
            return uiText(QStringLiteral("Папка"));
        }
        // Only the part after the last dot counts: "a.tar.gz" is shown with GZ.
        const QString suffix = info.suffix();
        return suffix.isEmpty() ? uiText(QStringLiteral("Файл"))
                                : uiText(QStringLiteral("Файл %1")).arg(suffix.toUpper());
    }
};

// Stores the folder, not the file: for /home/u/a.drp it keeps /home/u.
void remember(const QString& path) {
    if (!path.isEmpty()) {
        settingsStore().setValue(LAST_FOLDER_KEY, QFileInfo(path).absolutePath());
    }
}

// Sizes the dialog and its detail columns so that names, sizes, types and dates read whole.
void makeReadable(QFileDialog& dialog) {
    const QFontMetrics metrics(dialog.font());
    QSize size(metrics.averageCharWidth() * 110, metrics.height() * 30);
    if (const QScreen* screen = dialog.screen()) {
        // Caps the size at nine tenths of the usable screen: 1000 by 800 allows 900 by 720.
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    }
    dialog.resize(size);
    // The places on the left read whole as well.
    if (auto* panes = dialog.findChild<QSplitter*>(QStringLiteral("splitter"))) {
        // With characters 7 pixels wide, the dialog is 770 wide, the places get 168 and the list
        // 602.
        const int places = metrics.averageCharWidth() * 24;
        panes->setSizes({places, size.width() - places});
    }
    for (QTreeView* view : dialog.findChildren<QTreeView*>()) {
        QHeaderView* header = view->header();
        // Otherwise the last column would take spare width that should go to the names in column
        // 0.
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
        header->setMinimumSectionSize(metrics.horizontalAdvance(QStringLiteral("0000000")));
    }
}

// Qt's own dialog, which builds its widgets as soon as it is asked for.
void prepare(QFileDialog& dialog) {
    // Static because the dialog does not own its icon provider, which must outlive it.
    static TypeNames typeNames;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&typeNames);
    dialog.setViewMode(QFileDialog::Detail);
}

QString run(QFileDialog& dialog) {
    makeReadable(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return QString();
    }
    const QString path = dialog.selectedFiles().constFirst();
    remember(path);
    return path;
}

} // namespace

QString fileDialogFolder() {
    const QString last = settingsStore().value(LAST_FOLDER_KEY).toString();
    // The stored folder may have been deleted or be on a drive that is gone, so it is checked on
    // each call.
    if (!last.isEmpty() && QFileInfo(last).isDir()) {
        return last;
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) {
        return documents;
    }
    return QDir::homePath();
}

QString chooseSaveFile(QWidget* parent, const QString& caption, const QString& suggested,
                       const QString& filter, const QString& suffix) {
    QFileDialog dialog(parent, caption, fileDialogFolder(), filter);
    prepare(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(suggested);
    QString path = run(dialog);
    if (!path.isEmpty() && !path.endsWith(suffix, Qt::CaseInsensitive)) {
        path += suffix;
    }
    return path;
}

QString chooseOpenFile(QWidget* parent, const QString& caption, const QString& filter) {
    QFileDialog dialog(parent, caption, fileDialogFolder(), filter);
    prepare(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // The dialog then accepts only the name of a file that exists.
    dialog.setFileMode(QFileDialog::ExistingFile);
    return run(dialog);
}

QString openFolder(const QString& folder) {
    // The path comes from the engine: only an existing folder goes to the desktop.
    const QString shown = QDir::toNativeSeparators(folder);
    if (!QFileInfo(folder).isDir()) {
        return uiText(QStringLiteral("Папка не найдена: %1")).arg(shown);
    }
    // fromLocalFile keeps characters such as # as part of the path, where parsing the text as a
    // URL would cut it there.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        return uiText(QStringLiteral("Файловый менеджер не открылся. Папка: %1")).arg(shown);
    }
    return QString();
}
