// The frameless window's own title bar: icon, name, minimize, maximize and close.
#pragma once

#include <QFrame>

class TitleBar : public QFrame {
    Q_OBJECT

public:
    // Builds the bar; its buttons act on the bar's top-level window.
    explicit TitleBar(QWidget *parent);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};
