/*
 * Builds title payloads from the inside out and passes them as hex text to typical_drp_project.
 * The Rich titles and the generator go through one encoder, the Text+ title through another.
 */
#include "titled_drp_fixture.hpp"

#include "composition_fixture.hpp"
#include "effect_fixture.hpp"
#include "rich_fixture.hpp"

#include <utility>

namespace test_support {

std::string rich_title_hex(std::u16string text) {
    // The order of nesting is container, message, zstd frame, envelope, then hex.
    const std::string container =
        fixtures::rich_container(fixtures::RichLayout({fixtures::RichFragment(std::move(text))}));
    return fixtures::hex_text(
        fixtures::effect_envelope(fixtures::zstd_frame(fixtures::rich_message(container))));
}

std::string text_plus_composition_hex(std::string_view text) {
    namespace fx = fusion;
    return fx::export_payload(fx::tools_text({fx::text_plus("Template", fx::lua_string(text))}));
}

DrpProject titled_drp_project(std::u16string rich_text) {
    return typical_drp_project({.rich_effect_hex = rich_title_hex(std::move(rich_text)),
                                .composition_hex = text_plus_composition_hex("Заголовак"),
                                .generator_effect_hex = rich_title_hex(u"Генератор")});
}

} // namespace test_support
