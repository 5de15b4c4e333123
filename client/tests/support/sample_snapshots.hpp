// Snapshots in the engine's form for the client's tests and screenshots: one builder per state
// of a session (no scan, scanned, checked, reviewed, applied, file mode, disconnected).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <utility>

namespace samples {

// Builds sample engine snapshots as JSON, with the fuller states derived from plainer ones. A list
// of Title values passes through titleRow into withTitles, which starts from noScan and replaces
// only the titles, the project, can_apply and the status message, so models, device and settings
// stay as noScan set them. The applied and file-mode states then change the project object of such
// a snapshot. The functions share no state and need no order of calls, but an edit to noScan or
// checkedTitles reaches the states built on them.
struct Title {
    Title(QString id_, QString original_, QString proposed_ = {},
          QString status_ = QStringLiteral("unchecked"), QString review_ = {},
          bool editable_ = true, QString track_ = QStringLiteral("V1"), qint64 start_ = 0,
          QString explanation_ = {})
        : id(std::move(id_)), original(std::move(original_)), proposed(std::move(proposed_)),
          status(std::move(status_)), review(std::move(review_)), editable(editable_),
          track(std::move(track_)), start(start_), explanation(std::move(explanation_)) {}

    // Ties a title to its counterpart in other states (t1 after a scan is t1 after a check) and
    // also ends its clip_name, as in "Text+ t1".
    QString id;
    QString original;
    // Empty when there is no text to offer; it may also equal the original, as for t2 after a
    // check, which is not a proposal.
    QString proposed;
    // The builders below use "unchecked", "ok", "warning", "manual" and "error"; only "ok" makes
    // the row's "checked" true.
    QString status;
    // The decision on a proposal: "pending", "accepted", "rejected" or "applied". Empty means the
    // title has no proposal at all.
    QString review;
    bool editable;
    QString track;
    qint64 start;
    QString explanation;
};

// One TitleRow with the engine's fifteen keys.
inline QJsonObject titleRow(const Title& title) {
    // Whether a proposal exists follows from the review alone, not from comparing texts. After a
    // check t2 has a proposed text but an empty review, so it has none; t4 is "manual" with a
    // pending review, so it has one while "checked" stays false.
    const bool proposal = !title.review.isEmpty();
    // Each title lasts 48 frames, so t1 at 120 after a check ends at 168. The timeline name is the
    // same one that withTitles puts into the project.
    return QJsonObject{
        {QStringLiteral("id"), title.id},
        {QStringLiteral("original_text"), title.original},
        {QStringLiteral("proposed_text"), title.proposed},
        {QStringLiteral("status"), title.status},
        {QStringLiteral("checked"), title.status == QLatin1String("ok")},
        {QStringLiteral("explanation"), title.explanation},
        {QStringLiteral("editable"), title.editable},
        {QStringLiteral("track"), title.track},
        {QStringLiteral("start_frame"), title.start},
        {QStringLiteral("end_frame"), title.start + 48},
        {QStringLiteral("kind"), QStringLiteral("Text+")},
        {QStringLiteral("clip_name"), QStringLiteral("Text+ ") + title.id},
        {QStringLiteral("timeline"), QStringLiteral("Монтаж 3")},
        {QStringLiteral("review"), title.review},
        {QStringLiteral("has_proposal"), proposal},
    };
}

// `origin`, when given, says where an installed model's file came from: "import" (the
// user's own file) or "hub".
inline QJsonObject modelRow(const QString& key, bool installed, bool active,
                            const QString& origin = {}) {
    // Any key other than "27b" gets the texts and size of the 9B model, so a new model needs its
    // own case here.
    const bool large = key == QLatin1String("27b");
    // The byte sizes agree with the texts in units of 1024³: 15 × 1073741824 = 16106127360 and 5.5
    // × 1073741824 = 5905580032. Both exceed 32 bits; a double holds them exactly.
    QJsonObject row{
        {QStringLiteral("key"), key},
        {QStringLiteral("name"),
         large ? QStringLiteral("Qwen3.5 — 27B") : QStringLiteral("Qwen3.5 — 9B")},
        {QStringLiteral("description"), large ? QStringLiteral("Приоритет качества исправлений")
                                              : QStringLiteral("Более быстрый вариант проверки")},
        {QStringLiteral("quant"), QStringLiteral("Q4_K_M")},
        {QStringLiteral("installed"), installed},
        {QStringLiteral("active"), active},
        {QStringLiteral("size_bytes"), large ? 16106127360.0 : 5905580032.0},
        {QStringLiteral("size_text"),
         large ? QStringLiteral("≈ 15 ГБ") : QStringLiteral("≈ 5.5 ГБ")},
        {QStringLiteral("running_backend"), QString()},
    };
    // Without an origin the key is absent, not an empty string, so a test can also cover rows that
    // lack it.
    if (!origin.isEmpty()) {
        row.insert(QStringLiteral("origin"), origin);
    }
    return row;
}

// The selected model here must stay the same as the top-level one in noScan, which is written
// separately.
inline QJsonObject settings() {
    return QJsonObject{{QStringLiteral("auto_connect"), true},
                       {QStringLiteral("watch_timeline"), true},
                       {QStringLiteral("backups"), true},
                       {QStringLiteral("save_audit"), true},
                       {QStringLiteral("use_context"), true},
                       {QStringLiteral("scale"), 100},
                       {QStringLiteral("device"), QStringLiteral("auto")},
                       {QStringLiteral("selected_model"), QStringLiteral("9b")}};
}

// The state before any scan: no project, no titles, "9b" installed and selected.
inline QJsonObject noScan() {
    // The project is an empty object rather than a missing key. The two "checked_" values stay
    // empty in the later states too, since withTitles doesn't touch them.
    return QJsonObject{
        {QStringLiteral("project"), QJsonObject()},
        {QStringLiteral("titles"), QJsonArray()},
        {QStringLiteral("models"), QJsonArray{modelRow(QStringLiteral("27b"), false, false),
                                              modelRow(QStringLiteral("9b"), true, true)}},
        {QStringLiteral("selected_model"), QStringLiteral("9b")},
        {QStringLiteral("settings"), settings()},
        {QStringLiteral("device"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("Устройство ещё не проверено")},
                     {QStringLiteral("memory_text"), QString()},
                     {QStringLiteral("message"),
                      QStringLiteral("В режиме «Авто» программа выбирает доступное устройство.")},
                     {QStringLiteral("mode"), QStringLiteral("auto")}}},
        {QStringLiteral("can_apply"), false},
        {QStringLiteral("status_message"),
         QStringLiteral("Откройте проект в DaVinci Resolve и обновите список титров.")},
        {QStringLiteral("warnings"), QJsonArray()},
        {QStringLiteral("checked_mode"), QString()},
        {QStringLiteral("checked_model"), QString()},
    };
}

