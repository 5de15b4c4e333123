// The title cards: the preview of a proposal around its change, the card height that follows
// the wrapped preview, and the line estimate behind it compared with Qt's own layout.
#include "check_page.hpp"
#include "main_window.hpp"
#include "support/sample_snapshots.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"

#include <QFontMetrics>
#include <QListWidget>
#include <QSplitter>
#include <QTest>
#include <QTextLayout>

using samples::Title;

namespace {

// Lines of `text` at `width` as Qt's word-wrapping layout breaks them.
int layoutLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    // WordWrap breaks lines at word boundaries, so a word wider than `width` stays on one line and
    // overflows it instead of adding lines.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    // createLine() returns an invalid line once the whole text is laid out, which ends the loop.
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The width must be set before the next createLine(), because it decides where this line
        // ends and so where the next one starts.
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    return lines;
}

// Builds the font for the expected heights from the list's own font: 12 pixels at 100 %, 18 at 150
// %. It has to agree with the font the cards are measured with, or the height comparison in
// cardHeightFollowsItsText is off. Dividing by 100.0 keeps the fraction for qRound.
QFont previewFont(const QListWidget* list, int percent) {
    QFont font = list->font();
    font.setPixelSize(qRound(12 * percent / 100.0));
    font.setWeight(QFont::DemiBold);
    return font;
}

// The misspelt word "канце" occurs once and stands last, so replacing it gives a proposal that
// differs from the original near its end.
const QString LONG_TEXT =
    QStringLiteral("Первая часть длинного титра, за которой идёт вторая часть с подробностями, "
                   "и наконец третья часть, где правка стоит почти в самом канце");

} // namespace

// The preview and estimate tests call free functions on plain values; the two card tests each
// build their own MainWindow and feed it Snapshots. What they share is the language set once in
// initTestCase.
class TitleListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void previewShowsTheChange_data();
    void previewShowsTheChange();
    void cardHeightFollowsItsText_data();
    void cardHeightFollowsItsText();
    void lineEstimateNeverUndercounts_data();
    void lineEstimateNeverUndercounts();
    void unchangedCardsAreLeftAlone();
};

void TitleListTest::initTestCase() {
    // Registers the resources explicitly, which Qt requires when they are linked in from a static
    // library. The language is fixed because the card test compares a Russian badge text.
    Q_INIT_RESOURCE(ui);
    setUiLanguage(QStringLiteral("ru"));
}

void TitleListTest::previewShowsTheChange_data() {
    QTest::addColumn<QString>("original");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("preview");
    QTest::newRow("short proposal") << "Превет мир"
                                    << "Привет мир"
                                    << "ok"
                                    << "Превет мир → Привет мир";
    // Both sides are cut after a whole word and get their own ellipsis, so the reader can still
    // compare them around the arrow.
    QTest::newRow("change near the start is shown from the start")
        << "Один два превет, и дальше очень длинный текст титра без правок до конца"
        << "Один два привет, и дальше очень длинный текст титра без правок до конца"
        << "ok"
        << "Один два превет, и дальше очень длинный текст… → Один два привет, и дальше "
           "очень длинный текст…";
    // The start is cut here, at a word boundary, and the end is not, so the ellipsis leads and
    // none follows. replace() changes its string in place, hence the copy of the constant.
    QTest::newRow("change near the end starts at a word before it")
        << LONG_TEXT << QString(LONG_TEXT).replace(QStringLiteral("канце"), QStringLiteral("конце"))
        << "manual"
        << "…почти в самом канце → …почти в самом конце";
    QTest::newRow("line feeds") << "Строка\nвторая превет"
                                << "Строка\nвторая привет"
                                << "ok"
                                << "Строка ↵ вторая превет → Строка ↵ вторая привет";
    // The expected text comes from compactText itself, so this row checks that titlePreview hands
    // over to it with a limit of 100, not how it shortens.
    QTest::newRow("no open proposal shows the text")
        << LONG_TEXT << QString() << "unchecked" << compactText(LONG_TEXT, 100);
}

