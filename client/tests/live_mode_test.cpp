// The window against the real engine and the simulated DaVinci Resolve: the automatic scan
// after the start fills the title list with no warning, and a manual edit, its acceptance
// and an apply through the confirmation leave the corrected copy open in the editor.
#include "check_page.hpp"
#include "engine_bridge.hpp"
#include "fake_resolve.hpp"
#include "main_window.hpp"
#include "support/engine_results.hpp"
#include "support/modal_script.hpp"
#include "support/warning_boxes.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "ui_language.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>

namespace {

namespace fake = test_support::fake_resolve;

const QString RICH_ID = QString::fromStdString(fake::RICH_ID);

} // namespace

class LiveModeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void startScanEditAcceptAndApplyIntoTheCopy();
    void aTimelineSwitchKeepsTheReviewUntilTheUserIsBack();

private:
    void awaitResult(const std::function<void()>& send, const QString& action, QJsonObject& result);
    // Starts the window and the engine; returns the result of the automatic scan.
    QJsonObject startAndScan();

    QTemporaryDir dataFolder;
    QTemporaryDir configHome;
    QTemporaryDir home;
    std::unique_ptr<fake::FakeResolve> editor;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<EngineBridge> bridge;
    std::unique_ptr<QSignalSpy> results;
    std::unique_ptr<WarningBoxes> warnings;
};

void LiveModeTest::initTestCase() {
    QVERIFY(dataFolder.isValid() && configHome.isValid() && home.isValid());
    qputenv("LOCALAPPDATA", QFile::encodeName(dataFolder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    qputenv("HOME", QFile::encodeName(home.path()));
    editor = std::make_unique<fake::FakeResolve>(QFile::encodeName(home.path()).toStdString());
    editor->save();
    editor->export_environment();
    Q_INIT_RESOURCE(ui);
    setUiLanguage(QStringLiteral("ru"));
}

void LiveModeTest::cleanup() {
    bridge.reset();
    warnings.reset();
    results.reset();
    window.reset();
}

void LiveModeTest::awaitResult(const std::function<void()>& send, const QString& action,
                               QJsonObject& result) {
    awaitEngineResult(*results, *window, send, action, result, 30000, false);
}

QJsonObject LiveModeTest::startAndScan() {
    window = std::make_unique<MainWindow>();
    bridge = std::make_unique<EngineBridge>(appFolderOf(QStringLiteral(ENGINE_PROGRAM)));
    connectWindowToEngine(*window, *bridge);
    results = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::resultReady);
    warnings = std::make_unique<WarningBoxes>();
    window->show();
    QJsonObject scanned;
    awaitResult([this] { bridge->startEngine(); }, QStringLiteral("scan"), scanned);
    return scanned;
}

void LiveModeTest::startScanEditAcceptAndApplyIntoTheCopy() {
    // The automatic scan after the start reads the editor's active timeline.
    const QJsonObject scanned = startAndScan();
    QVERIFY2(scanned.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(scanned)));
    QVERIFY(!window->busyState);
    QCOMPARE(window->checkPage->titleCountBadge->text(), QStringLiteral("5"));
    QCOMPARE(window->checkPage->resolveConnection->text(),
             QStringLiteral("●  DaVinci Resolve подключён"));
    QVERIFY(scanned.value(QStringLiteral("snapshot"))
                .toObject()
                .value(QStringLiteral("warnings"))
                .toArray()
                .isEmpty());
    const int row = rowOf(*window, RICH_ID);
    QVERIFY(row >= 0);
    QCOMPARE(cardTexts(*window).at(row),
             QStringLiteral("%1 | V1 · кадр 86400 | Не проверен | Превед мир")
                 .arg(row + 1, 2, 10, QLatin1Char('0')));

    // A manual edit through its dialog, accepted.
    window->checkPage->titleList->setCurrentRow(row);
    ModalScript edit;
    edit.writeManualEdit(QStringLiteral("Привет мир"));
    QJsonObject edited;
    awaitResult([this] { button(*window, "manualButton")->click(); }, QStringLiteral("manual"),
                edited);
    QVERIFY(edit.finished());
    QVERIFY2(edited.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(edited)));
    QJsonObject accepted;
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                accepted);
    QVERIFY(window->checkPage->applyButton->isEnabled());

    // The apply asks once and writes into the editor: no file dialog in live mode. The
    // question names the copy it makes.
    ModalScript apply;
    QString question;
    apply.answer(QMessageBox::Yes, &question);
    QJsonObject applied;
    awaitResult([this] { window->checkPage->applyButton->click(); }, QStringLiteral("apply"),
                applied);
    QVERIFY(apply.finished());
    QVERIFY2(applied.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(applied)));
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Применено исправлений: 1. Исходный проект сохранён."));
    QVERIFY(!window->checkPage->applyButton->isEnabled());
    QVERIFY2(question.contains(QStringLiteral("копия проекта «Фильм [проверена орфография]»")),
             qPrintable(question));
    // The card shows the written text; the page says what was made and where.
    QCOMPARE(cardTexts(*window).at(row),
             QStringLiteral("%1 | V1 · кадр 86400 | Применено | Привет мир")
                 .arg(row + 1, 2, 10, QLatin1Char('0')));
    const QJsonObject made = applied.value(QStringLiteral("apply_result")).toObject();
    CheckPage& page = *window->checkPage;
    QVERIFY(page.applyResultPanel->isVisible());
    QCOMPARE(page.applyResultText->text(),
             QStringLiteral("Создана копия проекта «Фильм [проверена орфография]» с исправленными "
                            "титрами; она открыта в Resolve. Исходный проект «Фильм» не изменён.\n"
                            "Файл DRP исправленной копии: %1\nРезервная копия исходного проекта: "
                            "%2")
                 .arg(made.value(QStringLiteral("corrected_drp")).toString(),
                      made.value(QStringLiteral("backup_drp")).toString()));
    QVERIFY(QFileInfo::exists(made.value(QStringLiteral("corrected_drp")).toString()));
    QVERIFY(page.openResultFolder->isVisible());
    QCOMPARE(page.checkReason->text(),
             QStringLiteral("Исправления уже записаны в копию проекта. Чтобы проверить её ещё "
                            "раз, нажмите «Обновить таймлайн»."));

    // The corrected copy is open in the editor and holds the new text.
    const core::Json world = editor->load();
    QCOMPARE(QString::fromStdString(world["current_project"].get<std::string>()),
             QString::fromStdString(fake::COPY));
    const core::Json copy = fake::project_state(world, fake::COPY, "saved");
    QCOMPARE(QString::fromStdString(fake::video_item(copy, 1, 0)["text"].get<std::string>()),
             QStringLiteral("Привет мир"));
    QCOMPARE(warnings->texts, QStringList());
}

