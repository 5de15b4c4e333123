// Tiny Russian morphology dictionaries and word-frequency lists for the hint tests,
// written from the file formats alone: DAWGs built with dawgdic's own builders (keys in
// Windows-1251, payloads of 7-bit numbers in odd bytes), the JSON tables, the uint16
// paradigm array and a gzip-compressed frequency object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// One form of a paradigm: the word is prefix + stem + suffix.
struct MorphForm {
    std::string suffix;
    std::string tag; // "POS,lexeme grammemes form,grammemes"
    std::string prefix = "";
};

class MorphDictionary {
public:
    // Adds a lexeme with a paradigm of its own (its first form is the lemma) and every
    // form to the word list; returns the paradigm id.
    std::uint16_t add_lexeme(const std::string& stem, const std::vector<MorphForm>& forms);
    // Adds a suffix prediction for words with the paradigm prefix `prefix_id`.
    void add_prediction(std::size_t prefix_id, const std::string& suffix, std::uint16_t count,
                        std::uint16_t paradigm, std::uint16_t form);
    // Adds P(tag | word).
    void add_probability(const std::string& word, const std::string& tag, double probability);

    // Writes every file of the dictionary into `folder` (created when missing).
    void write(const std::filesystem::path& folder) const;

    // The key of a word DAWG entry: the word in Windows-1251, byte 1, then the 7-bit
    // numbers.
    static std::string payload_key(const std::string& word,
                                   const std::vector<std::uint16_t>& numbers);
    // The bytes of a dawgdic dictionary and guide holding `keys` (value 0 each) or the
    // keys with their values.
    static std::string dawg_file(std::vector<std::string> keys);
    static std::string int_dawg_file(std::map<std::string, std::int32_t> values);
    // A text in Windows-1251 (ASCII and the Russian letters only).
    static std::string cp1251(const std::string& utf8);

private:
    std::vector<std::string> m_suffixes{""};
    std::vector<std::string> m_tags;
    std::vector<std::vector<std::uint16_t>> m_paradigms;
    std::vector<std::string> m_word_keys;
    std::vector<std::vector<std::string>> m_prediction_keys{{}, {}, {}};
    std::map<std::string, std::int32_t> m_probabilities;
};

// A gzip-compressed JSON object text `json` as the frequency list file.
std::string gzip_bytes(const std::string& text);
// The frequency list file of a word -> count map.
std::string frequency_file(const std::map<std::string, std::int64_t>& counts);

// Writes bytes to a file, creating its folder.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

} // namespace test_support
