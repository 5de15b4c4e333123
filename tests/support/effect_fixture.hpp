// Builds effect payloads (hexadecimal envelope around one zstd frame) from their byte
// layout, with frames made by libzstd itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fixtures {

struct FrameOptions {
    bool record_content_size = true;
    // 0: the library's choice for the level.
    int window_log = 0;
    int level = 3;
};

// One zstd frame of `content`.
std::string zstd_frame(std::string_view content, FrameOptions options = {});

// 00 00 00 02, big-endian length of what follows, 0x81, then the frame.
std::string effect_envelope(std::string_view frame);

// Hexadecimal digits of bytes, lower or upper case.
std::string hex_text(std::string_view bytes, bool upper = false);

} // namespace fixtures
