// Decodes arbitrary text as an EffectFiltersBA payload, both as given and as the
// hexadecimal text of the bytes. Whatever decodes must encode back to the same payload;
// a payload that holds a title must take a new text and give exactly that text back.
#include "drp_codecs/effect_envelope.hpp"

#include "drp_codecs/protobuf_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view NEW_TEXT = "Новый текст \"титра\"\n\t😀";

void decode(std::string_view hex) {
    std::string payload;
    try {
        payload = drp_codecs::decode_effect(hex).payload;
    } catch (const drp_codecs::UnsupportedTitleError&) {
        return;
    }
    if (drp_codecs::decode_effect(drp_codecs::encode_effect(payload)).payload != payload) {
        __builtin_trap();
    }
    try {
        (void)drp_codecs::extract_text(hex);
    } catch (const drp_codecs::UnsupportedTitleError&) {
        return;
    }
    const std::string updated = drp_codecs::update_effect(hex, NEW_TEXT);
    if (drp_codecs::extract_text(updated) != NEW_TEXT) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    decode(bytes);
    decode(drp_codecs::encode_hex(bytes));
    return 0;
}
