// The frameless window's frame duties: it opens within the screen's free area, at the sizes of
// small screens too, and finds the edges a press resizes from; its pages, its first title card
// and its message boxes fit the screen at the interface scales. The screen comes from the
// offscreen platform's configuration (EXPECTED_SCREEN names its size).
#include "check_page.hpp"
#include "main_window.hpp"
#include "models_page.hpp"
#include "review_dialogs.hpp"
#include "settings_page.hpp"
#include "support/language_scales.hpp"
#include "support/modal_script.hpp"
#include "support/sample_snapshots.hpp"
#include "ui_language.hpp"
#include "window_frame.hpp"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <functional>

namespace {

bool onScreen(const char* screen) {
    return qEnvironmentVariable("EXPECTED_SCREEN") == QLatin1String(screen);
}

// The scales a screen is meant for: all of them on 1280 x 800, the smaller ones below it.
QList<int> scalesOfThisScreen() {
    return onScreen("1024x640") ? QList<int>{100, 110} : QList<int>{100, 110, 125, 150};
}

// Why the buttons of `box` do not show their captions whole, one line each; empty when they do.
QStringList cutCaptions(QMessageBox* box) {
    QStringList problems;
    if (!box->screen()->availableGeometry().contains(box->frameGeometry())) {
        problems << QStringLiteral("the box is not on the screen");
    }
    for (QPushButton* button : box->findChildren<QPushButton*>()) {
        if (!button->isVisible()) {
            continue;
        }
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // The room inside the style sheet's border and padding.
        const int room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
        const QString caption = QString(button->text()).remove(QLatin1Char('&'));
        const int needed = button->fontMetrics().horizontalAdvance(caption);
        if (room < needed ||
            !box->rect().contains(QRect(button->mapTo(box, QPoint()), button->size()))) {
            problems << QStringLiteral("«%1»: %2 px for %3 px in a box %4 px wide")
                            .arg(caption)
                            .arg(room)
                            .arg(needed)
                            .arg(box->width());
        }
    }
    return problems;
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
    void messageBoxesShowTheirButtonsWhole_data();
    void messageBoxesShowTheirButtonsWhole();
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

void WindowFrameTest::messageBoxesShowTheirButtonsWhole_data() {
    addLanguageAndScaleRows();
}

// Every message box the window opens shows the captions of its buttons whole: at a larger
// scale the buttons of one row are wider than Qt lets a box be on this screen.
void WindowFrameTest::messageBoxesShowTheirButtonsWhole() {
    QFETCH(QString, language);
    QFETCH(int, scale);
    setUiLanguage(language);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A proposal left undecided, one skipped, a manual edit: every question about the review.
    const QJsonObject reviewed = samples::withTitles(
        samples::checkedTitles(QStringLiteral("pending"), QStringLiteral("rejected")));
    struct Box {
        const char* name;
        QJsonObject snapshot;
        std::function<void()> open;
        std::function<void(ModalScript&)> before = {};
    };
    const QList<Box> boxes = {
        {"new scan", reviewed, [&] { guardReview(window, ReviewLoss::Scan, [] {}); }},
        {"new check", reviewed, [&] { guardReview(window, ReviewLoss::Check, [] {}); }},
        {"language restart", reviewed, [&] { guardReview(window, ReviewLoss::Language, [] {}); }},
        {"closing", reviewed, [&] { guardReview(window, ReviewLoss::Close, [] {}); }},
        {"accept all", reviewed, [&] { acceptAll(window); }},
        {"apply", samples::accepted(), [&] { applyCorrections(window); }},
        {"empty manual text", reviewed, [&] { manualEdit(window, QStringLiteral("t1")); },
         [](ModalScript& script) { script.writeManualEdit(QStringLiteral("  ")); }},
        {"model download", reviewed,
         [&] {
             window.modelsPage->confirmDownload(
                 samples::modelRow(QStringLiteral("27b"), false, false));
         }},
        {"model removal", reviewed,
         [&] {
             window.modelsPage->confirmModelRemoval(QStringLiteral("9b"),
                                                    QStringLiteral("Qwen3.5 — 9B"));
         }},
        {"settings reset", reviewed,
         [&] { window.findChild<QPushButton*>(QStringLiteral("resetSettingsButton"))->click(); }},
        {"failure", reviewed,
         [&] {
             window.handleResult(
                 QStringLiteral("scan"),
                 QJsonObject{{"ok", false},
                             {"error", QStringLiteral("Resolve недоступен. Откройте DaVinci "
                                                      "Resolve и разрешите External Scripting: "
                                                      "Local.")}});
         }},
        {"closing while busy", reviewed,
         [&] {
             window.setBusy(true);
             window.close();
             window.setBusy(false);
         }},
        {"language", samples::scanned(),
         [&] {
             QComboBox* selector = window.settingsPage->languageSelector;
             selector->setCurrentIndex(1 - selector->currentIndex());
         }},
    };
    for (const Box& box : boxes) {
        window.applySnapshot(samples::atScale(box.snapshot, scale));
        ModalScript script;
        if (box.before) {
            box.before(script);
        }
        QStringList problems;
        script.then([&problems](QWidget* widget) {
            auto* shown = qobject_cast<QMessageBox*>(widget);
            if (shown == nullptr) {
                return false;
            }
            problems = cutCaptions(shown);
            // Escape keeps everything as it was in every box.
            shown->reject();
            return true;
        });
        box.open();
        QVERIFY2(script.finished(), box.name);
        QVERIFY2(problems.isEmpty(),
                 qPrintable(QString::fromLatin1(box.name) + QStringLiteral(": ") +
                            problems.join(QStringLiteral("; "))));
    }
    QVERIFY(window.isVisible());
}

QTEST_MAIN(WindowFrameTest)
#include "window_frame_test.moc"
