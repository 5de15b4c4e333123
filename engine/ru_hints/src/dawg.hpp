// One DAWG file of the morphology dictionaries: a dawgdic dictionary followed by its
// guide. The file is checked once when it is read, so that every transition the lookups
// can take stays inside the unit array; the completions are walked with fixed depths
// and counts, so a damaged file costs an error, never a crash or an endless walk.
#pragma once

#include <dawgdic/dictionary.h>
#include <dawgdic/guide.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ru_hints::detail {

// The sentence every damaged dictionary file is reported with.
inline constexpr const char* DAMAGED_DICTIONARY =
    "Словарь словоформ в папке данных программы повреждён. Переустановите программу.";

// Raises ValueError(DAMAGED_DICTIONARY) with the byte offset, when known.
[[noreturn]] void throw_damaged(std::optional<std::uint64_t> offset = std::nullopt);

class Dawg {
public:
    using Index = dawgdic::BaseType;

    // Takes the bytes of a DAWG file; raises ValueError (offset attached) when they are
    // not a whole dictionary and guide of the same size whose transitions all stay
    // inside the units.
    static Dawg from_bytes(std::string_view bytes);

    Dawg() = default;
    Dawg(Dawg&& other) noexcept;
    Dawg& operator=(Dawg&& other) noexcept;

    Index root() const noexcept { return m_dictionary.root(); }
    // Follows one byte from `index`; false when there is no such transition.
    bool follow(char label, Index& index) const noexcept {
        return m_dictionary.Follow(label, &index);
    }
    bool follow(std::string_view bytes, Index& index) const noexcept;
    bool has_value(Index index) const noexcept { return m_dictionary.has_value(index); }

    // The integer stored for exactly `key`, or nothing.
    std::optional<std::int32_t> find(std::string_view key) const noexcept;

    // Every completion of exactly `length` bytes below `index`, in ascending byte
    // order. Raises ValueError when the guide does not lead to such completions or when
    // there are more than `limit`.
    std::vector<std::string> completions(Index index, std::size_t length, std::size_t limit) const;

    // The number of units, for the memory report of the benchmarks.
    std::size_t size() const noexcept { return m_dictionary.size(); }

private:
    void collect(Index index, std::size_t length, std::size_t limit, std::string& key,
                 std::vector<std::string>& out) const;

    dawgdic::Dictionary m_dictionary;
    dawgdic::Guide m_guide;
};

// One key found by similar_items(): the key as stored (with ё where the dictionary has
// it) in code points, and the index after its payload separator.
struct SimilarKey {
    std::u32string key;
    Dawg::Index payload;
};

// The keys of `dawg` that equal `word` when every "ё" of the key may stand for an "е" of
// the word, each followed by the payload separator byte 1: the key spelled exactly as
// `word` first, then the keys with "ё" at the earliest position, and so on depth-first.
// Raises ValueError when a damaged dictionary leads to more than `limit` keys.
std::vector<SimilarKey> similar_items(const Dawg& dawg, std::u32string_view word,
                                      std::size_t limit);

} // namespace ru_hints::detail
