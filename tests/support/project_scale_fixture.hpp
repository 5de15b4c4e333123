// Project archives at the scale of real work: many sequence members, each with Fusion
// titles whose compositions are Text+ tools as exports write them (dozens of inputs, a
// MediaOut, stored versions of the settings under CustomData), a subtitle track and plain
// media clips, and a media pool whose timelines link every sequence. Built from the
// fixture builders, independently of the production encoders.
#pragma once

#include "drp_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

struct ProjectScale {
    std::size_t sequences = 400;
    std::size_t fusion_titles = 17; // per sequence
    std::size_t subtitles = 0;      // per sequence
    std::size_t media_clips = 6;    // per sequence
    std::size_t stored_settings = 6;
    std::uint64_t seed = 1;
};

// The tools text of one Fusion title: a Text+ tool keyed "Template" whose StyledText is
// the Lua literal of `text`, with the inputs, stored settings and MediaOut of an export.
// `seed` varies the numbers, as real titles differ in position, size and colour.
std::string exported_text_plus_tools(std::string_view text, std::size_t stored_settings,
                                     std::uint64_t seed);

// The title text of Fusion title `index` of sequence `sequence`.
std::string project_scale_title_text(std::size_t sequence, std::size_t index);

// The project described by `scale`.
DrpProject project_scale_project(const ProjectScale& scale);

} // namespace test_support
