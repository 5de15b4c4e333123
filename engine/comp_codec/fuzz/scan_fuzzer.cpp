// Scans arbitrary payloads; whenever a payload has an editable title, rewrites it: the
// update's own read-back must pass, and a new scan must show the new text in its place
// and every other title as it was.
//
// The first byte chooses the form: even, the rest is the element text as given; odd, the
// rest is container bytes, written as hex first, so mutations reach the inner layers.
#include "comp_codec/comp_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string hex;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    if ((data[0] & 1) == 0) {
        hex.assign(bytes, size - 1);
    } else {
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i + 1 < size; ++i) {
            const auto value = static_cast<unsigned char>(bytes[i]);
            hex.push_back(digits[value >> 4]);
            hex.push_back(digits[value & 15]);
        }
    }
    core::Json titles;
    try {
        titles = comp_codec::scan_composition(hex);
    } catch (const core::ValueError&) {
        return 0;
    }
    for (const core::Json& title : titles) {
        if (!title["editable"].get<bool>()) {
            continue;
        }
        const std::string& id = title["id"].get_ref<const std::string&>();
        const std::string replacement = "Исправлено: \"x\" 'y' \\ \n\r\t\x01\x7f";
        core::Json edits = core::Json::object();
        edits[id] = replacement;
        core::Json originals = core::Json::object();
        originals[id] = title["original_text"];
        std::string updated;
        try {
            updated = comp_codec::update_composition(hex, edits, originals);
        } catch (const core::ValueError& failure) {
            // Size limits may refuse the rewrite; a failed read-back never may.
            if (std::string_view(failure.what()) == "Fusion text validation failed after update") {
                __builtin_trap();
            }
            break;
        }
        // Scanned again, the payload lists the same titles, the edited one with its new text.
        const core::Json again = comp_codec::scan_composition(updated);
        if (again.size() != titles.size()) {
            __builtin_trap();
        }
        for (std::size_t i = 0; i < titles.size(); ++i) {
            const bool edited = titles[i]["id"] == id;
            if (again[i]["id"] != titles[i]["id"] ||
                again[i]["original_text"] !=
                    (edited ? core::Json(replacement) : titles[i]["original_text"])) {
                __builtin_trap();
            }
        }
        break;
    }
    return 0;
}
