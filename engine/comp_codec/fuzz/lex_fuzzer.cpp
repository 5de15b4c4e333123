// Feeds arbitrary UTF-8 texts to the lexer and table parser and splits every table.
#include "layers.hpp"

#include "core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (!core::is_valid_utf8(text)) {
        return 0; // the lexer only ever sees decoded text
    }
    try {
        const comp_codec::detail::LuaTables tables(text);
        for (std::size_t index = 0; index < tables.tokens().size(); ++index) {
            if (tables.pairs()[index] != comp_codec::detail::LuaTables::NO_PAIR) {
                for (const auto &field : tables.fields(index)) {
                    if (field.begin > field.end || field.end > tables.pairs()[index]) {
                        __builtin_trap();
                    }
                }
            }
        }
    } catch (const comp_codec::UnsupportedCompositionError &) {
    }
    return 0;
}
