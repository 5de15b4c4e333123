// Missing and damaged dictionary files: the component is left out, for good, and the
// hints go on with what remains; a fault found only while a word is scored is a
// ValueError for that word, never a crash.
#include "tiny_morphology.hpp"

#include "dawg.hpp"
#include "frequency.hpp"

#include "case_name.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

using test_support::PrintTo;

namespace fs = std::filesystem;
using Hints = std::vector<std::string>;
using test_support::write_bytes;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bytes are copied in the host's order, so a little-endian file comes out only on a
// little-endian machine. The four bytes from `at` must already lie inside the string, for nothing
// here grows it.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

struct DamageCase {
    const char* name;
    std::function<void(const fs::path& folder)> damage; // of the morphology folder
};

class DamagedMorphology : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedMorphology, LeavesTheAnalyserOutAndKeepsTheList) {
    test_support::TinyData data;
    GetParam().damage(data.data.morphology);
    ru_hints::SpellingHints hints(data.data);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(hints.has_morphology());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The list alone: its one-edit words, малоке included.
    EXPECT_EQ(hints.word_candidates("малоко"), (Hints{"молоко", "малого", "малоке"}));
}

const auto remove_file = [](const char* name) {
    return [name](const fs::path& folder) { fs::remove(folder / name); };
};
const auto replace_file = [](const char* name, std::string bytes) {
    return [name, bytes](const fs::path& folder) { write_bytes(folder / name, bytes); };
};
const auto edit_file = [](const char* name, std::function<void(std::string&)> edit) {
    return [name, edit](const fs::path& folder) {
        std::string bytes = read_bytes(folder / name);
        edit(bytes);
        write_bytes(folder / name, bytes);
    };
};

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedMorphology,
    testing::Values(
        DamageCase{"missing_folder", [](const fs::path& folder) { fs::remove_all(folder); }},
        DamageCase{"missing_words", remove_file("words.dawg")},
        DamageCase{"missing_meta", remove_file("meta.json")},
        DamageCase{"missing_prediction_dawg", remove_file("prediction-suffixes-1.dawg")},
        DamageCase{"missing_probabilities", remove_file("p_t_given_w.intdawg")},
        DamageCase{"empty_words", replace_file("words.dawg", "")},
        DamageCase{"truncated_words",
                   edit_file("words.dawg", [](std::string& b) { b.resize(b.size() / 2); })},
        DamageCase{"guide_count_disagrees", edit_file("words.dawg",
                                                      [](std::string& b) {
                                                          // The file opens with the unit count n, then come n
                                                          // units of 4 bytes, so the guide's count lies at 4 +
                                                          // 4n: with 256 units, at byte 1028. Writing n - 1
                                                          // there makes the two counts disagree while the
                                                          // file's length stays right.
                                                          std::uint32_t units = 0;
                                                          std::memcpy(&units, b.data(), 4);
                                                          put_le32(b, 4 + 4 * units, units - 1);
                                                      })},
        DamageCase{"unit_count_too_large",
                   edit_file("words.dawg", [](std::string& b) { put_le32(b, 0, 0x7FFFFFFF); })},
        DamageCase{
            "transition_outside_the_units",
            edit_file("words.dawg", [](std::string& b) { put_le32(b, 4, 0x1FFFFFu << 10); })},
        DamageCase{"words_is_a_folder",
                   [](const fs::path& folder) {
                       // create_directory cannot replace a file, so the file goes first. POSIX
                       // lets a program open a folder for reading and fails only the read, which
                       // is a different path from a missing file.
                       fs::remove(folder / "words.dawg");
                       fs::create_directory(folder / "words.dawg");
                   }},
        DamageCase{"words_is_a_pipe",
                   [](const fs::path& folder) {
                       // Opening a pipe for reading normally waits until something opens it for
                       // writing, and nothing here does, so a loader that opens it in the plain
                       // way would hang rather than fail.
                       fs::remove(folder / "words.dawg");
                       ASSERT_EQ(::mkfifo((folder / "words.dawg").c_str(), 0600), 0);
                   }},
        DamageCase{"words_too_large",
                   [](const fs::path& folder) {
                       // Growing the file keeps its valid start and appends zeros up to 65 MiB
                       // (68,157,440 bytes), so a loader that looks only at the leading counts
                       // would meet nothing wrong in them.
                       fs::resize_file(folder / "words.dawg", std::uintmax_t{65} << 20);
                   }},
        DamageCase{"paradigms_truncated",
                   edit_file("paradigms.array", [](std::string& b) { b.resize(b.size() - 1); })},
        DamageCase{"paradigm_tag_outside_the_table", edit_file("paradigms.array",
                                                               [](std::string& b) {
                                                                   // The first paradigm has one
                                                                   // form: suffix, tag, prefix.
                                                                   b[6] = '\xff';
                                                                   // Bytes 0 and 1 are the paradigm count, 2 and 3 the
                                                                   // length, 4 and 5 the suffix id, which puts the tag
                                                                   // id at 6 and 7. Low byte first, FF 7F is 32767,
                                                                   // past the end of the tag table.
                                                                   b[7] = '\x7f';
                                                               })},
        DamageCase{"suffixes_not_json", replace_file("suffixes.json", "[\"а\", ")},
        DamageCase{"suffix_not_text", replace_file("suffixes.json", "[\"\", 7]")},
        DamageCase{"tag_with_unknown_grammeme",
                   replace_file("gramtab-opencorpora-int.json", "[\"NOUN,Nope sing,nomn\"]")},
        DamageCase{"grammemes_without_misspelt_mark",
                   replace_file("grammemes.json", "[[\"NOUN\", \"\", \"С\", \"noun\"]]")},
        DamageCase{
            "unsupported_format",
            edit_file("meta.json", [](std::string& b) { b.replace(b.find("2.4"), 3, "3.0"); })},
        DamageCase{"tag_table_outside_the_folder",
                   edit_file("meta.json",
                             [](std::string& b) {
                                 const std::string name = "gramtab-opencorpora-int.json";
                                 // If meta.json did not hold the name, find would give npos and
                                 // replace would throw std::out_of_range, so the row cannot pass
                                 // with an unedited file.
                                 b.replace(b.find(name), name.size(), "../escape.json");
                             })},
        DamageCase{"meta_not_pairs", replace_file("meta.json", "[[\"format_version\"]]")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ListDamageCase {
    const char* name;
    std::function<std::string()> file; // nullptr: no file at all
};

class DamagedFrequencyList : public testing::TestWithParam<ListDamageCase> {};

TEST_P(DamagedFrequencyList, LeavesTheListOutAndKeepsTheAnalyser) {
    test_support::TinyData data;
    fs::remove(data.data.frequency);
    if (GetParam().file) {
        write_bytes(data.data.frequency, GetParam().file());
    }
    ru_hints::SpellingHints hints(data.data);
    EXPECT_FALSE(hints.has_frequency());
    EXPECT_EQ(hints.word_candidates("малоко"), (Hints{"малого", "молоко"}));
}

std::string gzip_text(std::string text) {
    return test_support::gzip_bytes(text);
}

// inflates_too_far packs 17 MiB of spaces between braces: valid JSON in a small file, so the fault
// lies in its unpacked size. In not_utf8 the byte D0 opens a two-byte sequence that the closing
// quote breaks off.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFrequencyList,
    testing::Values(
        ListDamageCase{"missing", nullptr},
        ListDamageCase{"not_gzip", [] { return std::string("{\"молоко\": 4}"); }},
        ListDamageCase{"truncated",
                       [] {
                           std::string bytes = gzip_text("{\"молоко\": 471, \"малого\": 50}");
                           // A gzip member ends with eight bytes, a checksum and the unpacked
                           // length. Dropping six leaves the compressed data whole, so the text
                           // could be read in full and only the cut trailer shows the damage.
                           bytes.resize(bytes.size() - 6);
                           return bytes;
                       }},
        ListDamageCase{"garbage_after_the_stream",
                       [] { return gzip_text("{\"молоко\": 4}") + "garbage"; }},
        ListDamageCase{"list_not_object", [] { return gzip_text("[\"молоко\"]"); }},
        ListDamageCase{"fractional_count", [] { return gzip_text("{\"молоко\": 4.5}"); }},
        ListDamageCase{"count_too_large",
                       [] { return gzip_text("{\"молоко\": 18014398509481985}"); }},
        ListDamageCase{"nested_value", [] { return gzip_text("{\"молоко\": {\"a\": 1}}"); }},
        ListDamageCase{"not_utf8", [] { return gzip_text("{\"\xd0\": 4}"); }},
        ListDamageCase{"inflates_too_far",
                       [] { return gzip_text("{" + std::string(17 << 20, ' ') + "}"); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FrequencyList, LowerCasesTheWholeTextAndKeepsTheLastOfEqualKeys) {
    const auto list = ru_hints::detail::FrequencyList::from_gzip(
        test_support::gzip_bytes("{\"МОЛОКО\": 5, \"молоко\": 7, \"Ёж\": 2}"));
    // МОЛОКО and молоко fold to one key, and the later count replaces the earlier one, so the
    // result is 7 and not the sum 12.
    EXPECT_EQ(list->count("молоко"), 7);
    EXPECT_EQ(list->count("ёж"), 2);
    // Lookups do not fold their argument, so callers must pass lower case; a word the list lacks
    // counts as 0.
    EXPECT_FALSE(list->contains("МОЛОКО"));
    EXPECT_EQ(list->count("нет"), 0);
}

TEST(FrequencyList, ReadsEveryMemberOfTheStream) {
    // The object is split between two gzip members, so neither parses alone and their outputs must
    // be joined before the JSON is read. The four zero bytes are padding that is accepted after
    // the last member, unlike the text in garbage_after_the_stream.
    const auto list = ru_hints::detail::FrequencyList::from_gzip(
        test_support::gzip_bytes("{\"молоко\": ") + test_support::gzip_bytes("5}") +
        std::string(4, '\0'));
    EXPECT_EQ(list->count("молоко"), 5);
}

// A fault that only a lookup reaches: the word's reading names a paradigm the table
// lacks, or a payload byte breaks the format.
struct LookupDamageCase {
    const char* name;
    // The raw key: the word in Windows-1251, one separator byte 01, then the payload. A good
    // payload has four bytes; short_payload has two after its separator.
    std::string key;
};

class DamagedLookup : public testing::TestWithParam<LookupDamageCase> {};

TEST_P(DamagedLookup, FailsThatWordWithoutMemoisingIt) {
    test_support::TinyData data;
    write_bytes(data.data.morphology / "words.dawg",
                test_support::MorphDictionary::dawg_file({GetParam().key}));
    ru_hints::SpellingHints hints(data.data);
    ASSERT_TRUE(hints.has_morphology());
    // The second round must fail like the first, so a failed word may not leave behind an empty or
    // partial answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            hints.word_candidates("малоко");
            ADD_FAILURE() << "no failure";
        } catch (const core::ValueError& failure) {
            EXPECT_STREQ(failure.what(), ru_hints::detail::DAMAGED_DICTIONARY);
        }
    }
    EXPECT_EQ(hints.computed_results(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedLookup,
    testing::Values(
        LookupDamageCase{"paradigm_outside_the_table",
                         test_support::MorphDictionary::payload_key("молоко", {999, 0})},
        LookupDamageCase{"form_outside_the_paradigm",
                         test_support::MorphDictionary::payload_key("молоко", {0, 9})},
        LookupDamageCase{"even_payload_byte",
                         test_support::MorphDictionary::cp1251("молоко") + "\x01\x02\x03\x01\x01"},
        LookupDamageCase{"short_payload",
                         test_support::MorphDictionary::cp1251("молоко") + "\x01\x01\x01"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A dictionary whose every е/ё spelling of a word has hundreds of readings: each lookup
// stays within its own limits, but the word's readings together pass the budget.
TEST(DamagedLookup, TooManyReadingsForOneWord) {
    test_support::TinyData data;
    const fs::path folder = data.data.morphology;
    std::vector<std::string> keys;
    // Bit i of the mask picks ё for letter i: mask 5 gives ёеёеее. The 64 spellings all answer the
    // lookup of ееееее, and with 256 forms each they make 16,384 readings, exactly
    // READINGS_PER_WORD. The budget raises only when asked for more than it has left, so it takes
    // further readings, such as the guesses, to pass it.
    for (int mask = 0; mask < 64; ++mask) {
        std::string word;
        for (int bit = 0; bit < 6; ++bit) {
            word += (mask >> bit & 1) ? "ё" : "е";
        }
        for (std::uint16_t form = 0; form < 256; ++form) {
            keys.push_back(test_support::MorphDictionary::payload_key(word, {0, form}));
        }
    }
    write_bytes(folder / "words.dawg", test_support::MorphDictionary::dawg_file(keys));
    // The braces keep the zero bytes, where a string literal would end at the first one. Low byte
    // first, they read as a count of 1 and a length of 0x0300 = 768: three ids for each of 256
    // forms, or 1,536 bytes.
    std::string paradigms = {1, 0, 0, 3};
    paradigms.append(256 * 3 * 2, '\0'); // 256 forms: suffix 0, tag 0, prefix 0
    write_bytes(folder / "paradigms.array", paradigms);
    // Misspelt forms, so the word is not known and its guesses are read as well.
    write_bytes(folder / "gramtab-opencorpora-int.json", "[\"INFN,impf,tran,Erro\"]");
    ru_hints::SpellingHints hints(data.data);
    ASSERT_TRUE(hints.has_morphology());
    EXPECT_THROW(hints.word_candidates("ееееее"), core::ValueError);
}

} // namespace
