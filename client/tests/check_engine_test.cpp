// The check page against the real engine and the fake llama-server, in file mode: the check
// button runs a check with "Проверено d/t" in the status line and the progress bar, the cards
// and the comparison panel show the proposals with the model's explanations, and accept, skip
// and a manual edit reach the corrected archive the apply writes. A cancel from the window
// during a check leaves the review as it was. An apply of one proposal of several names the
// others it ends, and afterwards the cards, the chips and the summary agree on them. The engine is
// the product's request loop with the model runtime's test seams, so each model server listens on a
// port of its own.
#include "check_page.hpp"
#include "engine_bridge.hpp"
#include "main_window.hpp"
#include "support/engine_results.hpp"
#include "support/modal_script.hpp"
#include "support/offline_model.hpp"
#include "support/warning_boxes.hpp"
#include "title_list.hpp"
#include "title_rows.hpp"
#include "titled_drp_fixture.hpp"
#include "ui_language.hpp"

#include "free_port.hpp"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

const QString RICH_ID = QString::fromUtf8(test_support::TITLED_DRP_RICH_ID.data(),
                                          qsizetype(test_support::TITLED_DRP_RICH_ID.size()));

QJsonObject corrected(const QString& text, const QString& explanation) {
    return {{QStringLiteral("result"),
             QJsonObject{{QStringLiteral("decision"), QStringLiteral("corrected")},
                         {QStringLiteral("corrected_text"), text},
                         {QStringLiteral("explanation"), explanation}}}};
}

// The badge and preview of every card, in list order.
QStringList cards(const MainWindow& window) {
    QStringList texts;
    for (int row = 0; row < window.checkPage->titleList->count(); ++row) {
        const QListWidgetItem* item = window.checkPage->titleList->item(row);
        texts.append(item->data(CardBadgeRole).toString() + QStringLiteral(" | ") +
                     item->data(CardPreviewRole).toString());
    }
    return texts;
}

// The marked characters of a comparison editor, as text.
QString marked(const QPlainTextEdit* editor) {
    const QList<QTextEdit::ExtraSelection> selections = editor->extraSelections();
    return selections.isEmpty() ? QString() : selections.first().cursor.selectedText();
}

} // namespace

class CheckEngineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void checkReviewAndApplyThroughThePage();
    void anApplyOfOneProposalNamesTheOthersItEnds();
    void aCancelFromTheWindowKeepsTheReview();
    void inEnglishWithAFailedTitleToSkip();
    void cardsFollowEachResultDuringTheCheck();

private:
    void awaitResult(const std::function<void()>& send, const QString& action, QJsonObject& result);
    // Opens the project archive through the bridge; returns the result.
    QJsonObject openSource();
    // Writes the fake server's answers; the server the engine starts next reads them.
    void serve(const QJsonObject& answers);
    void selectTitle(const QString& id);
    // Clicks the check button and waits for its result; `lines` receives the status line and
    // the progress bar's value and maximum at every event on the way.
    QJsonObject check(QStringList* lines = nullptr,
                      const std::function<void(const QJsonObject&)>& onEvent = {});

    QTemporaryDir dataFolder;
    QTemporaryDir configHome;
    QTemporaryDir scratch;
    std::unique_ptr<QTemporaryDir> projects;
    QString source;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<EngineBridge> bridge;
    std::unique_ptr<QSignalSpy> results;
    std::unique_ptr<WarningBoxes> failures;
    // The busy texts of the last check.
    QStringList busyTexts;
};

