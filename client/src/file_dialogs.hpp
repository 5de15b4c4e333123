// The program's file dialogs: Qt's own dialog, opened in the folder the user chose last (the
// user's documents the first time), with columns wide enough to read and folder and file types
// named in the interface language; and the opening of a folder in the desktop's file manager.
#pragma once

#include <QString>

class QWidget;

// Asks for a new file to write; `suggested` is the name filled in, `suffix` (".drp") is
// appended unless the chosen name ends with it in any letter case. Returns the empty text when
// the user cancels.
QString chooseSaveFile(QWidget* parent, const QString& caption, const QString& suggested,
                       const QString& filter, const QString& suffix);
// Asks for an existing file to read. Returns the empty text when the user cancels.
QString chooseOpenFile(QWidget* parent, const QString& caption, const QString& filter);
// Returns the folder a file dialog opens in: the folder of the last file chosen when it still
// exists, else the user's documents, else the home folder.
QString fileDialogFolder();
// Opens `folder` in the desktop's file manager. Returns the empty text when it was handed over,
// else a sentence (through uiText) that names the folder's path, so the user can go there.
QString openFolder(const QString& folder);
