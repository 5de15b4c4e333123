// The Snapshot's protocol text as every answer carries it, written from the rows the
// session keeps, against the text of the Snapshot's tree: byte for byte the same after any
// change of the scan, the review or the session, made through the actions or straight on
// the session's fields, and the same refusals.
#include "offline_drp/offline_drp.hpp"
#include "session_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"
#include "core/py.hpp"
#include "project_scale_fixture.hpp"
#include "zip_fixture.hpp"

#include <functional>
#include <limits>

namespace {

using test_support::PrintTo;

using core::Json;
using engine_service::BackendSession;

// Fails the test at the first byte where the kept rows' text and the tree's text differ.
void expect_tree_text(const BackendSession& session, const std::string& step) {
    std::string written = "{\"before\":1,\"snapshot\":";
    session.append_snapshot(written);
    const std::string reference =
        "{\"before\":1,\"snapshot\":" + core::dump_protocol(session.snapshot());
    if (written == reference) {
        return;
    }
    const auto differ =
        std::mismatch(written.begin(), written.end(), reference.begin(), reference.end());
    const auto at = static_cast<std::size_t>(differ.first - written.begin());
    const std::size_t from = at < 120 ? 0 : at - 120;
    ADD_FAILURE() << step << ": the texts differ at byte " << at << " of " << written.size()
                  << " / " << reference.size() << "\n  written: " << written.substr(from, 240)
                  << "\n  tree:    " << reference.substr(from, 240);
}

std::string id_at(const BackendSession& session, std::size_t place) {
    return core::py_str(session.scan["entries"][place]["id"]);
}

decision_book::Proposal proposal_for(const Json& entry, const std::string& text) {
    const Json match = {{"kind", "rewrite"}, {"suggestions", {text}}, {"message", "Опечатка"}};
    return *decision_book::proposal_from_matches(entry, Json::array({match}));
}

// A scan of some fifteen hundred Fusion titles and subtitles, as the file mode reads it:
// enough rows for the writer to take them in parts side by side.
const Json& large_scan() {
    static const Json scan = [] {
        const std::filesystem::path folder = session_test::make_temp_folder("ondrivel-text");
        const std::filesystem::path archive = folder / "project.drp";
        test_support::write_zip(
            archive,
            test_support::drp_members(test_support::project_scale_project({.sequences = 80,
                                                                           .fusion_titles = 17,
                                                                           .subtitles = 2,
                                                                           .media_clips = 1,
                                                                           .stored_settings = 0,
                                                                           .seed = 3})));
        Json read = offline_drp::scan_offline_drp(archive);
        std::filesystem::remove_all(folder);
        return read;
    }();
    return scan;
}

// The review as a check leaves it: a state and an explanation for every title, a proposal
// for one editable title in nine, decided in turn, and one title in fifty that the check
// could not settle.
void review_every_title(BackendSession& session) {
    const Json& entries = session.scan["entries"];
    for (std::size_t place = 0; place < entries.size(); ++place) {
        const std::string id = id_at(session, place);
        if (place % 9 == 0 && engine_service::_editable(entries[place])) {
            session.proposals.push_back(proposal_for(
                entries[place], entries[place]["original_text"].get<std::string>() + "!"));
            session.decisions[id] = place % 2 == 0 ? "accepted" : "pending";
            session.states[id] = "warning";
        } else {
            session.states[id] = place % 50 == 1 ? "error" : "ok";
        }
        session.explanations[id] = "Пояснение " + std::to_string(place);
    }
}

struct ChangeCase {
    std::string name;
    std::function<void(BackendSession&)> change;
};

class LargeSessionText : public session_test::SessionTest,
                         public testing::WithParamInterface<ChangeCase> {};

// The change is made after the rows were written once, and the text is compared again
// after it and after a second answer.
TEST_P(LargeSessionText, IsTheTreeTextAfterTheChange) {
    session->scan = large_scan();
    ASSERT_GT(session->scan["entries"].size(), 1500u);
    expect_tree_text(*session, "fresh scan");
    review_every_title(*session);
    expect_tree_text(*session, "reviewed");
    GetParam().change(*session);
    expect_tree_text(*session, "changed");
    expect_tree_text(*session, "again");
}

const std::vector<ChangeCase>& change_cases() {
    static const std::vector<ChangeCase> cases = {
        {"nothing", [](BackendSession&) {}},
        {"state_of_one_title", [](BackendSession& s) { s.states[id_at(s, 700)] = "error"; }},
        {"state_removed", [](BackendSession& s) { s.states.erase(id_at(s, 701)); }},
        {"explanation_removed", [](BackendSession& s) { s.explanations.erase(id_at(s, 9)); }},
        {"explanation_of_a_title_without_one",
         [](BackendSession& s) {
             s.explanations.erase(id_at(s, 12));
             s.explanations[id_at(s, 12)] = "Другое \"пояснение\"\n";
         }},
        {"proposal_text_changed_in_place",
         [](BackendSession& s) { s.proposals[5].proposed = "Исправлено на месте"; }},
        {"proposal_removed", [](BackendSession& s) { s.proposals.erase(s.proposals.begin() + 3); }},
        {"second_proposal_of_a_title_added_after_the_first",
         [](BackendSession& s) {
             decision_book::Proposal again = s.proposals[2];
             again.proposed = "Не будет показано";
             s.proposals.push_back(std::move(again));
         }},
        {"decision_changed", [](BackendSession& s) { s.decisions[id_at(s, 18)] = "rejected"; }},
        {"decision_of_a_title_without_proposal",
         [](BackendSession& s) { s.decisions[id_at(s, 2)] = "accepted"; }},
        {"failed_title_skipped", [](BackendSession& s) { s.decisions[id_at(s, 51)] = "rejected"; }},
        {"manual_edit",
         [](BackendSession& s) {
             s.dispatch("manual", {{"id", s.proposals[4].title_id}, {"text", "Ручная правка"}});
         }},
        {"manual_edit_put_back",
         [](BackendSession& s) {
             const std::string id = s.proposals[4].title_id;
             s.dispatch("manual", {{"id", id}, {"text", s.proposals[4].original}});
         }},
        {"review_all",
         [](BackendSession& s) {
             s.dispatch("review_all", {{"decision", "rejected"}});
         }},
        {"review_cleared", [](BackendSession& s) { s._clear_review(); }},
        {"maps_in_reverse_order",
         [](BackendSession& s) {
             for (Json* map : {&s.states, &s.explanations, &s.decisions}) {
                 Json reversed = Json::object();
                 const auto& items = map->get_ref<const Json::object_t&>();
                 for (auto item = items.rbegin(); item != items.rend(); ++item) {
                     reversed[item->first] = item->second;
                 }
                 *map = std::move(reversed);
             }
             std::reverse(s.proposals.begin(), s.proposals.end());
         }},
        {"review_of_titles_the_scan_lacks",
         [](BackendSession& s) {
             s.states["no such title"] = "ok";
             s.decisions["no such title"] = "accepted";
         }},
        {"applied",
         [](BackendSession& s) {
             s.applied = true;
             s.last_apply = {{"corrected_project", "Копия"}};
         }},
        {"same_scan_stored_again", [](BackendSession& s) { s.scan = Json(s.scan.json()); }},
        {"scan_with_one_text_changed",
         [](BackendSession& s) {
             Json other = s.scan.json();
             other["entries"][300]["original_text"] = "Другой текст";
             other["entries"][301]["start"] = 12345;
             s.scan = std::move(other);
         }},
        {"scan_with_another_timeline",
         [](BackendSession& s) {
             Json other = s.scan.json();
             other["timeline"]["name"] = "Другой таймлайн";
             s.scan = std::move(other);
         }},
        {"scan_of_fewer_titles",
         [](BackendSession& s) {
             Json other = s.scan.json();
             Json& entries = other["entries"];
             entries.erase(entries.begin() + 100, entries.begin() + 600);
             s.scan = std::move(other);
         }},
        {"scan_dropped", [](BackendSession& s) { s.scan = nullptr; }},
        {"status_and_settings",
         [](BackendSession& s) {
             s.status = "Новое состояние";
             s.settings["device"] = "cpu";
             s.checked_mode = "editor";
         }},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, LargeSessionText, testing::ValuesIn(change_cases()),
                         session_test::CaseName{});

class SnapshotText : public session_test::SessionTest {};

// Entries that bend the scan format: repeated and numeric ids, entries without an id or
// that are no record, values of every kind, texts to escape; the review keyed by their text.
TEST_F(SnapshotText, OddEntriesWriteAsTheTreeDoes) {
    session->scan = Json::parse(R"({"project_name": "P", "timeline": {"name": "Т"}, "entries": [
        {"id": "a", "original_text": "Первый", "track": 1, "timeline_name": ""},
        {"id": "a", "original_text": "Тот же id", "track_type": "subtitle", "track": 2},
        {"id": 5, "original_text": "Число", "start": 1.5, "end": -3, "kind": ["список"]},
        {"original_text": "без id"}, 17, null,
        {"id": true, "original_text": 42, "reason": 7, "read_only": 1},
        {"id": "ctl", "original_text": "кавычка \" слеш \\ \u0001 \t конец", "clip_name": null,
         "editable": false, "reason": "Только чтение"},
        {"id": "big", "original_text": "x", "start": 18446744073709551615, "track": "строка"}
    ]})");
    expect_tree_text(*session, "fresh");
    session->states["a"] = "ok";
    session->states["5"] = "warning";
    session->states["True"] = "ok";
    session->explanations["ctl"] = "";
    expect_tree_text(*session, "states");
    session->proposals.push_back(proposal_for(session->scan["entries"][0], "Второй"));
    session->decisions["a"] = "accepted";
    expect_tree_text(*session, "proposal");
    session->states["a"] = Json::array({"не текст"});
    expect_tree_text(*session, "a state that is no text");
    session->states["a"] = "ok";
    session->applied = true;
    expect_tree_text(*session, "applied");
}