void CheckEngineTest::initTestCase() {
    QVERIFY(dataFolder.isValid() && configHome.isValid() && scratch.isValid());
    qputenv("LOCALAPPDATA", QFile::encodeName(dataFolder.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    // No program of the system, no display adapter, no network; the 27B model installed.
    QVERIFY(useOfflineModel(scratch, dataFolder, QStringLiteral(FAKE_LLAMA_SERVER)));
    Q_INIT_RESOURCE(ui);
    setUiLanguage(QStringLiteral("ru"));
}

void CheckEngineTest::init() {
    // Each engine gets free ports of its own for the model servers it starts.
    qputenv("ONDRIVEL_TEST_MODEL_PORTS", QStringLiteral("27b=%1,9b=%2")
                                             .arg(test_support::free_loopback_port())
                                             .arg(test_support::free_loopback_port())
                                             .toUtf8());
    projects = std::make_unique<QTemporaryDir>();
    QVERIFY(projects->isValid());
    source = projects->filePath(QStringLiteral("Фильм.drp"));
    test_support::write_drp(std::filesystem::path(QFile::encodeName(source).toStdString()),
                            test_support::titled_drp_project());

    window = std::make_unique<MainWindow>();
    bridge = std::make_unique<EngineBridge>(appFolderOf(QStringLiteral(SEAMED_ENGINE)));
    connectWindowToEngine(*window, *bridge);
    results = std::make_unique<QSignalSpy>(bridge.get(), &EngineBridge::resultReady);
    failures = std::make_unique<WarningBoxes>();
    window->show();

    // The automatic live scan finds no editor; then the file is opened through the bridge.
    QJsonObject scan;
    awaitResult([this] { bridge->startEngine(); }, QStringLiteral("scan"), scan);
    QTRY_VERIFY(!failures->texts.isEmpty());
    failures->texts.clear();
    const QJsonObject opened = openSource();
    QVERIFY2(opened.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(opened)));
    QCOMPARE(window->checkPage->modelSelector->currentData().toString(), QStringLiteral("27b"));
    QVERIFY(button(*window, "checkButton")->isEnabled());
}

void CheckEngineTest::cleanup() {
    setUiLanguage(QStringLiteral("ru"));
    bridge.reset();
    failures.reset();
    results.reset();
    window.reset();
    projects.reset();
}

void CheckEngineTest::awaitResult(const std::function<void()>& send, const QString& action,
                                  QJsonObject& result) {
    awaitEngineResult(*results, *window, send, action, result, 60000, true);
}

QJsonObject CheckEngineTest::openSource() {
    QJsonObject opened;
    awaitResult(
        [this] {
            bridge->dispatch(QStringLiteral("open_drp"),
                             QJsonObject{{QStringLiteral("path"), source}});
        },
        QStringLiteral("open_drp"), opened);
    return opened;
}

void CheckEngineTest::serve(const QJsonObject& answers) {
    const QJsonObject script{{QStringLiteral("load_ms"), 0}, {QStringLiteral("answers"), answers}};
    QVERIFY(writeFile(scratch.filePath(QStringLiteral("engine/fake-llama-script.json")),
                      QJsonDocument(script).toJson(QJsonDocument::Compact)));
}

void CheckEngineTest::selectTitle(const QString& id) {
    window->checkPage->titleList->setCurrentRow(rowOf(*window, id));
    QCOMPARE(window->checkPage->selectedTitleId, id);
}

QJsonObject CheckEngineTest::check(QStringList* lines,
                                   const std::function<void(const QJsonObject&)>& onEvent) {
    busyTexts.clear();
    QMetaObject::Connection busy = connect(bridge.get(), &EngineBridge::busyChanged, this,
                                           [this](bool on, const QString& message) {
                                               if (on) {
                                                   busyTexts.append(message);
                                               }
                                           });
    QMetaObject::Connection watch =
        connect(bridge.get(), &EngineBridge::eventReady, this, [&](const QJsonObject& event) {
            if (lines != nullptr) {
                lines->append(QStringLiteral("%1 [%2/%3]")
                                  .arg(window->bottomStatus->text())
                                  .arg(window->taskProgress->value())
                                  .arg(window->taskProgress->maximum()));
            }
            if (onEvent) {
                onEvent(event);
            }
        });
    QJsonObject result;
    awaitResult([this] { button(*window, "checkButton")->click(); }, QStringLiteral("check"),
                result);
    disconnect(watch);
    disconnect(busy);
    return result;
}

void CheckEngineTest::checkReviewAndApplyThroughThePage() {
    serve({{QStringLiteral("Превед мир"),
            corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография."))},
           {QStringLiteral("Заголовак"),
            corrected(QStringLiteral("Заголовок"), QStringLiteral("Исправлена буква."))}});
    window->findChild<QPushButton*>(QStringLiteral("mode_spelling"))->click();

    QStringList lines;
    const QJsonObject checked = check(&lines);
    QVERIFY2(checked.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(checked)));
    QCOMPARE(window->bottomStatus->text(), QStringLiteral("Проверено 6/6. Предложений: 3."));
    QVERIFY(!window->taskProgress->isVisible());
    QCOMPARE(checked.value(QStringLiteral("snapshot"))
                 .toObject()
                 .value(QStringLiteral("checked_mode"))
                 .toString(),
             QStringLiteral("spelling"));
    // While it ran: the busy text over the server's start, the counts with the bar filling.
    QVERIFY2(lines.contains(QStringLiteral("Проверено 1/6 [1/6]")), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains(QStringLiteral("Проверено 6/6 [6/6]")), qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains(QStringLiteral("Проверка завершена. [6/6]")),
             qPrintable(lines.join('\n')));
    QCOMPARE(busyTexts.value(0), QStringLiteral("Проверяю титры…"));
    QCOMPARE(cards(*window), (QStringList{
                                 QStringLiteral("Без замечаний | Генератор"),
                                 QStringLiteral("Предложена правка | Превед мир → Привет мир"),
                                 QStringLiteral("Без замечаний | Привет, мир"),
                                 QStringLiteral("Без замечаний | Цены <со скидкой> & \"акции\" ↵ "
                                                "вторая строка"),
                                 QStringLiteral("Предложена правка | Заголовак → Заголовок"),
                                 QStringLiteral("Предложена правка | Превед мир → Привет мир"),
                             }));

    // The comparison panel: the change marked on both sides, the model's explanation.
    selectTitle(RICH_ID);
    CheckPage& page = *window->checkPage;
    QCOMPARE(page.beforeText->toPlainText(), QStringLiteral("Превед мир"));
    QCOMPARE(page.afterText->toPlainText(), QStringLiteral("Привет мир"));
    QCOMPARE(marked(page.beforeText), QStringLiteral("евед"));
    QCOMPARE(marked(page.afterText), QStringLiteral("ивет"));
    QCOMPARE(page.explanationText->text(), QStringLiteral("Исправлена орфография."));
    QJsonObject reviewed;
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                reviewed);
    QVERIFY2(reviewed.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(reviewed)));
    QCOMPARE(cards(*window).at(1), QStringLiteral("Принято | Превед мир → Привет мир"));

    // The second Rich title is skipped.
    const QString secondRich = page.titleList->item(5)->data(Qt::UserRole).toString();
    selectTitle(secondRich);
    awaitResult([this] { button(*window, "skipButton")->click(); }, QStringLiteral("review"),
                reviewed);
    QVERIFY2(reviewed.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(reviewed)));
    QCOMPARE(cards(*window).at(5), QStringLiteral("Пропущено | Превед мир → Привет мир"));

    // Accepting all would turn the skipped title into an accepted one: asked, and only the
    // undecided proposal is accepted.
    ModalScript acceptAll;
    QString asked;
    acceptAll.press(QStringLiteral("acceptUndecidedButton"), &asked);
    awaitResult([this] { button(*window, "acceptAllButton")->click(); },
                QStringLiteral("review_many"), reviewed);
    QVERIFY2(reviewed.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(reviewed)));
    QVERIFY2(asked.contains(QStringLiteral("Пропущено вами: 1")), qPrintable(asked));
    QCOMPARE(cards(*window).at(4), QStringLiteral("Принято | Заголовак → Заголовок"));
    QCOMPARE(cards(*window).at(5), QStringLiteral("Пропущено | Превед мир → Привет мир"));

    // The Text+ title gets a manual edit in place of the proposal, then is accepted.
    const QString fusion = page.titleList->item(4)->data(Qt::UserRole).toString();
    selectTitle(fusion);
    ModalScript edit;
    QString prefilled;
    edit.writeManualEdit(QStringLiteral("Заголовок!"), &prefilled);
    QJsonObject edited;
    awaitResult([this] { button(*window, "manualButton")->click(); }, QStringLiteral("manual"),
                edited);
    QVERIFY2(edited.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(edited)));
    QCOMPARE(prefilled, QStringLiteral("Заголовок"));
    QCOMPARE(page.explanationText->text(),
             QStringLiteral("Ручная правка. Примите её перед применением."));
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                reviewed);
    QCOMPARE(cards(*window).at(4), QStringLiteral("Принято | Заголовак → Заголовок!"));

    // The apply writes the two accepted corrections into a new archive.
    ModalScript apply;
    apply.answer(QMessageBox::Yes).chooseFile(projects->filePath(QStringLiteral("Исправлен.drp")));
    QJsonObject applied;
    awaitResult([this] { window->checkPage->applyButton->click(); }, QStringLiteral("apply"),
                applied);
    QVERIFY(apply.finished());
    QVERIFY2(applied.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(applied)));
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Применено исправлений: 2. Исходный проект сохранён."));

    QJsonObject reopened;
    awaitResult(
        [this] {
            bridge->dispatch(QStringLiteral("open_drp"),
                             QJsonObject{{QStringLiteral("path"),
                                          projects->filePath(QStringLiteral("Исправлен.drp"))}});
        },
        QStringLiteral("open_drp"), reopened);
    QVERIFY2(reopened.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(reopened)));
    QCOMPARE(cards(*window).at(1), QStringLiteral("Не проверен | Привет мир"));
    QCOMPARE(cards(*window).at(4), QStringLiteral("Не проверен | Заголовок!"));
    QCOMPARE(cards(*window).at(5), QStringLiteral("Не проверен | Превед мир"));
    QVERIFY(failures->texts.isEmpty());
}

