/*
 * Checks how a session loads, validates, saves and changes its settings. The settings file is read
 * when a session is made, so loading tests write the file first and then call make_session() for a
 * second session. Loading is lenient and falls back to defaults, while _setting and the
 * settings_set command refuse a bad value with a text. The saving tests look at the exact bytes,
 * at failed writes and at leftover files. Command tests compare the session in memory with what a
 * newly made one reads back.
 */
#include "case_name.hpp"
#include "engine_service/constants.hpp"
#include "session_fixture.hpp"

namespace {

using test_support::PrintTo;

using core::Json;
using engine_service::BackendSession;
using session_test::CaseName;
using session_test::read_text;
using session_test::write_text;

class SettingsTest : public session_test::SessionTest {
protected:
    // The path where the session keeps its settings; tests put files or folders there to steer
    // loading and saving.
    std::filesystem::path file() const { return folder / "native_settings.json"; }
};

TEST_F(SettingsTest, WithoutAFileTheDefaultsHoldAndNothingIsWritten) {
    // Comparing dumps checks key order as well as values.
    EXPECT_EQ(session->settings.dump(), engine_service::DEFAULT_SETTINGS().dump());
    EXPECT_TRUE(session_test::folder_names(folder).empty());
}

struct LoadCase {
    const char* name;
    std::string content;
    const char* expected; // the settings after loading, compact JSON
};

// The case tables keep c_str() pointers into this string and MIXED_RESULT, so both must live as
// long as the tests run.
const std::string DEFAULTS =
    R"({"auto_connect":true,"watch_timeline":true,"backups":true,"save_audit":true,)"
    R"("use_context":true,"scale":100,"device":"auto","selected_model":"27b"})";

// Grows a JSON document to exactly size bytes by putting spaces before its last character, so it
// stays valid. For the 14-byte {"scale": 150} and 65536 that means 65522 spaces. The size must not
// be below the document's length, or the unsigned subtraction wraps around.
std::string padded(const std::string& document, std::size_t size) {
    std::string text = document;
    text.insert(text.size() - 1, std::string(size - document.size(), ' '));
    return text;
}

class SettingsLoad : public SettingsTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoad, TakesValidKeysAndIgnoresBadFiles) {
    write_text(file(), GetParam().content);
    // The fixture's own session was made before this file existed, so only a new one reads it.
    const auto loaded = make_session();
    EXPECT_EQ(loaded->settings.dump(), GetParam().expected);
    // The file is never repaired.
    EXPECT_EQ(read_text(file()), GetParam().content);
}

// Each key is judged by itself. The scale, model and watch_timeline values are valid and kept;
// "tpu", backups false and the number 1 for auto_connect fall back to defaults, and the unknown
// "extra" is dropped.
const std::string MIXED = R"({"scale": 125, "device": "tpu", "backups": false, "extra": 1,
                             "selected_model": "9b", "auto_connect": 1, "watch_timeline": false})";
const std::string MIXED_RESULT =
    R"({"auto_connect":true,"watch_timeline":false,"backups":true,"save_audit":true,)"
    R"("use_context":true,"scale":125,"device":"auto","selected_model":"9b"})";

// A file of 65536 bytes is still read, while one more byte makes the whole file ignored although
// its JSON is valid. A broken file is not used in part either: the truncated case has a readable
// scale of 150 before the cut, yet the defaults hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoad,
    testing::Values(
        LoadCase{"valid_keys_only", MIXED, MIXED_RESULT.c_str()},
        LoadCase{
            "exactly_the_limit", padded(R"({"scale": 150})", 65536),
            R"({"auto_connect":true,"watch_timeline":true,"backups":true,"save_audit":true,"use_context":true,"scale":150,"device":"auto","selected_model":"27b"})"},
        LoadCase{"one_byte_over_the_limit", padded(R"({"scale": 150})", 65537), DEFAULTS.c_str()},
        LoadCase{"array", R"([{"scale": 150}])", DEFAULTS.c_str()},
        LoadCase{"number", "125", DEFAULTS.c_str()}, LoadCase{"null", "null", DEFAULTS.c_str()},
        LoadCase{"not_utf8", "{\"device\": \"gpu\xff\"}", DEFAULTS.c_str()},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"scale\": 150}", DEFAULTS.c_str()},
        LoadCase{"truncated", R"({"scale": 150, "dev)", DEFAULTS.c_str()},
        LoadCase{"empty", "", DEFAULTS.c_str()}),
    CaseName{});

