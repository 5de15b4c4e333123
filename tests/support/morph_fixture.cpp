/*
 * Collects lexemes, predictions and probabilities in memory and writes them to a folder as JSON
 * tables, a binary paradigm array and dawgdic automata. add_lexeme numbers suffixes and tags in
 * shared tables and packs the paradigm and form numbers into the key of each word; the other add
 * methods fill key lists of their own. write puts out what has been collected so far, so it
 * belongs after the add calls. Automaton keys are Windows-1251 bytes, while the JSON tables keep
 * the text in UTF-8. gzip_bytes and frequency_file stand apart and return a compressed table of
 * word counts.
 */
#include "morph_fixture.hpp"

#include "core/utf8.hpp"

#include <dawgdic/dawg-builder.h>
#include <dawgdic/dictionary-builder.h>
#include <dawgdic/guide-builder.h>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// Returns the position of the text and appends it when it is new. Tables only grow, so numbers
// already handed out stay valid.
std::uint16_t index_of(std::vector<std::string>& table, const std::string& text) {
    const auto found = std::find(table.begin(), table.end(), text);
    if (found != table.end()) {
        return static_cast<std::uint16_t>(found - table.begin());
    }
    table.push_back(text);
    return static_cast<std::uint16_t>(table.size() - 1);
}

// The order is the numbering: a position here is the prefix number in a paradigm, the position in
// meta.json and the number in the name of a prediction file.
const std::vector<std::string> PREFIXES = {"", "по", "наи"};

// Keys must arrive in ascending order of unsigned bytes, since the builder adds them incrementally
// and refuses one that goes backwards.
std::string build(const std::vector<std::pair<std::string, std::int32_t>>& sorted) {
    dawgdic::DawgBuilder builder;
    for (const auto& [key, value] : sorted) {
        if (!builder.Insert(key.data(), key.size(), value)) {
            throw std::runtime_error("dawg key refused");
        }
    }
    dawgdic::Dawg dawg;
    dawgdic::Dictionary dictionary;
    dawgdic::Guide guide;
    if (!builder.Finish(&dawg) || !dawgdic::DictionaryBuilder::Build(dawg, &dictionary) ||
        !dawgdic::GuideBuilder::Build(dawg, dictionary, &guide)) {
        throw std::runtime_error("dawg build failed");
    }
    std::ostringstream out;
    // The guide follows the dictionary in the same file. It is what lets a reader list the keys
    // that continue a given prefix, and so recover the numbers packed behind a word.
    dictionary.Write(&out);
    guide.Write(&out);
    return out.str();
}

} // namespace

std::string MorphDictionary::cp1251(const std::string& utf8) {
    std::string bytes;
    for (const char32_t c : core::to_u32(utf8)) {
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if (c >= 0x0410 && c <= 0x044F) {
            bytes.push_back(static_cast<char>(0xC0 + (c - 0x0410)));
        } else if (c == 0x0451) {
            bytes.push_back(static_cast<char>(0xB8));
        } else if (c == 0x0401) {
            bytes.push_back(static_cast<char>(0xA8));
        } else {
            throw std::runtime_error("not a Windows-1251 letter");
        }
    }
    return bytes;
}

// Packs numbers behind a word, after a 0x01 separator, as two groups of seven bits with the high
// one first. The low bit of each byte is set so that no byte is zero, which dawgdic reserves for
// the end of a key. The number 300 splits into 2 and 44 and becomes 0x05 0x59. Two groups hold 14
// bits, so numbers must stay below 16384.
std::string MorphDictionary::payload_key(const std::string& word,
                                         const std::vector<std::uint16_t>& numbers) {
    std::string key = cp1251(word);
    key.push_back('\x01');
    for (const auto number : numbers) {
        key.push_back(static_cast<char>(((number >> 7) << 1) | 1));
        key.push_back(static_cast<char>(((number & 0x7F) << 1) | 1));
    }
    return key;
}

std::string MorphDictionary::dawg_file(std::vector<std::string> keys) {
    // Cyrillic bytes start at 0xC0 and are negative where char is signed, so they are compared as
    // unsigned to get the order build needs.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    });
    // unique removes only neighbours, so it has to follow the sort.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::pair<std::string, std::int32_t>> sorted;
    for (auto& key : keys) {
        // The value is a plain 0 because the information is in the key itself.
        sorted.emplace_back(std::move(key), 0);
    }
    return build(sorted);
}

// Here the value carries the data, unlike in dawg_file; the map already rules out duplicate keys.
std::string MorphDictionary::int_dawg_file(std::map<std::string, std::int32_t> values) {
    std::vector<std::pair<std::string, std::int32_t>> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(
            a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
            });
    });
    return build(sorted);
}

