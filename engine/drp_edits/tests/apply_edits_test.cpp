// The verified archive write: a round trip over a typical export, every refusal, the span
// check of patched members, and failing file steps while writing and publishing.
#include "drp_edits/drp_edits.hpp"
#include "drp_edits/zip_reader.hpp"

#include "file_io.hpp"
#include "member_check.hpp"
#include "sample_archive.hpp"
#include "test_folder.hpp"
#include "zip_fixture.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace drp_edits {
namespace {

using test_support::PrintTo;

using core::Json;
using detail::FileStep;
using test::TestFolder;

// These must match a member and titles that test::sample_project produces; otherwise title_in
// throws and the test fails at its setup.
const std::string MAIN = "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml";
const std::string RICH_ID = "c0000001-0000-4000-8000-000000000001";
const std::string SUBTITLE_ID = "c0000006-0000-4000-8000-000000000006:subtitle:62";

// The sample archive at folder/source.drp and its scan.
Json write_sample(const TestFolder& folder) {
    // The scan doubles as the edits document: tests put new_text into its titles. It is tied to
    // the checksum of source.drp, so rewriting that file afterwards makes the document stale.
    test_support::write_drp(folder / "source.drp", test::sample_project());
    return inspect_drp(folder / "source.drp");
}

// Matches on member and id together, as apply_edits does. The result refers into the document, so
// assigning to it edits the document in place, and it must not be used after the titles array
// grows.
Json& title_in(Json& document, const std::string& member, const std::string& id) {
    for (Json& title : document["titles"]) {
        if (title["sequence_file"] == member && title["id"] == id) {
            return title;
        }
    }
    throw std::runtime_error("no title " + id);
}

std::string fusion_id(const Json& document) {
    return test::title_where(document, "carrier", "fusion")["id"].get<std::string>();
}

// The files of the folder whose names end in ".partial".
std::vector<std::string> partial_files(const TestFolder& folder) {
    std::vector<std::string> found;
    for (const std::string& name : folder.names()) {
        // The suffix has 8 characters, so the length test keeps the subtraction from wrapping for
        // short names.
        if (name.size() > 8 && name.substr(name.size() - 8) == ".partial") {
            found.push_back(name);
        }
    }
    return found;
}

// Compares scans of the source and the output title by title, then the two archives member by
// member, so an unwanted change shows up in the texts, the records or the data.
TEST(ApplyEdits, RoundTripChangesExactlyTheEditedTexts) {
    TestFolder folder;
    Json document = write_sample(folder);
    const std::string source_digest = sha256(folder / "source.drp");
    title_in(document, MAIN, RICH_ID)["new_text"] = "Превед, мир!";
    title_in(document, MAIN, fusion_id(document))["new_text"] = "Заголовок";
    // Markup characters, quotes and a CRLF have to survive being written into the XML and scanned
    // back.
    title_in(document, MAIN, SUBTITLE_ID)["new_text"] = "Цены <без скидки> & \"акции\"\r\nстрока";

    const Json result = apply_edits(folder / "source.drp", document, folder / "out.drp");
    EXPECT_EQ(result, (Json{{"output", (folder / "out.drp").string()},
                            {"modified_titles", 3},
                            {"sha256", sha256(folder / "out.drp")}}));
    // Alphabetical order would put modified_titles first, so this checks that the result keeps the
    // order in which its keys were added.
    EXPECT_EQ(result.begin().key(), "output");
    EXPECT_EQ(sha256(folder / "source.drp"), source_digest);
    EXPECT_TRUE(partial_files(folder).empty());

    const Json before = inspect_drp(folder / "source.drp");
    const Json after = inspect_drp(folder / "out.drp");
    ASSERT_EQ(after["titles"].size(), before["titles"].size());
    std::vector<std::string> changed;
    // Pairs titles by position, which also requires the output to list them in the same order. The
    // size check above must stop the test first, or an index could run past the end.
    for (std::size_t i = 0; i < before["titles"].size(); ++i) {
        const Json& old_title = before["titles"][i];
        const Json& new_title = after["titles"][i];
        EXPECT_EQ(new_title["id"], old_title["id"]);
        if (new_title["original_text"] != old_title["original_text"]) {
            changed.push_back(new_title["original_text"].get<std::string>());
        }
    }
    // The texts come in scan order, and an extra changed title would make the list longer than
    // three.
    EXPECT_EQ(changed, (std::vector<std::string>{"Превед, мир!", "Заголовок",
                                                 "Цены <без скидки> & \"акции\"\r\nстрока"}));
    EXPECT_EQ(after["unsupported"], before["unsupported"]);

    // Every other member holds the same bytes; every record keeps its fields.
    ZipReader source(folder / "source.drp");
    ZipReader output(folder / "out.drp");
    EXPECT_EQ(output.comment(), source.comment());
    ASSERT_EQ(output.entries().size(), source.entries().size());
    for (std::size_t i = 0; i < source.entries().size(); ++i) {
        const ZipEntry& old_entry = source.entries()[i];
        const ZipEntry& new_entry = output.entries()[i];
        EXPECT_EQ(new_entry.name, old_entry.name);
        EXPECT_EQ(new_entry.dos_datetime, old_entry.dos_datetime);
        EXPECT_EQ(new_entry.method, old_entry.method);
        EXPECT_EQ(new_entry.external_attributes, old_entry.external_attributes);
        EXPECT_EQ(new_entry.comment, old_entry.comment);
        // The edited member is left out because its data is meant to differ; its record fields are
        // still compared above.
        if (old_entry.name != MAIN) {
            EXPECT_TRUE(members_equal(source, i, output, i)) << old_entry.name;
        }
    }
}

// Edits in different members are applied in one call and counted together, while a title whose
// new_text was removed keeps its original text.
TEST(ApplyEdits, EditsInTwoMembersAndDefaultNewText) {
    TestFolder folder;
    Json document = write_sample(folder);
    const std::string second = "SeqContainer/7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d.xml";
    title_in(document, second, "c0000007-0000-4000-8000-000000000007")["new_text"] = "Второй";
    // An entry without new_text asks for no change.
    title_in(document, MAIN, RICH_ID).erase("new_text");
    title_in(document, "MediaPool/Master/MpFolder.xml",
             "b0000001-0000-4000-8000-000000000001")["new_text"] = "Генератор 2";
    const Json result = apply_edits(folder / "source.drp", document, folder / "out.drp");
    // The document still lists the other titles, so the count covers texts that really change and
    // not entries present.
    EXPECT_EQ(result["modified_titles"], 2);
    const Json after = inspect_drp(folder / "out.drp");
    EXPECT_EQ(test::title_where(after, "id", RICH_ID)["original_text"], "Превед мир");
    EXPECT_EQ(test::title_where(after, "original_text", "Второй")["sequence_file"], second);
}

// One way to make a valid request fail, with the error expected from it.
struct RefusalCase {
    std::string label;
    // Changes the document, the folder or the target before the call.
    std::function<void(Json&, const TestFolder&, std::filesystem::path&)> prepare;
    std::string kind;
    // Empty means that only the kind is compared, as for target_exists, whose message holds the
    // path of the temporary folder.
    std::string message;
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// Starts from a request with one valid edit, so the refusal comes from what prepare changed and
// not from a lack of edits.
TEST_P(Refusal, LeavesNoOutputAndNoPartialFile) {
    const RefusalCase& refusal = GetParam();
    TestFolder folder;
    Json document = write_sample(folder);
    title_in(document, MAIN, RICH_ID)["new_text"] = "Превед, мир!";
    std::filesystem::path target = folder / "out.drp";
    // Has to run before the snapshots below: some cases create files, and stale_scan rewrites the
    // source. Taken earlier, the names or the digest would differ for reasons unrelated to
    // apply_edits.
    refusal.prepare(document, folder, target);
    const std::vector<std::string> names_before = folder.names();
    const std::string source_digest = sha256(folder / "source.drp");
    try {
        (void)apply_edits(folder / "source.drp", document, target);
        FAIL() << "the edits were applied";
    } catch (const core::Error& failure) {
        EXPECT_EQ(failure.kind(), refusal.kind);
        if (!refusal.message.empty()) {
            EXPECT_EQ(std::string(failure.what()), refusal.message);
        }
    }
    // Equal listings show that no output appeared and that a file prepared beforehand was not
    // removed.
    EXPECT_EQ(folder.names(), names_before);
    EXPECT_TRUE(partial_files(folder).empty());
    EXPECT_EQ(sha256(folder / "source.drp"), source_digest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::
        Values(
            RefusalCase{"target_exists",
                        [](Json&, const TestFolder& folder, std::filesystem::path&) {
                            // Even an empty file at the target counts as existing.
                            test_support::write_bytes(folder / "out.drp", "");
                        },
                        "FileExistsError", ""},
            RefusalCase{"target_is_the_source",
                        [](Json&, const TestFolder& folder, std::filesystem::path& target) {
                            target = folder / "source.drp";
                        },
                        "ValueError", "Cannot overwrite the original project"},
            RefusalCase{"target_links_to_the_source",
                        [](Json&, const TestFolder& folder, std::filesystem::path& target) {
                            // The link has a different path from the source, so comparing path
                            // strings would not detect that both are the same file.
                            std::filesystem::create_symlink(folder / "source.drp",
                                                            folder / "link.drp");
                            target = folder / "link.drp";
                        },
                        "ValueError", "Cannot overwrite the original project"},
            RefusalCase{"target_names_the_source_relatively",
                        [](Json&, const TestFolder& folder, std::filesystem::path& target) {
                            std::filesystem::create_directories(folder / "sub");
                            // Gives a relative path that ends in sub/../source.drp. The folder sub
                            // is created first because the system resolves ".." only through a
                            // folder that exists.
                            target = std::filesystem::relative(folder / "sub",
                                                               std::filesystem::current_path()) /
                                     ".." / "source.drp";
                        },
                        "ValueError", "Cannot overwrite the original project"},
            RefusalCase{"wrong_format",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            document["format"] = "resolve-rich-text-edits-v2";
                        },
                        "ValueError", "Incorrect edits JSON format"},
            RefusalCase{
                "stale_scan",
                [](Json&, const TestFolder& folder, std::filesystem::path&) {
                    test_support::DrpProject project = test::sample_project();
                    // Only the archive comment differs, so the titles in the document still match
                    // the project. The refusal therefore has to come from the checksum of the
                    // whole file.
                    project.archive_comment = "saved again";
                    test_support::write_drp(folder / "source.drp", project);
                },
                "ValueError",
                "Project checksum differs from the exported JSON; re-export before editing"},
            RefusalCase{"duplicate_ids_even_unchanged",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            // A separate copy is needed because push_back may reallocate the array
                            // that title_in's reference points into. The copied title carries no
                            // edit, yet its repeated id is refused.
                            Json copy = title_in(document, MAIN, SUBTITLE_ID);
                            document["titles"].push_back(copy);
                        },
                        "ValueError", "Duplicate title id in edits JSON"},
            RefusalCase{"no_changes",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            for (Json& title : document["titles"]) {
                                // This also overwrites the edit made by the test body, so each
                                // new_text equals its original and nothing is left to change.
                                title["new_text"] = title["original_text"];
                            }
                        },
                        "ValueError", "No title changes requested; output not created"},
            RefusalCase{"no_titles",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            // A document without a titles list is treated like one without
                            // changes, not as a format error.
                            document.erase("titles");
                        },
                        "ValueError", "No title changes requested; output not created"},
            RefusalCase{"original_text_changed",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            // One trailing space is enough, since the original text is compared
                            // exactly and not trimmed.
                            title_in(document, MAIN, RICH_ID)["original_text"] = "Превед мир ";
                        },
                        "ValueError",
                        "Original text mismatch in edit JSON: ('" + MAIN + "', '" + RICH_ID + "')"},
            RefusalCase{
                "title_under_another_member",
                [](Json& document, const TestFolder&, std::filesystem::path&) {
                    // The id exists in the project, but under another member. The lookup uses the
                    // pair, so the id alone does not find the title.
                    title_in(document, MAIN, RICH_ID)["sequence_file"] = "SeqContainer/a.xml";
                },
                "ValueError",
                "Title not found (or unsupported): ('SeqContainer/a.xml', '" + RICH_ID + "')"},
            RefusalCase{"missing_id",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            // An absent id is reported as None in the message instead of failing
                            // with a different kind of error.
                            title_in(document, MAIN, RICH_ID).erase("id");
                        },
                        "ValueError", "Title not found (or unsupported): ('" + MAIN + "', None)"},
            RefusalCase{"text_not_a_string",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            // A null differs from an absent new_text: the absent one asks for no
                            // change, while null is refused as a wrong type.
                            title_in(document, MAIN, RICH_ID)["new_text"] = nullptr;
                        },
                        "ValueError", "Title texts must be strings"},
            RefusalCase{"embedded_nul",
                        [](Json& document, const TestFolder&, std::filesystem::path&) {
                            // The explicit length keeps all three characters; built from the
                            // literal alone, the string would end at the NUL and hold just "a".
                            title_in(document, MAIN, SUBTITLE_ID)["new_text"] =
                                std::string("a\0b", 3);
                        },
                        "ValueError", "Embedded NUL is unsupported"}),
    [](const auto& param_info) { return param_info.param.label; });

