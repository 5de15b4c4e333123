/*
 * Paints a checkable button as a rounded track with a round knob, leaving the checked state and
 * input to QAbstractButton; one scale factor drives both the fixed size and the painter, so the
 * drawing coordinates stay in unscaled units.
 */
#include "toggle_switch.hpp"

#include <QPainter>

#include <cmath>

namespace {

constexpr QSize BASE_SIZE(42, 26);

} // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(BASE_SIZE);
    setFocusPolicy(Qt::StrongFocus);
}

ToggleSwitch::~ToggleSwitch() = default;

QSize ToggleSwitch::sizeHint() const {
    // Rounds to whole pixels: at 1.25, 52.5 x 32.5 becomes 53 x 33.
    return {static_cast<int>(std::lround(BASE_SIZE.width() * scale)),
            static_cast<int>(std::lround(BASE_SIZE.height() * scale))};
}

void ToggleSwitch::setScale(double factor) {
    scale = factor;
    // sizeHint reads `scale`, so the factor must be stored first.
    setFixedSize(sizeHint());
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn in the 42 x 26 box of scale 100, the pen widths with it.
    painter.scale(scale, scale);
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    const bool on = isChecked();
    painter.setPen(QPen(QColor(on ? QStringLiteral("#438fe6") : QStringLiteral("#54718d")), 1));
    painter.setBrush(QColor(on ? QStringLiteral("#2472cc") : QStringLiteral("#374b63")));
    painter.drawRoundedRect(QRectF(1, 2, 40, 22), 11, 11);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QStringLiteral("#eaf3ff")));
    // The knob's centre sits 12 units from either end of the track, which spans 1 to 41.
    painter.drawEllipse(QPointF(on ? 29 : 13, 13), 7.5, 7.5);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(QStringLiteral("#86bbff")), 1));
        painter.drawRoundedRect(QRectF(0, 0, 42, 26), 12, 12);
    }
}