std::uint16_t MorphDictionary::add_lexeme(const std::string& stem,
                                          const std::vector<MorphForm>& forms) {
    // The number of a paradigm is its position in m_paradigms, so it is taken before the push
    // below. Equal sets of forms still get a paradigm each.
    const auto paradigm = static_cast<std::uint16_t>(m_paradigms.size());
    std::vector<std::uint16_t> suffixes, tags, prefixes;
    // Lookups run on a local copy, and only PREFIXES goes into meta.json, so the prefix of a form
    // must be one of those listed there.
    std::vector<std::string> prefix_table = PREFIXES;
    for (std::size_t form = 0; form < forms.size(); ++form) {
        suffixes.push_back(index_of(m_suffixes, forms[form].suffix));
        tags.push_back(index_of(m_tags, forms[form].tag));
        prefixes.push_back(index_of(prefix_table, forms[form].prefix));
        m_word_keys.push_back(payload_key(forms[form].prefix + stem + forms[form].suffix,
                                          {paradigm, static_cast<std::uint16_t>(form)}));
    }
    // A paradigm is three runs of equal length: two forms give suffix 0, suffix 1, tag 0, tag 1,
    // prefix 0, prefix 1. A reader finds the runs by dividing the length by three.
    std::vector<std::uint16_t> data = suffixes;
    data.insert(data.end(), tags.begin(), tags.end());
    data.insert(data.end(), prefixes.begin(), prefixes.end());
    m_paradigms.push_back(std::move(data));
    return paradigm;
}

void MorphDictionary::add_prediction(std::size_t prefix_id, const std::string& suffix,
                                     std::uint16_t count, std::uint16_t paradigm,
                                     std::uint16_t form) {
    // A prefix_id out of range throws. With the count first and its high bits in front, entries
    // for one suffix sort by ascending count.
    m_prediction_keys.at(prefix_id).push_back(payload_key(suffix, {count, paradigm, form}));
}

void MorphDictionary::add_probability(const std::string& word, const std::string& tag,
                                      double probability) {
    // Stored as whole millionths, so 0.25 becomes 250000 and smaller fractions are cut off. A
    // repeated pair of word and tag replaces the earlier value.
    m_probabilities[cp1251(word + ":" + tag)] = static_cast<std::int32_t>(probability * 1000000);
}

void MorphDictionary::write(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    std::set<std::string> grammemes = {"Erro", "Name", "Surn", "Patr",
                                       "Geox", "Orgn", "Trad", "Abbr"};
    for (const auto& tag : m_tags) {
        std::string flat = tag;
        // Tags separate grammemes by commas and by a space, so making both commas lets one split
        // find them all: "NOUN,inan sing" gives NOUN, inan and sing. The set drops repeats.
        std::replace(flat.begin(), flat.end(), ' ', ',');
        std::stringstream parts(flat);
        for (std::string part; std::getline(parts, part, ',');) {
            grammemes.insert(part);
        }
    }
    nlohmann::json grammeme_rows = nlohmann::json::array();
    for (const auto& grammeme : grammemes) {
        grammeme_rows.push_back({grammeme, "", grammeme, grammeme});
    }
    // The explicit array call keeps the pairs as a list; a bare list of pairs that start with a
    // string would become a JSON object, as the nested ones do.
    const nlohmann::json meta = nlohmann::json::array({
        {"language_code", "ru"},
        {"format_version", "2.4"},
        {"gramtab_formats", {{"opencorpora-int", "gramtab-opencorpora-int.json"}}},
        {"compile_options", {{"max_suffix_length", 5}, {"paradigm_prefixes", PREFIXES}}},
        {"P(t|w)", true},
    });
    write_bytes(folder / "meta.json", meta.dump());
    write_bytes(folder / "grammemes.json", grammeme_rows.dump());
    write_bytes(folder / "gramtab-opencorpora-int.json", nlohmann::json(m_tags).dump());
    write_bytes(folder / "suffixes.json", nlohmann::json(m_suffixes).dump());

    std::string paradigms;
    // Writes 16 bits, low byte first. The file holds the number of paradigms, then a length and
    // the values for each; one paradigm with a single form takes 2 + 2 + 6 = 10 bytes.
    const auto put16 = [&paradigms](std::size_t value) {
        paradigms.push_back(static_cast<char>(value & 0xFF));
        paradigms.push_back(static_cast<char>((value >> 8) & 0xFF));
    };
    put16(m_paradigms.size());
    for (const auto& paradigm : m_paradigms) {
        put16(paradigm.size());
        for (const auto value : paradigm) {
            put16(value);
        }
    }
    write_bytes(folder / "paradigms.array", paradigms);

    // dawgdic needs at least one key; a key no lookup can reach stands in for none.
    const auto keys_or_filler = [](std::vector<std::string> keys) {
        if (keys.empty()) {
            keys.push_back("\x7f");
        }
        return keys;
    };
    write_bytes(folder / "words.dawg", dawg_file(keys_or_filler(m_word_keys)));
    // One file for each prefix, even when it has no predictions.
    for (std::size_t id = 0; id < PREFIXES.size(); ++id) {
        write_bytes(folder / ("prediction-suffixes-" + std::to_string(id) + ".dawg"),
                    dawg_file(keys_or_filler(m_prediction_keys[id])));
    }
    // A copy, because write is const and may have to add the filler key.
    auto probabilities = m_probabilities;
    if (probabilities.empty()) {
        probabilities["\x7f"] = 0;
    }
    write_bytes(folder / "p_t_given_w.intdawg", int_dawg_file(probabilities));
}

std::string gzip_bytes(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst case for this input, so a single deflate call with Z_FINISH can
    // complete.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // The stream is released before the status is checked, so a failure does not leak its state.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

std::string frequency_file(const std::map<std::string, std::int64_t>& counts) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [word, count] : counts) {
        object[word] = count;
    }
    return gzip_bytes(object.dump());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // A bare file name has no parent, and there is then no folder to create.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers opening and writing, since a write to a stream that did not open also sets
    // its error state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

} // namespace test_support