// `canApply` is taken as given, not worked out from the reviews, so the caller must pass a value
// that suits its titles.
inline QJsonObject withTitles(const QList<Title>& titles, bool canApply = false) {
    QJsonObject snapshot = noScan();
    QJsonArray rows;
    QStringList tracks;
    for (const Title& title : titles) {
        rows.append(titleRow(title));
        // Counts each track once: the scanned titles lie on V1 and S1 and give 2, the checked ones
        // on V1, V2 and S1 and give 3.
        if (!tracks.contains(title.track)) {
            tracks.append(title.track);
        }
    }
    // Inserting under an existing key replaces its value, so nothing of the empty project or title
    // list of noScan remains. Rows keep the order of the list; they are not sorted by frame.
    snapshot.insert(QStringLiteral("titles"), rows);
    snapshot.insert(QStringLiteral("project"),
                    QJsonObject{{QStringLiteral("name"), QStringLiteral("Фильм о реке")},
                                {QStringLiteral("timeline"), QStringLiteral("Монтаж 3")},
                                {QStringLiteral("source"), QStringLiteral("live")},
                                {QStringLiteral("source_path"), QString()},
                                {QStringLiteral("connected"), true},
                                {QStringLiteral("tracks"), static_cast<int>(tracks.size())}});
    snapshot.insert(QStringLiteral("can_apply"), canApply);
    snapshot.insert(QStringLiteral("status_message"), QStringLiteral("Готово"));
    return snapshot;
}

inline QList<Title> scannedTitles() {
    // The first four titles take the defaults: unchecked, editable, track V1, frame 0. Only t5 has
    // a place of its own, so ids, not places, match these titles with the checked ones, where t3
    // and t4 lie on V2.
    return {
        {QStringLiteral("t1"), QStringLiteral("Превет, мир"), QString()},
        {QStringLiteral("t2"), QStringLiteral("Река течёт на север"), QString()},
        {QStringLiteral("t3"), QStringLiteral("Зделано в 2024 году"), QString()},
        {QStringLiteral("t4"), QStringLiteral("Титры сняты с эфира"), QString()},
        {QStringLiteral("t5"), QStringLiteral("Конец"), QString(), QStringLiteral("unchecked"),
         QString(), true, QStringLiteral("S1"), 900},
    };
}

// After a check: t1 and t4 carry open proposals, t2 needs no change, t3 a warning, t5 an
// error; `firstReview` and `fourthReview` are the decisions of the two proposals.
inline QList<Title> checkedTitles(const QString& firstReview = QStringLiteral("pending"),
                                  const QString& fourthReview = QStringLiteral("pending"),
                                  bool editable = true) {
    return {
        {QStringLiteral("t1"), QStringLiteral("Превет, мир"), QStringLiteral("Привет, мир"),
         QStringLiteral("ok"), firstReview, editable, QStringLiteral("V1"), 120,
         QStringLiteral("Исправлена орфографическая ошибка.")},
        {QStringLiteral("t2"), QStringLiteral("Река течёт на север"),
         QStringLiteral("Река течёт на север"), QStringLiteral("ok"), QString(), editable,
         QStringLiteral("V1"), 240},
        {QStringLiteral("t3"), QStringLiteral("Зделано в 2024 году"), QString(),
         QStringLiteral("warning"), QString(), editable, QStringLiteral("V2"), 360,
         QStringLiteral("Ответ модели не подтверждён.")},
        {QStringLiteral("t4"), QStringLiteral("Титры сняты с эфира"),
         QStringLiteral("Титры сняты с эфира."), QStringLiteral("manual"), fourthReview, editable,
         QStringLiteral("V2"), 480},
        {QStringLiteral("t5"), QStringLiteral("Конец"), QString(), QStringLiteral("error"),
         QString(), editable, QStringLiteral("S1"), 900,
         QStringLiteral("Сервер модели недоступен.")},
    };
}

