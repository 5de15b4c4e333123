// The widget kit: the small building functions every page and the window use, so that pages
// need nothing of the window to build themselves. Styling goes through boolean dynamic
// properties that the global style sheet selects on.
#pragma once

#include <QLabel>
#include <QList>
#include <QString>

class QBoxLayout;
class QFrame;
class QPushButton;
class QVBoxLayout;
class QWidget;

// Returns a plain-text label; `property`, when given, is set to boolean true.
QLabel* makeLabel(const QString& text, const char* property = nullptr);
// Returns `label` with word wrap turned on.
QLabel* wrapped(QLabel* label);
// Returns a frame with property "panel" (or "subpanel" when `sub`) and an optional name.
QFrame* makePanel(const QString& objectName = QString(), bool sub = false);
// Installs a vertical layout on `widget` with one margin on all sides and `spacing`.
QVBoxLayout* makeVBox(QWidget* widget, int margin, int spacing);
// Names `page` "pageContent", adds the heading row (labels "pageHeading" and
// "pageDescription") and returns the page's main layout.
QVBoxLayout* beginPage(QWidget* page, const QString& heading, const QString& description,
                       QWidget* headerWidget = nullptr);
// Returns a one-pixel separator line.
QFrame* makeSeparator();
// Returns a push button with a pointing-hand cursor; `primary` sets the "primary" property.
QPushButton* makeButton(const QString& text, const QString& objectName, bool primary = false);
// Returns the width `layout` needs to keep its parts side by side.
int sideBySideWidth(const QBoxLayout* layout);
// Returns the width `widgets` need in rows of two: each column as wide as the widest minimum
// of its widgets, with `spacing` between the two.
int twoColumnWidth(const QList<QWidget*>& widgets, int spacing);
// Lays the parts of `layout` side by side, or one above the other.
void arrangeSideBySide(QBoxLayout* layout, bool sideBySide);
// Lays the parts of `layout` side by side when `width` pixels hold them, else one above the
// other.
void fitSideBySide(QBoxLayout* layout, int width);
// Shows `text` in a pill label with a tone ("" green, "neutral", "warning", "error").
void setPill(QLabel* label, const QString& text, const QString& tone);
// Evaluates the style sheet's property selectors of `widget` again after a property changed.
void repolish(QWidget* widget);

// A one-line label that shows as much of its text as fits, ending in "…"; it never asks for
// more width than a few characters.
class ElidedLabel : public QLabel {
public:
    ElidedLabel();

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
