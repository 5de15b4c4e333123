/*
 * Derives the first geometry and the minimum size from the screen's free area, and turns mouse
 * events of the native window into resize cursors and system resizes. Hover and press share one
 * hit test and margin, so the arrows show where a press would resize. The override cursor belongs
 * to the whole application, so cursorEdges remembers whether one is set and each set is paired
 * with one restore.
 */
#include "window_frame.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace {

constexpr QSize INTENDED_SIZE(1480, 940);
constexpr QSize INTENDED_MINIMUM(1080, 720);
// How far from the window's edge a press still resizes it.
constexpr int EDGE_MARGIN = 5;

// Corners are compared exactly, before the single-side test that would also match them. An empty
// set would fall through to the vertical arrows, so callers pass at least one edge.
Qt::CursorShape cursorFor(Qt::Edges edges) {
    if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge)) {
        return Qt::SizeFDiagCursor;
    }
    if (edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge)) {
        return Qt::SizeBDiagCursor;
    }
    if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        return Qt::SizeHorCursor;
    }
    return Qt::SizeVerCursor;
}

} // namespace

QRect initialWindowGeometry(const QRect& available) {
    // Each dimension is bounded separately: a free area of 1600 x 860 gives 1480 x 860.
    QRect geometry(QPoint(), INTENDED_SIZE.boundedTo(available.size()));
    geometry.moveCenter(available.center());
    return geometry;
}

QSize minimumWindowSize(const QRect& available) {
    return INTENDED_MINIMUM.boundedTo(available.size());
}

Qt::Edges resizeEdgesAt(const QPoint& position, const QSize& size, int margin) {
    Qt::Edges edges;
    if (position.x() < 0 || position.y() < 0 || position.x() >= size.width() ||
        position.y() >= size.height()) {
        return edges;
    }
    // At width 1080 and margin 5, x 0 to 4 is left and 1075 to 1079 is right; combined with a
    // vertical hit this makes a corner.
    if (position.x() < margin) {
        edges |= Qt::LeftEdge;
    } else if (position.x() >= size.width() - margin) {
        edges |= Qt::RightEdge;
    }
    if (position.y() < margin) {
        edges |= Qt::TopEdge;
    } else if (position.y() >= size.height() - margin) {
        edges |= Qt::BottomEdge;
    }
    return edges;
}

EdgeResizer::EdgeResizer(QWidget* window_) : QObject(window_), window(window_) {
    // The native window sees every mouse move, also those the widgets under it do not track.
    if (QWindow* handle = window->windowHandle()) {
        handle->installEventFilter(this);
    }
}

EdgeResizer::~EdgeResizer() {
    // Without this the application would keep the resize arrows after the resizer is gone.
    showCursorFor({});
}

void EdgeResizer::showCursorFor(Qt::Edges edges) {
    if (edges == cursorEdges) {
        return;
    }
    if (cursorEdges != Qt::Edges()) {
        QGuiApplication::restoreOverrideCursor();
    }
    cursorEdges = edges;
    if (edges != Qt::Edges()) {
        QGuiApplication::setOverrideCursor(cursorFor(edges));
    }
}

bool EdgeResizer::eventFilter(QObject* watched, QEvent* event) {
    const bool resizable = !window->isMaximized() && !window->isFullScreen();
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A drag with a button held leaves the cursor as it is.
        if (mouse->buttons() == Qt::NoButton) {
            showCursorFor(
                resizable ? resizeEdgesAt(mouse->position().toPoint(), window->size(), EDGE_MARGIN)
                          : Qt::Edges());
        }
        break;
    }
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const Qt::Edges edges =
            resizeEdgesAt(mouse->position().toPoint(), window->size(), EDGE_MARGIN);
        if (resizable && mouse->button() == Qt::LeftButton && edges != Qt::Edges()) {
            auto* handle = static_cast<QWindow*>(watched);
            // If the system declines, the press goes on to the widgets as usual.
            if (handle->startSystemResize(edges)) {
                showCursorFor({});
                return true;
            }
        }
        break;
    }
    case QEvent::Leave:
        showCursorFor({});
        break;
    default:
        break;
    }
    return false;
}