// A text that is not UTF-8 meets the refusal the tree's text meets, leaves the output as
// it was, and once mended the rows are right again.
TEST_F(SnapshotText, ATextThatCannotBeWrittenIsRefusedAsByTheTree) {
    session->scan = large_scan();
    expect_tree_text(*session, "before");
    Json damaged = session->scan.json();
    damaged["entries"][1200]["original_text"] = "\xff\xfe";
    session->scan = damaged;
    std::string tree_refusal;
    try {
        core::dump_protocol(session->snapshot());
    } catch (const core::UnicodeEncodeError& refusal) {
        tree_refusal = refusal.what();
    }
    ASSERT_FALSE(tree_refusal.empty());
    std::string out = "kept";
    try {
        session->append_snapshot(out);
        ADD_FAILURE() << "a text that is not UTF-8 was written";
    } catch (const core::UnicodeEncodeError& refusal) {
        EXPECT_EQ(refusal.what(), tree_refusal);
    }
    EXPECT_EQ(out, "kept");
    damaged["entries"][1200]["original_text"] = "Исправлено";
    session->scan = damaged;
    expect_tree_text(*session, "mended");

    // The same with the review: one title's row cannot be written while another's, far
    // from it, changes. Once that change is undone, the other row shows its earlier value
    // again, not the one it was written from while the answer failed.
    review_every_title(*session);
    expect_tree_text(*session, "reviewed");
    const std::string far = id_at(*session, 1300);
    const std::string near = id_at(*session, 50);
    const Json earlier = session->explanations[near];
    session->explanations[near] = "Другое пояснение";
    session->explanations[far] = "\xff";
    out = "kept";
    EXPECT_THROW(session->append_snapshot(out), core::UnicodeEncodeError);
    EXPECT_EQ(out, "kept");
    session->explanations[near] = earlier;
    session->explanations[far] = "Исправлено";
    expect_tree_text(*session, "review mended");
}

