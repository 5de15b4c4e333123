// The connection to the editor: the sentences of every way it fails, where the scripting
// module is loaded from (in fresh processes, since a loaded module is reused), the
// isolation of the interpreter, timeline identity, safe names and the value rules.
#include "bridge.hpp"
#include "case_name.hpp"
#include "child_process.hpp"
#include "live_fixture.hpp"

#include <fstream>
#include <iomanip>

namespace editor_link {
namespace {

using test_support::PrintTo;

using testing_support::Json;
namespace fake = test_support::fake_resolve;

// Compared with the whole error output of a child process, so any change to the sentence has to be
// repeated here.
constexpr const char* NOT_FOUND =
    "Модуль DaVinciResolveScript не найден. Проверьте, что DaVinci Resolve установлен "
    "полностью, вместе с его модулями для сценариев (Developer/Scripting/Modules).";
// Shared by two cases: an editor that cannot be reached and a scriptapp call that answers False
// are reported alike.
constexpr const char* UNREACHABLE =
    "Resolve недоступен. Откройте DaVinci Resolve и разрешите External Scripting: Local.";

// ---- connection sentences

struct ConnectionCase {
    const char* name;
    // Breaks the simulated world in one place before the connection is tried; everything else
    // keeps working, so the error can be traced to that step.
    std::function<void(fake::FakeResolve&)> prepare;
    // The name of the error type, compared as text, which lets one table cover workflow errors and
    // errors passed on from a script.
    std::string kind;
    std::string error;
};

// Every case goes through the same two steps, connecting and then reading the active context, so
// the table follows the order in which those steps can fail.
class ConnectionSentences : public testing_support::LiveTest,
                            public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionSentences, AreTheBareSentence) {
    GetParam().prepare(resolve_world);
    try {
        // Both calls belong inside the try: the module cases fail while connecting, while a
        // missing project or timeline shows up only when the context is read.
        const Handle application = connect();
        active_context(application);
        FAIL() << "connected";
    } catch (const core::Error& failure) {
        EXPECT_EQ(failure.kind(), GetParam().kind);
        EXPECT_EQ(failure.what(), GetParam().error);
    }
}

// A scriptapp that raises gets a prefix before its message, whereas a failing project lookup
// passes through with its own type and text. The cases between them cover answers that are simply
// missing, each with its own sentence.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ConnectionSentences,
    ::testing::Values(
        ConnectionCase{"ScriptappFails",
                       [](fake::FakeResolve& world) {
                           world.add_fault({{"object", "Module"},
                                            {"method", "scriptapp"},
                                            {"error", "ConnectionRefusedError"},
                                            {"message", "no route to the editor"}});
                       },
                       "ResolveWorkflowError",
                       "Ошибка подключения к API Resolve: no route to the editor"},
        ConnectionCase{"EditorUnreachable",
                       [](fake::FakeResolve& world) { world.world["reachable"] = false; },
                       "ResolveWorkflowError", UNREACHABLE},
        ConnectionCase{"ScriptappAnswersFalse",
                       [](fake::FakeResolve& world) {
                           // False is returned where a missing editor might give None, so the
                           // check has to go by truth value and not by a comparison with None.
                           world.add_fault({{"object", "Module"},
                                            {"method", "scriptapp"},
                                            {"action", "return"},
                                            {"value", false}});
                       },
                       "ResolveWorkflowError", UNREACHABLE},
        ConnectionCase{"NoProjectManager",
                       [](fake::FakeResolve& world) { world.world["manager"] = false; },
                       "ResolveWorkflowError", "Нет менеджера проектов Resolve."},
        ConnectionCase{"NoProject",
                       [](fake::FakeResolve& world) { world.world["current_project"] = nullptr; },
                       "ResolveWorkflowError", "В Resolve не открыт проект."},
        ConnectionCase{"NoTimeline",
                       [](fake::FakeResolve& world) {
                           world.world["projects"][0]["working"]["current_timeline"] = nullptr;
                       },
                       "ResolveWorkflowError", "В Resolve нет открытого активного таймлайна."},
        ConnectionCase{"ProjectLookupFailsUnchanged",
                       [](fake::FakeResolve& world) {
                           // The failure is a script error with a type and message of its own, and
                           // the test expects both unchanged, without the connection prefix.
                           world.add_fault({{"object", "ProjectManager"},
                                            {"method", "GetCurrentProject"},
                                            {"error", "RuntimeError"},
                                            {"message", "database locked"}});
                       },
                       "RuntimeError", "database locked"}),
    [](const auto& test) { return std::string(test.param.name); });