// No title is edited here, so the existing target must be noticed before the check for missing
// changes. The content read back at the end shows that the file was not touched.
TEST(ApplyEdits, ExistingTargetMessageNamesIt) {
    TestFolder folder;
    Json document = write_sample(folder);
    test_support::write_bytes(folder / "out.drp", "keep");
    try {
        (void)apply_edits(folder / "source.drp", document, folder / "out.drp");
        FAIL();
    } catch (const core::FileExistsError& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "Output already exists: " + (folder / "out.drp").string());
    }
    EXPECT_EQ(test_support::read_bytes(folder / "out.drp"), "keep");
}

// A wrong top-level type raises TypeError, apart from the ValueError used for bad contents of an
// object.
TEST(ApplyEdits, DocumentMustBeAnObject) {
    TestFolder folder;
    write_sample(folder);
    EXPECT_THROW((void)apply_edits(folder / "source.drp", Json::array(), folder / "out.drp"),
                 core::TypeError);
}

// A file that another process creates at the target while the copy is written is never
// replaced: publishing fails and the other file stays as it was.
TEST(ApplyEdits, TargetCreatedMeanwhileIsKept) {
    TestFolder folder;
    Json document = write_sample(folder);
    title_in(document, MAIN, RICH_ID)["new_text"] = "Превед, мир!";
    bool created = false;
    detail::ScopedFaultHook hook([&](FileStep step) {
        // The sync step comes after the archive is written and before it is linked to its target
        // name, so the file appears after any early check for an existing target. The flag limits
        // this to the first sync.
        if (step == FileStep::sync && !created) {
            test_support::write_bytes(folder / "out.drp", "other");
            created = true;
        }
        // Returning 0 lets the real step go ahead; a nonzero value would be taken as its errno.
        return 0;
    });
    EXPECT_THROW((void)apply_edits(folder / "source.drp", document, folder / "out.drp"),
                 core::FileExistsError);
    EXPECT_EQ(test_support::read_bytes(folder / "out.drp"), "other");
    EXPECT_TRUE(partial_files(folder).empty());
}