void TitleListTest::previewShowsTheChange() {
    QFETCH(QString, original);
    QFETCH(QString, proposed);
    QFETCH(QString, status);
    QFETCH(QString, preview);
    const QJsonObject row = samples::titleRow(
        {QStringLiteral("a"), original, proposed, status, QStringLiteral("pending")});
    QCOMPARE(titlePreview(titleFacts(row)), preview);
}

void TitleListTest::cardHeightFollowsItsText_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("listWidth");
    QTest::newRow("100 %, wide") << 100 << 600;
    QTest::newRow("100 %, narrow") << 100 << 380;
    QTest::newRow("150 %") << 150 << 600;
}

// A card is as tall as its header and its wrapped preview, never the fixed height that cut a
// long preview; narrower lists and larger scales make long cards taller.
void TitleListTest::cardHeightFollowsItsText() {
    QFETCH(int, percent);
    QFETCH(int, listWidth);
    MainWindow window;
    window.resize(1800, 1000);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.applySnapshot(samples::withTitles({
        Title(QStringLiteral("short"), QStringLiteral("Коротко")),
        Title(QStringLiteral("long"),
              LONG_TEXT + QStringLiteral(" и ещё слова для третьей строки")),
    }));
    window.applyUiScale(percent);
    QListWidget* list = window.checkPage->titleList;
    auto* splitter = window.findChild<QSplitter*>(QStringLiteral("reviewSplitter"));
    // setSizes() shares out space along the current orientation, so the test waits until the panes
    // lie side by side; before that, listWidth would be taken as a height.
    QTRY_COMPARE(splitter->orientation(), Qt::Horizontal);
    // These sizes act as weights: 600 + 1800 exceeds the 1800 pixel window, and the splitter
    // shares out the shortage. The list can therefore be narrower than listWidth, which is why the
    // text width below is read from the viewport.
    splitter->setSizes({listWidth, 1800});
    QTest::qWait(20);
    const QRect shortCard = list->visualItemRect(list->item(0));
    const QRect longCard = list->visualItemRect(list->item(1));
    const QFont font = previewFont(list, percent);
    const int textWidth = list->viewport()->width() - 26;
    const QString preview = list->item(1)->data(CardPreviewRole).toString();
    // The rectangle is 1 << 20 pixels high so that the width alone decides how the text wraps.
    const int wrapped = QFontMetrics(font)
                            .boundingRect(QRect(0, 0, textWidth, 1 << 20),
                                          Qt::TextWordWrap | Qt::AlignLeft, preview)
                            .height();
    const int oneLine = QFontMetrics(font).height();
    // Without a wrapped preview both differences below would be zero, and the comparison would
    // prove nothing.
    QVERIFY2(wrapped >= 2 * oneLine, "the long preview should wrap");
    // Subtracting the short card cancels what both cards have in common, such as the header. If
    // the wrapped text is 45 pixels high and one line is 15, the long card must be exactly 30
    // taller.
    QCOMPARE(longCard.height() - shortCard.height(), wrapped - oneLine);
    QVERIFY(shortCard.bottom() < longCard.top());
}

void TitleListTest::lineEstimateNeverUndercounts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("exact");
    QTest::newRow("words") << LONG_TEXT << true;
    QTest::newRow("proposal preview")
        << "…почти в самом канце строки, где стоит правка → …почти в самом конце строки, где "
           "стоит правка"
        << true;
    QTest::newRow("line feed marks") << "Строка ↵ вторая строка титра ↵ и третья строка" << true;
    QTest::newRow("hyphens") << "Сине-зелёный северо-западный научно-исследовательский "
                                "сорока-пятилетний юго-восточный"
                             << false;
    QTest::newRow("punctuation after spaces") << "Слово ! Другое слово ? И ещё » слово ) конец "
                                                 "строки и дальше много слов подряд"
                                              << false;
    QTest::newRow("one long word") << QString(120, QChar(0x0436)) << false;
}

