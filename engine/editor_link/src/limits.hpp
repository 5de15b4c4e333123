// Bounds on counts and frames the editor reports. A value beyond them is treated like a
// value that is no number: the link never loops over, or computes with, an absurd answer.
#pragma once

#include <cstddef>

namespace editor_link {

// Frames: about 2.6 years at 120 frames a second, far beyond any timeline.
inline constexpr double MAX_FRAME = 1e10;
inline constexpr double MAX_TRACKS = 1000;
inline constexpr std::size_t MAX_ITEMS_PER_TRACK = 100000;
inline constexpr double MAX_COMPOSITIONS = 1000;
inline constexpr double MAX_TIMELINES = 10000;

} // namespace editor_link
