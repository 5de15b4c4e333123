// Rendering a Snapshot of 5000 titles in the window's title list, under the offscreen
// platform. Each case ends when the list is laid out and its visible cards are painted.
//
//   render_first          the first Snapshot after the empty state: every card is new
//   render_review_click   one title accepted and back: what an accept or skip click renders
//   render_filter_switch  the chip "Правки" and back to "Все"
//   floor_parse           parsing the Snapshot's protocol line, which the client does for
//                         every Snapshot whatever it renders
// The goal for each render is well under 100 ms (goal_ms).
#include "check_page.hpp"
#include "main_window.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QPushButton>

namespace {

constexpr int TITLES = 5000;
constexpr double GOAL_MS = 100.0;

QJsonObject title(int index, const QString& review) {
    const QString id = QStringLiteral("t%1").arg(index);
    const bool proposal = index % 3 == 0;
    // A mix of lengths as in subtitles and captions: short, one long line, two lines.
    QString original;
    switch (index % 4) {
    case 0:
        original = QStringLiteral("Титр номер %1 превет").arg(index);
        break;
    case 1:
        original = QStringLiteral("Сцена %1: ведущий представляет гостей и превет студии, "
                                  "затем начинается интервью")
                       .arg(index);
        break;
    case 2:
        original = QStringLiteral("Длинный титр номер %1, в котором правка стоит далеко от "
                                  "начала, почти в самом канце строки")
                       .arg(index);
        break;
    default:
        original = QStringLiteral("Первая строка титра %1\nи вторая строка с превет").arg(index);
        break;
    }
    QString proposed = original;
    proposed.replace(QStringLiteral("превет"), QStringLiteral("привет"))
        .replace(QStringLiteral("канце"), QStringLiteral("конце"));
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("original_text"), original},
        {QStringLiteral("proposed_text"), proposal ? proposed : QString()},
        {QStringLiteral("status"), proposal ? QStringLiteral("ok") : QStringLiteral("unchecked")},
        {QStringLiteral("checked"), proposal},
        {QStringLiteral("explanation"), QString()},
        {QStringLiteral("editable"), true},
        {QStringLiteral("track"), QStringLiteral("V%1").arg(1 + index % 3)},
        {QStringLiteral("start_frame"), index * 48},
        {QStringLiteral("end_frame"), index * 48 + 47},
        {QStringLiteral("kind"), QStringLiteral("Text+")},
        {QStringLiteral("clip_name"), QStringLiteral("Text+ ") + id},
        {QStringLiteral("timeline"), QStringLiteral("Монтаж")},
        {QStringLiteral("review"), proposal ? review : QString()},
        {QStringLiteral("has_proposal"), proposal},
    };
}

QJsonObject snapshot(const QString& firstReview) {
    QJsonArray titles;
    for (int index = 0; index < TITLES; ++index) {
        titles.append(title(index, index == 0 ? firstReview : QStringLiteral("pending")));
    }
    return QJsonObject{
        {QStringLiteral("project"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("Фильм")},
                     {QStringLiteral("timeline"), QStringLiteral("Монтаж")},
                     {QStringLiteral("source"), QStringLiteral("drp")},
                     {QStringLiteral("connected"), false}}},
        {QStringLiteral("titles"), titles},
        {QStringLiteral("status_message"), QStringLiteral("Готово")},
    };
}

// Runs what the event loop runs before the next frame (the list's pending layout among it),
// then paints the visible cards.
void settle(MainWindow& window) {
    QCoreApplication::processEvents();
    window.checkPage->titleList->viewport()->repaint();
}

void report(benchmark::State& state) {
    state.counters["goal_ms"] = GOAL_MS;
    state.counters["titles"] = TITLES;
}

void render_first(benchmark::State& state) {
    const QJsonObject full = snapshot(QStringLiteral("pending"));
    for (auto _ : state) {
        state.PauseTiming();
        MainWindow window;
        window.resize(1280, 800);
        window.show();
        settle(window);
        state.ResumeTiming();
        window.applySnapshot(full);
        settle(window);
    }
    report(state);
}

void render_review_click(benchmark::State& state) {
    const QJsonObject pending = snapshot(QStringLiteral("pending"));
    const QJsonObject accepted = snapshot(QStringLiteral("accepted"));
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    window.applySnapshot(pending);
    settle(window);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        window.applySnapshot(flip ? accepted : pending);
        settle(window);
    }
    report(state);
}

void render_filter_switch(benchmark::State& state) {
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    window.applySnapshot(snapshot(QStringLiteral("pending")));
    settle(window);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        window.checkPage->filterChips
            .value(flip ? QStringLiteral("changes") : QStringLiteral("all"))
            ->click();
        settle(window);
    }
    report(state);
}

void floor_parse(benchmark::State& state) {
    const QByteArray line =
        QJsonDocument(
            QJsonObject{{QStringLiteral("type"), QStringLiteral("event")},
                        {QStringLiteral("snapshot"), snapshot(QStringLiteral("pending"))}})
            .toJson(QJsonDocument::Compact);
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(line).object());
    }
    report(state);
}

} // namespace

BENCHMARK(floor_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(render_first)->Unit(benchmark::kMillisecond);
BENCHMARK(render_review_click)->Unit(benchmark::kMillisecond);
BENCHMARK(render_filter_switch)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    Q_INIT_RESOURCE(ui);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
