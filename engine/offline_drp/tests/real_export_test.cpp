// The file mode on the structures real project exports showed: stored tool versions under
// CustomData are no titles, audio clips with empty effects and "469|..." durations give no
// false rows, and a composition element with a child element is shown but never edited.
#include "offline_drp/offline_drp.hpp"

#include "real_export_fixture.hpp"
#include "temp_dir.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace offline_drp {
namespace {

using core::Json;
namespace ts = test_support;

class RealExport : public testing::Test {
protected:
    void SetUp() override {
        ts::write_drp(source, ts::real_export_project());
        scan = scan_offline_drp(source);
    }

    Json& entry_of(Json& of, std::string_view clip_id) {
        for (Json& entry : of["entries"]) {
            if (entry.value("clip_id", std::string()) == clip_id) {
                return entry;
            }
        }
        throw std::runtime_error("no entry of clip " + std::string(clip_id));
    }

    ts::TempDir folder;
    std::filesystem::path source = folder / "Экспорт.drp";
    Json scan;
};

TEST_F(RealExport, ListsTheTitlesOnScreenAndNothingElse) {
    ASSERT_EQ(scan["entries"].size(), 5u) << scan["entries"].dump();
    // One title for the Fusion tool, none for the three versions under its CustomData.
    EXPECT_EQ(scan.dump().find(std::string(ts::REAL_EXPORT_STORED_TEXT)), std::string::npos);
    EXPECT_EQ(entry_of(scan, ts::REAL_EXPORT_FUSION_CLIP)["original_text"],
              ts::REAL_EXPORT_FUSION_TEXT);
    // The audio clip's empty effect list is no carrier, and its duration no fault: the one
    // unsupported record is the read-only title of the carrier with a child element.
    ASSERT_EQ(scan["unsupported"].size(), 1u) << scan["unsupported"].dump();
    EXPECT_EQ(scan["unsupported"][0]["clip_id"], ts::REAL_EXPORT_NESTED_CLIP);
    EXPECT_TRUE(scan["warnings"].empty());
}

TEST_F(RealExport, ReadsTheFrameCountOfADurationWithASuffix) {
    const Json& rich = entry_of(scan, ts::REAL_EXPORT_RICH_CLIP);
    EXPECT_EQ(rich["start"], 90000);
    EXPECT_EQ(rich["end"], 90469);
    EXPECT_TRUE(rich["editable"].get<bool>());
}

TEST_F(RealExport, ShowsButNeverEditsACarrierWithChildElements) {
    Json& nested = entry_of(scan, ts::REAL_EXPORT_NESTED_CLIP);
    EXPECT_EQ(nested["original_text"], ts::REAL_EXPORT_NESTED_TEXT);
    EXPECT_FALSE(nested["editable"].get<bool>());
    EXPECT_TRUE(nested["read_only"].get<bool>());
    EXPECT_EQ(nested["reason"], "Поле титра содержит вложенные XML-элементы: правка удалила бы их");
    Json reviewed = scan;
    entry_of(reviewed, ts::REAL_EXPORT_NESTED_CLIP)["new_text"] = "Исправлено";
    try {
        apply_offline_drp(reviewed, folder / "out.drp");
        FAIL() << "written";
    } catch (const core::ValueError& failure) {
        EXPECT_STREQ(failure.what(), "Поле текста отсутствует или доступно только для чтения");
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "out.drp"));
}

TEST_F(RealExport, EditsKeepTheStoredVersionsAndEveryOtherTitle) {
    Json reviewed = scan;
    entry_of(reviewed, ts::REAL_EXPORT_FUSION_CLIP)["new_text"] = "Настоящий титр исправлен";
    entry_of(reviewed, ts::REAL_EXPORT_RICH_CLIP)["new_text"] = "Титр исправлен";
    const Json result = apply_offline_drp(reviewed, folder / "out.drp");
    EXPECT_EQ(result["edited_titles"], 2);
    Json again = scan_offline_drp(folder / "out.drp");
    EXPECT_EQ(entry_of(again, ts::REAL_EXPORT_FUSION_CLIP)["original_text"],
              "Настоящий титр исправлен");
    EXPECT_EQ(entry_of(again, ts::REAL_EXPORT_RICH_CLIP)["original_text"], "Титр исправлен");
    EXPECT_EQ(entry_of(again, ts::REAL_EXPORT_NESTED_CLIP)["original_text"],
              ts::REAL_EXPORT_NESTED_TEXT);
}

// Members in a declared single-byte encoding are read in it, and an edit is written in it
// (characters it lacks as references), so the verified write reads the new text back.
TEST_F(RealExport, EditsMembersInTheirOwnSingleByteEncoding) {
    EXPECT_EQ(entry_of(scan, ts::REAL_EXPORT_CP1251_CLIP)["original_text"],
              ts::REAL_EXPORT_CP1251_TEXT);
    EXPECT_EQ(entry_of(scan, ts::REAL_EXPORT_LATIN1_CLIP)["original_text"],
              ts::REAL_EXPORT_LATIN1_TEXT);
    Json reviewed = scan;
    entry_of(reviewed, ts::REAL_EXPORT_CP1251_CLIP)["new_text"] = "Привет, мир — ok";
    entry_of(reviewed, ts::REAL_EXPORT_LATIN1_CLIP)["new_text"] = "Café crème brûlée, ж";
    const Json result = apply_offline_drp(reviewed, folder / "out.drp");
    EXPECT_EQ(result["edited_titles"], 2);
    Json again = scan_offline_drp(folder / "out.drp");
    EXPECT_EQ(entry_of(again, ts::REAL_EXPORT_CP1251_CLIP)["original_text"], "Привет, мир — ok");
    EXPECT_EQ(entry_of(again, ts::REAL_EXPORT_LATIN1_CLIP)["original_text"],
              "Café crème brûlée, ж");
}

} // namespace
} // namespace offline_drp