void TitleListTest::lineEstimateNeverUndercounts() {
    QFETCH(QString, text);
    QFETCH(bool, exact);
    // If this family is not installed Qt substitutes another, but the estimate and the layout
    // still use the same font object.
    QFont font(QStringLiteral("Noto Sans"));
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(font);
    int widths = 0;
    int over = 0;
    // The 83 widths from 120 to 694 move the line ends across many different letters and spaces.
    for (int width = 120; width <= 700; width += 7) {
        const int estimate = estimatedLineCount(
            text, width,
            [&metrics](QChar character) { return metrics.horizontalAdvance(character); },
            [&metrics](const QString& line) { return metrics.horizontalAdvance(line); });
        const int lines = layoutLines(text, font, width);
        const QByteArray where = QByteArray::number(width) + " px";
        ++widths;
        if (estimate != 0) {
            // One line too many leaves a blank line; one too few would cut the text.
            QVERIFY2(estimate >= lines, where.constData());
            QVERIFY2(!exact || estimate <= lines + 1, where.constData());
            over += estimate > lines ? 1 : 0;
        } else {
            // An estimate of 0 means that no count is given. That is allowed for hyphens, loose
            // punctuation and overlong words, not for plain text.
            QVERIFY2(!exact, where.constData());
        }
    }
    // Plain words are counted exactly but where a line ends within a pixel of the edge.
    if (exact) {
        // With 83 widths at most 8 may be one line over: 8 * 10 is within 83, 9 * 10 is not.
        QVERIFY2(over * 10 <= widths, QByteArray::number(over).constData());
    }
}

// A Snapshot that changes one title repaints only that card's roles.
void TitleListTest::unchangedCardsAreLeftAlone() {
    MainWindow window;
    QList<Title> titles;
    for (int index = 0; index < 20; ++index) {
        titles.append(Title(QStringLiteral("t%1").arg(index),
                            QStringLiteral("Превет %1").arg(index),
                            QStringLiteral("Привет %1").arg(index), QStringLiteral("ok"),
                            QStringLiteral("pending")));
    }
    window.applySnapshot(samples::withTitles(titles));
    QListWidget* list = window.checkPage->titleList;
    // The item pointers are kept because a rebuilt list would hold new items; finding the same
    // ones in the same rows shows that the cards were updated in place.
    QList<QListWidgetItem*> items;
    for (int row = 0; row < list->count(); ++row) {
        items.append(list->item(row));
    }
    int changed = 0;
    // Adds up the rows of each signal, so one card whose roles are set one by one can count
    // several times. The checks therefore ask for zero or more than zero, not for an exact number.
    connect(list->model(), &QAbstractItemModel::dataChanged, this,
            [&changed](const QModelIndex& first, const QModelIndex& last) {
                changed += last.row() - first.row() + 1;
            });
    titles[7].review = QStringLiteral("accepted");
    window.applySnapshot(samples::withTitles(titles));
    QVERIFY(changed > 0);
    for (int row = 0; row < list->count(); ++row) {
        QCOMPARE(list->item(row), items.at(row));
    }
    QCOMPARE(list->item(7)->data(CardBadgeRole).toString(), QStringLiteral("Принято"));
    changed = 0;
    titles[7].review = QStringLiteral("pending");
    // The same object is applied twice: the first time it reverts title 7, the second time it
    // brings nothing new and must cause no signal.
    QJsonObject again = samples::withTitles(titles);
    window.applySnapshot(again);
    const int afterChange = changed;
    changed = 0;
    window.applySnapshot(again);
    QCOMPARE(changed, 0);
    // Shows that the counter was still connected, so the zero above is a real result.
    QVERIFY(afterChange > 0);
}

// MainWindow is a widget, so this test needs the full QApplication that QTEST_MAIN creates.
QTEST_MAIN(TitleListTest)
#include "title_list_test.moc"
