/*
 * Loads a folder of dictionary files into tables and turns a Russian word into its readings: tag,
 * lemma, paradigm and score. Loading fills the tag, suffix and prefix tables before the paradigms,
 * because the paradigms are checked against their sizes, and the word graphs come last. A parse
 * looks the word up in the dictionary and only then guesses, from known prefixes first and from
 * unknown prefixes and word endings after that. One reading budget passes through the lookups of a
 * parse, and a set of seen readings keeps the guessing stages from repeating each other. Readings
 * point at tags held by the analyser, so they must not outlive it.
 */
#include "morphology.hpp"

#include "data_files.hpp"
#include "text.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace ru_hints::detail {

namespace {

// Size limits of the files, well above the real dictionaries (words.dawg is 5.4 MB).
constexpr std::uint64_t MAX_META_BYTES = 1 << 20;
// Applies to each JSON table and to the paradigm file by itself, not to their sum.
constexpr std::uint64_t MAX_TABLE_BYTES = 8 << 20;
constexpr std::uint64_t MAX_DAWG_BYTES = 64 << 20;
// Each paradigm prefix has its own prediction graph, so this also bounds how many of those files
// are opened.
constexpr std::size_t MAX_PARADIGM_PREFIXES = 8;
// The suffix stage makes one lookup for each ending length, so this bounds its work per paradigm
// prefix.
constexpr std::size_t MAX_PREDICTION_SUFFIX = 16;
// A word of the real dictionary has at most 49 readings and a suffix 69 predictions;
// the "е"/"ё" spellings of one word are one or two. Beyond these a file is damaged.
constexpr std::size_t MAX_PAYLOADS = 256;
constexpr std::size_t MAX_SIMILAR_WALKS = 64;

constexpr std::size_t WORD_PAYLOAD_BYTES = 4;       // paradigm id, form index
constexpr std::size_t PREDICTION_PAYLOAD_BYTES = 6; // count, paradigm id, form index
// Stored values are divided by this, so 250000 becomes 0.25.
constexpr double PROBABILITY_SCALE = 1000000.0;

constexpr const char* TAG_TABLE_FORMAT = "opencorpora-int";
constexpr std::string_view MISSPELT = "Erro";
constexpr std::string_view UNKNOWN = "UNKN";
// A tag with one of these grammemes is used only when the dictionary itself holds the word;
// readings guessed from prefixes or endings drop it.
constexpr std::array<std::string_view, 8> NON_PRODUCTIVE = {"NUMR", "NPRO", "PRED", "PREP",
                                                            "CONJ", "PRCL", "INTJ", "Apro"};
// These set the proper flag, by which the hints leave a word alone or pass over a reading of a
// candidate.
constexpr std::array<std::string_view, 7> PROPER = {"Name", "Surn", "Patr", "Geox",
                                                    "Orgn", "Trad", "Abbr"};

// Prefixes that do not change how the rest of a word inflects (псевдо + кошка).
constexpr std::array<std::u32string_view, 144> KNOWN_PREFIXES = {
    U"авиа",    U"авто",   U"аква",    U"анти",     U"анти-",   U"антропо", U"архи",    U"арт",
    U"арт-",    U"астро",  U"аудио",   U"аэро",     U"без",     U"бес",     U"био",     U"вело",
    U"взаимо",  U"вне",    U"внутри",  U"видео",    U"вице-",   U"вперед",  U"впереди", U"гекто",
    U"гелио",   U"гео",    U"гетеро",  U"гига",     U"гигро",   U"гипер",   U"гипо",    U"гомо",
    U"дву",     U"двух",   U"де",      U"дез",      U"дека",    U"деци",    U"дис",     U"до",
    U"евро",    U"за",     U"зоо",     U"интер",    U"инфра",   U"квази",   U"квази-",  U"кило",
    U"кино",    U"контр",  U"контр-",  U"космо",    U"космо-",  U"крипто",  U"лейб-",   U"лже",
    U"лже-",    U"макро",  U"макси",   U"макси-",   U"мало",    U"меж",     U"медиа",   U"медиа-",
    U"мега",    U"мета",   U"мета-",   U"метео",    U"метро",   U"микро",   U"милли",   U"мини",
    U"мини-",   U"моно",   U"мото",    U"много",    U"мульти",  U"нано",    U"нарко",   U"не",
    U"небез",   U"недо",   U"нейро",   U"нео",      U"низко",   U"обер-",   U"обще",    U"одно",
    U"около",   U"орто",   U"палео",   U"пан",      U"пара",    U"пента",   U"пере",    U"пиро",
    U"поли",    U"полу",   U"после",   U"пост",     U"пост-",   U"порно",   U"пра",     U"пра-",
    U"пред",    U"пресс-", U"противо", U"противо-", U"прото",   U"псевдо",  U"псевдо-", U"радио",
    U"разно",   U"ре",     U"ретро",   U"ретро-",   U"само",    U"санти",   U"сверх",   U"сверх-",
    U"спец",    U"суб",    U"супер",   U"супер-",   U"супра",   U"теле",    U"тетра",   U"топ-",
    U"транс",   U"транс-", U"ультра",  U"унтер-",   U"штаб-",   U"экзо",    U"эко",     U"эндо",
    U"эконом-", U"экс",    U"экс-",    U"экстра",   U"экстра-", U"электро", U"энерго",  U"этно"};

// Multipliers stack when the rest of a word is itself read through a known prefix: 1.0 becomes
// 0.75 and then 0.5625, unless corpus probabilities replace the score on the way.
constexpr double KNOWN_PREFIX_MULTIPLIER = 0.75;
constexpr std::size_t KNOWN_PREFIX_MIN_REMAINDER = 3;
constexpr double UNKNOWN_PREFIX_MULTIPLIER = 0.5;
constexpr std::size_t UNKNOWN_PREFIX_MIN_REMAINDER = 3;
constexpr std::size_t UNKNOWN_PREFIX_MAX_LENGTH = 5;
constexpr double KNOWN_SUFFIX_MULTIPLIER = 0.5;
constexpr std::size_t KNOWN_SUFFIX_MIN_WORD = 4;

// ---- loading and checking the files ----

core::Json read_json(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return core::parse_json(read_data_file(path, max_bytes));
}

// A value of another type counts as damage; it is not converted to text.
std::u32string json_text(const core::Json& value) {
    if (!value.is_string()) {
        throw_damaged();
    }
    return core::to_u32(value.get_ref<const std::string&>());
}

// The metadata: a list of [key, value] pairs (later pairs win) or an object.
core::Json meta_object(const core::Json& meta) {
    if (meta.is_object()) {
        return meta;
    }
    if (!meta.is_array()) {
        throw_damaged();
    }
    core::Json object = core::Json::object();
    for (const auto& pair : meta) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
            throw_damaged();
        }
        object[pair[0].get<std::string>()] = pair[1];
    }
    return object;
}