// The answer around the Snapshot is the tree's too, with an extra key that would take
// the place of one before the Snapshot, and with the refusal the whole tree meets first.
TEST_F(SnapshotText, AnswersAreTheTreeTextOfTheirKeys) {
    session->scan = large_scan();
    const auto tree_of = [&](const Json& head, const Json& tail) {
        Json answer = head;
        answer["snapshot"] = session->snapshot();
        for (const auto& [key, value] : tail.items()) {
            answer[key] = value;
        }
        return core::dump_protocol(answer);
    };
    const std::vector<std::pair<Json, Json>> answers = {
        {{{"ok", true}}, {{"message", "Готово"}, {"report_path", "/tmp/r.json"}}},
        {{{"ok", false}, {"error", "Ошибка"}}, Json::object()},
        {{{"ok", true}}, {{"message", "m"}, {"ok", "замена"}}},
        {{{"ok", true}}, {{"snapshot", "замена"}}},
    };
    for (const auto& [head, tail] : answers) {
        std::string out;
        session->append_answer(out, head, tail);
        EXPECT_EQ(out, tree_of(head, tail)) << head.dump() << " " << tail.dump();
    }

    // A number that cannot be written is refused before a text that cannot, wherever
    // each is.
    Json damaged = session->scan.json();
    damaged["entries"][3]["original_text"] = "\xff";
    session->scan = damaged;
    const Json tail = {{"message", "m"}, {"value", std::numeric_limits<double>::quiet_NaN()}};
    std::string out = "kept";
    try {
        session->append_answer(out, {{"ok", true}}, tail);
        ADD_FAILURE() << "an answer holding NaN was written";
    } catch (const core::Error& refusal) {
        EXPECT_EQ(refusal.kind(), "ValueError");
        EXPECT_STREQ(refusal.what(), "Out of range float values are not JSON compliant");
    }
    EXPECT_EQ(out, "kept");
}