// The new archive reaches stable storage before it gets the target name, and the name
// after it.
TEST(ApplyEdits, SyncsTheArchiveBeforePublishingAndTheFolderAfter) {
    TestFolder folder;
    Json document = write_sample(folder);
    title_in(document, MAIN, RICH_ID)["new_text"] = "Превед, мир!";
    std::vector<FileStep> steps;
    detail::ScopedFaultHook hook([&](FileStep step) {
        // Writes are left out because their number depends on the size of the archive and on
        // buffering, while the order of the other steps is fixed.
        if (step != FileStep::write) {
            steps.push_back(step);
        }
        return 0;
    });
    (void)apply_edits(folder / "source.drp", document, folder / "out.drp");
    // The list is complete: copy_create must not appear, because the copying fallback is for file
    // systems where linking is not possible.
    EXPECT_EQ(steps, (std::vector<FileStep>{FileStep::create, FileStep::sync, FileStep::link,
                                            FileStep::sync_folder}));
}

// File steps that are made to fail, and the error kind that apply_edits should raise as a result.
struct FaultCase {
    std::string label;
    std::vector<std::pair<FileStep, int>> failures; // step and errno, at its first use
    std::string kind;                               // empty: the apply succeeds
};

class ApplyFault : public ::testing::TestWithParam<FaultCase> {};

