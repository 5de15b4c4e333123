/*
 * Builds the labels, panels, buttons and layouts that pages are put together from, marking them
 * with dynamic properties and object names that a style sheet can select. The make functions for
 * widgets return them without a parent, so the caller must add them to a layout or parent that
 * takes ownership. The functions at the end measure minimum widths and turn a box layout between a
 * row and a column to fit.
 */
#include "widget_kit.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

QLabel* makeLabel(const QString& text, const char* property) {
    auto* label = new QLabel(text);
    // Without this QLabel guesses the format, and a text holding something like "<b>" would be
    // shown as markup.
    label->setTextFormat(Qt::PlainText);
    if (property != nullptr) {
        label->setProperty(property, true);
    }
    return label;
}

QLabel* wrapped(QLabel* label) {
    label->setWordWrap(true);
    return label;
}

QFrame* makePanel(const QString& objectName, bool sub) {
    auto* panel = new QFrame();
    panel->setProperty(sub ? "subpanel" : "panel", true);
    if (!objectName.isEmpty()) {
        panel->setObjectName(objectName);
    }
    panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return panel;
}

QVBoxLayout* makeVBox(QWidget* widget, int margin, int spacing) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

// Installs the page's layout, so the page must not have one yet. The returned layout holds only
// the header; the caller appends the content below it.
QVBoxLayout* beginPage(QWidget* page, const QString& heading, const QString& description,
                       QWidget* headerWidget) {
    page->setObjectName(QStringLiteral("pageContent"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(25, 22, 25, 20);
    layout->setSpacing(15);
    auto* header = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    QLabel* headingLabel = makeLabel(heading, "heading");
    headingLabel->setObjectName(QStringLiteral("pageHeading"));
    texts->addWidget(headingLabel);
    QLabel* descriptionLabel = wrapped(makeLabel(description, "dim"));
    descriptionLabel->setObjectName(QStringLiteral("pageDescription"));
    texts->addWidget(descriptionLabel);
    // The stretch gives spare width to the texts, leaving the header widget at its own size.
    header->addLayout(texts, 1);
    if (headerWidget != nullptr) {
        header->addWidget(headerWidget, 0, Qt::AlignVCenter);
    }
    layout->addLayout(header);
    return layout;
}

QFrame* makeSeparator() {
    auto* line = new QFrame();
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background:#293f55;border:none;"));
    return line;
}

QPushButton* makeButton(const QString& text, const QString& objectName, bool primary) {
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    if (primary) {
        button->setProperty("primary", true);
    }
    return button;
}

void setPill(QLabel* label, const QString& text, const QString& tone) {
    label->setText(text);
    label->setProperty("tone", tone);
    // Changing a property does not restyle a widget by itself; selectors on "tone" are matched
    // again when the style is polished.
    repolish(label);
}

void repolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

ElidedLabel::ElidedLabel() {
    setTextFormat(Qt::PlainText);
    // Ignoring the horizontal hint lets a layout make the label narrower than its text, which
    // paintEvent then shortens.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
    return {fontMetrics().averageCharWidth() * 4, fontMetrics().height()};
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()), fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QRect area = contentsRect();
    // Elided on each paint from the full text, so text() stays whole and widening the label brings
    // the rest back.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          shown, foregroundRole());
}

int sideBySideWidth(const QBoxLayout* layout) {
    const QMargins margins = layout->contentsMargins();
    int width = margins.left() + margins.right();
    for (int index = 0; index < layout->count(); ++index) {
        // Spacing is added before each item but the first: margins of 10 and 10, minimums of 120
        // and 80 and a spacing of 12 give 232.
        width += layout->itemAt(index)->minimumSize().width() + (index > 0 ? layout->spacing() : 0);
    }
    return width;
}

int twoColumnWidth(const QList<QWidget*>& widgets, int spacing) {
    int columns[2] = {0, 0};
    for (qsizetype index = 0; index < widgets.size(); ++index) {
        // Even indexes fall in the left column, odd ones in the right. Widths 100, 60, 80, 90 with
        // spacing 10 give 100 + 10 + 90 = 200.
        columns[index % 2] = qMax(columns[index % 2], widgets.at(index)->minimumSizeHint().width());
    }
    return columns[0] + spacing + columns[1];
}

void arrangeSideBySide(QBoxLayout* layout, bool sideBySide) {
    layout->setDirection(sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void fitSideBySide(QBoxLayout* layout, int width) {
    // The width is summed as for a row even while the layout is stacked, so it can turn back once
    // there is room. An exact fit stays side by side.
    arrangeSideBySide(layout, sideBySideWidth(layout) <= width);
}