void CheckEngineTest::anApplyOfOneProposalNamesTheOthersItEnds() {
    serve({{QStringLiteral("Превед мир"),
            corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография."))},
           {QStringLiteral("Заголовак"),
            corrected(QStringLiteral("Заголовок"), QStringLiteral("Исправлена буква."))}});
    const QJsonObject checked = check();
    QVERIFY2(checked.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(checked)));
    selectTitle(RICH_ID);
    QJsonObject reviewed;
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                reviewed);
    QVERIFY2(reviewed.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(reviewed)));
    const QStringList reviewedCards = cards(*window);
    QSignalSpy requests(window.get(), &MainWindow::actionRequested);

    // The question names the two proposals nobody decided on; going back sends nothing.
    const QString ended = QStringLiteral(
        "Без решения остаются предложения: 2. Они не будут записаны, и после применения "
        "рассмотреть их в этой проверке будет нельзя: понадобятся новое чтение файла проекта и "
        "новая проверка моделью.");
    QString asked;
    ModalScript back;
    back.answer(QMessageBox::No, &asked);
    window->checkPage->applyButton->click();
    QVERIFY(back.finished());
    QVERIFY2(asked.contains(ended), qPrintable(asked));
    QCOMPARE(requests.count(), 0);
    QCOMPARE(cards(*window), reviewedCards);

    ModalScript apply;
    apply.answer(QMessageBox::Yes, &asked)
        .chooseFile(projects->filePath(QStringLiteral("Исправлен.drp")));
    QJsonObject applied;
    awaitResult([this] { window->checkPage->applyButton->click(); }, QStringLiteral("apply"),
                applied);
    QVERIFY(apply.finished());
    QVERIFY2(applied.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(applied)));
    QVERIFY2(asked.contains(ended), qPrintable(asked));

    // The engine keeps them pending and read-only; the page says they were not applied.
    for (const QJsonValue& value : applied.value(QStringLiteral("snapshot"))
                                       .toObject()
                                       .value(QStringLiteral("titles"))
                                       .toArray()) {
        const QJsonObject row = value.toObject();
        QVERIFY(!row.value(QStringLiteral("editable")).toBool());
    }
    QCOMPARE(cards(*window), (QStringList{
                                 QStringLiteral("Без замечаний | Генератор"),
                                 QStringLiteral("Применено | Привет мир"),
                                 QStringLiteral("Без замечаний | Привет, мир"),
                                 QStringLiteral("Без замечаний | Цены <со скидкой> & \"акции\" ↵ "
                                                "вторая строка"),
                                 QStringLiteral("Не применено | Заголовак → Заголовок"),
                                 QStringLiteral("Не применено | Превед мир → Привет мир"),
                             }));
    CheckPage& page = *window->checkPage;
    QCOMPARE(page.filterChips.value(QStringLiteral("changes"))->text(),
             QStringLiteral("Правки · 2"));
    QCOMPARE(page.reviewSummary->text(),
             QStringLiteral("6 / 6 проверено · применено: 1 · не применено: 2"));
    page.filterChips.value(QStringLiteral("changes"))->click();
    QCOMPARE(cards(*window), (QStringList{
                                 QStringLiteral("Не применено | Заголовак → Заголовок"),
                                 QStringLiteral("Не применено | Превед мир → Привет мир"),
                             }));
    QCOMPARE(page.explanationText->text(),
             QStringLiteral("Это предложение осталось без решения и не записано в новый файл "
                            "DRP. Рассмотреть его можно после нового чтения файла проекта и "
                            "новой проверки.\nИсправлена буква."));

    // What a new reading would still drop: those two.
    ModalScript keep;
    keep.press(QStringLiteral("keepReviewButton"), &asked);
    button(*window, "scanButton")->click();
    QVERIFY(keep.finished());
    QVERIFY2(asked.contains(QStringLiteral(
                 "Будет потеряно: предложений — 2, ваших решений — 0, ручных правок — 0.")),
             qPrintable(asked));
    QCOMPARE(requests.count(), 1);
    QVERIFY(failures->texts.isEmpty());
}

