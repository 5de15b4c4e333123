// The small dictionary the spelling-hint tests share (the hints' own and the
// proofreading pass's): a handful of lexemes chosen so that each ranking and refusal rule
// decides a result, and a frequency list beside it.
#pragma once

#include "ru_hints/ru_hints.hpp"

#include "morph_fixture.hpp"
#include "temp_dir.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace test_support {

inline constexpr const char* NOUN = "NOUN,inan,neut sing,nomn";
inline constexpr const char* FEMININE = "NOUN,inan,femn sing,nomn";
inline constexpr const char* FIRST_NAME = "NOUN,anim,femn,Name sing,nomn";
inline constexpr const char* SURNAME = "NOUN,anim,femn,Sgtm,Surn sing,nomn";
inline constexpr const char* MISSPELT_VERB = "INFN,impf,tran,Erro";

inline MorphDictionary tiny_dictionary() {
    MorphDictionary dictionary;
    const auto noun = [&dictionary](const std::string& word, const char* tag = NOUN) {
        return dictionary.add_lexeme(word, {{"", tag}});
    };
    // малоко: молоко and малого at cost 0; малоке (cost 3) is only in the frequency list.
    noun("молоко");
    dictionary.add_lexeme(
        "мал", {{"ый", "ADJF,Qual masc,sing,nomn"}, {"ого", "ADJF,Qual masc,sing,gent"}});
    // бака: four cost-0 variants ranked by usage, бока through its lemma бок.
    dictionary.add_lexeme("бок",
                          {{"", "NOUN,inan,masc sing,nomn"}, {"а", "NOUN,inan,masc sing,gent"}});
    noun("пака");
    noun("бага");
    noun("бако");
    // пел: three insertions at cost 2 and usage 0; "епел" is known through "ёпел".
    noun("япел");
    noun("ёпел");
    // риза: лиза is only a first name, роза also a common noun.
    const auto name = noun("лиза", FIRST_NAME);
    dictionary.add_lexeme("роза", {{"", FIRST_NAME}});
    const auto rose = noun("роза", FEMININE);
    // гриза: guessed by its ending "иза" as a first name before anything else.
    noun("гроза", FEMININE);
    dictionary.add_prediction(0, "иза", 10, name, 0);
    dictionary.add_prediction(0, "иза", 5, rose, 0);
    // сидрова: every guess by the ending "рова" is a surname.
    const auto surname = noun("петрова", SURNAME);
    dictionary.add_prediction(0, "рова", 7, surname, 0);
    noun("сидрово");
    // ложить is known only as a misspelt form; so is ложыть, which is never offered.
    noun("ложить", MISSPELT_VERB);
    noun("ложыть", MISSPELT_VERB);
    noun("ложит");
    // Length and letter-case limits.
    noun("кот");
    noun("мост");
    noun("мосты");
    noun("всплеск");
    noun("вававававававававававававава"); // 28 letters
    return dictionary;
}

inline std::map<std::string, std::int64_t> tiny_frequencies() {
    return {{"молоко", 471}, {"малого", 50}, {"малый", 300}, {"малоке", 1000},
            {"пака", 3},     {"бок", 25},    {"бага", 2},    {"бако", 2}};
}

// The tiny dictionary and its frequency list written into a fresh folder.
struct TinyData {
    TempDir folder;
    ru_hints::HintData data{folder / "morphology", folder / "frequency" / "ru.json.gz"};

    TinyData() {
        tiny_dictionary().write(data.morphology);
        write_bytes(data.frequency, frequency_file(tiny_frequencies()));
    }
    // The same paths with the components the flags leave out pointing nowhere.
    ru_hints::HintData with(bool morphology, bool frequency) const {
        return {morphology ? data.morphology : folder / "missing",
                frequency ? data.frequency : folder / "missing.json.gz"};
    }
};

// Replaces the word list of `data` with one whose only word has a reading in a paradigm
// the table lacks: damage that loading does not see and the first lookup finds.
inline void damage_for_lookups(const TinyData& data) {
    write_bytes(data.data.morphology / "words.dawg",
                MorphDictionary::dawg_file({MorphDictionary::payload_key("молоко", {999, 0})}));
}

} // namespace test_support
