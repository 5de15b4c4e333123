// Fusion composition payloads: lists the StyledText literals of the Text+ and 3D-text
// tools inside a CompositionBA / FusionCompBA payload and rewrites them in place.
//
// Entry points:
//   scan_composition(encoded_hex)                       title rows of one payload
//   update_composition(encoded_hex, edits, originals)   the payload with new texts
//
// Tool texts are data: they are lexed and their tables paired, never evaluated. Every
// layer is read strictly and bounded by the limits below; what does not match exactly is
// refused with UnsupportedCompositionError. Messages are English sentences.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace comp_codec {

// Takes the hex text of one composition element exactly as the XML holds it; returns the
// list of CompositionTitle records (one per StyledText input of a TextPlus or Text3D tool,
// in part order and tool order); an empty payload gives an empty list. Raises
// UnsupportedCompositionError (or another ValueError) for any fault of the payload.
core::Json scan_composition(std::string_view encoded_hex);

// Takes the payload text, `edits` (object: CompositionLocalId -> new text) and `originals`
// (object: CompositionLocalId -> the text the edit was made against); returns the new
// payload as lower-case hex, or `encoded_hex` itself when nothing changes. The result is
// scanned again before it is returned. Raises TypeError when `edits` or `originals` is not
// an object, ValueError for a request that cannot be honoured (unknown id, changed text,
// size limits, failed read-back) and UnsupportedCompositionError for driven inputs,
// duplicate ids, overlapping edits and unreadable payloads.
std::string update_composition(std::string_view encoded_hex, const core::Json &edits,
                               const core::Json &originals);

// Largest decoded container, inflated stream, declared length, single Qt read and UTF-8
// size of a tool text to encode; the hex text may hold three times as many characters.
inline constexpr std::int64_t MAX_RAW_BYTES = 33554432;
// Largest UTF-8 size of one title text, read or written.
inline constexpr std::int64_t MAX_TEXT_BYTES = 2097152;
// Largest sum of element counts in one Qt container; ten times it bounds the tokens of
// one tool text.
inline constexpr std::int64_t MAX_FIELDS = 100000;
// Deepest Qt value nesting, most brackets open at once in a tool text, deepest group walk.
inline constexpr std::int64_t MAX_DEPTH = 120;

// A composition payload or input that cannot be read or edited safely.
ONDRIVEL_ERROR_KIND(UnsupportedCompositionError, core::ValueError);

// The reason every read-only title carries.
inline constexpr std::string_view READ_ONLY_REASON =
    "Fusion StyledText is driven by an expression, animation, connection or unsupported value";

} // namespace comp_codec
