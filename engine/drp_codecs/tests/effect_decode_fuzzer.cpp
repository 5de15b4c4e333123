// Decodes arbitrary text as an EffectFiltersBA payload, both as given and as the
// hexadecimal text of the bytes, and reads the title text from what decodes.
#include "drp_codecs/effect_envelope.hpp"

#include "drp_codecs/protobuf_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void decode(std::string_view hex) {
    try {
        (void)drp_codecs::decode_effect(hex);
        (void)drp_codecs::extract_text(hex);
    } catch (const drp_codecs::UnsupportedTitleError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    decode(bytes);
    decode(drp_codecs::encode_hex(bytes));
    return 0;
}