// Format 2.x is the one these readers know.
void check_format(const core::Json& meta) {
    // The default makes metadata without a version fail the test below, since its major part is
    // "0".
    std::string version = "0.0";
    if (meta.contains("format_version")) {
        const auto& value = meta["format_version"];
        // A version may be a JSON number, so 2.4 is turned into the text "2.4" before the test.
        version = value.is_string() ? value.get<std::string>() : value.dump();
    }
    // The part before the first dot must be exactly "2": "2.4" passes, while "20.1" and a bare "2"
    // without a dot are refused.
    const auto dot = version.find('.');
    if (dot == std::string::npos || version.substr(0, dot) != "2") {
        throw_damaged();
    }
}

// A file name from the metadata, refused unless it names a file of the folder itself.
std::filesystem::path file_in(const std::filesystem::path& folder, const core::Json& name) {
    if (!name.is_string()) {
        throw_damaged();
    }
    const auto& text = name.get_ref<const std::string&>();
    // The explicit length of 3 keeps the zero byte among the refused characters; without it the
    // view would end before that byte.
    if (text.empty() || text == "." || text == ".." ||
        text.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        throw_damaged();
    }
    return folder / text;
}

Dawg read_dawg(const std::filesystem::path& path) {
    return Dawg::from_bytes(read_data_file(path, MAX_DAWG_BYTES));
}

