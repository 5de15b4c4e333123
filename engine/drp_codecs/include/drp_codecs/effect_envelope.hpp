// The effect payload of a Text title ("EffectFiltersBA"): hexadecimal text of an
// envelope (00 00 00 02, big-endian length, 0x81) around one zstd frame whose content is
// the protobuf message that holds the Rich container. Every write is verified by
// decoding what was just encoded.
#pragma once

#include <string>
#include <string_view>

namespace drp_codecs {

struct DecodedEffect;

// Takes one zstd frame (nothing may follow it); returns its content, at most
// MAX_RAW_BYTES. Raises UnsupportedTitleError "Decoded binary blob is too large" or
// "Повреждён сжатый zstd-параметр титра: " + the library's text.
std::string decode_zstd(std::string_view frame);

// Takes bytes; returns one level-3 zstd frame recording its content size. Raises the
// refusals of decode_zstd (its check), core::AssertionError "zstd compression roundtrip
// failed", core::RuntimeError "zstd compression failed".
std::string encode_zstd(std::string_view data);

// Takes the element's hexadecimal text; returns the decoded envelope and its plain
// payload. Raises UnsupportedTitleError ("Invalid EffectFiltersBA hex", "Unsupported
// EffectFiltersBA compression format", "Inconsistent EffectFiltersBA compressed length")
// and the refusals of decode_zstd.
DecodedEffect decode_effect(std::string_view encoded_hex);

// Takes a plain payload; returns the lower-case hexadecimal text of a new envelope.
// Raises the refusals of encode_zstd, core::AssertionError "EffectFiltersBA roundtrip
// failed".
std::string encode_effect(std::string_view new_plain);

// Takes the element's hexadecimal text; returns the title text (UTF-8). Raises the
// refusals of decode_effect and of the Rich reader.
std::string extract_text(std::string_view encoded_hex);

// Takes the element's hexadecimal text and a new UTF-8 title text; returns the new
// hexadecimal text, or the given text itself when the title already reads so. Raises
// the refusals of the envelope and Rich codecs, core::AssertionError "Updated title
// extraction failed".
std::string update_effect(std::string_view encoded_hex, std::string_view new_text);

// decode_effect's result.
struct DecodedEffect {
    std::string envelope;
    std::string payload;
};

// Hexadecimal text to bytes by the payload rules: either letter case, ASCII white space
// before any digit pair and after the last one. Returns false on any other character.
bool decode_hex(std::string_view text, std::string& out);
// Bytes to lower-case hexadecimal without separators.
std::string encode_hex(std::string_view bytes);

} // namespace drp_codecs