void CheckEngineTest::aCancelFromTheWindowKeepsTheReview() {
    // The titles answer at once in the first check and slowly in the second (the Rich text
    // is on two titles), so no title of the second check is answered when the cancel
    // arrives.
    QJsonObject slow = corrected(QStringLiteral("Заголовок"), QStringLiteral("Исправлена буква."));
    slow.insert(QStringLiteral("delay_ms"), 3000);
    QJsonObject slowRich =
        corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография."));
    slowRich.insert(QStringLiteral("delay_ms"), 3000);
    serve({{QStringLiteral("Превед мир"),
            QJsonArray{
                corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография.")),
                corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография.")),
                slowRich}},
           {QStringLiteral("Заголовак"),
            QJsonArray{corrected(QStringLiteral("Заголовок"), QStringLiteral("Исправлена буква.")),
                       slow}}});
    QVERIFY(check().value(QStringLiteral("ok")).toBool());
    selectTitle(RICH_ID);
    QJsonObject reviewed;
    awaitResult([this] { button(*window, "acceptButton")->click(); }, QStringLiteral("review"),
                reviewed);
    const QStringList before = cards(*window);

    // The new check replaces a decision: the window asks first, and is told to go on.
    ModalScript replace;
    QString asked;
    replace.press(QStringLiteral("discardReviewButton"), &asked);
    // The cancel button shows while the check runs; it is pressed once the titles show as
    // being checked. Titles whose result arrives before the cancel is seen keep it; the
    // others keep their earlier state.
    bool pressed = false;
    QHash<QString, QString> finalStates;
    const QJsonObject cancelled = check(nullptr, [&](const QJsonObject& event) {
        if (event.value(QStringLiteral("type")) != QStringLiteral("snapshot")) {
            return;
        }
        if (!pressed) {
            QVERIFY(window->cancelButton->isVisible());
            QCOMPARE(cards(*window).at(1), QStringLiteral("Проверяется | Превед мир"));
            pressed = true;
            window->cancelButton->click();
            return;
        }
        for (const QJsonValue& value : event.value(QStringLiteral("snapshot"))
                                           .toObject()
                                           .value(QStringLiteral("titles"))
                                           .toArray()) {
            const QJsonObject row = value.toObject();
            const QString status = row.value(QStringLiteral("status")).toString();
            if (status != QLatin1String("checking")) {
                finalStates.insert(titleId(row), status);
            }
        }
    });
    QVERIFY(pressed);
    QVERIFY(replace.finished());
    QVERIFY2(asked.contains(QStringLiteral("ваших решений — 1")), qPrintable(asked));
    QCOMPARE(errorOf(cancelled), QStringLiteral("Операция отменена. Проект не изменён."));
    // A cancel the user asked for is no failure: the status line tells it, no box appears.
    const QString status = cancelled.value(QStringLiteral("snapshot"))
                               .toObject()
                               .value(QStringLiteral("status_message"))
                               .toString();
    QCOMPARE(window->bottomStatus->text(),
             status.isEmpty() ? QStringLiteral("Операция отменена. Проект не изменён.") : status);
    QVERIFY(!window->bottomStatus->styleSheet().contains(QStringLiteral("#f1a1aa")));
    QTest::qWait(200);
    QVERIFY2(failures->texts.isEmpty(), qPrintable(failures->texts.join(u'\n')));
    const QStringList after = cards(*window);
    QCOMPARE(after.size(), before.size());
    for (int row = 0; row < after.size(); ++row) {
        const QString id = window->checkPage->titleList->item(row)->data(Qt::UserRole).toString();
        if (finalStates.contains(id)) {
            QVERIFY2(!after.at(row).startsWith(QStringLiteral("Проверяется")) &&
                         !after.at(row).startsWith(QStringLiteral("Не проверен")),
                     qPrintable(after.at(row)));
        } else {
            QCOMPARE(after.at(row), before.at(row));
        }
    }
}