// Offsets follow lengths found in the file, so each read checks its bounds first. The casts to
// unsigned char stop a byte of 0x80 or more from being sign-extended. The bytes 0x34 0x12 give
// 0x1234.
std::uint16_t read_le16(std::string_view bytes, std::size_t at) {
    if (at + 2 > bytes.size()) {
        throw_damaged(at);
    }
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// One 14-bit number of a payload: two bytes of seven bits each, every byte odd so that
// no byte is zero.
std::uint16_t payload_number(std::string_view payload, std::size_t at) {
    // The caller must have two bytes at this offset; the lookups get that by asking for payloads
    // of a fixed length.
    const auto high = static_cast<unsigned char>(payload[at]);
    const auto low = static_cast<unsigned char>(payload[at + 1]);
    if ((high & 1) == 0 || (low & 1) == 0) {
        throw_damaged();
    }
    // The low bit of each byte is only a marker and is shifted out. Bytes 0x03 and 0x05 give 1 *
    // 128 + 2 = 130, and the largest result is 16383.
    return static_cast<std::uint16_t>(((high >> 1) << 7) | (low >> 1));
}

// The order the analyser's own dictionary build stores the readings of one key in: the
// base64 text of the big-endian numbers, compared byte by byte.
std::string storage_order_key(std::initializer_list<std::uint16_t> numbers) {
    // Sorting by this text is not the same as sorting by number, because digits have lower byte
    // values than letters. The number 832 (bytes 0x03 0x40) starts with "A0" and so comes before
    // 0, which starts with "AA".
    static constexpr char ALPHABET64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (const auto number : numbers) {
        bytes.push_back(static_cast<char>(number >> 8));
        bytes.push_back(static_cast<char>(number & 0xFF));
    }
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::uint32_t group = 0;
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        // The shift runs three times even for a short last group, so its bytes stay at the top of
        // the 24 bits with zeros below.
        for (std::size_t i = 0; i < 3; ++i) {
            group <<= 8;
            if (i < count) {
                group |= static_cast<unsigned char>(bytes[at + i]);
            }
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // A group of count bytes fills count + 1 characters and the rest is padding: four
            // bytes give eight characters, the last two being "==".
            text.push_back(i <= count ? ALPHABET64[(group >> (18 - 6 * i)) & 63] : '=');
        }
    }
    return text;
}

bool holds_any(const std::vector<std::string>& grammemes, const auto& wanted) {
    return std::any_of(grammemes.begin(), grammemes.end(), [&](const std::string& grammeme) {
        return std::find(wanted.begin(), wanted.end(), grammeme) != wanted.end();
    });
}

std::u32string concat(std::u32string_view a, std::u32string_view b) {
    std::u32string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a);
    joined.append(b);
    return joined;
}

} // namespace

// The layout is a count and then, for each paradigm, a length and that many 16-bit numbers: first
// the suffix indices of all forms, then their tag indices, then their prefix indices. A length of
// 6 means two forms, with suffixes at 0 and 1, tags at 2 and 3, prefixes at 4 and 5. Every index
// is checked against its table here, so later lookups use them without a check.
std::vector<Paradigm> read_paradigms(std::string_view bytes, std::size_t suffixes, std::size_t tags,
                                     std::size_t prefixes) {
    const std::uint16_t count = read_le16(bytes, 0);
    std::vector<Paradigm> paradigms;
    paradigms.reserve(count);
    std::size_t at = 2;
    for (std::uint16_t p = 0; p < count; ++p) {
        const std::uint16_t length = read_le16(bytes, at);
        if (length % 3 != 0 || at + 2 + std::size_t{length} * 2 > bytes.size()) {
            throw_damaged(at);
        }
        Paradigm paradigm;
        paradigm.data.resize(length);
        // An empty paradigm is accepted, but an empty vector may have a null data pointer, which
        // memcpy must not be given. No payload can refer to such a paradigm, as any form index is
        // out of its range.
        if (length > 0) {
            std::memcpy(paradigm.data.data(), bytes.data() + at + 2, std::size_t{length} * 2);
        }
        const std::size_t forms = paradigm.forms();
        for (std::size_t i = 0; i < forms; ++i) {
            if (paradigm.data[i] >= suffixes || paradigm.data[forms + i] >= tags ||
                paradigm.data[2 * forms + i] >= prefixes) {
                throw_damaged(at);
            }
        }
        at += 2 + std::size_t{length} * 2;
        paradigms.push_back(std::move(paradigm));
    }
    return paradigms;
}

