/*
 * Builds the error for unsupported compositions, attaches the offset and cause when given, and
 * throws it, never returning.
 */
#include "layers.hpp"

namespace comp_codec::detail {

void refuse(std::string message, std::optional<std::uint64_t> offset, std::exception_ptr cause) {
    UnsupportedCompositionError error(std::move(message));
    if (offset) {
        error.set_offset(*offset);
    }
    if (cause) {
        error.set_cause(std::move(cause));
    }
    throw error;
}

} // namespace comp_codec::detail
