// Sections: the style sheet; the interface scale; message boxes; the line icons; the program icon.
#include "style.hpp"

#include <QAbstractButton>
#include <QChildEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QtMath>

#include <cmath>

// Returns the sheet at 100 %. applyUiScale rewrites each number directly followed by px, so a
// length that should grow with the interface must be written that way; font weights, gradient
// stops and colours carry no unit and stay as they are. Rules pick widgets by object name or by
// dynamic property, such as primary or chip. Qt evaluates property selectors when it polishes a
// widget, so a property changed later shows only after the widget is polished again.
QString styleSheetText() {
    return QStringLiteral(R"(
* { font-family: "Segoe UI", "Noto Sans", sans-serif; font-size: 13px; color: #eaf3ff; }
QMainWindow, #centralRoot { background: #091321; }
#titleBar { background: #152135; border-bottom: 1px solid #2b3c52; }
#appName { font-size: 14px; font-weight: 600; }
#minimizeButton, #maximizeButton, #closeButton { background: transparent; border: none; border-radius: 5px; padding: 0px; color: #bdd0e4; font-size: 21px; }
#minimizeButton:hover, #maximizeButton:hover { background: #2a3e58; }
#closeButton:hover { background: #a53b4a; color: white; }
#sidebar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #101c2d, stop:1 #0b1728); border-right: 1px solid #233951; }
#navHeading { font-size: 10px; letter-spacing: 1px; color: #7b98b9; font-weight: 600; }
QPushButton[nav="true"] { text-align: left; padding: 13px 15px; border: 1px solid transparent; background: transparent; border-radius: 9px; font-size: 14px; font-weight: 600; color: #c7d6e9; }
QPushButton[nav="true"]:hover { background: #172b43; }
QPushButton[nav="true"]:checked { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #194b84, stop:1 #153457); border: 1px solid #28598f; color: white; }
QPushButton[nav="true"]:focus { border: 1px solid #5f9be5; }
QPushButton[nav="true"]:checked:focus { border-color: #a9d2ff; }
#sidebarHint { background: #102138; border: 1px solid #29445f; border-radius: 10px; }
QScrollArea, #pageStack, #pageContent { background: transparent; border: none; }
QScrollBar:vertical { background: #0d1827; width: 9px; margin: 2px; }
QScrollBar::handle:vertical { background: #33506e; border-radius: 3px; min-height: 32px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QScrollBar:horizontal { background: #0d1827; height: 9px; margin: 2px; }
QScrollBar::handle:horizontal { background: #33506e; border-radius: 3px; min-width: 32px; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; }
QLabel { background: transparent; }
QLabel[heading="true"] { font-size: 27px; font-weight: 700; }
QLabel[section="true"] { font-size: 15px; font-weight: 600; }
QLabel[dim="true"] { color: #8ca2bc; font-size: 12px; }
QLabel[small="true"] { color: #a5bbd1; font-size: 11px; }
QLabel[pill="true"] { background: #173e33; border: 1px solid #276550; border-radius: 7px; padding: 7px 11px; color: #80e7b7; font-size: 11px; font-weight: 600; }
QLabel[pill="true"][tone="neutral"] { background: #1b2f46; border-color: #35516b; color: #b7cce0; }
QLabel[pill="true"][tone="warning"] { background: #3b3024; border-color: #665138; color: #eac884; }
QLabel[pill="true"][tone="error"] { background: #442b3c; border-color: #815163; color: #ffb8c7; }
QFrame[panel="true"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #152438, stop:1 #111f32); border: 1px solid #294059; border-radius: 12px; }
QFrame[subpanel="true"] { background: #102033; border: 1px solid #2d435b; border-radius: 9px; }
#settingsSafetyNote { background: #122d4b; border: 1px solid #315a80; border-radius: 8px; }
#activeModelBadge { padding: 6px 10px; }
#checkModeExplanation { padding-left: 4px; }
QPushButton { background: #1b2e45; color: #e3effb; border: 1px solid #3d5772; border-radius: 8px; padding: 9px 14px; min-height: 17px; font-weight: 600; }
QPushButton:hover { background: #274360; border-color: #5381b2; }
QPushButton:pressed { background: #194572; }
QPushButton:focus { border-color: #75b3ff; }
QPushButton:disabled { color: #6d8198; background: #142235; border-color: #283b52; }
QPushButton[primary="true"] { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #3587e4, stop:1 #246cc8); border-color: #4d9df6; color: white; }
QPushButton[primary="true"]:hover { background: #3986d7; }
QPushButton[primary="true"]:disabled { background: #1d3c5c; color: #7d98b1; border-color: #2f5274; }
QPushButton[primary="true"]:focus { border-color: #e1f0ff; }
QPushButton[danger="true"] { color: #efa5af; }
QPushButton[link="true"] { background: transparent; border: none; padding: 2px 0px; min-height: 0px; color: #8cbaf0; font-size: 12px; }
QPushButton[link="true"]:hover { color: #b9d9fc; text-decoration: underline; }
#checkButton { font-size: 14px; padding: 9px 20px; }
#checkReason { color: #eac884; }
#activeModelName { font-size: 20px; font-weight: 600; }
QPushButton[mode="true"] { padding: 10px 12px; background: #112037; border-color: #35506b; font-size: 12px; font-weight: 400; color: #bad0e7; }
QPushButton[mode="true"]:checked { background: #215fa5; border-color: #438eeb; color: white; font-weight: 600; }
QPushButton[mode="true"]:focus { border-color: #75b3ff; }
QPushButton[mode="true"]:checked:focus { border-color: #e1f0ff; }
QPushButton[chip="true"] { padding: 5px 9px; min-height: 16px; border-radius: 6px; font-size: 11px; background: #13263a; color: #bed1e6; }
QPushButton[chip="true"]:checked { background: #225488; border-color: #3984ca; color: white; }
QPushButton[chip="true"]:focus { border-color: #75b3ff; }
QPushButton[chip="true"]:checked:focus { border-color: #e1f0ff; }
QLineEdit, QComboBox, QPlainTextEdit, QTextEdit, QTextBrowser, QSpinBox { background: #0e1a2b; border: 1px solid #35516f; border-radius: 8px; padding: 10px 12px; selection-background-color: #285e96; }
QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus { border-color: #5f9be5; }
QLineEdit:disabled, QComboBox:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QSpinBox:disabled { color: #6d8198; background: #142235; border-color: #283b52; }
QComboBox { min-height: 19px; padding-right: 24px; combobox-popup: 0; }
QComboBox::drop-down { width: 24px; border: none; }
QComboBox::down-arrow { image: url(:/ui/down.png); width: 12px; height: 12px; }
QComboBox QAbstractItemView { background: #14263c; border: 1px solid #466688; border-radius: 0px; selection-background-color: #225488; color: #eaf3ff; padding: 5px; outline: none; }
QPlainTextEdit[compare="true"] { background: #101e30; border: none; border-radius: 0px; padding: 0px; font-size: 16px; }
QFrame[compareCard="true"] { background: #101e30; border: 1px solid #324b67; border-radius: 9px; }
QAbstractItemView { background: #0e1a2b; color: #eaf3ff; border: 1px solid #35516f; border-radius: 8px; alternate-background-color: #112236; selection-background-color: #225488; selection-color: white; outline: none; }
QAbstractItemView::item { padding: 3px 4px; border: 1px solid transparent; }
QAbstractItemView::item:hover { background: #172b43; }
QAbstractItemView::item:selected { background: #225488; color: white; }
QAbstractItemView::item:focus { border: 1px solid #75b3ff; border-radius: 4px; }
QAbstractItemView::indicator { width: 17px; height: 17px; border: 1px solid #7d9cbf; border-radius: 4px; background: #102033; }
QAbstractItemView::indicator:checked { background: #2d7edf; border: 2px solid #9acbff; }
QListWidget#titleList { background: transparent; border: none; padding: 0px; outline: none; }
QListWidget#titleList::item { background: transparent; border: none; margin-bottom: 6px; }
QListWidget#titleList::item:selected { background: transparent; }
QTableWidget { background: transparent; border: none; gridline-color: #263b53; selection-background-color: #1b3b5b; outline: none; }
QTableWidget::item { padding: 10px 8px; border: none; border-bottom: 1px solid #263b53; }
QTableWidget::item:hover, QTableWidget::item:focus { background: transparent; border: none; border-bottom: 1px solid #263b53; }
QHeaderView { background: #152438; border: none; border-radius: 0px; }
QHeaderView::section { background: #152438; color: #a6bcd3; border: none; border-bottom: 1px solid #304961; padding: 10px 8px; font-size: 11px; text-align: left; }
QProgressBar { background: #142338; border: 1px solid #2d4660; border-radius: 4px; min-height: 7px; max-height: 7px; text-align: center; }
QProgressBar::chunk { background: #4c9de7; border-radius: 3px; }
QDialog, QMessageBox, QInputDialog { background: #101c2d; }
QMenu { background: #14263c; border: 1px solid #466688; padding: 5px; }
QMenu::item { padding: 9px 23px; border-radius: 5px; }
QMenu::item:selected { background: #225488; }
QToolTip { background: #20374f; border: 1px solid #4d6b8c; color: #eaf3ff; padding: 7px; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 17px; height: 17px; border: 1px solid #58789b; border-radius: 4px; background: #102033; }
QCheckBox::indicator:checked { background: #2d7edf; border: 2px solid #9acbff; }
QSplitter::handle { background: transparent; width: 13px; }
#bottomStatus { color: #a6bbd2; font-size: 11px; padding: 4px 2px; }
)");
}

// ---- Interface scale ----

namespace {

// The properties setLineIcon records, so the icon can be drawn again at another scale.
constexpr const char* ICON_NAME = "lineIconName";
// Stored as a QColor inside a QVariant and read back with value<QColor>().
constexpr const char* ICON_COLOUR = "lineIconColour";
// The size at 100 %. It is never overwritten with a scaled one, so each redraw starts from the
// same number.
constexpr const char* ICON_SIZE = "lineIconSize";
// The size at 100 % at which a button displays its icon, which may differ from the size it is
// drawn for. Labels do not have this property.
constexpr const char* ICON_SHOWN = "lineIconShown";

// Rounds to the nearest whole pixel, halves away from zero: 21 at 1.25 is 26.25 and gives 26, at
// 1.5 it is 31.5 and gives 32.
int scaledLength(int length, double factor) {
    return static_cast<int>(std::lround(length * factor));
}

// Draws the icon anew from the recorded properties instead of resizing the present one, so it
// stays sharp and repeated scale changes do not add up. The button must already carry all four
// properties; a missing size would read as 0.
void drawButtonIcon(QAbstractButton* button, double factor) {
    const QString name = button->property(ICON_NAME).toString();
    const QColor colour = button->property(ICON_COLOUR).value<QColor>();
    const int size = button->property(ICON_SIZE).toInt();
    const int shown = button->property(ICON_SHOWN).toInt();
    button->setIcon(lineIcon(name, colour, scaledLength(size, factor)));
    // A button shows its icon at the icon size, whatever the pixmap measures, so this has to be
    // scaled along with the drawing.
    button->setIconSize(QSize(scaledLength(shown, factor), scaledLength(shown, factor)));
}

// A label displays a fixed pixmap and has no icon size to adjust, so the pixmap itself is replaced
// at each scale.
void drawLabelIcon(QLabel* label, double factor) {
    const int size = scaledLength(label->property(ICON_SIZE).toInt(), factor);
    label->setPixmap(lineIcon(label->property(ICON_NAME).toString(),
                              label->property(ICON_COLOUR).value<QColor>(), size)
                         .pixmap(size, size));
}

// Searches all descendants of the window, not just its direct children. ICON_NAME serves as the
// mark: the property is invalid on a widget that never went through setLineIcon, and such a widget
// keeps whatever icon it has.
void rescaleLineIcons(QWidget* window, double factor) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (button->property(ICON_NAME).isValid()) {
            drawButtonIcon(button, factor);
        }
    }
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->property(ICON_NAME).isValid()) {
            drawLabelIcon(label, factor);
        }
    }
}

} // namespace

// Records the unscaled values first, because drawButtonIcon reads everything from the properties.
// Calling it again on the same button replaces the icon and the record together.
void setLineIcon(QAbstractButton* button, const QString& name, const QColor& colour, int size,
                 int shown) {
    button->setProperty(ICON_NAME, name);
    button->setProperty(ICON_COLOUR, colour);
    button->setProperty(ICON_SIZE, size);
    // A `shown` of 0 or less means that the icon is displayed at the size it is drawn for.
    button->setProperty(ICON_SHOWN, shown > 0 ? shown : size);
    drawButtonIcon(button, 1.0);
}

// The label variant records no shown size, since drawLabelIcon makes the pixmap exactly `size`
// wide and high.
void setLineIcon(QLabel* label, const QString& name, const QColor& colour, int size) {
    label->setProperty(ICON_NAME, name);
    label->setProperty(ICON_COLOUR, colour);
    label->setProperty(ICON_SIZE, size);
    drawLabelIcon(label, 1.0);
}

// `uiScale` belongs to the caller and holds the scale last applied; it is both read and updated
// here. The sheet, the line icons and the two fixed frame sizes change together, so they always
// reflect the same factor.
void applyUiScale(QWidget* window, int& uiScale, int percent) {
    // Any other percentage, such as 130 or 0, is treated as 100.
    if (percent != 100 && percent != 110 && percent != 125 && percent != 150) {
        percent = 100;
    }
    // Setting a style sheet restyles the whole window, so an unchanged scale is skipped. This also
    // means that a caller whose `uiScale` starts at 100 gets no sheet from a first request for
    // 100; the starting value has to differ from the four scales.
    if (percent == uiScale) {
        return;
    }
    uiScale = percent;
    const double factor = percent / 100.0;

    // Always from the unscaled sheet, so scales never compound.
    QString sheet = styleSheetText();
    // Group 1 is the number without its unit, with an optional fraction. It is static so that the
    // pattern is built only once.
    static const QRegularExpression length(QStringLiteral("(\\d+(?:\\.\\d+)?)px"));
    // The matches are collected before the first replacement, because the iterator's positions
    // refer to the unchanged text.
    QList<QRegularExpressionMatch> matches;
    for (auto iterator = length.globalMatch(sheet); iterator.hasNext();) {
        matches.append(iterator.next());
    }
    // From the last match to the first, so the earlier positions stay valid. Lengths become
    // whole pixels: Qt ignores a pixel font size with a fraction and falls back to its default
    // font, which then sticks to the widget.
    for (auto match = matches.crbegin(); match != matches.crend(); ++match) {
        // At 125 %, 13px becomes 16.25 and is written as 16px, while a 1px border stays 1px; at
        // 150 % that border becomes 2px. The number comes from the match, which keeps its own copy
        // of the searched text, so edits to `sheet` do not affect it.
        const double scaled = match->captured(1).toDouble() * factor;
        sheet.replace(match->capturedStart(), match->capturedLength(),
                      QString::number(std::lround(scaled)) + QStringLiteral("px"));
    }
    // A sheet set on the window also applies to its child widgets and to dialogs that have it as
    // parent.
    window->setStyleSheet(sheet);

    // Icons are pixmaps drawn in code, so the sheet does not change their size.
    rescaleLineIcons(window, factor);
    // The sidebar's width is fixed in code and not in the sheet. 218 is its width at 100 %; at 125
    // % it becomes 272.5, rounded to 273. A window without such a frame is left as it is.
    if (QFrame* sidebar = window->findChild<QFrame*>(QStringLiteral("sidebar"))) {
        sidebar->setFixedWidth(static_cast<int>(std::lround(218 * factor)));
    }
    if (QFrame* titleBar = window->findChild<QFrame*>(QStringLiteral("titleBar"))) {
        // 50 is the height at 100 %; at 150 % it becomes 75.
        titleBar->setFixedHeight(static_cast<int>(std::lround(50 * factor)));
    }
}

// ---- Message boxes ----

namespace {

// Watches the window for the message boxes it parents, and each box for the size it gives
// itself: a box sets its size while it handles its show event (and again when its texts
// change), before it centres itself over the window.
class MessageBoxWidener : public QObject {
public:
    // The window is the parent, so the watcher lives exactly as long as the window it filters.
    explicit MessageBoxWidener(QWidget* window) : QObject(window) {
        window->installEventFilter(this);
    }

protected:
    // Handles two kinds of events: a new child of the window, which may be a message box to watch,
    // and a resize of a box already watched.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // ChildPolished and not ChildAdded: when a child is added its constructor may still be
        // running, and qobject_cast would not yet recognise it as a QMessageBox. Only direct
        // children are reported, so a box parented to another widget is not widened.
        if (event->type() == QEvent::ChildPolished) {
            if (auto* box = qobject_cast<QMessageBox*>(static_cast<QChildEvent*>(event)->child())) {
                // Installing the same filter again on a box does not make it run twice, as Qt
                // drops the earlier entry.
                box->installEventFilter(this);
            }
        } else if (event->type() == QEvent::Resize) {
            // The window's own resize events arrive here too; the cast gives null for them.
            if (auto* box = qobject_cast<QMessageBox*>(watched)) {
                widen(box);
            }
        }
        // The events are only observed, so the window and the box still handle them as usual.
        return false;
    }

private:
    // Grows the box to its layout's minimum width, but not beyond the usable width of its screen,
    // and fits the height to the new width. It never makes a box narrower.
    static void widen(QMessageBox* box) {
        QLayout* layout = box->layout();
        if (layout == nullptr || box->screen() == nullptr) {
            return;
        }
        // The layout's minimum width is the one of its row of whole buttons.
        const int width =
            qMin(layout->totalMinimumSize().width(), box->screen()->availableGeometry().width());
        // This check also ends the recursion, since setFixedSize below causes another Resize
        // event. If the buttons need 520 and the box is 400 wide, the first pass sets 520; the
        // second finds 520 <= 520 and stops. On a screen with 480 usable pixels both passes work
        // with 480.
        if (width <= box->width()) {
            return;
        }
        // Wider, its texts wrap into fewer lines.
        const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                       : layout->totalMinimumSize().height();
        // A message box fixes its own size, so a plain resize would be held to the old limits; the
        // fixed size itself has to be replaced.
        box->setFixedSize(width, height);
    }
};

} // namespace

// The new object is not leaked: its constructor makes the window its parent. One call per window
// is enough, and it covers the boxes opened later.
void keepMessageBoxButtonsWhole(QWidget* window) {
    new MessageBoxWidener(window);
}

// ---- Line icons ----

namespace {

// Coordinates lie in a box 24 units wide and high, with y growing downwards; the caller scales the
// painter to the real size. The pen width scales too, so strokes keep their proportion to the
// icon. An unknown name matches no branch and leaves the pixmap transparent, without an error.
void drawLineIcon(QPainter& painter, const QString& name, const QColor& colour) {
    QPen pen(colour, 1.65, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name == QLatin1String("check")) {
        painter.drawRoundedRect(QRectF(4, 3, 16, 18), 3, 3);
        painter.drawPolyline(QPolygonF({{8, 12}, {11, 15}, {16, 9}}));
    } else if (name == QLatin1String("models")) {
        // drawPolygon closes the hexagon by itself. The polyline and the line below meet at the
        // centre (12, 12) and turn the outline into a cube seen from a corner.
        painter.drawPolygon(QPolygonF({{12, 2}, {21, 7}, {21, 17}, {12, 22}, {3, 17}, {3, 7}}));
        painter.drawPolyline(QPolygonF({{3, 7}, {12, 12}, {21, 7}}));
        painter.drawLine(QPointF(12, 12), QPointF(12, 22));
    } else if (name == QLatin1String("settings")) {
        painter.drawEllipse(QPointF(12, 12), 3, 3);
        for (int spoke = 0; spoke < 8; ++spoke) {
            // The first spoke points up; screen y grows downwards.
            const double angle = qDegreesToRadians(45.0 * spoke);
            // A unit vector. For spoke 2 the angle is 90 degrees and the direction (1, 0), so the
            // line runs from (20, 12) to (22, 12), starting on the circle of radius 8 drawn after
            // the loop.
            const QPointF direction(std::sin(angle), -std::cos(angle));
            painter.drawLine(QPointF(12, 12) + direction * 8, QPointF(12, 12) + direction * 10);
        }
        painter.drawEllipse(QPointF(12, 12), 8, 8);
    } else if (name == QLatin1String("help")) {
        painter.drawEllipse(QPointF(12, 12), 9, 9);
        QPainterPath path(QPointF(9, 9));
        // The two curves share the point (15, 10): the first forms the bow of the question mark,
        // the second leads down to its stem at (12, 14).
        path.cubicTo(QPointF(9, 5), QPointF(17, 5), QPointF(15, 10));
        path.cubicTo(QPointF(14, 12), QPointF(12, 12), QPointF(12, 14));
        painter.drawPath(path);
        // A single point is visible as a dot because the pen has a round cap and a width of 1.65
        // units.
        painter.drawPoint(QPointF(12, 17));
    } else if (name == QLatin1String("refresh")) {
        // The upper and lower halves are the same shape turned by 180 degrees about (12, 12): a
        // point (x, y) of one is (24 - x, 24 - y) of the other, so (20, 8) pairs with (4, 16).
        // Change both together to keep the symmetry. The corner of each arrowhead lies on the
        // start of its arc.
        QPainterPath upper(QPointF(20, 8));
        upper.cubicTo(QPointF(17, 1), QPointF(6, 2), QPointF(4, 9));
        painter.drawPath(upper);
        painter.drawPolyline(QPolygonF({{20, 4}, {20, 8}, {16, 8}}));
        QPainterPath lower(QPointF(4, 16));
        lower.cubicTo(QPointF(7, 23), QPointF(18, 22), QPointF(20, 15));
        painter.drawPath(lower);
        painter.drawPolyline(QPolygonF({{4, 20}, {4, 16}, {8, 16}}));
    } else if (name == QLatin1String("play")) {
        // Replaces the empty brush set above, so the triangle is filled; the pen still draws its
        // edge and rounds the corners.
        painter.setBrush(colour);
        painter.drawPolygon(QPolygonF({{8, 5}, {19, 12}, {8, 19}}));
    } else if (name == QLatin1String("info")) {
        painter.drawEllipse(QPointF(12, 12), 9, 9);
        painter.drawLine(QPointF(12, 10), QPointF(12, 17));
        painter.drawPoint(QPointF(12, 7));
    } else if (name == QLatin1String("resolve")) {
        // This icon ignores `colour` and uses three fixed ones. Without a pen the ellipses have no
        // outline and keep exactly the size of their rectangles.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QStringLiteral("#3bc0ee")));
        painter.drawEllipse(QRectF(8, 2, 8, 9));
        painter.setBrush(QColor(QStringLiteral("#f0c24a")));
        painter.drawEllipse(QRectF(3, 12, 9, 9));
        painter.setBrush(QColor(QStringLiteral("#ea536b")));
        painter.drawEllipse(QRectF(13, 12, 9, 9));
    }
}

} // namespace

// Draws at twice the requested size, which leaves spare pixels for high-density screens. `size`
// must be positive: a pixmap of size 0 is null and cannot be painted on.
QIcon lineIcon(const QString& name, const QColor& colour, int size) {
    QPixmap pixmap(2 * size, 2 * size);
    // A new pixmap has undefined content, so it must be cleared before anything is drawn over it.
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to QIcon; a pixmap should
        // not be copied while it is still being painted.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The pixmap is twice the size; the drawing box is 24 units wide.
        painter.scale(size / 12.0, size / 12.0);
        // For size 21 the pixmap is 42 pixels wide and the scale is 21 / 12 = 1.75, so the 24
        // units of the drawing fill 24 * 1.75 = 42 pixels.
        drawLineIcon(painter, name, colour);
    }
    return QIcon(pixmap);
}

// ---- Program icon ----

QIcon appIcon() {
    // Drawn directly in pixels at a fixed 64, without the 24-unit box of the line icons. The
    // interface scale does not affect it.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Runs from the top left to the bottom right corner of the pixmap.
        QLinearGradient gradient(QPointF(0, 0), QPointF(64, 64));
        gradient.setColorAt(0, QColor(QStringLiteral("#2169c6")));
        gradient.setColorAt(1, QColor(QStringLiteral("#4595ed")));
        painter.setBrush(gradient);
        painter.setPen(QPen(QColor(QStringLiteral("#80affb")), 1));
        // Inset by one pixel, so the outline, which lies half outside the rectangle, is not cut
        // off at the pixmap's edge.
        painter.drawRoundedRect(QRectF(1, 1, 62, 62), 12, 12);
        // Without this reset the triangle below would be filled with the gradient that is still
        // set as the brush.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolygon(QPolygonF({{20, 13}, {49, 32}, {20, 51}}));
        painter.setPen(QPen(QColor(QStringLiteral("#c3e4ff")), 2, Qt::SolidLine, Qt::SquareCap,
                            Qt::BevelJoin));
        // A polyline is not closed, so this inner mark stays open on the left, unlike the triangle
        // around it.
        painter.drawPolyline(QPolygonF({{25, 23}, {39, 32}, {25, 41}}));
    }
    return QIcon(pixmap);
}
