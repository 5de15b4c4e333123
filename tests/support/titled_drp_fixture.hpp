// The project archive of the file-mode tests: typical_drp_project with real title payloads, a
// Rich text title "Превед мир" (twice, once per sequence), a Text+ title "Заголовак" and a
// media-pool generator "Генератор", so a scan finds titles with spelling faults to correct.
#pragma once

#include "drp_fixture.hpp"

#include <string>
#include <string_view>

namespace test_support {

// The sequence member that holds the Rich title of RICH_TITLE_ID and the Text+ title.
inline constexpr std::string_view TITLED_DRP_MAIN_MEMBER =
    "SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml";
// The scan's title id of the first Rich title.
inline constexpr std::string_view TITLED_DRP_RICH_ID =
    "drp-file:[\"SeqContainer/3f2c9a4e-8b1d-4c6e-9f0a-1b2c3d4e5f60.xml\", "
    "\"c0000001-0000-4000-8000-000000000001\"]";

// The EffectFiltersBA hex text of a Rich title showing `text` in one fragment.
std::string rich_title_hex(std::u16string text);
// The CompositionBA hex text of a Fusion title with one Text+ tool showing `text` (UTF-8).
std::string text_plus_composition_hex(std::string_view text);
// The project with `rich_text` in both Rich titles.
DrpProject titled_drp_project(std::u16string rich_text = u"Превед мир");

} // namespace test_support
