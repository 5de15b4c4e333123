// Sections: the texts of a card; painting and sizing the card.
#include "title_list.hpp"

#include "title_rows.hpp"
#include "ui_language.hpp"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// Card geometry, in pixels at scale 100 (the card's own spacing does not scale, as the
// layout margins of the other panels do not).
constexpr int CARD_GAP = 6;
constexpr int PADDING_X = 12;
constexpr int PADDING_Y = 10;
constexpr int HEADER_SPACING = 8;
constexpr int PREVIEW_SPACING = 6;
constexpr int NUMBER_PADDING_X = 6;
constexpr int NUMBER_PADDING_Y = 2;
// Characters of one side of a proposal's preview, and of the text kept before its change.
constexpr int SIDE_LENGTH = 46;
constexpr int CONTEXT_BEFORE = 14;
// A side is shown from its start while this many characters of its change stay visible.
constexpr int CHANGE_SHOWN = 10;
constexpr int PREVIEW_LENGTH = 100;

int scaled(int length, double scale) {
    return static_cast<int>(std::lround(length * scale));
}

} // namespace

// ---- The texts of a card ----

QString titleBadgeColour(const TitleFacts& title) {
    if (title.status == QLatin1String("warning")) {
        return QStringLiteral("#eac884");
    }
    if (title.status == QLatin1String("error")) {
        return QStringLiteral("#f1a1aa");
    }
    if (title.review == QLatin1String("accepted")) {
        return QStringLiteral("#80e7b7");
    }
    return QStringLiteral("#9cc6f6");
}

QString titlePlace(const TitleFacts& title) {
    QString place = title.track;
    if (title.hasStartFrame) {
        place += uiText(QStringLiteral(" · кадр ")) + QString::number(title.startFrame);
    }
    return place;
}

qsizetype changeStart(const QString& original, const QString& proposed, int sideLength) {
    const qsizetype shorter = qMin(original.size(), proposed.size());
    qsizetype prefix = 0;
    while (prefix < shorter && original.at(prefix) == proposed.at(prefix)) {
        ++prefix;
    }
    // Both sides start a little before their first difference, so a change near the end of a
    // long title still shows; the start moves back to a word when one is near.
    qsizetype start = 0;
    if (compactText(original.left(prefix), PREVIEW_LENGTH).size() > sideLength - CHANGE_SHOWN) {
        start = prefix - CONTEXT_BEFORE;
        const qsizetype space = original.lastIndexOf(QLatin1Char(' '), start);
        if (space >= 0 && start - space <= 8) {
            start = space + 1;
        }
        if (original.at(start).isLowSurrogate()) {
            --start;
        }
    }
    return start;
}

QString fromChange(const QString& text, qsizetype start) {
    if (start <= 0) {
        return text;
    }
    return QStringLiteral("…") + text.mid(start);
}

QString titlePreview(const TitleFacts& title) {
    const QString& original = title.original;
    // A written correction is the project's text now.
    if (title.review == QLatin1String("applied") && !title.proposed.isEmpty()) {
        return compactText(title.proposed, PREVIEW_LENGTH);
    }
    // A proposal an apply left unwritten still shows what it would have changed.
    if (!isOpenProposal(title) && !isUnappliedProposal(title)) {
        return compactText(original, PREVIEW_LENGTH);
    }
    const QString& proposed = title.proposed;
    const qsizetype start = changeStart(original, proposed, SIDE_LENGTH);
    return compactText(compactText(fromChange(original, start), SIDE_LENGTH) +
                           QStringLiteral(" → ") +
                           compactText(fromChange(proposed, start), SIDE_LENGTH),
                       PREVIEW_LENGTH);
}

// ---- Painting and sizing ----

TitleCardDelegate::TitleCardDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void TitleCardDelegate::setUiScale(int percent) {
    scale = percent / 100.0;
    cachedFonts.reset();
    heights.clear();
    characterAdvances.clear();
    lineHeights.clear();
}

