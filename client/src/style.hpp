// The client's look: the global style sheet, its interface scale, the painted line icons and
// the program icon.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QAbstractButton;
class QLabel;
class QWidget;

// Returns the window's style sheet at scale 100.
QString styleSheetText();
// Rewrites the window's style sheet (every length in whole pixels), sidebar width, title-bar
// height and the line icons of setLineIcon for `percent` (100, 110, 125 or 150; anything else
// counts as 100) and records it in `uiScale`; does nothing when that scale is in force already.
void applyUiScale(QWidget* window, int& uiScale, int percent);
// Returns the line icon `name` drawn in `colour` on a pixmap of 2 x size pixels square; an
// unknown name gives a transparent icon.
QIcon lineIcon(const QString& name, const QColor& colour, int size);
// Returns the program icon, one 64 x 64 pixmap.
QIcon appIcon();
// Gives `button` the line icon `name` shown at `shown` pixels (`size` when 0), and `label` its
// pixmap at `size`; both are drawn again at every interface scale (applyUiScale).
void setLineIcon(QAbstractButton* button, const QString& name, const QColor& colour, int size,
                 int shown = 0);
void setLineIcon(QLabel* label, const QString& name, const QColor& colour, int size);
// Keeps the buttons of every message box opened over `window` whole: Qt makes a box no wider
// than the screen less 480 pixels, which the row of buttons outgrows at a larger scale, and
// then squeezes the buttons through their captions. Such a box is widened to its buttons
// (within the screen).
void keepMessageBoxButtonsWhole(QWidget* window);
