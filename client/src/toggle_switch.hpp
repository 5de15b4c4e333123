// A painted on/off switch for the settings page.
#pragma once

#include <QAbstractButton>

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    // Builds a checkable 42 x 26 switch.
    explicit ToggleSwitch(QWidget *parent = nullptr);
    ~ToggleSwitch() override;

    // Returns 42 x 26.
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
