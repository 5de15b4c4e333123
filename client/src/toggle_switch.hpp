// A painted on/off switch for the settings page.
#pragma once

#include <QAbstractButton>

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

public:
    // Builds a checkable 42 x 26 switch.
    explicit ToggleSwitch(QWidget* parent = nullptr);
    ~ToggleSwitch() override;

    // Returns 42 x 26 at the interface scale.
    QSize sizeHint() const override;
    // Sizes and draws the switch for the interface scale `factor` (1.0 at 100 %).
    void setScale(double factor);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double scale = 1.0;
};
