// client_screenshots: renders the window with sample Snapshots and saves its pages and its
// review dialogs as PNG files, so the look of the client can be checked by eye
// (scripts/screenshots runs it under a virtual display of the size to check).
// Arguments: --language ru|en, --scale 100|110|125|150, --output <folder>, --tag <name>.
#include "check_page.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "support/sample_snapshots.hpp"
#include "ui_language.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <functional>

// Drives one real window through a fixed sequence of states and writes a picture of each, from the
// checked titles through the dialogs and a running check to an applied result. The steps share
// that window and build on each other: a selected row, an opened page or a busy flag stays until a
// later step changes it, so their order matters. Data enters as JSON through the window's own
// entry points, with the sample titles edited first. Pictures of the window go through shot, modal
// dialogs through saveDialog, and both end in savePixmap. A failed picture doesn't stop the run,
// but it makes the exit code 1.
static void registerResources() {
    // Q_INIT_RESOURCE declares an outside function, so it can't be used inside a namespace; that
    // is why this wrapper stands before the anonymous one.
    Q_INIT_RESOURCE(ui);
}

namespace {

// The image format follows the file extension in the path. Saving creates no folders, so the
// target folder has to exist already. Written paths go to stdout and failures to stderr, which
// keeps stdout a plain list of the files made.
bool savePixmap(const QPixmap& pixmap, const QString& path) {
    if (!pixmap.save(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// Runs `open`, which shows a modal dialog, and saves that dialog once it is on screen.
bool saveDialog(const std::function<void()>& open, const QString& path) {
    // Stays false when open returns without a modal widget having been seen, so a dialog that
    // never appeared counts as a failed picture.
    bool saved = false;
    QTimer poll;
    poll.setInterval(20);
    // A modal dialog holds open() in its own event loop, so the picture has to be taken from a
    // timer firing inside that loop. The captured locals outlive the connection because poll is
    // destroyed when this function returns.
    QObject::connect(&poll, &QTimer::timeout, [&poll, &saved, &path] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        // qWait below processes events, so a timer still running would enter this handler again
        // and capture the same dialog twice.
        poll.stop();
        QTest::qWait(150);
        saved = savePixmap(modal->grab(), path);
        // Rejecting ends the dialog as cancelled, which lets open() return without an accepted
        // answer.
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    });
    // Must start before open(), which may not return until the handler has closed the dialog.
    poll.start();
    open();
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    registerResources();
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("language"), QStringLiteral("ru or en"),
                      QStringLiteral("language"), QStringLiteral("ru")});
    parser.addOption({QStringLiteral("scale"), QStringLiteral("interface scale in percent"),
                      QStringLiteral("percent"), QStringLiteral("100")});
    parser.addOption({QStringLiteral("output"), QStringLiteral("folder for the PNG files"),
                      QStringLiteral("folder"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("tag"), QStringLiteral("added to every file name"),
                      QStringLiteral("name"), QString()});
    parser.process(application);
    const QString language = parser.value(QStringLiteral("language"));
    // Language, locale and Qt's translations are set before the window is built. The translator is
    // declared before the window too, so it is destroyed after it.
    setUiLanguage(language);
    QLocale::setDefault(localeFor());
    QTranslator translator;
    installQtTranslations(translator);
    // The file dialogs open in a documents folder of sample entries, and the folder they
    // remember stays out of the user's own settings.
    QTemporaryDir home;
    const QDir documents(home.filePath(QStringLiteral("Documents")));
    // mkpath also creates the missing Documents parent, so the files below have a folder to go
    // into.
    documents.mkpath(QStringLiteral("Проекты"));
    for (const char* name : {"title_review_monday.json", "Фильм о реке.drp"}) {
        QFile file(documents.filePath(QString::fromUtf8(name)));
        if (file.open(QIODevice::WriteOnly)) {
            file.write("{}");
        }
    }
    // Set before the window exists, so that home and settings lookups from then on resolve inside
    // the temporary folder, including QDir::home() further down.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    const QDir output(parser.value(QStringLiteral("output")));
    // With language ru and tag small the suffix is "_ru_small", and the check page is saved as
    // check_ru_small.png.
    QString suffix = QStringLiteral("_") + language;
    if (!parser.value(QStringLiteral("tag")).isEmpty()) {
        suffix += QStringLiteral("_") + parser.value(QStringLiteral("tag"));
    }

    // The window sizes itself to the screen, as it does for the user.
    MainWindow window;
    window.show();
    // Waits for the window system to expose the window; without that the run ends here with code 1
    // and no pictures.
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    const int scale = parser.value(QStringLiteral("scale")).toInt();
    // The scale reaches the window inside the snapshot, so a full snapshot built later has to pass
    // through here as well to keep the same size.
    const auto scaled = [scale](const QJsonObject& snapshot) {
        return samples::atScale(snapshot, scale);
    };
    QList<samples::Title> titles = samples::checkedTitles();
    // The two long texts differ in one letter near the end, "канце" against "конце", so the
    // correction falls on a late line of the entry.
    titles.append({QStringLiteral("t6"),
                   QStringLiteral("Длинный титр с правкой почти в самом канце, который занимает "
                                  "в списке несколько строк и показывает место исправления"),
                   QStringLiteral("Длинный титр с правкой почти в самом конце, который занимает "
                                  "в списке несколько строк и показывает место исправления"),
                   QStringLiteral("ok"), QStringLiteral("pending"), true, QStringLiteral("S1"),
                   1020});
    // The failed titles carry the check's own wording.
    titles[2].explanation = QStringLiteral("Проверка не подтверждена. Попыток: 3. Поле decision "
                                           "должно быть unchanged или corrected.");
    titles[4].explanation =
        QStringLiteral("Проверка не подтверждена. Попыток: 3. Модель вернула не JSON; "
                       "предложение отклонено.");
    QJsonObject snapshot = scaled(samples::withTitles(titles, true));
    // The catalogue table shows a model file the user added and one verified against the hub.
    snapshot.insert(
        QStringLiteral("models"),
        QJsonArray{samples::modelRow(QStringLiteral("27b"), true, false, QStringLiteral("import")),
                   samples::modelRow(QStringLiteral("9b"), true, true, QStringLiteral("hub"))});
    snapshot.insert(QStringLiteral("status_message"),
                    QStringLiteral("Проверено 4/6. Предложений: 3."));
    window.applySnapshot(snapshot);

    // Captures whatever the window shows now. The wait lets pending layout and painting finish
    // after the preceding change.
    const auto shot = [&](const QString& name) {
        QTest::qWait(150);
        return savePixmap(window.grab(), output.filePath(name + suffix + QStringLiteral(".png")));
    };
    // The page key is also the start of the file name.
    const auto save = [&](const QString& page) {
        window.showPage(page);
        return shot(page);
    };
    bool saved = save(QStringLiteral("check"));
    // The call stands left of && on purpose: with saved first, one failure would skip the
    // remaining pictures.
    saved = save(QStringLiteral("models")) && saved;
    // The catalogue table, below the first view of a small screen.
    window.findChild<QScrollArea*>(QStringLiteral("scroll_models"))
        ->ensureWidgetVisible(window.modelsPage->modelTable);
    saved = shot(QStringLiteral("models_table")) && saved;
    saved = save(QStringLiteral("settings")) && saved;
    saved = save(QStringLiteral("help")) && saved;
    // The remaining pictures all show the check page or dialogs opened from it.
    window.showPage(QStringLiteral("check"));

    // The model selector's list, open.
    window.checkPage->modelSelector->showPopup();
    QTest::qWait(200);
    // The open list is a top-level window of its own, so grabbing the main window would leave it
    // out.
    saved = savePixmap(
                window.checkPage->modelSelector->view()->window()->grab(),
                output.filePath(QStringLiteral("combo_popup") + suffix + QStringLiteral(".png"))) &&
            saved;
    window.checkPage->modelSelector->hidePopup();

    // A failed title with the checker's reason opened.
    window.checkPage->titleList->setCurrentRow(4);
    window.checkPage->detailsToggle->setChecked(true);
    saved = shot(QStringLiteral("check_failed")) && saved;
    // Closed again so that the later pictures don't inherit the opened details.
    window.checkPage->detailsToggle->setChecked(false);

    saved = saveDialog(
                [&window] { window.checkPage->partialReview(); },
                output.filePath(QStringLiteral("checklist") + suffix + QStringLiteral(".png"))) &&
            saved;
    saved = saveDialog(
                [&window] { window.checkPage->exportReport(); },
                output.filePath(QStringLiteral("file_dialog") + suffix + QStringLiteral(".png"))) &&
            saved;
    // The question before a new scan throws the review away.
    saved =
        saveDialog(
            [&window] { window.findChild<QPushButton*>(QStringLiteral("scanButton"))->click(); },
            output.filePath(QStringLiteral("review_loss") + suffix + QStringLiteral(".png"))) &&
        saved;

    // A check in progress: three titles answered, three still being checked.
    QList<samples::Title> running = titles;
    // With six titles, indexes 3, 4 and 5 lose their answers and 0 to 2 keep theirs, which agrees
    // with the 3 of 6 reported below. running is a separate copy, so titles keeps its values.
    for (qsizetype index = 3; index < running.size(); ++index) {
        running[index].status = QStringLiteral("checking");
        running[index].proposed.clear();
        running[index].review.clear();
        running[index].explanation.clear();
    }
    running[0].review = QStringLiteral("pending");
    window.setBusy(true, QStringLiteral("Проверяю титры…"));
    window.applySnapshot(scaled(samples::withTitles(running)));
    window.handleEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("progress")},
                                   {QStringLiteral("current"), 3},
                                   {QStringLiteral("total"), 6},
                                   {QStringLiteral("message"), QStringLiteral("Проверено 3/6")}});
    // Index 3 is the first title still being checked.
    window.checkPage->titleList->setCurrentRow(3);
    saved = shot(QStringLiteral("check_progress")) && saved;
    // Ends the busy state before the apply result is handed over.
    window.setBusy(false);

    // After an apply into a corrected copy in the editor.
    QList<samples::Title> applied =
        samples::checkedTitles(QStringLiteral("applied"), QStringLiteral("applied"), false);
    QJsonObject appliedSnapshot = scaled(samples::withTitles(applied));
    // toObject returns a copy, so the renamed project has to be inserted back to take effect.
    QJsonObject project = appliedSnapshot.value(QStringLiteral("project")).toObject();
    project.insert(QStringLiteral("name"), QStringLiteral("Фильм о реке [проверена орфография]"));
    appliedSnapshot.insert(QStringLiteral("project"), project);
    appliedSnapshot.insert(QStringLiteral("status_message"),
                           QStringLiteral("Применено исправлений: 2. Исходный проект сохранён."));
    const QString backups = QDir::home().filePath(QStringLiteral("Ondrivel_Backups"));
    // The result carries its snapshot with it, so applySnapshot isn't called separately here. The
    // corrected project name repeats the name given to the snapshot's project, and the backup
    // paths are only text: nothing here creates those files.
    window.handleResult(
        QStringLiteral("apply"),
        QJsonObject{
            {QStringLiteral("ok"), true},
            {QStringLiteral("message"),
             QStringLiteral("Применено исправлений: 2. Исходный проект сохранён.")},
            {QStringLiteral("snapshot"), appliedSnapshot},
            {QStringLiteral("apply_result"),
             QJsonObject{{QStringLiteral("corrected_project"),
                          QStringLiteral("Фильм о реке [проверена орфография]")},
                         {QStringLiteral("original_project"), QStringLiteral("Фильм о реке")},
                         {QStringLiteral("active_timeline"), QStringLiteral("Монтаж 3")},
                         {QStringLiteral("edited_titles"), 2},
                         {QStringLiteral("backup_drp"),
                          backups + QStringLiteral("/Фильм о реке_20250301_101500.drp")},
                         {QStringLiteral("corrected_drp"),
                          backups + QStringLiteral("/Фильм о реке_20250301_101500__corrected.drp")},
                         {QStringLiteral("original_retained"), true}}}});
    window.checkPage->titleList->setCurrentRow(0);
    saved = shot(QStringLiteral("check_applied")) && saved;
    return saved ? 0 : 1;
}