// Injects the errors through the hook and checks the folder afterwards: either a complete output
// beside the source, or the source alone.
TEST_P(ApplyFault, LeavesSourceIntactAndNoPartialOutput) {
    const FaultCase& fault = GetParam();
    TestFolder folder;
    Json document = write_sample(folder);
    title_in(document, MAIN, RICH_ID)["new_text"] = "Превед, мир!";
    const std::string source_digest = sha256(folder / "source.drp");
    std::map<FileStep, int> seen;
    detail::ScopedFaultHook hook([&](FileStep step) {
        ++seen[step];
        for (const auto& [failing, error] : fault.failures) {
            // Only the first use of a step fails, so a later use of the same step in a fallback or
            // during cleanup goes through.
            if (failing == step && seen[step] == 1) {
                return error;
            }
        }
        return 0;
    });
    if (fault.kind.empty()) {
        const Json result = apply_edits(folder / "source.drp", document, folder / "out.drp");
        EXPECT_EQ(result["sha256"], sha256(folder / "out.drp"));
        // The exact listing also shows that the temporary file is gone after the archive was
        // published by copying.
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"out.drp", "source.drp"}));
    } else {
        try {
            (void)apply_edits(folder / "source.drp", document, folder / "out.drp");
            FAIL() << "the apply succeeded";
        } catch (const core::OSError& failure) {
            EXPECT_EQ(failure.kind(), fault.kind) << failure.what();
        }
        // This holds even for folder_sync_fails, where the target name already exists when the
        // error occurs, so the published file has to be removed again.
        EXPECT_EQ(folder.names(), std::vector<std::string>{"source.drp"});
    }
    EXPECT_EQ(sha256(folder / "source.drp"), source_digest);
}

