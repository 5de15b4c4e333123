// Splits arbitrary bytes as a protobuf message and checks that the fields give the
// message back byte for byte, then replaces each length-delimited payload.
#include "drp_codecs/protobuf_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    try {
        const auto fields = drp_codecs::read_pb(message);
        std::string joined;
        for (const auto& field : fields) {
            joined += field.raw;
        }
        if (joined != message) {
            std::abort();
        }
        for (std::size_t i = 0; i < fields.size() && i < 8; ++i) {
            if (fields[i].wire != 2) {
                continue;
            }
            const std::string same = drp_codecs::replace_pb_field(
                message, static_cast<std::int64_t>(i), *fields[i].value);
            if (same.size() > message.size() || drp_codecs::read_pb(same).size() != fields.size()) {
                std::abort();
            }
        }
    } catch (const drp_codecs::UnsupportedTitleError&) {
    }
    return 0;
}