// In English the engine's sentences with values read in English with their values, and so
// does a title the model could not check, which the user then skips.
void CheckEngineTest::inEnglishWithAFailedTitleToSkip() {
    setUiLanguage(QStringLiteral("en"));
    serve({{QStringLiteral("Превед мир"),
            corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография."))},
           {QStringLiteral("Заголовак"),
            QJsonObject{{QStringLiteral("content"), QStringLiteral("не JSON")}}}});
    openSource();
    QCOMPARE(window->bottomStatus->text(),
             QStringLiteral("Text fields found: 6. The check can be started."));
    QStringList lines;
    const QJsonObject checked = check(&lines);
    QVERIFY2(checked.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(checked)));
    QVERIFY2(lines.contains(QStringLiteral("Checked 1/6 [1/6]")), qPrintable(lines.join('\n')));
    QCOMPARE(window->bottomStatus->text(), QStringLiteral("Checked 5/6. Proposals: 2."));

    const QString fusion = window->checkPage->titleList->item(4)->data(Qt::UserRole).toString();
    selectTitle(fusion);
    CheckPage& page = *window->checkPage;
    QCOMPARE(page.explanationText->text(),
             QStringLiteral("The model could not check this title in 3 attempts. Check it "
                            "yourself or correct it by hand."));
    page.detailsToggle->click();
    QVERIFY2(!page.explanationDetails->text().isEmpty() &&
                 !page.explanationDetails->text().contains(
                     QRegularExpression(QStringLiteral("[\\x{0400}-\\x{04FF}]"))),
             qPrintable(page.explanationDetails->text()));
    QJsonObject skipped;
    awaitResult([this] { button(*window, "skipButton")->click(); }, QStringLiteral("review"),
                skipped);
    QVERIFY2(skipped.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(skipped)));
    QCOMPARE(cards(*window).at(4), QStringLiteral("Skipped | Заголовак"));
    QVERIFY(!button(*window, "skipButton")->isEnabled());
    QCOMPARE(failures->texts, QStringList());
}