// Returns a complete analyser or throws; a failure part of the way drops everything read so far.
// The metadata must come first because it names the tag table and holds the paradigm prefixes and
// the longest ending.
std::unique_ptr<Morphology> Morphology::load(const std::filesystem::path& folder) {
    std::unique_ptr<Morphology> morph(new Morphology());

    const core::Json meta = meta_object(read_json(folder / "meta.json", MAX_META_BYTES));
    check_format(meta);

    // Grammemes: rows of [name, parent, alias, description]; every grammeme of the tag
    // table must be one of them.
    const core::Json grammeme_rows = read_json(folder / "grammemes.json", MAX_TABLE_BYTES);
    if (!grammeme_rows.is_array()) {
        throw_damaged();
    }
    // The unknown tag is the analyser's own, so its name is accepted even when the grammeme file
    // does not list it.
    std::unordered_set<std::string> known{std::string(UNKNOWN)};
    for (const auto& row : grammeme_rows) {
        if (!row.is_array() || row.size() != 4 || !row[0].is_string()) {
            throw_damaged();
        }
        known.insert(row[0].get<std::string>());
    }
    // Tags may use only listed grammemes, so without this one no form could be marked as misspelt
    // and the hints could offer misspellings.
    if (!known.contains(std::string(MISSPELT))) {
        throw_damaged();
    }

    const auto formats =
        meta.contains("gramtab_formats") ? meta["gramtab_formats"] : core::Json::object();
    if (!formats.is_object() || !formats.contains(TAG_TABLE_FORMAT)) {
        throw_damaged();
    }
    const core::Json tag_rows =
        read_json(file_in(folder, formats[TAG_TABLE_FORMAT]), MAX_TABLE_BYTES);
    // Paradigms refer to tags by 16-bit index, so a row past 65536 could not be reached. The
    // suffix table has the same limit for the same reason.
    if (!tag_rows.is_array() || tag_rows.size() > 65536) {
        throw_damaged();
    }
    // Numbers each distinct flattened tag text in order of first appearance. Rows that differ only
    // in having a blank or a comma at the first blank get one identity and count as the same tag
    // when duplicates are dropped.
    std::unordered_map<std::string, std::uint32_t> identities;
    morph->m_tags.reserve(tag_rows.size());
    for (const auto& row : tag_rows) {
        if (!row.is_string()) {
            throw_damaged();
        }
        Tag tag;
        tag.text = row.get<std::string>();
        // The grammemes are the comma-separated names, the first blank counting as a comma.
        std::string flat = tag.text;
        // Only the first blank is replaced. A second one would stay inside a name, and the row is
        // then refused unless such a grammeme is listed.
        if (const auto blank = flat.find(' '); blank != std::string::npos) {
            flat[blank] = ',';
        }
        std::size_t begin = 0;
        for (;;) {
            const auto comma = flat.find(',', begin);
            // When no comma is left, the length is larger than what remains and substr cuts it to
            // the end of the text. An empty row yields one empty name, which the check below
            // refuses unless it is listed.
            tag.grammemes.push_back(flat.substr(begin, comma - begin));
            if (!known.contains(tag.grammemes.back())) {
                throw_damaged();
            }
            if (comma == std::string::npos) {
                break;
            }
            begin = comma + 1;
        }
        // The map's size is taken before the insertion, so a new text gets the next free number
        // and a repeated one keeps its first.
        tag.identity = identities.try_emplace(flat, static_cast<std::uint32_t>(identities.size()))
                           .first->second;
        tag.productive = !holds_any(tag.grammemes, NON_PRODUCTIVE);
        tag.proper = holds_any(tag.grammemes, PROPER);
        tag.misspelt = holds_any(tag.grammemes, std::array{MISSPELT});
        morph->m_tags.push_back(std::move(tag));
    }
    // Kept apart from the tag table because it belongs to no paradigm. Its identity comes from the
    // same map, so it cannot clash with that of a different tag.
    morph->m_unknown_tag.text = std::string(UNKNOWN);
    morph->m_unknown_tag.grammemes = {std::string(UNKNOWN)};
    morph->m_unknown_tag.identity =
        identities.try_emplace(std::string(UNKNOWN), static_cast<std::uint32_t>(identities.size()))
            .first->second;

    const core::Json suffix_rows = read_json(folder / "suffixes.json", MAX_TABLE_BYTES);
    if (!suffix_rows.is_array() || suffix_rows.size() > 65536) {
        throw_damaged();
    }
    for (const auto& row : suffix_rows) {
        morph->m_suffixes.push_back(json_text(row));
    }

    const auto options =
        meta.contains("compile_options") ? meta["compile_options"] : core::Json::object();
    // At least one paradigm prefix is required, since each form of a paradigm holds an index into
    // this list.
    if (!options.is_object() || !options.contains("paradigm_prefixes") ||
        !options["paradigm_prefixes"].is_array() || options["paradigm_prefixes"].empty() ||
        options["paradigm_prefixes"].size() > MAX_PARADIGM_PREFIXES) {
        throw_damaged();
    }
    for (const auto& prefix : options["paradigm_prefixes"]) {
        morph->m_paradigm_prefixes.push_back(json_text(prefix));
    }
    // The setting may stand in either of two places, and the compile options win. The pointer
    // refers into options or meta, which both live until the end of the load.
    const core::Json* longest = nullptr;
    if (options.contains("max_suffix_length")) {
        longest = &options["max_suffix_length"];
    } else if (meta.contains("prediction_options") && meta["prediction_options"].is_object() &&
               meta["prediction_options"].contains("max_suffix_length")) {
        longest = &meta["prediction_options"]["max_suffix_length"];
    }
    // The integer test comes before the comparisons. Zero is refused because the suffix stage
    // would then have no ending to try.
    if (longest == nullptr || !core::is_integer(*longest) || *longest < 1 ||
        *longest > MAX_PREDICTION_SUFFIX) {
        throw_damaged();
    }
    morph->m_max_suffix_length = longest->get<std::size_t>();

    morph->m_paradigms = read_paradigms(read_data_file(folder / "paradigms.array", MAX_TABLE_BYTES),
                                        morph->m_suffixes.size(), morph->m_tags.size(),
                                        morph->m_paradigm_prefixes.size());

    morph->m_words = read_dawg(folder / "words.dawg");
    // The position in this list must match the paradigm prefix with the same id, because the
    // suffix stage uses one id for both.
    for (std::size_t id = 0; id < morph->m_paradigm_prefixes.size(); ++id) {
        morph->m_prediction_suffixes.push_back(
            read_dawg(folder / ("prediction-suffixes-" + std::to_string(id) + ".dawg")));
    }
    // Without this table each probability is 0, and readings keep the scores and order of the
    // stage that found them.
    if (meta.contains("P(t|w)") && core::py_truthy(meta["P(t|w)"])) {
        morph->m_probabilities = read_dawg(folder / "p_t_given_w.intdawg");
    }
    return morph;
}