const TitleCardDelegate::Fonts& TitleCardDelegate::fonts(const QStyleOptionViewItem& option) const {
    if (!cachedFonts || cachedFonts->base != option.font) {
        QFont small = option.font;
        small.setPixelSize(scaled(11, scale));
        small.setWeight(QFont::Normal);
        QFont preview = option.font;
        preview.setPixelSize(scaled(12, scale));
        preview.setWeight(QFont::DemiBold);
        cachedFonts.emplace(
            Fonts{option.font, small, preview, QFontMetrics(small), QFontMetrics(preview)});
        heights.clear();
        characterAdvances.clear();
        lineHeights.clear();
    }
    return *cachedFonts;
}

namespace {

// Whether the line may break at spaces before `next` that follow `previous`. A subset of what
// Qt's line breaking allows there, so an estimate from these breaks never has fewer lines.
bool breakableBetween(QChar previous, QChar next) {
    const QChar::Category before = previous.category();
    if (before == QChar::Punctuation_Open || before == QChar::Punctuation_InitialQuote) {
        return false;
    }
    const QChar::Category after = next.category();
    return next.isLetterOrNumber() || after == QChar::Punctuation_Open ||
           after == QChar::Punctuation_InitialQuote || next == QChar(0x2192) ||
           next == QChar(0x21B5) || next == QChar(0x2026) || next == QChar(0x2014) ||
           next == QChar(0x2013) || next == QLatin1Char('"');
}

} // namespace

int estimatedLineCount(const QString& text, int width, const std::function<int(QChar)>& advanceOf,
                       const std::function<int(const QString&)>& widthOf) {
    // Units: words joined where the line may not break, with their place in the text and the
    // spaces before them.
    struct Unit {
        qsizetype start = 0;
        qsizetype end = 0;
        int spaces = 0;
        int width = 0;
    };
    QList<Unit> units;
    Unit unit;
    int spaces = 0;
    QChar previous;
    bool inWord = false;
    bool firstWord = true;
    for (qsizetype index = 0; index < text.size(); ++index) {
        const QChar character = text.at(index);
        if (character == QLatin1Char(' ')) {
            spaces += advanceOf(character);
            inWord = false;
            continue;
        }
        if (!inWord) {
            if (!firstWord && breakableBetween(previous, character)) {
                units.append(unit);
                unit = Unit{index, index, spaces, 0};
            } else {
                unit.width += spaces;
            }
            spaces = 0;
            inWord = true;
            firstWord = false;
        }
        unit.width += advanceOf(character);
        unit.end = index + 1;
        previous = character;
    }
    units.append(unit);

    // Shaped widths differ from the sum of advances by kerning: a line that the sum puts near
    // the edge is measured shaped, and kept only with a pixel to spare for the rounding of
    // that width. Where the estimate breaks a line, the real layout never holds less on it.
    const int margin = width / 32 + 2;
    int lines = 1;
    int filled = -1;
    qsizetype lineStart = 0;
    for (const Unit& next : units) {
        if (next.width > width - margin) {
            // Qt may break a word this long where this estimate cannot.
            return 0;
        }
        if (filled < 0) {
            filled = next.width;
            lineStart = next.start;
            continue;
        }
        const int candidate = filled + next.spaces + next.width;
        if (candidate <= width - margin ||
            (candidate <= width + margin &&
             widthOf(text.mid(lineStart, next.end - lineStart)) < width - 1)) {
            filled = candidate;
        } else {
            ++lines;
            filled = next.width;
            lineStart = next.start;
        }
    }
    return lines;
}

int TitleCardDelegate::previewHeight(const Fonts& fonts, const QString& preview, int width) const {
    if (width != heightsWidth) {
        heights.clear();
        heightsWidth = width;
    }
    const auto cached = heights.constFind(preview);
    if (cached != heights.constEnd()) {
        return cached.value();
    }
    const QFontMetrics& metrics = fonts.previewMetrics;
    // Shaping and laying out a text costs far more than adding up the advances of its
    // characters; only a preview whose lines end near the edge is laid out for real.
    const int lines = estimatedLineCount(
        preview, width,
        [this, &metrics](QChar character) {
            int& advance = characterAdvances[character.unicode()];
            if (advance == 0) {
                advance = qMax(1, metrics.horizontalAdvance(character));
            }
            return advance;
        },
        [&metrics](const QString& line) { return metrics.horizontalAdvance(line); });
    int height = 0;
    if (lines > 0) {
        while (lineHeights.size() < lines) {
            QString sample = QStringLiteral("X");
            for (qsizetype line = 0; line < lineHeights.size(); ++line) {
                sample += QStringLiteral("\nX");
            }
            lineHeights.append(
                metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft, sample)
                    .height());
        }
        height = lineHeights.at(lines - 1);
    } else {
        height = metrics
                     .boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft,
                                   preview)
                     .height();
    }
    heights.insert(preview, height);
    return height;
}

