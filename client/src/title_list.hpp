// The cards of the check page's title list. A card is painted by TitleCardDelegate from the
// roles of its list item, so a Snapshot of thousands of titles updates the items in place
// instead of building widgets; the card's height follows its wrapped preview.
#pragma once

#include <QFontMetrics>
#include <QHash>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

struct TitleFacts;

// Item roles of a card. Qt::UserRole holds the row's titleId, Qt::ToolTipRole its whole text.
enum TitleCardRole {
    CardNumberRole = Qt::UserRole + 1,
    CardPlaceRole,
    CardBadgeRole,
    CardBadgeColourRole,
    CardPreviewRole,
};

// Returns the colour of a title's state badge: the status first, then the review.
QString titleBadgeColour(const TitleFacts& title);
// Returns the card's place: the track, then " · кадр " and the first frame when there is one.
QString titlePlace(const TitleFacts& title);
// Returns where the two sides of a proposal's preview begin so that their first difference
// shows within `sideLength` characters: 0, or a little before the difference.
qsizetype changeStart(const QString& original, const QString& proposed, int sideLength);
// Returns `text` from `start` on, marked with "…" when that is not its beginning.
QString fromChange(const QString& text, qsizetype start);
// Returns the card preview of a title: its text (the written one once applied), or for an open
// proposal, or one an apply left unwritten, the original and the proposal from a little before
// the place where they differ, joined by " → ".
QString titlePreview(const TitleFacts& title);

// Returns the lines that `text` wraps into at `width` pixels by word, from the advances of its
// characters (`advanceOf`) and, for a line that ends near the edge, the shaped width of that
// line (`widthOf`); 0 when a word is too long to tell without the real layout. Never fewer
// lines than the real layout, which may break at more places.
int estimatedLineCount(const QString& text, int width, const std::function<int(QChar)>& advanceOf,
                       const std::function<int(const QString&)>& widthOf);

class TitleCardDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit TitleCardDelegate(QObject* parent);

    // Sizes the card fonts for the interface scale in percent.
    void setUiScale(int percent);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    struct Fonts {
        QFont base;
        QFont small;
        QFont preview;
        QFontMetrics smallMetrics;
        QFontMetrics previewMetrics;
    };
    // The card fonts for the view's font at the current scale, made once.
    const Fonts& fonts(const QStyleOptionViewItem& option) const;
    int previewHeight(const Fonts& fonts, const QString& preview, int width) const;

    double scale = 1.0;
    mutable std::optional<Fonts> cachedFonts;
    // Wrapped preview heights for one text width and font; rebuilt when either changes.
    mutable QHash<QString, int> heights;
    mutable int heightsWidth = -1;
    // Advances of single characters in the preview font, and heights of 1, 2, … lines.
    mutable QHash<char16_t, int> characterAdvances;
    mutable QList<int> lineHeights;
};