// An estimate that leaves out container overhead. Tag text counts twice because each tag keeps
// both the text and the names split out of it.
std::size_t Morphology::table_bytes() const noexcept {
    std::size_t bytes = (m_words.size() + (m_probabilities ? m_probabilities->size() : 0)) * 6;
    for (const auto& dawg : m_prediction_suffixes) {
        bytes += dawg.size() * 6;
    }
    for (const auto& paradigm : m_paradigms) {
        bytes += paradigm.data.size() * 2;
    }
    for (const auto& suffix : m_suffixes) {
        bytes += suffix.size() * 4;
    }
    for (const auto& tag : m_tags) {
        bytes += tag.text.size() * 2;
    }
    return bytes;
}

// ---- dictionary lookups ----

void ReadingBudget::spend(std::size_t readings) {
    // The comparison must come before the subtraction, as the unsigned count would otherwise wrap
    // to a huge allowance. With 5 left, spending 5 is allowed and spending 6 throws with nothing
    // taken.
    if (readings > m_left) {
        throw_damaged();
    }
    m_left -= readings;
}

// Finds the dictionary spellings that match the word and the paradigm and form numbers stored
// under each. An entry's key is the dictionary's spelling, which may differ from the word in "е"
// and "ё". Forms come out in storage order, which sets the order of equally scored readings.
std::vector<Morphology::WordEntry> Morphology::word_entries(std::u32string_view word,
                                                            ReadingBudget& budget) const {
    std::vector<WordEntry> entries;
    for (auto& item : similar_items(m_words, word, MAX_SIMILAR_WALKS)) {
        WordEntry entry{std::move(item.key), {}};
        std::vector<std::pair<std::string, std::pair<std::uint16_t, std::uint16_t>>> ordered;
        const auto payloads = m_words.completions(item.payload, WORD_PAYLOAD_BYTES, MAX_PAYLOADS);
        budget.spend(payloads.size());
        for (const auto& payload : payloads) {
            const std::uint16_t paradigm = payload_number(payload, 0);
            const std::uint16_t form = payload_number(payload, 2);
            // The paradigm must be tested before the form, because the form's range is read from
            // that paradigm. This check is what lets the tag and lemma lookups index directly.
            if (paradigm >= m_paradigms.size() || form >= m_paradigms[paradigm].forms()) {
                throw_damaged();
            }
            ordered.emplace_back(storage_order_key({paradigm, form}), std::pair{paradigm, form});
        }
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [order, value] : ordered) {
            entry.forms.push_back(value);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Does for word endings what the word lookup does for whole words, in the graph of one paradigm
// prefix. Payloads carry a count in front, and it leads the sort key too.
std::vector<Morphology::SuffixEntry> Morphology::suffix_entries(std::size_t prefix_id,
                                                                std::u32string_view end,
                                                                ReadingBudget& budget) const {
    std::vector<SuffixEntry> entries;
    const Dawg& dawg = m_prediction_suffixes[prefix_id];
    for (auto& item : similar_items(dawg, end, MAX_SIMILAR_WALKS)) {
        SuffixEntry entry{std::move(item.key), {}};
        std::vector<std::pair<std::string, Prediction>> ordered;
        const auto payloads =
            dawg.completions(item.payload, PREDICTION_PAYLOAD_BYTES, MAX_PAYLOADS);
        budget.spend(payloads.size());
        for (const auto& payload : payloads) {
            const Prediction prediction{payload_number(payload, 0), payload_number(payload, 2),
                                        payload_number(payload, 4)};
            if (prediction.paradigm >= m_paradigms.size() ||
                prediction.form >= m_paradigms[prediction.paradigm].forms()) {
                throw_damaged();
            }
            ordered.emplace_back(
                storage_order_key({prediction.count, prediction.paradigm, prediction.form}),
                prediction);
        }
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [order, prediction] : ordered) {
            entry.predictions.push_back(prediction);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Needs a paradigm and form already checked by the lookups. The result refers into the tag table,
// and readings keep its address.
const Tag& Morphology::tag_of(std::uint16_t paradigm, std::uint16_t form) const {
    const Paradigm& row = m_paradigms[paradigm];
    return m_tags[row.data[row.forms() + form]];
}

// Swaps the prefix and suffix of this form for those of form 0, which is the lemma. With empty
// prefixes, a form suffix "ами" and a first suffix "а", "лампами" is cut to "ламп" and becomes
// "лампа".
std::u32string Morphology::normal_form(std::uint16_t paradigm, std::uint16_t form,
                                       const std::u32string& word) const {
    if (form == 0) {
        return word;
    }
    const Paradigm& row = m_paradigms[paradigm];
    const std::size_t forms = row.forms();
    const auto& prefix = m_paradigm_prefixes[row.data[2 * forms + form]];
    const auto& suffix = m_suffixes[row.data[form]];
    const auto from = static_cast<long long>(prefix.size());
    // An empty suffix needs its own end position: minus zero is zero, which would mean the start
    // of the word and leave no stem.
    const std::u32string stem = suffix.empty()
                                    ? py_slice(word, from, static_cast<long long>(word.size()))
                                    : py_slice(word, from, -static_cast<long long>(suffix.size()));
    std::u32string lemma = m_paradigm_prefixes[row.data[2 * forms]];
    lemma.append(stem);
    lemma.append(m_suffixes[row.data[0]]);
    return lemma;
}

// Looks up the word's dictionary bytes, a colon and the tag text as one key. Zero is also the
// answer when there is no table, no possible key or no entry, so the caller takes only positive
// values as corpus data.
double Morphology::probability(std::u32string_view word, const Tag& tag) const {
    if (!m_probabilities) {
        return 0;
    }
    auto key = dictionary_bytes(word);
    if (!key || std::any_of(tag.text.begin(), tag.text.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return 0;
    }
    key->push_back(':');
    key->append(tag.text);
    const auto value = m_probabilities->find(*key);
    return value ? *value / PROBABILITY_SCALE : 0.0;
}

// Fetches no readings and so costs no budget. It also accepts a word whose match in the dictionary
// differs from it in "е" and "ё".
bool Morphology::word_is_known(std::u32string_view word) const {
    return !similar_items(m_words, word, MAX_SIMILAR_WALKS).empty();
}

// ---- the analyser units ----

namespace {

// Adds a reading unless one with the same form, tag and paradigm is already there.
void add_if_not_seen(Parse parse, std::vector<Parse>& result,
                     std::set<std::tuple<std::u32string, std::uint32_t, std::int32_t>>& seen) {
    // One insertion both tests and records the reading, and it copies the word before the reading
    // is moved away. The same form and tag under two paradigms stay as two readings, since their
    // lemmas may differ.
    if (seen.emplace(parse.word, parse.tag->identity, parse.paradigm).second) {
        result.push_back(std::move(parse));
    }
}

// Adds the productive readings of a word's rest with the prefix put back in front.
void add_prefixed(std::u32string_view prefix, const std::vector<Parse>& rest_parses,
                  double multiplier, std::vector<Parse>& result,
                  std::set<std::tuple<std::u32string, std::uint32_t, std::int32_t>>& seen,
                  ReadingBudget& budget) {
    // Charges for all readings of the rest, even those dropped below and those reused from the
    // inner memo, so repeated use of a long list still counts.
    budget.spend(rest_parses.size());
    for (const auto& parse : rest_parses) {
        if (parse.tag->productive) {
            add_if_not_seen(Parse{concat(prefix, parse.word), parse.tag,
                                  concat(prefix, parse.normal_form), parse.score * multiplier,
                                  parse.paradigm},
                            result, seen);
        }
    }
}

} // namespace

// Every dictionary reading scores 1.0, so their order is that of the lookup until corpus
// probabilities are applied.
std::vector<Parse> Morphology::dictionary_parses(std::u32string_view word,
                                                 ReadingBudget& budget) const {
    std::vector<Parse> result;
    for (const auto& entry : word_entries(word, budget)) {
        for (const auto& [paradigm, form] : entry.forms) {
            result.push_back(Parse{entry.key, &tag_of(paradigm, form),
                                   normal_form(paradigm, form, entry.key), 1.0, paradigm});
        }
    }
    return result;
}

// Reads the rest of the word with the full search, so the rest may itself be a guess or start with
// another known prefix. The recursion ends because each prefix takes at least one letter off. The
// inner memo is shared by all levels, so a rest reached by several routes is read once.
std::vector<Parse> Morphology::known_prefix_parses(std::u32string_view word, Seen& seen,
                                                   InnerParses& inner,
                                                   ReadingBudget& budget) const {
    std::vector<std::u32string_view> prefixes;
    for (const auto prefix : KNOWN_PREFIXES) {
        if (word.starts_with(prefix)) {
            prefixes.push_back(prefix);
        }
    }
    // The longest prefix goes first, so for "небезопасный" the order is "небез" and then "не".
    // When two prefixes lead to the same reading, the one from the longer prefix is kept with its
    // score.
    std::stable_sort(prefixes.begin(), prefixes.end(),
                     [](auto a, auto b) { return a.size() > b.size(); });
    std::vector<Parse> result;
    for (const auto prefix : prefixes) {
        const std::u32string_view rest = word.substr(prefix.size());
        if (rest.size() < KNOWN_PREFIX_MIN_REMAINDER) {
            continue;
        }
        auto found = inner.find(rest);
        if (found == inner.end()) {
            auto parses = parse_with(rest, inner, budget);
            // The recursive call may itself have added to the memo, so the position is taken from
            // this insertion and not from the earlier search.
            found = inner.emplace(std::u32string(rest), std::move(parses)).first;
        }
        add_prefixed(prefix, found->second, KNOWN_PREFIX_MULTIPLIER, result, seen, budget);
    }
    return result;
}

// Takes the first one to five letters as a prefix, shortest first, if the rest is a dictionary
// word. The rest is not guessed in turn, unlike after a known prefix.
std::vector<Parse> Morphology::unknown_prefix_parses(std::u32string_view word, Seen& seen,
                                                     ReadingBudget& budget) const {
    std::vector<Parse> result;
    // Guards the unsigned subtraction below. A word of six letters allows prefixes of up to 3
    // letters, and one of ten allows min(5, 7) = 5.
    if (word.size() <= UNKNOWN_PREFIX_MIN_REMAINDER) {
        return result;
    }
    const std::size_t longest =
        std::min(UNKNOWN_PREFIX_MAX_LENGTH, word.size() - UNKNOWN_PREFIX_MIN_REMAINDER);
    for (std::size_t length = 1; length <= longest; ++length) {
        add_prefixed(word.substr(0, length), dictionary_parses(word.substr(length), budget),
                     UNKNOWN_PREFIX_MULTIPLIER, result, seen, budget);
    }
    return result;
}

// Predicts readings from the ending of the word. For each paradigm prefix that the word starts
// with, it tries endings from the longest down and stops at the first length with a counted,
// productive prediction. Scores are filled in at the end, because each is a share of a total that
// is still growing during the search.
std::vector<Parse> Morphology::known_suffix_parses(std::u32string_view word, Seen& seen,
                                                   ReadingBudget& budget) const {
    struct Guess {
        std::uint16_t count;
        std::size_t prefix_id;
        Parse parse;
    };
    std::vector<Guess> guesses;
    if (word.size() < KNOWN_SUFFIX_MIN_WORD) {
        return {};
    }
    // A count of one per paradigm prefix smooths the shares below.
    std::vector<std::uint64_t> totals(m_paradigm_prefixes.size(), 1);
    // The test runs before the decrement, so the ids go from the last down to 0. When two prefixes
    // give the same reading, the one with the higher id is kept.
    for (std::size_t prefix_id = m_paradigm_prefixes.size(); prefix_id-- > 0;) {
        if (!word.starts_with(m_paradigm_prefixes[prefix_id])) {
            continue;
        }
        for (std::size_t split = m_max_suffix_length; split >= 1; --split) {
            // The split counts from the end of the whole word, prefix included.
            const auto cut = -static_cast<long long>(split);
            const std::u32string start = py_slice(word, 0, cut);
            const std::u32string end = py_slice(word, cut, static_cast<long long>(word.size()));
            for (const auto& entry : suffix_entries(prefix_id, end, budget)) {
                const std::u32string fixed = start + entry.suffix;
                for (const auto& prediction : entry.predictions) {
                    const Tag& tag = tag_of(prediction.paradigm, prediction.form);
                    if (!tag.productive) {
                        continue;
                    }
                    // The count is added before the duplicate test, so a reading already found
                    // elsewhere still lowers the share of the others.
                    totals[prefix_id] += prediction.count;
                    if (!seen.emplace(fixed, tag.identity, prediction.paradigm).second) {
                        continue;
                    }
                    guesses.push_back(Guess{
                        prediction.count, prefix_id,
                        Parse{fixed, &tag, normal_form(prediction.paradigm, prediction.form, fixed),
                              0, prediction.paradigm}});
                }
            }
            // Totals start at 1, so a larger value means this length gave a prediction; shorter
            // endings, which say less about the word, are then left untried.
            if (totals[prefix_id] > 1) {
                break;
            }
        }
    }
    std::vector<Parse> result;
    result.reserve(guesses.size());
    for (auto& guess : guesses) {
        // With counts of 6 and 3 the total is 1 + 6 + 3 = 10, and the scores are 0.6 * 0.5 = 0.3
        // and 0.3 * 0.5 = 0.15.
        guess.parse.score = static_cast<double>(guess.count) /
                            static_cast<double>(totals[guess.prefix_id]) * KNOWN_SUFFIX_MULTIPLIER;
        result.push_back(std::move(guess.parse));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const Parse& a, const Parse& b) { return a.score > b.score; });
    return result;
}

// ---- parse() ----

std::vector<Parse> Morphology::parse(std::u32string_view word) const {
    // Gives this one word a full allowance. A caller that reads many words for one task passes its
    // own budget to the other overload, as the hints do for a word and its variants.
    ReadingBudget budget(READINGS_PER_WORD);
    return parse(word, budget);
}

std::vector<Parse> Morphology::parse(std::u32string_view word, ReadingBudget& budget) const {
    // The memo lasts for one call and is not shared between words.
    InnerParses inner;
    return parse_with(word, inner, budget);
}

std::vector<Parse> Morphology::parse_with(std::u32string_view word, InnerParses& inner,
                                          ReadingBudget& budget) const {
    // The units in order; each stage ends the search once readings exist. Dictionary
    // readings come first; the initials, number, punctuation, Latin and hyphen units
    // never read a word of Russian letters alone and are left out.
    std::vector<Parse> result = dictionary_parses(word, budget);
    if (result.empty()) {
        Seen seen;
        result = known_prefix_parses(word, seen, inner, budget);
        if (result.empty()) {
            // Both guessing stages run and their readings are joined, prefix guesses first. They
            // share the seen set, so a reading found by both keeps the score of the prefix stage.
            // The joined list is not sorted by score here.
            result = unknown_prefix_parses(word, seen, budget);
            for (auto& parse : known_suffix_parses(word, seen, budget)) {
                result.push_back(std::move(parse));
            }
        }
        // The last resort is a single reading with the word as its own lemma, so a parse that does
        // not throw returns at least one reading.
        if (result.empty() && seen.empty()) {
            const std::u32string text(word);
            result.push_back(Parse{text, &m_unknown_tag, text, 1.0, NO_PARADIGM});
        }
    }
    // Where the corpus has the word, its tag probabilities replace the scores and order
    // the readings (the sort keeps the order of equal ones); else the order stays.
    std::vector<double> probabilities;
    probabilities.reserve(result.size());
    bool any = false;
    for (const auto& parse : result) {
        // The key uses the word as it was asked for, not the dictionary spelling held in the
        // reading. Rests read through a known prefix pass here too, so a rest's probability of 0.8
        // reaches the whole word as 0.8 * 0.75 = 0.6.
        probabilities.push_back(probability(word, *parse.tag));
        any = any || probabilities.back() > 0;
    }
    // One positive value is enough to replace all the scores, so readings the corpus lacks drop to
    // 0 and move to the end: 0, 0.8, 0.2 puts the second reading first and the first one last.
    if (any) {
        for (std::size_t i = 0; i < result.size(); ++i) {
            result[i].score = probabilities[i];
        }
        std::stable_sort(result.begin(), result.end(),
                         [](const Parse& a, const Parse& b) { return a.score > b.score; });
    }
    return result;
}

} // namespace ru_hints::detail
