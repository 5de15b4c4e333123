// Fuzz target: the whole road from archive bytes to titles and back. Any bytes as a .drp
// file: the file-mode scan answers a scan or a named failure, the same twice; when it
// lists an editable title, the apply writes a copy whose scan shows the new text there
// and every other text as it was.
#include "offline_drp/offline_drp.hpp"

#include "core/errors.hpp"
#include "temp_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using core::Json;

// The run's files, removed with their folder when the run ends.
const fs::path& folder() {
    static const test_support::TempDir files;
    return files.path();
}

Json texts_by_id(const Json& scan) {
    Json texts = Json::object();
    for (const Json& entry : scan["entries"]) {
        texts[entry["id"].get<std::string>()] = entry["original_text"];
    }
    return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path source = folder() / "project.drp";
    const fs::path target = folder() / "corrected.drp";
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code ignored;
    fs::remove(target, ignored);
    Json scan;
    try {
        scan = offline_drp::scan_offline_drp(source);
    } catch (const core::Error&) {
        return 0; // not an archive, a damaged one, or one that decodes to too much
    }
    if (offline_drp::scan_offline_drp(source) != scan) {
        __builtin_trap();
    }
    Json reviewed = scan;
    std::string edited;
    for (Json& entry : reviewed["entries"]) {
        if (entry["editable"] == true) {
            entry["new_text"] = "Исправлено & <снова>";
            edited = entry["id"].get<std::string>();
            break;
        }
    }
    if (edited.empty()) {
        return 0;
    }
    try {
        (void)offline_drp::apply_offline_drp(reviewed, target);
    } catch (const core::AssertionError&) {
        __builtin_trap(); // a codec's or the write's own read-back failed
    } catch (const core::Error& failure) {
        // Codec limits or a damaged member of the source may refuse the write; the
        // write's own checks never may, and a refusal leaves nothing behind.
        const std::string_view text = failure.what();
        if (fs::exists(target) || text.starts_with("Validation failed") ||
            text.starts_with("Could not locate all title nodes") ||
            text == "Fusion text validation failed after update") {
            __builtin_trap();
        }
        return 0;
    }
    Json expected = texts_by_id(scan);
    expected[edited] = "Исправлено & <снова>";
    if (texts_by_id(offline_drp::scan_offline_drp(target)) != expected) {
        __builtin_trap();
    }
    return 0;
}
