// A project archive with the structures real exports showed beside the usual ones: a
// Fusion title that keeps stored versions of itself under its tool's CustomData, clips
// whose Duration is written as "469|00c8ab7a8d03e73f", an audio clip with an empty
// EffectFiltersBA, a composition element that holds a child element after its hex, and
// sequence members that declare windows-1251 and ISO-8859-1.
#pragma once

#include "drp_fixture.hpp"

#include <string_view>

namespace test_support {

// The sequence member that holds every title below.
inline constexpr std::string_view REAL_EXPORT_MEMBER =
    "SeqContainer/4b1e2c3d-5a6f-4e7d-8c9b-0a1b2c3d4e5f.xml";
// DbIds of the clips.
inline constexpr std::string_view REAL_EXPORT_FUSION_CLIP = "d0000001-0000-4000-8000-000000000001";
inline constexpr std::string_view REAL_EXPORT_RICH_CLIP = "d0000002-0000-4000-8000-000000000002";
inline constexpr std::string_view REAL_EXPORT_AUDIO_CLIP = "d0000003-0000-4000-8000-000000000003";
inline constexpr std::string_view REAL_EXPORT_NESTED_CLIP = "d0000004-0000-4000-8000-000000000004";
// The texts on screen, and the stored one that is not.
inline constexpr std::string_view REAL_EXPORT_FUSION_TEXT = "Настоящий титр";
inline constexpr std::string_view REAL_EXPORT_STORED_TEXT = "SAMPLE";
inline constexpr std::u16string_view REAL_EXPORT_RICH_TEXT = u"Титр со сложной длительностью";
inline constexpr std::string_view REAL_EXPORT_NESTED_TEXT = "Титр с вложенным элементом";
// The Duration text of the rich title's clip and of the audio clip.
inline constexpr std::string_view REAL_EXPORT_DURATION = "469|00c8ab7a8d03e73f";

// Members in a declared single-byte encoding, each with one subtitle (clip DbId).
inline constexpr std::string_view REAL_EXPORT_CP1251_MEMBER =
    "SeqContainer/5c2f3d4e-6b7a-4f8e-9dac-1b2c3d4e5f60.xml";
inline constexpr std::string_view REAL_EXPORT_CP1251_CLIP = "d0000005-0000-4000-8000-000000000005";
inline constexpr std::string_view REAL_EXPORT_CP1251_TEXT = "Превед мир";
inline constexpr std::string_view REAL_EXPORT_LATIN1_MEMBER =
    "SeqContainer/6d3a4e5f-7c8b-4a9f-8ebd-2c3d4e5f6a70.xml";
inline constexpr std::string_view REAL_EXPORT_LATIN1_CLIP = "d0000006-0000-4000-8000-000000000006";
inline constexpr std::string_view REAL_EXPORT_LATIN1_TEXT = "Café crème";

// A sequence member declaring `encoding` with one subtitle clip `clip_id` whose Text holds
// `text_bytes`, already in that encoding.
std::string single_byte_subtitle_member(std::string_view encoding, std::string_view clip_id,
                                        std::string_view text_bytes);

DrpProject real_export_project();

} // namespace test_support
