// The frameless window's frame duties: it opens within the screen's free area, at the sizes of
// small screens too, and finds the edges a press resizes from; its pages and its first title
// card fit the screen at the interface scales. The screen comes from the offscreen platform's
// configuration (EXPECTED_SCREEN names its size).
#include "check_page.hpp"
#include "main_window.hpp"
#include "support/language_scales.hpp"
#include "support/sample_snapshots.hpp"
#include "ui_language.hpp"
#include "window_frame.hpp"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

bool onScreen(const char* screen) {
    return qEnvironmentVariable("EXPECTED_SCREEN") == QLatin1String(screen);
}

// The scales a screen is meant for: all of them on 1280 x 800, the smaller ones below it.
QList<int> scalesOfThisScreen() {
    return onScreen("1024x640") ? QList<int>{100, 110} : QList<int>{100, 110, 125, 150};
}

} // namespace

class WindowFrameTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void initialGeometry_data();
    void initialGeometry();
    void resizeEdges_data();
    void resizeEdges();
    void windowFitsTheScreen();
    void everyPageFitsItsWidthAndTheFirstTitleShows_data();
    void everyPageFitsItsWidthAndTheFirstTitleShows();
    void cleanup();
};

void WindowFrameTest::initTestCase() {
    Q_INIT_RESOURCE(ui);
    setUiLanguage(QStringLiteral("ru"));
}

void WindowFrameTest::initialGeometry_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QSize>("minimum");
    QTest::newRow("large screen") << QRect(0, 0, 1920, 1080) << QRect(220, 70, 1480, 940)
                                  << QSize(1080, 720);
    QTest::newRow("1280 x 800 with a task bar")
        << QRect(0, 0, 1280, 760) << QRect(0, 0, 1280, 760) << QSize(1080, 720);
    QTest::newRow("1024 x 640") << QRect(0, 0, 1024, 640) << QRect(0, 0, 1024, 640)
                                << QSize(1024, 640);
    QTest::newRow("second screen")
        << QRect(1920, 0, 1600, 900) << QRect(1980, 0, 1480, 900) << QSize(1080, 720);
}

void WindowFrameTest::initialGeometry() {
    QFETCH(QRect, available);
    QFETCH(QRect, geometry);
    QFETCH(QSize, minimum);
    QCOMPARE(initialWindowGeometry(available), geometry);
    QCOMPARE(minimumWindowSize(available), minimum);
}

void WindowFrameTest::resizeEdges_data() {
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<int>("edges");
    const int none = 0;
    QTest::newRow("inside") << QPoint(500, 300) << none;
    QTest::newRow("left") << QPoint(0, 300) << int(Qt::LeftEdge);
    QTest::newRow("right") << QPoint(995, 300) << int(Qt::RightEdge);
    QTest::newRow("bottom right corner") << QPoint(999, 599) << int(Qt::RightEdge | Qt::BottomEdge);
    QTest::newRow("top left corner") << QPoint(2, 3) << int(Qt::LeftEdge | Qt::TopEdge);
    QTest::newRow("just inside the margin") << QPoint(5, 5) << none;
    QTest::newRow("outside") << QPoint(1000, 300) << none;
}

void WindowFrameTest::resizeEdges() {
    QFETCH(QPoint, position);
    QFETCH(int, edges);
    QCOMPARE(int(resizeEdgesAt(position, QSize(1000, 600), 5)), edges);
}

// The whole window, its close button and its status line are on the screen.
void WindowFrameTest::windowFitsTheScreen() {
    const QStringList expected = qEnvironmentVariable("EXPECTED_SCREEN").split(u'x');
    QCOMPARE(expected.size(), 2);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(available.size(), QSize(expected.at(0).toInt(), expected.at(1).toInt()));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY2(available.contains(window.frameGeometry()),
             qPrintable(QStringLiteral("%1 x %2").arg(window.width()).arg(window.height())));
    // Nothing of the check page or of the review bar is cut or pushed out sideways.
    QTRY_VERIFY(
        window.checkPage->width() <=
        window.findChild<QScrollArea*>(QStringLiteral("scroll_check"))->viewport()->width());
    for (const char* name : {"acceptAllButton", "partialButton", "applyButton", "reportButton",
                             "checkButton", "scanButton"}) {
        auto* button = window.findChild<QPushButton*>(QString::fromLatin1(name));
        QVERIFY2(button->width() >= button->minimumSizeHint().width(), name);
    }
    for (QWidget* widget :
         {static_cast<QWidget*>(window.findChild<QPushButton*>(QStringLiteral("closeButton"))),
          static_cast<QWidget*>(window.bottomStatus)}) {
        const QRect global(widget->mapToGlobal(QPoint()), widget->size());
        QVERIFY2(available.contains(global), qPrintable(widget->objectName()));
    }
}

void WindowFrameTest::cleanup() {
    setUiLanguage(QStringLiteral("ru"));
}

void WindowFrameTest::everyPageFitsItsWidthAndTheFirstTitleShows_data() {
    addLanguageAndScaleRows(scalesOfThisScreen());
}

// No page is cut at its right edge or scrolls sideways, and the check page shows its first
// title card at once, with the review bar of the footer in place.
void WindowFrameTest::everyPageFitsItsWidthAndTheFirstTitleShows() {
    QFETCH(QString, language);
    QFETCH(int, scale);
    setUiLanguage(language);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.applySnapshot(samples::atScale(samples::checked(), scale));
    QTest::qWait(50);
    for (const char* key : {"check", "models", "settings", "help"}) {
        window.showPage(QString::fromLatin1(key));
        auto* scroll =
            window.findChild<QScrollArea*>(QStringLiteral("scroll_") + QLatin1String(key));
        QTRY_VERIFY2(scroll->widget()->width() <= scroll->viewport()->width(), key);
        QTRY_VERIFY2(!scroll->horizontalScrollBar()->isVisible(), key);
    }
    window.showPage(QStringLiteral("check"));
    auto* scroll = window.findChild<QScrollArea*>(QStringLiteral("scroll_check"));
    QListWidget* list = window.checkPage->titleList;
    // Once the page has settled under the footer of the check page.
    const auto shown = [scroll, list] {
        const QRect card = list->visualItemRect(list->item(0));
        return QRect(list->viewport()->mapTo(scroll->viewport(), card.topLeft()), card.size());
    };
    QTRY_VERIFY2(scroll->viewport()->rect().contains(shown()),
                 qPrintable(QStringLiteral("card %1,%2 %3x%4 in %5 px")
                                .arg(shown().x())
                                .arg(shown().y())
                                .arg(shown().width())
                                .arg(shown().height())
                                .arg(scroll->viewport()->height())));
    QCOMPARE(scroll->verticalScrollBar()->value(), 0);
}

QTEST_MAIN(WindowFrameTest)
#include "window_frame_test.moc"