class Connection : public testing_support::LiveTest {};

TEST_F(Connection, KeepsTheFailureAsCauseAndReusesTheModule) {
    // Without an explicit error the fault raises RuntimeError with the text "simulated failure",
    // which is what the cause is compared with. The limit of one lets the second connection
    // succeed.
    resolve_world.add_fault({{"object", "Module"}, {"method", "scriptapp"}, {"times", 1}});
    try {
        connect();
        FAIL() << "connected";
    } catch (const ResolveWorkflowError& failure) {
        // Must stop the test when no cause is kept, because rethrowing a null exception pointer is
        // undefined.
        ASSERT_TRUE(failure.cause());
        try {
            // Rethrowing is how the stored exception gets its real type back, so that its kind can
            // be read.
            std::rethrow_exception(failure.cause());
        } catch (const ScriptError& cause) {
            EXPECT_EQ(cause.kind(), "RuntimeError");
            EXPECT_EQ(std::string(cause.what()), "simulated failure");
        }
    }
    // The fault fired once: the second connection calls scriptapp of the loaded module.
    EXPECT_TRUE(connect_resolve());
    // Looks at the interpreter's own search path: connecting twice must not list the module's
    // folder a second time.
    const py::list search_path = py::module_::import("sys").attr("path");
    std::size_t listed = 0;
    for (const auto entry : search_path) {
        listed += bridge::text_form(entry) == ONDRIVEL_FAKE_RESOLVE_DIR ? 1u : 0u;
    }
    EXPECT_EQ(listed, 1u);
    // The failed call counts as well, so one failure and one success make two.
    EXPECT_EQ(calls("scriptapp").size(), 2u);
}

// ---- where the module comes from, in fresh processes

class ModuleFolders : public ::testing::Test {
protected:
    // A folder holding a module whose scriptapp answers `answer`.
    std::filesystem::path module_folder(const std::string& name, const std::string& answer) {
        const std::filesystem::path path = folder / name;
        std::filesystem::create_directories(path);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a child process can try to import it. The quoting turns the answer
        // into a Python string literal.
        std::ofstream(path / "DaVinciResolveScript.py")
            << "def scriptapp(name):\n    return " << std::quoted(answer) << "\n";
        return path;
    }

    struct Outcome {
        std::optional<int> status;
        std::string output;
        std::string error;
    };
    // Runs the probe program in a new process, since a module once loaded here would be reused and
    // hide which folder was searched. The environment is passed along for the cases that try to
    // influence Python from outside.
    Outcome probe(const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& environment = {}) {
        test_support::ChildProcess child(EDITOR_LINK_BRIDGE_PROBE, arguments, environment);
        Outcome outcome;
        // Output is read to its end before the wait, so a child with much to print is not left
        // blocked on a full pipe.
        outcome.output = child.read_rest();
        outcome.status = child.wait();
        outcome.error = child.error_text();
        return outcome;
    }

    // Gives each test its own folder for the modules it writes.
    test_support::TempDir folder;
};

