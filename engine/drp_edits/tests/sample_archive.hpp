// Synthetic project archives with real title payloads for the archive-layer tests: Rich
// text titles, Fusion Text+ titles and subtitles, built by the fixture encoders.
#pragma once

#include "composition_fixture.hpp"
#include "drp_fixture.hpp"
#include "effect_fixture.hpp"
#include "rich_fixture.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drp_edits::test {

// The EffectFiltersBA text of a Rich title reading `text` (one fragment).
inline std::string rich_effect_hex(std::u16string text) {
    const std::string container =
        fixtures::rich_container(fixtures::RichLayout({fixtures::RichFragment(std::move(text))}));
    return fixtures::hex_text(
        fixtures::effect_envelope(fixtures::zstd_frame(fixtures::rich_message(container))));
}

// The CompositionBA text of a composition with one Text+ tool reading `text`.
inline std::string composition_hex(std::string_view text) {
    namespace fx = test_support::fusion;
    return fx::export_payload(fx::tools_text({fx::text_plus("Template", fx::lua_string(text))}));
}

// The typical project: Rich titles "Превед мир" (one in each sequence) and "Генератор"
// (media pool), a Text+ title "Заголовак" and two subtitles.
inline test_support::DrpProject sample_project() {
    return test_support::typical_drp_project(
        {.rich_effect_hex = rich_effect_hex(u"Превед мир"),
         .composition_hex = composition_hex("Заголовак"),
         .generator_effect_hex = rich_effect_hex(u"Генератор")});
}

// The first title of `document` whose `key` is `value`.
inline const core::Json& title_where(const core::Json& document, const std::string& key,
                                     const core::Json& value) {
    for (const core::Json& title : document.at("titles")) {
        if (title.contains(key) && title.at(key) == value) {
            return title;
        }
    }
    throw std::runtime_error("no title with " + key + " = " + value.dump());
}

} // namespace drp_edits::test
