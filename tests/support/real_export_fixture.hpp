// A project archive with the structures real exports showed beside the usual ones: a
// Fusion title that keeps stored versions of itself under its tool's CustomData, clips
// whose Duration is written as "469|00c8ab7a8d03e73f", an audio clip with an empty
// EffectFiltersBA, and a composition element that holds a child element after its hex.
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

DrpProject real_export_project();

} // namespace test_support