// Something unreadable at the settings path must not keep a session from starting.
TEST_F(SettingsTest, AFolderInPlaceOfTheFileIsIgnored) {
    std::filesystem::create_directories(file());
    EXPECT_EQ(make_session()->settings.dump(), DEFAULTS);
}

struct SettingCase {
    const char* name;
    const char* key;
    // Kept as JSON text because the type matters: 125, 125.0 and "125" are different inputs.
    const char* value; // JSON
    const char* error; // nullptr: accepted
};

class SettingCheck : public testing::TestWithParam<SettingCase> {};

TEST_P(SettingCheck, AcceptsOrRefusesWithItsText) {
    const SettingCase& c = GetParam();
    const Json value = Json::parse(c.value);
    if (c.error == nullptr) {
        // An accepted value comes back unchanged.
        EXPECT_EQ(BackendSession::_setting(c.key, value), value);
        return;
    }
    // Caught by hand so that both the text and the reported kind can be checked.
    try {
        BackendSession::_setting(c.key, value);
        FAIL() << "accepted";
    } catch (const core::ValueError& refused) {
        EXPECT_STREQ(refused.what(), c.error);
        EXPECT_EQ(refused.kind(), "ValueError");
    }
}

constexpr const char* BOOLEAN = "Настройка должна иметь значение да/нет.";

// The checks go by type as well as value: 125 passes as a scale but 125.0 and true do not, and 1
// is no boolean. Names are case-sensitive, so "GPU" and "27B" are refused. For backups only true
// is accepted, and every other value tried gets the backup text instead of the general boolean
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingCheck,
    testing::Values(
        SettingCase{"unknown_key", "theme", "true", "Неизвестная настройка: theme"},
        SettingCase{"backups_true", "backups", "true", nullptr},
        SettingCase{"backups_false", "backups", "false",
                    "Резервная копия обязательна перед записью исправлений."},
        SettingCase{"backups_one", "backups", "1",
                    "Резервная копия обязательна перед записью исправлений."},
        SettingCase{"scale_125", "scale", "125", nullptr},
        SettingCase{"scale_float", "scale", "125.0", "Недопустимый масштаб интерфейса."},
        SettingCase{"scale_true", "scale", "true", "Недопустимый масштаб интерфейса."},
        SettingCase{"scale_120", "scale", "120", "Недопустимый масштаб интерфейса."},
        SettingCase{"scale_text", "scale", "\"100\"", "Недопустимый масштаб интерфейса."},
        SettingCase{"device_gpu", "device", "\"gpu\"", nullptr},
        SettingCase{"device_upper", "device", "\"GPU\"", "Неизвестный режим вычислений."},
        SettingCase{"device_null", "device", "null", "Неизвестный режим вычислений."},
        SettingCase{"model_9b", "selected_model", "\"9b\"", nullptr},
        SettingCase{"model_4b", "selected_model", "\"4b\"", "Выберите модель 9B или 27B."},
        SettingCase{"model_upper", "selected_model", "\"27B\"", "Выберите модель 9B или 27B."},
        SettingCase{"auto_connect_false", "auto_connect", "false", nullptr},
        SettingCase{"auto_connect_one", "auto_connect", "1", BOOLEAN},
        SettingCase{"watch_text", "watch_timeline", "\"true\"", BOOLEAN},
        SettingCase{"audit_null", "save_audit", "null", BOOLEAN},
        SettingCase{"context_zero", "use_context", "0", BOOLEAN}),
    CaseName{});

TEST_F(SettingsTest, TheFileIsTheIndentedSettingsInFixedOrder) {
    session->_save_settings();
    EXPECT_EQ(read_text(file()),
              "{\n  \"auto_connect\": true,\n  \"watch_timeline\": true,\n  \"backups\": true,\n"
              "  \"save_audit\": true,\n  \"use_context\": true,\n  \"scale\": 100,\n"
              "  \"device\": \"auto\",\n  \"selected_model\": \"27b\"\n}");
    // Saving again must replace the file and leave no second one beside it.
    session->_save_settings();
    EXPECT_EQ(session_test::folder_names(folder), std::vector<std::string>{"native_settings.json"});
}