// Each title's card and the summary show its result as soon as the engine sends it, while
// the titles after it are still being checked.
void CheckEngineTest::cardsFollowEachResultDuringTheCheck() {
    QJsonObject slow = corrected(QStringLiteral("Заголовок"), QStringLiteral("Исправлена буква."));
    slow.insert(QStringLiteral("delay_ms"), 300);
    serve({{QStringLiteral("Превед мир"),
            corrected(QStringLiteral("Привет мир"), QStringLiteral("Исправлена орфография."))},
           {QStringLiteral("Заголовак"), slow}});
    QStringList summaries;
    QList<QStringList> seen;
    const QJsonObject checked = check(nullptr, [&](const QJsonObject& event) {
        if (event.value(QStringLiteral("type")) == QStringLiteral("snapshot")) {
            summaries.append(window->checkPage->reviewSummary->text());
            seen.append(cards(*window));
        }
    });
    QVERIFY2(checked.value(QStringLiteral("ok")).toBool(), qPrintable(errorOf(checked)));
    const auto partly = [](const QStringList& shown) {
        const bool checking = std::any_of(shown.begin(), shown.end(), [](const QString& card) {
            return card.startsWith(QStringLiteral("Проверяется"));
        });
        const bool answered = std::any_of(shown.begin(), shown.end(), [](const QString& card) {
            return !card.startsWith(QStringLiteral("Проверяется")) &&
                   !card.startsWith(QStringLiteral("Не проверен"));
        });
        return checking && answered;
    };
    QVERIFY2(std::any_of(seen.begin(), seen.end(), partly),
             "The engine sent no title's result before the end of the check.");
    // The answered count only grows, and the last result before the end shows it complete.
    QStringList counts;
    for (const QString& summary : summaries) {
        counts.append(summary.section(u' ', 0, 0));
    }
    QStringList sorted = counts;
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
    QCOMPARE(counts, sorted);
    QCOMPARE(cards(*window), seen.last());
}

QTEST_MAIN(CheckEngineTest)
#include "check_engine_test.moc"
