#include "ui_language.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace {

// Constant-initialised, so it reads "ru" before any code of the program runs.
QString &currentUiLanguage() {
    static QString language = QStringLiteral("ru");
    return language;
}

QSettings openSettingsStore() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Palvenor"),
                     QStringLiteral("Ondrivel"));
}

bool isUiLanguage(const QString &language) {
    return language == QLatin1String("ru") || language == QLatin1String("en");
}

} // namespace

void loadUiLanguage() {
    const QString stored =
        openSettingsStore().value(QStringLiteral("ui_language")).toString().toLower();
    if (isUiLanguage(stored)) {
        currentUiLanguage() = stored;
        return;
    }
    currentUiLanguage() = QLocale::system().language() == QLocale::Russian ? QStringLiteral("ru")
                                                                           : QStringLiteral("en");
}

QString uiLanguage() {
    return currentUiLanguage();
}

QLocale localeFor() {
    return currentUiLanguage() == QLatin1String("ru") ? QLocale(QStringLiteral("ru_RU"))
                                                      : QLocale(QStringLiteral("en_US"));
}

void saveUiLanguage(const QString &language) {
    if (!isUiLanguage(language)) {
        return;
    }
    QSettings store = openSettingsStore();
    store.setValue(QStringLiteral("ui_language"), language);
    store.sync();
}

void setUiLanguage(const QString &language) {
    if (isUiLanguage(language)) {
        currentUiLanguage() = language;
    }
}

QHash<QString, QString> loadEnglishDictionary() {
    QHash<QString, QString> dictionary;
    QFile file(QStringLiteral(":/ui/i18n/en.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return dictionary;
    }
    const QJsonObject members = QJsonDocument::fromJson(file.readAll()).object();
    for (auto member = members.begin(); member != members.end(); ++member) {
        dictionary.insert(member.key(), member.value().toString());
    }
    return dictionary;
}

QString uiText(const QString &text) {
    if (currentUiLanguage() != QLatin1String("en")) {
        return text;
    }
    // Filled once, on the first lookup in English mode; read-only afterwards.
    static const QHash<QString, QString> englishDictionary = loadEnglishDictionary();
    const auto found = englishDictionary.constFind(text);
    return found == englishDictionary.constEnd() ? text : found.value();
}
