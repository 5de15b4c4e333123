// Reads arbitrary bytes as a Rich container (and as a message holding one) and rewrites
// every container it accepts, which must read back.
#include "drp_codecs/rich_text.hpp"

#include "core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto runs = drp_codecs::rich_runs(bytes);
        for (const auto& run : runs) {
            if (run.start != run.offset + 8 || run.end < run.start || run.end + 6 > size) {
                std::abort();
            }
        }
        const auto text = drp_codecs::text_in_rich_blob(bytes);
        const std::string rewritten = drp_codecs::update_rich_blob(bytes, text.text + "ab");
        if (drp_codecs::text_in_rich_blob(rewritten).text != text.text + "ab") {
            std::abort();
        }
    } catch (const core::ValueError&) {
        // UnsupportedTitleError, and the NUL refusal of a rewrite.
    }
    try {
        (void)drp_codecs::rich_blobs_and_paths(bytes);
    } catch (const drp_codecs::UnsupportedTitleError&) {
    }
    return 0;
}
