// Feeds arbitrary bytes to the dictionary readers. The first byte chooses the reader:
// 0 a DAWG file, then lookups and payload walks over it; 1 the gzip frequency list;
// 2 the paradigm array. Every refusal must be a ValueError.
#include "dawg.hpp"
#include "frequency.hpp"
#include "morphology.hpp"

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void walk_dawg(std::string_view bytes) {
    const auto dawg = ru_hints::detail::Dawg::from_bytes(bytes);
    for (const std::u32string_view word : {U"еле", U"кот", U"ёлка", U"иза", U"а"}) {
        for (const auto& item : ru_hints::detail::similar_items(dawg, word, 64)) {
            for (const std::size_t length : {std::size_t{4}, std::size_t{6}}) {
                try {
                    (void)dawg.completions(item.payload, length, 64);
                } catch (const core::ValueError&) {
                }
            }
        }
    }
    (void)dawg.find("\xea\xee\xf2:NOUN");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 3) {
        case 0:
            walk_dawg(bytes);
            break;
        case 1:
            (void)ru_hints::detail::FrequencyList::from_gzip(bytes);
            break;
        default:
            (void)ru_hints::detail::read_paradigms(bytes, 64, 64, 3);
            break;
        }
    } catch (const core::ValueError&) {
    }
    return 0;
}