// Link errors fall into two groups. EXDEV and EPERM mean that links cannot be used, so the archive
// is published by copying, which may in turn find the target taken. EIO and EEXIST are reported at
// once, without trying a copy.
INSTANTIATE_TEST_SUITE_P(
    Steps, ApplyFault,
    ::testing::Values(
        FaultCase{"temporary_not_created", {{FileStep::create, EACCES}}, "PermissionError"},
        FaultCase{"disk_full", {{FileStep::write, ENOSPC}}, "OSError"},
        FaultCase{"sync_fails", {{FileStep::sync, EIO}}, "OSError"},
        FaultCase{"link_fails", {{FileStep::link, EIO}}, "OSError"},
        FaultCase{"target_appears_at_link", {{FileStep::link, EEXIST}}, "FileExistsError"},
        FaultCase{"no_links_copy_publishes", {{FileStep::link, EXDEV}}, ""},
        FaultCase{"no_links_copy_refused",
                  {{FileStep::link, EPERM}, {FileStep::copy_create, EEXIST}},
                  "FileExistsError"},
        FaultCase{"folder_sync_fails", {{FileStep::sync_folder, EIO}}, "OSError"}),
    [](const auto& param_info) { return param_info.param.label; });

// The patched member's check: bytes outside the edited carriers' contents must be kept.
TEST(ChangedOnlyInCarriers, SeesBytesChangedOutsideTheEditedCarriers) {
    // Builds a properly patched text first, then damages it in one place at a time, so each
    // refusal can be traced to a single change.
    const test_support::DrpProject project = test::sample_project();
    const std::string xml = test_support::drp_sequence_xml(project.sequences[0]);
    const Json edits = {{RICH_ID, "Превед, мир!"}, {SUBTITLE_ID, "новый <текст>"}};
    const Json originals = {{RICH_ID, "Превед мир"},
                            {SUBTITLE_ID, "Цены <со скидкой> & \"акции\"\r\nвторая строка"}};
    const std::string patched = patch_seq_xml(xml, edits, originals).xml;
    // Without a real change the checks below would prove little, since identical texts pass with
    // no ranges at all.
    ASSERT_NE(patched, xml);
    const carrier_scan::XmlScan scan = carrier_scan::scan_xml(xml);
    std::vector<detail::ContentRange> ranges;
    // The ranges are offsets in the original xml, not in the patched text, where a replacement of
    // another length shifts what follows. They are collected in scan order.
    for (const Json& title : scan.titles) {
        if (edits.contains(title["id"].get<std::string>())) {
            const auto& carrier = scan.carriers.at(title["carrier_index"].get<std::size_t>());
            ranges.emplace_back(carrier.content_start, carrier.content_end);
        }
    }
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_TRUE(detail::changed_only_in_carriers(xml, patched, ranges));

    const std::size_t name_at = patched.find("<Name>Subtitle</Name>");
    ASSERT_NE(name_at, std::string::npos);
    std::string renamed = patched;
    // Skips the 6 characters of "<Name>", so the S of Subtitle becomes lower case. The length
    // stays the same, which means a size comparison could not reveal the change.
    renamed[name_at + 6] = 's';
    EXPECT_FALSE(detail::changed_only_in_carriers(xml, renamed, ranges));
    std::string grown = patched;
    // The closing tag has 18 characters, so the space lands just after it, outside the carrier's
    // content. Text may grow inside a range but not here.
    grown.insert(grown.find("</EffectFiltersBA>") + 18, " ");
    EXPECT_FALSE(detail::changed_only_in_carriers(xml, grown, ranges));
    std::string cut = patched;
    // Removes the last byte, so the end of the text must be compared as well and not just the
    // parts between carriers.
    cut.pop_back();
    EXPECT_FALSE(detail::changed_only_in_carriers(xml, cut, ranges));
    // The same bytes with only one of the two carriers counted as edited.
    EXPECT_FALSE(detail::changed_only_in_carriers(xml, patched, {ranges[0]}));
    // With no edited carriers the whole text must be identical, and an unchanged text meets that.
    EXPECT_TRUE(detail::changed_only_in_carriers(xml, xml, {}));
}

} // namespace
} // namespace drp_edits