// A SnapshotEvent sent as text is the text of the event object the tree would make.
TEST_F(SnapshotText, SnapshotEventsSentAsTextAreTheTreeText) {
    std::vector<std::string> texts;
    engine_service::BackendSessionOptions options;
    options.state_dir = folder;
    options.emit_text = [&](std::string_view text) { texts.emplace_back(text); };
    BackendSession writing(std::move(options));
    writing.scan = large_scan();
    review_every_title(writing);
    const auto event_of = [&] {
        Json event = Json::object();
        event["type"] = "snapshot";
        event["snapshot"] = writing.snapshot();
        return core::dump_protocol(event);
    };
    writing._emit_snapshot();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], event_of());
    writing.states[id_at(writing, 20)] = "checking";
    writing._emit_snapshot();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], event_of());
    EXPECT_NE(texts[0], texts[1]);
    // Without a text sender the event goes out as the object.
    session->scan = large_scan();
    session->_emit_snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["snapshot"], session->snapshot());
}

TEST(ScanDocument, EveryStoredDocumentHasANewVersionAndReadingAddsNothing) {
    engine_service::ScanDocument scan;
    EXPECT_TRUE(scan.is_null());
    const std::uint64_t empty = scan.version();
    scan = Json::parse(R"({"entries": []})");
    const std::uint64_t first = scan.version();
    scan = Json::parse(R"({"entries": []})");
    EXPECT_NE(scan.version(), first);
    EXPECT_NE(first, empty);
    engine_service::ScanDocument copy = scan;
    EXPECT_NE(copy.version(), scan.version());
    EXPECT_EQ(copy.json(), scan.json());
    EXPECT_TRUE(scan["missing"].is_null());
    EXPECT_FALSE(scan.contains("missing"));
    EXPECT_EQ(scan.size(), 1u);
}

TEST(ScanDocument, FindsEntriesByTheirIdAsText) {
    using engine_service::ScanDocument;
    const ScanDocument scan(Json::parse(R"({"entries": [
        {"id": "a"}, 7, {"id": 5}, {"text": "без id"}, {"id": "a"}, {"id": ""}, {"id": "5"}]})"));
    EXPECT_EQ(scan.first_place("a"), 0u);
    EXPECT_EQ(scan.next_place(0), 4u);
    EXPECT_EQ(scan.next_place(4), ScanDocument::NO_PLACE);
    EXPECT_EQ(scan.first_place("5"), 2u);
    EXPECT_EQ(scan.next_place(2), 6u);
    EXPECT_EQ(scan.first_place(""), 5u);
    EXPECT_EQ(scan.first_place("b"), ScanDocument::NO_PLACE);
    EXPECT_EQ(scan.title_at(2), "5");
    EXPECT_EQ(scan.title_at(1), "");
    EXPECT_EQ(scan.title_at(99), "");
    EXPECT_TRUE(scan.repeats_titles());
    EXPECT_EQ(ScanDocument(Json::parse(R"({"entries": "none"})")).first_place("a"),
              ScanDocument::NO_PLACE);
}

} // namespace