TEST_F(ModuleFolders, ALaterCandidateIsSearchedFirst) {
    const auto first = module_folder("first", "from first");
    const auto second = module_folder("second", "from second");
    // Both folders hold a valid module, so the answer printed shows which one was searched first:
    // the last one named.
    const Outcome outcome = probe({"connect", first.string(), second.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(outcome.output, "from second\n");
}

TEST_F(ModuleFolders, MissingFoldersAndRelativeNamesAreNotCandidates) {
    const auto only = module_folder("only", "from only");
    // The module does exist under this name as seen from the working folder, so it can only be
    // passed over because the name is relative.
    const std::string relative = module_folder("relative", "from a relative name")
                                     .lexically_relative(std::filesystem::current_path())
                                     .string();
    // The relative name is also given last, the place that would win if it were accepted, so the
    // answer "from only" shows that it was dropped and not merely outranked.
    const Outcome outcome =
        probe({"connect", "", (folder / "missing").string(), relative, only.string(), relative});
    EXPECT_EQ(outcome.output, "from only\n") << outcome.error;
}

TEST_F(ModuleFolders, TheModuleComesFromNowhereElse) {
    // On PYTHONPATH, in the working folder and in a user site folder: none of them counts.
    const auto elsewhere = module_folder("elsewhere", "from elsewhere");
    const auto user_site = folder / "home" / ".local" / "lib";
    std::filesystem::create_directories(user_site);
    // The only candidate folder does not exist, so a successful import could only have come from
    // one of the places set in the environment.
    const Outcome outcome =
        probe({"connect", (folder / "empty").string()},
              {{"PYTHONPATH", elsewhere.string()},
               {"PYTHONHOME", elsewhere.string()},
               {"PYTHONSTARTUP", (elsewhere / "DaVinciResolveScript.py").string()},
               {"HOME", (folder / "home").string()}});
    EXPECT_EQ(outcome.status, 1);
    // The whole error output is compared, so a traceback or a warning printed by the interpreter
    // would fail the test too.
    EXPECT_EQ(outcome.error, std::string("ResolveWorkflowError: ") + NOT_FOUND + "\n");
}

TEST_F(ModuleFolders, TheSearchPathHoldsTheStandardLibraryOnly) {
    const Outcome outcome = probe({"path"}, {{"PYTHONPATH", folder.path().string()}});
    ASSERT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(outcome.output.find(folder.path().string()), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("site-packages"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("dist-packages"), std::string::npos) << outcome.output;
    // A positive check, so that an empty listing does not pass the absence checks around it.
    EXPECT_NE(outcome.output.find("/python3"), std::string::npos) << outcome.output;
    // An empty entry or a single dot would make Python search the working folder. The newline put
    // in front of the output lets the first line match as well.
    for (const char* line_start : {"\n\n", "\n.\n"}) {
        EXPECT_EQ(("\n" + outcome.output).find(line_start), std::string::npos);
    }
}

// ---- timeline identity

class Identity : public testing_support::LiveTest {};

TEST_F(Identity, ReadsNameAndUuidAndTurnsFailuresIntoEmptyTexts) {
    ActiveContext context = active_context(connect());
    EXPECT_EQ(timeline_identity(context.timeline),
              Json({{"name", "Монтаж 1"}, {"uuid", fake::MAIN_UID}}));

    // The name call now raises and the id call answers with a number: a failure becomes an empty
    // text, while 42 becomes the text "42".
    resolve_world.add_fault({{"object", "Timeline"}, {"method", "GetName"}});
    resolve_world.add_fault(
        {{"object", "Timeline"}, {"method", "GetUniqueId"}, {"action", "return"}, {"value", 42}});
    context = active_context(connect());
    EXPECT_EQ(timeline_identity(context.timeline), Json({{"name", ""}, {"uuid", "42"}}));
    // An empty handle is accepted and gives two empty texts, so callers need no check of their own
    // before asking.
    EXPECT_EQ(timeline_identity(Handle()), Json({{"name", ""}, {"uuid", ""}}));
}

// ---- safe names

struct SafeNameCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Plain text in and out, so no interpreter or simulated editor is set up.
class SafeNames : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeNames, AreFileNameParts) {
    EXPECT_EQ(_safe_name(GetParam().input), GetParam().expected);
}

// Each reserved or control character becomes one underscore: the six between a and b give six. The
// explicit length of 10 keeps the text from ending at the zero byte. The cut is at 90 and a trim
// follows: 89 x and one space remain, then the space goes. The limit counts code points, so 50 a
// leave room for 40 я. Only a name left empty gets the fallback; "?" becomes "_" and keeps it.
INSTANTIATE_TEST_SUITE_P(
    Bridge, SafeNames,
    ::testing::Values(
        SafeNameCase{"TrimmedSlashReplaced", "  Фильм/черновик  ", "Фильм_черновик"},
        SafeNameCase{"ReservedCharacters", "a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
        SafeNameCase{"QuestionMark", "?", "_"},
        SafeNameCase{"SpacesOnly", "   ", "Resolve_Project"},
        SafeNameCase{"Empty", "", "Resolve_Project"},
        SafeNameCase{"EveryControlCharacter", std::string("a\x01\x1f\x7f\r\n\tb\0c", 10),
                     "a______b_c"},
        SafeNameCase{"NinetyCharactersThenTrim", std::string(89, 'x') + "  " + std::string(9, 'y'),
                     std::string(89, 'x')},
        SafeNameCase{"NinetyCodePoints",
                     std::string(50, 'a') +
                         [] {
                             // Built by appending, because the repeating constructor of
                             // std::string takes a single byte and this letter has two in UTF-8.
                             std::string text;
                             for (int i = 0; i < 50; ++i) {
                                 text += "я";
                             }
                             return text;
                         }(),
                     std::string(50, 'a') +
                         [] {
                             std::string text;
                             for (int i = 0; i < 40; ++i) {
                                 text += "я";
                             }
                             return text;
                         }()}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- value rules of answers

class Values : public ::testing::Test {
protected:
    // The expressions below are evaluated by Python, so it has to be running first. This is called
    // before each test, within one process.
    void SetUp() override { bridge::start_interpreter(); }
    static py::object eval(const char* expression) { return py::eval(expression); }
};

TEST_F(Values, SetAndNumberRulesFollowTheInterpreter) {
    // Exactly the values Python treats as false, including 0.0 and the empty containers.
    for (const char* unset : {"None", "False", "0", "0.0", "''", "[]", "()", "{}"}) {
        EXPECT_FALSE(bridge::is_set(eval(unset))) << unset;
    }
    // The near misses: a blank but non-empty string and containers whose only content is zero
    // still count as set.
    for (const char* set : {"True", "1", "' '", "[0]", "{0: 0}", "object()"}) {
        EXPECT_TRUE(bridge::is_set(eval(set))) << set;
    }
    EXPECT_EQ(bridge::finite_number(eval("2.7"), 10), 2.7);
    EXPECT_EQ(bridge::finite_number(eval("-3"), 10), -3.0);
    // True is refused although Python counts it as an integer, and '5' is not parsed. 11 exceeds
    // the limit of 10, and 10**400 does not even fit a double, so it must be refused without an
    // error escaping.
    for (const char* refused : {"True", "float('nan')", "float('inf')", "11", "10**400", "'5'"}) {
        EXPECT_FALSE(bridge::finite_number(eval(refused), 10)) << refused;
    }
}

TEST_F(Values, ValuesOfMapsListsAndEverythingElse) {
    const auto texts = [](const py::object& raw) {
        std::vector<std::string> out;
        for (const py::object& item : bridge::values(raw)) {
            out.push_back(bridge::text_form(item));
        }
        return out;
    };
    // A map gives its values in insertion order, not by key: 3 was put in before 1, so c comes
    // first.
    EXPECT_EQ(texts(eval("{3: 'c', 1: 'a'}")), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(texts(eval("['x', 2]")), (std::vector<std::string>{"x", "2"}));
    EXPECT_EQ(texts(eval("('t',)")), (std::vector<std::string>{"t"}));
    // A string can be iterated in Python, but here it yields nothing and is not split into
    // letters.
    EXPECT_TRUE(texts(eval("'abc'")).empty());
    EXPECT_TRUE(texts(eval("None")).empty());
    // A lone surrogate has no valid UTF-8 form. text_form still gives an answer, with three
    // replacement characters in its place, while utf8_text below refuses the value altogether.
    EXPECT_EQ(bridge::text_form(eval("'\\ud800x'")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");
    EXPECT_FALSE(bridge::utf8_text(eval("'\\ud800'")));
}

TEST_F(Values, SafeCallGivesTheDefaultForAnyOrdinaryFailure) {
    const py::object fallback = py::str("default");
    // Compares identity, so the default must come back as the very object passed in. A missing
    // method and, on the next line, a raising one are treated alike.
    EXPECT_TRUE(bridge::safe_call(eval("object()"), "Missing", fallback).is(fallback));
    EXPECT_TRUE(bridge::safe_call(eval("[]"), "pop", fallback).is(fallback));
    // The last argument goes on to the method: the index of 2 in [1, 2] is 1, so a successful call
    // returns its own result and not the default.
    EXPECT_EQ(bridge::safe_call(eval("[1, 2]"), "index", fallback, 2).cast<int>(), 1);
    try {
        // The same failure through the plain call is not swallowed: it arrives as a ScriptError
        // carrying Python's type name and message.
        bridge::call(eval("[]"), "pop");
        FAIL() << "no failure";
    } catch (const ScriptError& failure) {
        EXPECT_EQ(failure.kind(), "IndexError");
        EXPECT_EQ(std::string(failure.what()), "pop from empty list");
    }
}

} // namespace
} // namespace editor_link
