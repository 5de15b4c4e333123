// What the frameless window does in place of the system frame: its first size on the screen it
// opens on, and resizing from its edges.
#pragma once

#include <QObject>
#include <QRect>

class QWidget;

// Returns the window's first geometry on a screen whose free area is `available`: the intended
// 1480 x 940 at most, never larger than that area, centred in it.
QRect initialWindowGeometry(const QRect& available);
// Returns the window's minimum size: 1080 x 720, or the free area of a smaller screen.
QSize minimumWindowSize(const QRect& available);
// Returns the edges of a window of `size` that lie within `margin` pixels of `position`.
Qt::Edges resizeEdgesAt(const QPoint& position, const QSize& size, int margin);

// Lets a frameless window be resized from its edges: over an edge the cursor shows the resize
// arrows, and a left press there hands the resize to the window system.
class EdgeResizer : public QObject {
    Q_OBJECT

public:
    // Watches `window`'s native window, which must exist; a child of `window`.
    explicit EdgeResizer(QWidget* window);
    ~EdgeResizer() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showCursorFor(Qt::Edges edges);

    QWidget* const window;
    Qt::Edges cursorEdges;
};
