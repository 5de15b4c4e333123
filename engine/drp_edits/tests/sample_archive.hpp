// Synthetic project archives with real title payloads for the archive-layer tests: Rich
// text titles, Fusion Text+ titles and subtitles, built by the fixture encoders.
#pragma once

#include "drp_fixture.hpp"
#include "titled_drp_fixture.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drp_edits::test {

// The typical project: Rich titles "Превед мир" (one in each sequence) and "Генератор"
// (media pool), a Text+ title "Заголовак" and two subtitles.
inline test_support::DrpProject sample_project() {
    return test_support::titled_drp_project();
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
