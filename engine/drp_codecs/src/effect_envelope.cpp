// Sections: hexadecimal text, zstd frames through libzstd, the envelope, the title-level
// operations.
#include "drp_codecs/effect_envelope.hpp"

#include "drp_codecs/protobuf_wire.hpp"
#include "drp_codecs/rich_text.hpp"

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/handles.hpp"
#include "core/work_budget.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

namespace drp_codecs {

namespace {

using core::read_be32;

constexpr std::string_view ZSTD_TEXT_PREFIX = "Повреждён сжатый zstd-параметр титра: ";
constexpr std::string_view ENVELOPE_MARKER("\x00\x00\x00\x02", 4);
constexpr std::string_view FRAME_START("\x81\x28\xB5\x2F\xFD", 5);
// Frames never need a window beyond the largest content they may hold (2^25 bytes =
// MAX_RAW_BYTES); a larger one is refused before its buffer is allocated.
constexpr int WINDOW_LOG_MAX = 25;
constexpr int COMPRESSION_LEVEL = 3;

using DecompressContext = core::UniqueHandle<ZSTD_DCtx*, ZSTD_freeDCtx>;
using CompressContext = core::UniqueHandle<ZSTD_CCtx*, ZSTD_freeCCtx>;

[[noreturn]] void refuse_frame(std::string_view library_text, std::size_t offset) {
    UnsupportedTitleError error(std::string(ZSTD_TEXT_PREFIX) + std::string(library_text));
    error.set_offset(offset);
    throw error;
}

void check(std::size_t code, std::size_t offset) {
    if (ZSTD_isError(code) != 0) {
        refuse_frame(ZSTD_getErrorName(code), offset);
    }
}

} // namespace

bool decode_hex(std::string_view text, std::string& out) {
    return core::decode_hex_pairs(text, out) == std::string_view::npos;
}

std::string encode_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string decode_zstd(std::string_view frame) {
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
        declared > MAX_RAW_BYTES) {
        throw UnsupportedTitleError("Decoded binary blob is too large");
    }
    // One context per thread: creating one costs more than decoding a typical title.
    thread_local DecompressContext context(ZSTD_createDCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    check(ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_and_parameters), 0);
    check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, WINDOW_LOG_MAX), 0);

    // The output grows as the frame decodes, never beyond MAX_RAW_BYTES: one byte of
    // room past the limit tells a frame that would pass it.
    const std::size_t ceiling = MAX_RAW_BYTES + 1;
    // A declared size is a claim of the frame: it bounds the first allocation but does
    // not make a tiny frame cost 32 MiB at once.
    std::size_t capacity = std::size_t{1} << 16;
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
        capacity = std::min(static_cast<std::size_t>(declared) + 1, std::size_t{1} << 20);
    }
    std::string out(std::min(capacity, ceiling), '\0');
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    std::size_t produced = 0;
    while (true) {
        if (produced == out.size()) {
            if (out.size() >= ceiling) {
                refuse_frame(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall), input.pos);
            }
            out.resize(std::min(out.size() * 2, ceiling));
        }
        ZSTD_outBuffer output{out.data(), out.size(), produced};
        const std::size_t hint = ZSTD_decompressStream(context.get(), &output, &input);
        produced = output.pos;
        check(hint, input.pos);
        if (produced > MAX_RAW_BYTES) {
            refuse_frame(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall), input.pos);
        }
        if (hint == 0) {
            break;
        }
        if (input.pos == input.size && output.pos < output.size) {
            // Everything was read and there was room left, yet the frame is not complete.
            refuse_frame(ZSTD_getErrorString(ZSTD_error_srcSize_wrong), input.pos);
        }
    }
    // Concatenated or skippable frames after the first are refused, never decoded.
    if (input.pos != input.size) {
        refuse_frame("data follows the end of the zstd frame", input.pos);
    }
    out.resize(produced);
    return out;
}

std::string encode_zstd(std::string_view data) {
    // One context per thread, as for decoding; every use starts from a full reset, so the
    // frame is the same as from a fresh context.
    thread_local CompressContext context(ZSTD_createCCtx());
    if (!context) {
        throw std::bad_alloc();
    }
    const auto failed = [](std::size_t code) { return ZSTD_isError(code) != 0; };
    if (failed(ZSTD_CCtx_reset(context.get(), ZSTD_reset_session_and_parameters)) ||
        failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, COMPRESSION_LEVEL)) ||
        failed(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1))) {
        throw core::RuntimeError("zstd compression failed");
    }
    std::string frame(ZSTD_compressBound(data.size()), '\0');
    const std::size_t written =
        ZSTD_compress2(context.get(), frame.data(), frame.size(), data.data(), data.size());
    if (failed(written)) {
        throw core::RuntimeError("zstd compression failed");
    }
    frame.resize(written);
    if (decode_zstd(frame) != data) {
        throw core::AssertionError("zstd compression roundtrip failed");
    }
    return frame;
}

DecodedEffect decode_effect(std::string_view encoded_hex) {
    DecodedEffect result;
    if (!decode_hex(encoded_hex, result.envelope)) {
        throw UnsupportedTitleError("Invalid EffectFiltersBA hex");
    }
    const std::string& envelope = result.envelope;
    if (envelope.size() < 16 || envelope.compare(0, 4, ENVELOPE_MARKER) != 0 ||
        envelope.compare(8, 5, FRAME_START) != 0) {
        throw UnsupportedTitleError("Unsupported EffectFiltersBA compression format");
    }
    if (read_be32(envelope, 4) != static_cast<std::uint64_t>(envelope.size()) - 8) {
        UnsupportedTitleError error("Inconsistent EffectFiltersBA compressed length");
        error.set_offset(4);
        throw error;
    }
    core::charge_work(envelope.size());
    result.payload = decode_zstd(std::string_view(envelope).substr(9));
    // A scan bounds what all its payloads decompress to together, not only each one.
    core::charge_work(result.payload.size());
    return result;
}

std::string encode_effect(std::string_view new_plain) {
    const std::string frame = encode_zstd(new_plain);
    const std::uint64_t length = static_cast<std::uint64_t>(frame.size()) + 1;
    std::string envelope(ENVELOPE_MARKER);
    for (int shift = 24; shift >= 0; shift -= 8) {
        envelope.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    envelope.push_back('\x81');
    envelope += frame;
    std::string text = encode_hex(envelope);
    if (decode_effect(text).payload != new_plain) {
        throw core::AssertionError("EffectFiltersBA roundtrip failed");
    }
    return text;
}

std::string extract_text(std::string_view encoded_hex) {
    const DecodedEffect decoded = decode_effect(encoded_hex);
    return text_in_rich_blob(rich_blob_and_path(decoded.payload).blob).text;
}

std::string update_effect(std::string_view encoded_hex, std::string_view new_text) {
    const DecodedEffect decoded = decode_effect(encoded_hex);
    const RichHit hit = rich_blob_and_path(decoded.payload);
    if (text_in_rich_blob(hit.blob).text == new_text) {
        return std::string(encoded_hex);
    }
    const std::string new_payload =
        updated_rich_pb(decoded.payload, update_rich_blob(hit.blob, new_text));
    std::string text = encode_effect(new_payload);
    if (extract_text(text) != new_text) {
        throw core::AssertionError("Updated title extraction failed");
    }
    return text;
}

} // namespace drp_codecs