TEST_F(SettingsTest, AValueThatCannotBeWrittenLeavesTheOldFile) {
    session->_save_settings();
    const std::string before = read_text(file());
    // A copy, so the session's own settings stay valid.
    Json data = session->settings;
    // JSON has no form for NaN, so the write has to fail, and it must do so before the old file is
    // replaced.
    data["scale"] = std::nan("");
    EXPECT_THROW(engine_service::_write_json_atomic(file(), data), core::ValueError);
    EXPECT_EQ(read_text(file()), before);
    EXPECT_EQ(session_test::folder_names(folder), std::vector<std::string>{"native_settings.json"});
}

TEST_F(SettingsTest, AFailedReplaceLeavesNoTemporaryFile) {
    const auto target = folder / "sub" / "data.json";
    // A folder with something in it occupies the target name, so a file cannot be moved into its
    // place.
    std::filesystem::create_directories(target / "occupied");
    EXPECT_THROW(engine_service::_write_json_atomic(target, Json::object()), core::OSError);
    EXPECT_EQ(session_test::folder_names(folder / "sub"), std::vector<std::string>{"data.json"});
}

TEST_F(SettingsTest, WritingCreatesMissingFolders) {
    engine_service::_write_json_atomic(folder / "a" / "b" / "x.json", Json::parse(R"({"k": "ё"})"));
    EXPECT_EQ(read_text(folder / "a" / "b" / "x.json"), "{\n  \"k\": \"ё\"\n}");
}

// ---- settings_set and settings_reset

TEST_F(SettingsTest, SetStoresSavesAndSurvivesARestart) {
    const Json result = session->dispatch(
        "settings_set", Json::parse(R"({"settings": {"scale": 150, "device": "cpu"}})"));
    EXPECT_EQ(result["message"], "Настройки сохранены.");
    EXPECT_EQ(result["snapshot"]["settings"]["scale"], 150);
    // A new session knows only what the file holds, so this proves the value was saved.
    EXPECT_EQ(make_session()->settings["device"], "cpu");
    EXPECT_NE(log_text().find(" settings_set: completed\n"), std::string::npos);
}

TEST_F(SettingsTest, SetIsAllOrNothing) {
    // The valid scale is sent along with the unknown key: storing values one by one could leave
    // 125 behind.
    EXPECT_EQ(
        refusal("settings_set", Json::parse(R"({"settings": {"scale": 125, "theme": "dark"}})")),
        "Неизвестная настройка: theme");
    EXPECT_EQ(session->settings["scale"], 100);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(refusal("settings_set", Json::parse(R"({"settings": null})")),
              "Неверный формат настроек.");
    // A list of key and value pairs is not accepted in place of an object.
    EXPECT_EQ(refusal("settings_set", Json::parse(R"({"settings": [["scale", 125]]})")),
              "Неверный формат настроек.");
}

TEST_F(SettingsTest, SetWithoutSettingsStillSaves) {
    // refusal() gives an empty string when the command succeeds. A missing "settings" key thus
    // counts as no changes, while an explicit null is refused above.
    EXPECT_EQ(refusal("settings_set", Json::object()), "");
    EXPECT_EQ(read_text(file()).front(), '{');
    EXPECT_EQ(session->status, "Настройки сохранены.");
}

TEST_F(SettingsTest, AFailedSaveLeavesTheSettingsInMemoryAsTheyWere) {
    // A folder that is not empty takes the settings file's name, which makes every save in this
    // test fail.
    std::filesystem::create_directories(file() / "occupied");
    // Only some text is required, since the wording for a failed write is not fixed here.
    EXPECT_NE(refusal("settings_set", Json::parse(R"({"settings": {"scale": 125}})")), "");
    // Still 100 and not 125: the new value may reach memory only once the file is written.
    EXPECT_EQ(session->settings["scale"], 100);
    EXPECT_EQ(refusal("settings_reset", Json::object()).empty(), false);
    EXPECT_EQ(session_test::folder_names(folder), std::vector<std::string>{"native_settings.json"});
}

TEST_F(SettingsTest, ResetRestoresEveryDefault) {
    // Three values are moved away from their defaults first, so the reset has something to undo.
    session->dispatch(
        "settings_set",
        Json::parse(
            R"({"settings": {"selected_model": "9b", "scale": 110, "auto_connect": false}})"));
    session->dispatch("settings_reset", Json::object());
    EXPECT_EQ(session->settings.dump(), DEFAULTS);
    // The defaults must be in the file too, or the old values would return with the next session.
    EXPECT_EQ(make_session()->settings.dump(), DEFAULTS);
}

} // namespace
