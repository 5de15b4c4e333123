// client_screenshots: renders the window with sample Snapshots and saves its pages as PNG
// files, so the look of the client can be checked by eye (scripts/screenshots runs it under a
// virtual display). Arguments: --language ru|en and --output <folder>.
#include "main_window.hpp"
#include "support/sample_snapshots.hpp"
#include "ui_language.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QListWidget>
#include <QPixmap>
#include <QTest>

#include <cstdio>

static void registerResources() {
    Q_INIT_RESOURCE(ui);
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    registerResources();
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("language"), QStringLiteral("ru or en"),
                      QStringLiteral("language"), QStringLiteral("ru")});
    parser.addOption({QStringLiteral("output"), QStringLiteral("folder for the PNG files"),
                      QStringLiteral("folder"), QStringLiteral(".")});
    parser.process(application);
    const QString language = parser.value(QStringLiteral("language"));
    setUiLanguage(language);
    QLocale::setDefault(localeFor());
    const QDir output(parser.value(QStringLiteral("output")));

    MainWindow window;
    window.resize(1480, 940);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "the window was not shown\n");
        return 1;
    }
    QJsonObject snapshot = samples::checked();
    snapshot.insert(QStringLiteral("status_message"),
                    QStringLiteral("Проверка завершена: 5 титров, 2 предложения."));
    window.applySnapshot(snapshot);

    const auto save = [&](const QString& page) {
        window.showPage(page);
        QTest::qWait(150);
        const QString path =
            output.filePath(page + QStringLiteral("_") + language + QStringLiteral(".png"));
        if (!window.grab().save(path)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return true;
    };
    bool saved = save(QStringLiteral("check"));
    saved = save(QStringLiteral("models")) && saved;
    saved = save(QStringLiteral("settings")) && saved;
    saved = save(QStringLiteral("help")) && saved;
    return saved ? 0 : 1;
}
