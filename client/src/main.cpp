// ondrivel: the desktop client. Settles the interface language, builds the window and the
// engine bridge, and starts the engine once the event loop runs.
#include "main_window.hpp"
#include "style.hpp"
#include "ui_language.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QTranslator>

// Q_INIT_RESOURCE cannot be used inside a namespace, so it has a plain function of its own.
static void registerResources() {
    Q_INIT_RESOURCE(ui);
}

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    registerResources();

    // The option is read by hand after the saved language, which it replaces and overwrites. This
    // must come before the parser, whose description already goes through uiText.
    loadUiLanguage();
    const QString optionPrefix = QStringLiteral("--ui-language=");
    for (const QString& argument : QCoreApplication::arguments()) {
        if (argument.startsWith(optionPrefix)) {
            const QString language = argument.mid(optionPrefix.size()).toLower();
            if (language == QLatin1String("ru") || language == QLatin1String("en")) {
                saveUiLanguage(language);
                setUiLanguage(language);
            }
        }
    }
    QLocale::setDefault(localeFor());

    // Lives in main's frame because Qt does not take ownership of a translator; it has to last
    // until runClient returns.
    QTranslator translator;
    installQtTranslations(translator);

    QCoreApplication::setApplicationName(QStringLiteral("Ondrivel"));
    QCoreApplication::setOrganizationName(QStringLiteral("Palvenor"));
    QApplication::setWindowIcon(appIcon());

    QCommandLineParser parser;
    parser.setApplicationDescription(uiText(QStringLiteral("Ондривел")));
    parser.addHelpOption();
    parser.addOption(QCommandLineOption(QStringLiteral("ui-language"),
                                        QStringLiteral("Set the application's UI language to ru "
                                                       "or en."),
                                        QStringLiteral("ru|en")));
    // process() ends the program at an unknown option, so ui-language is declared above even
    // though its value has already been used.
    parser.process(application);

    return runClient(QCoreApplication::applicationDirPath());
}
