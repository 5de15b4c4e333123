// The file-mode scan of small crafted archives that try to cost seconds or gigabytes:
// each is answered (with its warnings and unsupported rows) or refused with a sentence.
// Their time and memory are measured in bench/hostile_inputs.
#include "offline_drp/offline_drp.hpp"

#include "hostile_drp_fixture.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace offline_drp {
namespace {

using test_support::PrintTo;

using core::Json;
using test_support::ZipMember;

// Refusal sentence shared by the two cases below that exhaust the scan's work limit. It is
// compared in full, so a change of the wording breaks both.
constexpr const char* TOO_MUCH =
    "Проект слишком велик для проверки: его распакованные данные превышают допустимый объём.";

// One crafted archive and what the scan must do with it. A row sets either the refusal pair or
// `check`; with an empty refusal the test calls `check`, and calling an empty std::function would
// throw.
struct HostileArchive {
    // Serves both as the test's name and as the file name of the archive, so it is limited to
    // letters, digits and underscores. One expected refusal quotes it as
    // "shared_member_entries.drp".
    std::string name;
    // A function rather than a ready list, so that a large archive is built when its own test runs
    // and not when the rows are registered.
    std::function<std::vector<ZipMember>()> members;
    // The refusal of the whole scan: kind and sentence; empty when the scan answers.
    std::string refusal_kind;
    std::string refusal;
    // Checks the answer of a scan that is not refused.
    std::function<void(const Json&)> check;
};

class HostileArchives : public testing::TestWithParam<HostileArchive> {};

// Writes the archive to a temporary folder and scans it. Depending on the row it then expects an
// exact refusal or a normal answer that passes the row's check.
TEST_P(HostileArchives, AreAnsweredOrRefusedWithASentence) {
    const HostileArchive& archive = GetParam();
    test_support::TempDir folder;
    const std::filesystem::path path = folder / (archive.name + ".drp");
    test_support::write_zip(path, archive.members());
    // The sentence, not the kind, decides which way the test goes, so a row with a kind alone
    // would be treated as one that answers.
    if (!archive.refusal.empty()) {
        try {
            (void)scan_offline_drp(path);
            FAIL() << "scanned";
        } catch (const core::Error& failure) {
            // Kind and sentence are both compared because the sentence alone would not show which
            // class of error was raised. An exception that is not a core::Error is not caught here
            // and fails the test.
            EXPECT_EQ(failure.kind(), archive.refusal_kind);
            EXPECT_EQ(std::string(failure.what()), archive.refusal);
        }
        return;
    }
    const Json scan = scan_offline_drp(path);
    // Holds for each answered row: none of these archives yields a text that could be listed,
    // whatever warnings or unsupported rows it leaves.
    EXPECT_TRUE(scan["entries"].empty());
    archive.check(scan);
}

// Gives an empty text for an empty list, so a case that found nothing fails on the comparison
// instead of indexing past the end.
std::string first_reason(const Json& scan) {
    return scan["unsupported"].empty() ? std::string()
                                       : scan["unsupported"][0]["reason"].get<std::string>();
}

INSTANTIATE_TEST_SUITE_P(
    Crafted, HostileArchives,
    testing::Values(
        // Ten payloads of 16.7 million protobuf fields each: the scan's budget ends it.
        HostileArchive{"protobuf_field_flood",
                       [] { return test_support::hostile::protobuf_field_flood(); },
                       "WorkLimitError",
                       TOO_MUCH,
                       {}},
        // One payload of them is walked to its end without a list of fields.
        HostileArchive{"protobuf_field_flood_once",
                       [] { return test_support::hostile::protobuf_field_flood(1); }, "", "",
                       [](const Json& scan) {
                           // The size is asserted before the reason is looked at. ASSERT returns
                           // from this lambda, so the next comparison is skipped when the count is
                           // wrong.
                           ASSERT_EQ(scan["unsupported"].size(), 1u);
                           EXPECT_EQ(first_reason(scan),
                                     "Ожидалось одно текущее Rich-значение; найдено 0");
                       }},
        HostileArchive{"nested_text_carriers",
                       [] { return test_support::hostile::nested_text_carriers(); }, "", "",
                       [](const Json& scan) {
                           // The nesting is answered as one unsupported row, not as one row for
                           // each level.
                           ASSERT_EQ(scan["unsupported"].size(), 1u);
                           EXPECT_EQ(first_reason(scan), "Текстовый элемент не содержит "
                                                         "распознанного редактируемого поля");
                       }},
        HostileArchive{
            "element_flood", [] { return test_support::hostile::element_flood(); }, "", "",
            [](const Json& scan) {
                // The limit concerns one member: it becomes a parse warning under that member's
                // name, and the scan as a whole still answers.
                EXPECT_EQ(scan["warnings"], Json::array({"SeqContainer/5e000000-0000-4000-8000-"
                                                         "000000000003.xml: ParseError: XML member "
                                                         "holds more than 1000000 elements"}));
            }},
        HostileArchive{"lying_sizes", [] { return test_support::hostile::lying_sizes(); }, "", "",
                       [](const Json& scan) {
                           // One warning for each lying member, so the first bad one does not stop
                           // the reading of the rest. The size is asserted first because the next
                           // line takes index 19, the last of the 20.
                           ASSERT_EQ(scan["warnings"].size(), 20u);
                           EXPECT_EQ(scan["warnings"][19],
                                     "SeqContainer/lying-19.xml: BadZipFile: ZIP member "
                                     "'SeqContainer/lying-19.xml' is shorter than its "
                                     "declared size");
                       }},
        HostileArchive{"shared_member_entries",
                       [] { return test_support::hostile::shared_member_entries(); },
                       "ValueError",
                       "Экспорт Resolve не удалось открыть как DRP/ZIP: "
                       "shared_member_entries.drp. BadZipFile: Overlapping ZIP entries "
                       "'MediaPool/m00000.xml' and 'MediaPool/m00001.xml'",
                       {}},
        HostileArchive{"many_entries", [] { return test_support::hostile::many_entries(); }, "", "",
                       [](const Json& scan) {
                           // Many members alone are no reason to complain: the scan answers with
                           // nothing to report.
                           EXPECT_TRUE(scan["warnings"].empty());
                           EXPECT_TRUE(scan["unsupported"].empty());
                       }},
        HostileArchive{"whitespace_compositions",
                       [] { return test_support::hostile::whitespace_compositions(); },
                       "WorkLimitError",
                       TOO_MUCH,
                       {}},
        HostileArchive{"composition_part_flood",
                       [] { return test_support::hostile::composition_part_flood(); }, "", "",
                       [](const Json& scan) {
                           // The size limit on Fusion tools costs the single composition its
                           // support and leaves the scan running, unlike the whitespace case,
                           // which is refused as a whole.
                           ASSERT_EQ(scan["unsupported"].size(), 1u);
                           EXPECT_EQ(first_reason(scan), "Fusion tools exceed total size limit");
                       }}),
    [](const testing::TestParamInfo<HostileArchive>& row) { return row.param.name; });

} // namespace
} // namespace offline_drp