namespace {

int textWidth(const QStyleOptionViewItem& option) {
    int width = option.rect.width();
    if (const auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) {
        width = view->viewport()->width();
    }
    return qMax(1, width - 2 * PADDING_X - 2);
}

} // namespace

QSize TitleCardDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    const QVariant preview = index.data(CardPreviewRole);
    if (!preview.isValid()) {
        return QStyledItemDelegate::sizeHint(option, index);
    }
    const Fonts& cardFonts = fonts(option);
    const int header = cardFonts.smallMetrics.height() + 2 * NUMBER_PADDING_Y;
    const int text = previewHeight(cardFonts, preview.toString(), textWidth(option));
    return {0, PADDING_Y + header + PREVIEW_SPACING + text + PADDING_Y + CARD_GAP};
}

void TitleCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const QVariant preview = index.data(CardPreviewRole);
    if (!preview.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    const bool current = view != nullptr && view->currentIndex() == index;
    const bool focused = current && view->hasFocus();

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF card =
        QRectF(option.rect.adjusted(0, 0, 0, -CARD_GAP)).adjusted(0.5, 0.5, -0.5, -0.5);
    painter->setPen(QPen(QColor(focused   ? QStringLiteral("#86bbff")
                                : current ? QStringLiteral("#4187d5")
                                          : QStringLiteral("#29415b")),
                         focused ? 2.0 : 1.0));
    painter->setBrush(QColor(current ? QStringLiteral("#1a395b") : QStringLiteral("#102033")));
    painter->drawRoundedRect(card, 8, 8);

    const QRect content =
        option.rect.adjusted(PADDING_X + 1, PADDING_Y, -PADDING_X - 1, -PADDING_Y - CARD_GAP);
    const Fonts& cardFonts = fonts(option);
    const QFontMetrics& smallMetrics = cardFonts.smallMetrics;
    const int headerHeight = smallMetrics.height() + 2 * NUMBER_PADDING_Y;
    painter->setFont(cardFonts.small);

    const QString number = index.data(CardNumberRole).toString();
    const QRect numberRect(content.left(), content.top(),
                           smallMetrics.horizontalAdvance(number) + 2 * NUMBER_PADDING_X,
                           headerHeight);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(QStringLiteral("#254567")));
    painter->drawRoundedRect(numberRect, 5, 5);
    painter->setPen(QColor(QStringLiteral("#bfdbfa")));
    painter->drawText(numberRect, Qt::AlignCenter, number);

    const QString badge = index.data(CardBadgeRole).toString();
    const int badgeWidth = smallMetrics.horizontalAdvance(badge);
    const QRect badgeRect(content.right() - badgeWidth + 1, content.top(), badgeWidth,
                          headerHeight);
    painter->setPen(QColor(index.data(CardBadgeColourRole).toString()));
    painter->drawText(badgeRect, Qt::AlignRight | Qt::AlignVCenter, badge);

    const int placeLeft = numberRect.right() + 1 + HEADER_SPACING;
    const int placeWidth = qMax(0, badgeRect.left() - HEADER_SPACING - placeLeft);
    painter->setPen(QColor(QStringLiteral("#a5bbd1")));
    painter->drawText(
        QRect(placeLeft, content.top(), placeWidth, headerHeight), Qt::AlignLeft | Qt::AlignVCenter,
        smallMetrics.elidedText(index.data(CardPlaceRole).toString(), Qt::ElideRight, placeWidth));

    painter->setFont(cardFonts.preview);
    painter->setPen(QColor(QStringLiteral("#eaf3ff")));
    painter->drawText(QRect(content.left(), content.top() + headerHeight + PREVIEW_SPACING,
                            content.width(), content.height() - headerHeight - PREVIEW_SPACING),
                      Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, preview.toString());
    painter->restore();
}
