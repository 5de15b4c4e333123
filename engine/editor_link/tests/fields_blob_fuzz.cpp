// Fuzz target: any text as the hex of a FieldsBlob. The reference reader must answer a
// text (a lower-case UUID or nothing), never raise, crash or read past the blob.
#include "editor_link/sequence_catalog.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view fields(reinterpret_cast<const char*>(data), size);
    const std::string reference = editor_link::_qt_sequence_reference(fields);
    if (!reference.empty() && reference.size() != 36) {
        std::abort();
    }
    return 0;
}
