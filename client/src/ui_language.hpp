// Interface language: the process-wide language ("ru" or "en"), the settings store that
// remembers it, and uiText, the one lookup every interface text of the client goes through.
#pragma once

#include <QHash>
#include <QLocale>
#include <QString>

class QTranslator;

// Sets the language from the stored `ui_language` (lower-cased), else from the system locale.
void loadUiLanguage();
// Returns the language in force, "ru" or "en".
QString uiLanguage();
// Returns ru_RU for "ru", en_US otherwise.
QLocale localeFor();
// Stores `language` as `ui_language` when it is exactly "ru" or "en"; ignores anything else.
void saveUiLanguage(const QString& language);
// Makes `language` the language in force when it is exactly "ru" or "en"; ignores anything else.
void setUiLanguage(const QString& language);
// Returns the Russian-to-English dictionary of ":/ui/i18n/en.json"; empty when unreadable.
QHash<QString, QString> loadEnglishDictionary();
// In Russian, loads Qt's own Russian texts ("qtbase_ru", from the program's "translations"
// folder, else Qt's) into `translator` and installs it; nothing in English or when neither
// folder has them.
void installQtTranslations(QTranslator& translator);
// Returns the text to show for a Russian interface text: in English mode its English text when
// the dictionary has it, else, for a sentence built with values, the English of the pattern
// that fits it ("Проверено %1/%2") with the values kept; else the text unchanged.
QString uiText(const QString& text);
