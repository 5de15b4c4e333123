/*
 * Makes test payloads in three independent steps that the caller chains: zstd_frame() compresses
 * the content, effect_envelope() puts a binary header before the frame, and hex_text() spells the
 * bytes as digits.
 */
#include "effect_fixture.hpp"

#include <zstd.h>

#include <stdexcept>

namespace fixtures {

std::string zstd_frame(std::string_view content, FrameOptions options) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.record_content_size ? 1 : 0);
    if (options.window_log != 0) {
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.window_log);
    }
    // The worst-case size lets a single ZSTD_e_end call finish the frame.
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    // Streaming without a pledged size leaves the content size out when asked to.
    const std::size_t left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    // Freed before the check so that the throw does not leak it.
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(left) != 0 || left != 0) {
        throw std::runtime_error("zstd fixture frame failed");
    }
    frame.resize(output.pos);
    return frame;
}

std::string effect_envelope(std::string_view frame) {
    // Counts the 0x81 byte too: a 300-byte frame gives 301, written as 00 00 01 2D.
    const std::uint64_t length = frame.size() + 1;
    // The explicit 4 keeps the zero bytes, at which the literal would otherwise end.
    std::string out("\x00\x00\x00\x02", 4);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((length >> shift) & 0xFFu));
    }
    out.push_back('\x81');
    out.append(frame);
    return out;
}

std::string hex_text(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0Fu]);
    }
    return out;
}

} // namespace fixtures