// The user switches to another timeline in the editor after a decision: the list says which
// timeline its results belong to, the header follows the editor, and switching back brings
// the list and the decision back. A new scan in the meantime would ask first.
void LiveModeTest::aTimelineSwitchKeepsTheReviewUntilTheUserIsBack() {
    editor->save();
    const QJsonObject scanned = startAndScan();
    QVERIFY2(scanned.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(scanned)));
    window->checkPage->titleList->setCurrentRow(rowOf(*window, RICH_ID));
    ModalScript edit;
    edit.writeManualEdit(QStringLiteral("Привет мир"));
    QJsonObject edited;
    awaitResult([this] { button(*window, "manualButton")->click(); }, QStringLiteral("manual"),
                edited);
    QJsonObject accepted;
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                accepted);
    QVERIFY(window->checkPage->applyButton->isEnabled());

    // Another timeline in the editor: the watcher's next poll sets the review aside.
    const auto switchTo = [this](const std::string& uid) {
        core::Json world = editor->load();
        world["projects"][0]["working"]["current_timeline"] = uid;
        editor->world = world;
        editor->save();
    };
    switchTo(fake::SECOND_UID);
    QTRY_COMPARE_WITH_TIMEOUT(window->checkPage->timelineValue->text(), QStringLiteral("Монтаж 2"),
                              15000);
    QCOMPARE(window->checkPage->titleList->count(), 1);
    QCOMPARE(window->checkPage->titleList->item(0)->text(),
             QStringLiteral("Титры и результаты проверки таймлайна «Монтаж 1» проекта «Фильм» "
                            "сохранены. Вернитесь к нему в Resolve, чтобы продолжить, или обновите "
                            "таймлайн, чтобы начать заново."));
    QVERIFY(!window->checkPage->applyButton->isEnabled());
    // Refreshing now would drop the kept decision: asked, and kept.
    ModalScript keep;
    QString asked;
    keep.press(QStringLiteral("keepReviewButton"), &asked);
    button(*window, "scanButton")->click();
    QVERIFY(keep.finished());
    QVERIFY2(asked.contains(QStringLiteral("ваших решений — 1")), qPrintable(asked));

    // Back on the scanned timeline: the list and the decision are there again.
    switchTo(fake::MAIN_UID);
    QTRY_COMPARE_WITH_TIMEOUT(window->checkPage->timelineValue->text(), QStringLiteral("Монтаж 1"),
                              15000);
    QTRY_VERIFY(rowOf(*window, RICH_ID) >= 0);
    QVERIFY(cardTexts(*window).at(rowOf(*window, RICH_ID)).contains(QStringLiteral("Принято")));
    QVERIFY(window->checkPage->applyButton->isEnabled());
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Открыт таймлайн «Монтаж 1» — список титров и результаты проверки "
                            "восстановлены."));
    QCOMPARE(warnings->texts, QStringList());
}

QTEST_MAIN(LiveModeTest)
#include "live_mode_test.moc"