// `snapshot` with the interface scale setting `percent`.
inline QJsonObject atScale(QJsonObject snapshot, int percent) {
    // toObject() returns a copy, so the changed settings must be inserted again below or the new
    // scale would be lost. The snapshot itself comes by value, which leaves the caller's object as
    // it was.
    QJsonObject settings = snapshot.value(QStringLiteral("settings")).toObject();
    settings.insert(QStringLiteral("scale"), percent);
    snapshot.insert(QStringLiteral("settings"), settings);
    return snapshot;
}

inline QJsonObject scanned() {
    return withTitles(scannedTitles());
}

// Both proposals are still pending, hence can_apply keeps its default of false.
inline QJsonObject checked() {
    return withTitles(checkedTitles());
}

// One proposal of each outcome: t1 accepted, t4 rejected. The accepted one goes with can_apply
// being true.
inline QJsonObject accepted() {
    return withTitles(checkedTitles(QStringLiteral("accepted"), QStringLiteral("rejected")), true);
}

// After an apply into the corrected copy: no title is editable any more.
inline QJsonObject appliedWith(const QList<Title>& titles) {
    // The titles are used as they come: the caller must pass them with `editable` false, as both
    // callers below do. can_apply is false by default.
    QJsonObject snapshot = withTitles(titles);
    // Only the name changes; the timeline, source and track count computed by withTitles are kept.
    QJsonObject project = snapshot.value(QStringLiteral("project")).toObject();
    project.insert(QStringLiteral("name"), QStringLiteral("Фильм о реке [проверена орфография]"));
    snapshot.insert(QStringLiteral("project"), project);
    return snapshot;
}

inline QJsonObject applied() {
    return appliedWith(checkedTitles(QStringLiteral("applied"), QStringLiteral("rejected"), false));
}

// After an apply of t1 that left the manual edit t4 and the proposal t6 undecided; the user
// had skipped t7.
inline QJsonObject appliedLeavingUndecided() {
    // The shared list already covers t1 as applied and t4 as pending; the two titles appended
    // below add an undecided proposal and a skipped one. Both lie on V1, so the track count
    // remains 3.
    QList<Title> titles =
        checkedTitles(QStringLiteral("applied"), QStringLiteral("pending"), false);
    titles.append({QStringLiteral("t6"), QStringLiteral("Один дома"), QStringLiteral("Одна дома"),
                   QStringLiteral("ok"), QStringLiteral("pending"), false, QStringLiteral("V1"),
                   600, QStringLiteral("Исправлено согласование.")});
    // Skipping is stored as the review "rejected", so the row still reports has_proposal as true.
    titles.append({QStringLiteral("t7"), QStringLiteral("Двое"), QStringLiteral("Двое."),
                   QStringLiteral("ok"), QStringLiteral("rejected"), false, QStringLiteral("V1"),
                   720});
    return appliedWith(titles);
}

inline QJsonObject fileMode() {
    QJsonObject snapshot = accepted();
    // Replaces the whole project, so its track count is written by hand: 3 matches V1, V2 and S1
    // of checkedTitles and must follow any change there. The titles, their reviews and can_apply
    // being true come from accepted().
    snapshot.insert(QStringLiteral("project"),
                    QJsonObject{{QStringLiteral("name"), QStringLiteral("Фильм о реке")},
                                {QStringLiteral("timeline"), QStringLiteral("Монтаж 3")},
                                {QStringLiteral("source"), QStringLiteral("drp")},
                                {QStringLiteral("source_path"), QStringLiteral("/tmp/film.drp")},
                                {QStringLiteral("connected"), false},
                                {QStringLiteral("tracks"), 3}});
    return snapshot;
}

// After the timeline watcher dropped the scan.
inline QJsonObject liveDisconnected() {
    // Starting from noScan leaves the titles empty and can_apply false, while the project keeps
    // its name and timeline; that and "connected" being false set this state apart from one with
    // no project.
    QJsonObject snapshot = noScan();
    snapshot.insert(QStringLiteral("project"),
                    QJsonObject{{QStringLiteral("name"), QStringLiteral("Фильм о реке")},
                                {QStringLiteral("timeline"), QStringLiteral("Монтаж 3")},
                                {QStringLiteral("source"), QStringLiteral("live")},
                                {QStringLiteral("connected"), false},
                                {QStringLiteral("tracks"), 0}});
    return snapshot;
}

} // namespace samples
