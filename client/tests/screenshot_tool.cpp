// client_screenshots: renders the window with sample Snapshots and saves its pages and its
// review dialogs as PNG files, so the look of the client can be checked by eye
// (scripts/screenshots runs it under a virtual display of the size to check).
// Arguments: --language ru|en, --scale 100|110|125|150, --output <folder>, --tag <name>.
#include "check_page.hpp"
#include "main_window.hpp"
#include "support/sample_snapshots.hpp"
#include "ui_language.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

static void registerResources() {
    Q_INIT_RESOURCE(ui);
}

namespace {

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
    bool saved = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&poll, &saved, &path] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        poll.stop();
        QTest::qWait(150);
        saved = savePixmap(modal->grab(), path);
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
    });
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
    setUiLanguage(language);
    QLocale::setDefault(localeFor());
    const QDir output(parser.value(QStringLiteral("output")));
    QString suffix = QStringLiteral("_") + language;
    if (!parser.value(QStringLiteral("tag")).isEmpty()) {
        suffix += QStringLiteral("_") + parser.value(QStringLiteral("tag"));
    }

    // The window sizes itself to the screen, as it does for the user.
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    QList<samples::Title> titles = samples::checkedTitles();
    titles.append({QStringLiteral("t6"),
                   QStringLiteral("Длинный титр с правкой почти в самом канце, который занимает "
                                  "в списке несколько строк и показывает место исправления"),
                   QStringLiteral("Длинный титр с правкой почти в самом конце, который занимает "
                                  "в списке несколько строк и показывает место исправления"),
                   QStringLiteral("ok"), QStringLiteral("pending"), true, QStringLiteral("S1"),
                   1020});
    QJsonObject snapshot = samples::withTitles(titles, true);
    QJsonObject settings = snapshot.value(QStringLiteral("settings")).toObject();
    settings.insert(QStringLiteral("scale"), parser.value(QStringLiteral("scale")).toInt());
    snapshot.insert(QStringLiteral("settings"), settings);
    snapshot.insert(QStringLiteral("status_message"),
                    QStringLiteral("Найдено текстовых полей: 6. Можно запускать проверку."));
    window.applySnapshot(snapshot);

    const auto save = [&](const QString& page) {
        window.showPage(page);
        QTest::qWait(150);
        return savePixmap(window.grab(), output.filePath(page + suffix + QStringLiteral(".png")));
    };
    bool saved = save(QStringLiteral("check"));
    saved = save(QStringLiteral("models")) && saved;
    saved = save(QStringLiteral("settings")) && saved;
    saved = save(QStringLiteral("help")) && saved;
    window.showPage(QStringLiteral("check"));
    saved = saveDialog(
                [&window] { window.checkPage->partialReview(); },
                output.filePath(QStringLiteral("checklist") + suffix + QStringLiteral(".png"))) &&
            saved;
    saved = saveDialog(
                [&window] { window.checkPage->exportReport(); },
                output.filePath(QStringLiteral("file_dialog") + suffix + QStringLiteral(".png"))) &&
            saved;
    return saved ? 0 : 1;
}
