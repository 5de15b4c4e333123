// The word-frequency list: a gzip-compressed JSON object from word to count. The whole
// text is lower-cased before it is read, as the list's own loader does, so the keys are
// lower-case words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ru_hints::detail {

class FrequencyList {
public:
    // Takes the file's path; raises OSError kinds when it cannot be read and ValueError
    // when it is not a gzip stream of such an object (damaged, too large, a count that
    // is not an integer of at most 2^53 in magnitude).
    static std::unique_ptr<FrequencyList> load(const std::filesystem::path& path);

    // Takes the bytes of such a file; raises ValueError as load() does.
    static std::unique_ptr<FrequencyList> from_gzip(std::string_view compressed);

    // The count of a word, 0 when the list lacks it.
    std::int64_t count(std::string_view word) const noexcept;
    bool contains(std::string_view word) const noexcept;
    std::size_t size() const noexcept { return m_counts.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> m_counts;
};

} // namespace ru_hints::detail
