/*
 * Lays out a row of labels and buttons and turns mouse input on it into window actions. The button
 * handlers and the mouse handlers look up window() when they run, so they act on whichever
 * top-level window holds the bar at that moment. The maximize button and a left double click share
 * toggleMaximized, which reads the state from the window itself.
 */
#include "title_bar.hpp"

#include "style.hpp"
#include "ui_language.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

namespace {

void toggleMaximized(QWidget *window) {
    if (window->isMaximized()) {
        window->showNormal();
    } else {
        window->showMaximized();
    }
}

} // namespace

TitleBar::TitleBar(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("titleBar"));
    setFixedHeight(50);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(17, 0, 7, 0);
    layout->setSpacing(10);

    auto *icon = new QLabel(this);
    icon->setPixmap(appIcon().pixmap(29, 29));
    layout->addWidget(icon);
    auto *name = new QLabel(uiText(QStringLiteral("Ондривел")), this);
    name->setObjectName(QStringLiteral("appName"));
    layout->addWidget(name);
    // Takes up the spare width, which keeps the buttons added below at the right edge.
    layout->addStretch();

    const auto addButton = [this, layout](const QString &symbol, const QString &objectName) {
        auto *button = new QPushButton(symbol, this);
        button->setObjectName(objectName);
        button->setFixedSize(40, 38);
        // A click here leaves keyboard focus where it was.
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(button);
        return button;
    };
    QPushButton *minimize = addButton(QStringLiteral("−"), QStringLiteral("minimizeButton"));
    QPushButton *maximize = addButton(QStringLiteral("□"), QStringLiteral("maximizeButton"));
    QPushButton *close = addButton(QStringLiteral("×"), QStringLiteral("closeButton"));
    connect(minimize, &QPushButton::clicked, this, [this] { window()->showMinimized(); });
    connect(maximize, &QPushButton::clicked, this, [this] { toggleMaximized(window()); });
    // close() sends a close event, which the window may still refuse.
    connect(close, &QPushButton::clicked, this, [this] { window()->close(); });
}

void TitleBar::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        // The handle is null until the window has a native counterpart.
        if (QWindow *handle = window()->windowHandle()) {
            handle->startSystemMove();
        }
    }
    QFrame::mousePressEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        toggleMaximized(window());
        event->accept();
        // Returns before the base handler, whose default calls mousePressEvent and would start a
        // move.
        return;
    }
    QFrame::mouseDoubleClickEvent(event);
}
