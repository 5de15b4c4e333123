#include "dawg.hpp"

#include "text.hpp"

#include "core/errors.hpp"

#include <bit>
#include <cstring>
#include <istream>
#include <streambuf>

namespace ru_hints::detail {

static_assert(std::endian::native == std::endian::little,
              "the dictionary files store little-endian units");

namespace {

constexpr char PAYLOAD_SEPARATOR = '\x01';

// An input stream over bytes already in memory, so dawgdic reads them without a copy.
class ByteStreamBuf : public std::streambuf {
public:
    explicit ByteStreamBuf(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

// The fields of one dictionary unit, as dawgdic packs them.
constexpr std::uint32_t IS_LEAF_BIT = dawgdic::DictionaryUnit::IS_LEAF_BIT;
constexpr std::uint32_t EXTENSION_BIT = dawgdic::DictionaryUnit::EXTENSION_BIT;
constexpr std::uint32_t unit_offset(std::uint32_t base) {
    return (base >> 10) << ((base & EXTENSION_BIT) >> 6);
}

} // namespace

void throw_damaged(std::optional<std::uint64_t> offset) {
    core::ValueError failure(DAMAGED_DICTIONARY);
    if (offset) {
        failure.set_offset(*offset);
    }
    throw failure;
}

Dawg::Dawg(Dawg&& other) noexcept {
    m_dictionary.Swap(&other.m_dictionary);
    m_guide.Swap(&other.m_guide);
}

Dawg& Dawg::operator=(Dawg&& other) noexcept {
    if (this != &other) {
        m_dictionary.Clear();
        m_guide.Clear();
        m_dictionary.Swap(&other.m_dictionary);
        m_guide.Swap(&other.m_guide);
    }
    return *this;
}

Dawg Dawg::from_bytes(std::string_view bytes) {
    // Layout: uint32 unit count, the 4-byte units, uint32 guide count, the 2-byte guide
    // units. Both counts are checked against the bytes before dawgdic allocates.
    constexpr std::uint64_t UNIT = sizeof(dawgdic::DictionaryUnit);
    constexpr std::uint64_t GUIDE_UNIT = 2;
    if (bytes.size() < 4) {
        throw_damaged(0);
    }
    const std::uint64_t units = read_le32(bytes, 0);
    const std::uint64_t guide_at = 4 + units * UNIT;
    if (units == 0 || guide_at + 4 > bytes.size()) {
        throw_damaged(0);
    }
    const std::uint64_t guide_units = read_le32(bytes, static_cast<std::size_t>(guide_at));
    if (guide_units != units || guide_at + 4 + guide_units * GUIDE_UNIT != bytes.size()) {
        throw_damaged(guide_at);
    }

    Dawg dawg;
    ByteStreamBuf buffer(bytes);
    std::istream input(&buffer);
    if (!dawg.m_dictionary.Read(&input) || !dawg.m_guide.Read(&input)) {
        throw_damaged();
    }
    // Every transition from a unit that can be stood on lands at (index ^ offset ^ label)
    // for some byte label, and its value lies at (index ^ offset): both stay inside when
    // the block of 256 units at (index ^ offset) does.
    for (std::uint32_t index = 0; index < units; ++index) {
        std::uint32_t base = 0;
        std::memcpy(&base, bytes.data() + 4 + index * UNIT, sizeof(base));
        if ((base & IS_LEAF_BIT) != 0 && index != 0) {
            continue; // a value unit: no label matches it, so only a walk's start, the
                      // root, can stand on one
        }
        if (((index ^ unit_offset(base)) | 0xFFu) >= units) {
            throw_damaged(4 + index * UNIT);
        }
    }
    return dawg;
}

bool Dawg::follow(std::string_view bytes, Index& index) const noexcept {
    for (const char label : bytes) {
        if (!m_dictionary.Follow(label, &index)) {
            return false;
        }
    }
    return true;
}

std::optional<std::int32_t> Dawg::find(std::string_view key) const noexcept {
    Index index = root();
    if (!follow(key, index) || !has_value(index)) {
        return std::nullopt;
    }
    return m_dictionary.value(index);
}

std::vector<std::string> Dawg::completions(Index index, std::size_t length,
                                           std::size_t limit) const {
    std::vector<std::string> out;
    std::string key;
    collect(index, length, limit, key, out);
    return out;
}

void Dawg::collect(Index index, std::size_t length, std::size_t limit, std::string& key,
                   std::vector<std::string>& out) const {
    if (key.size() == length) {
        if (!has_value(index)) {
            throw_damaged();
        }
        if (out.size() == limit) {
            throw_damaged();
        }
        out.push_back(key);
        return;
    }
    if (has_value(index)) {
        throw_damaged(); // a payload shorter than the format's
    }
    // The guide lists the children in ascending label order; a label that does not
    // grow would mean a cycle in damaged data.
    auto label = static_cast<unsigned char>(m_guide.child(index));
    if (label == 0) {
        throw_damaged();
    }
    int previous = -1;
    while (label != 0) {
        if (static_cast<int>(label) <= previous) {
            throw_damaged();
        }
        Index child = index;
        if (!m_dictionary.Follow(static_cast<char>(label), &child)) {
            throw_damaged();
        }
        key.push_back(static_cast<char>(label));
        collect(child, length, limit, key, out);
        key.pop_back();
        previous = label;
        label = static_cast<unsigned char>(m_guide.sibling(child));
    }
}

namespace {

struct SimilarWalk {
    const Dawg& dawg;
    std::u32string_view word;
    std::size_t limit;
    std::size_t walks = 0;
};

// One walk from `start` (the word's prefix up to there is `prefix`), which first
// branches into every "ё" the dictionary offers for an "е" ahead, then follows the word
// itself; the exact match of this walk goes before the branches' matches.
std::vector<SimilarKey> similar_from(SimilarWalk& walk, const std::u32string& prefix,
                                     Dawg::Index index) {
    if (++walk.walks > walk.limit) {
        throw_damaged();
    }
    std::vector<SimilarKey> found;
    const std::size_t start = prefix.size();
    std::size_t position = start;
    bool complete = true;
    while (position < walk.word.size()) {
        const char32_t letter = walk.word[position];
        if (letter == LETTER_IE) {
            Dawg::Index branch = index;
            if (walk.dawg.follow(*dictionary_byte(LETTER_YO), branch)) {
                std::u32string branched = prefix;
                branched.append(walk.word.substr(start, position - start));
                branched.push_back(LETTER_YO);
                auto more = similar_from(walk, branched, branch);
                for (auto& item : more) {
                    found.push_back(std::move(item));
                }
            }
        }
        const auto byte = dictionary_byte(letter);
        if (!byte || !walk.dawg.follow(*byte, index)) {
            complete = false;
            break;
        }
        ++position;
    }
    if (complete && walk.dawg.follow(PAYLOAD_SEPARATOR, index)) {
        std::u32string key = prefix;
        key.append(walk.word.substr(start));
        found.insert(found.begin(), SimilarKey{std::move(key), index});
        if (found.size() > walk.limit) {
            throw_damaged();
        }
    }
    return found;
}

} // namespace

std::vector<SimilarKey> similar_items(const Dawg& dawg, std::u32string_view word,
                                      std::size_t limit) {
    SimilarWalk walk{dawg, word, limit};
    return similar_from(walk, std::u32string(), dawg.root());
}

} // namespace ru_hints::detail
