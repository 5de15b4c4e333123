// The engine's one set of hints, over the dictionaries beside the engine program,
// created on the first word and kept for the life of the process.
#include "ru_hints/ru_hints.hpp"

#include "data_files.hpp"
#include "program_folder.hpp"

#include "core/errors.hpp"

#include <optional>

namespace ru_hints {

namespace {

struct EngineHints {
    std::optional<HintData> chosen;
    std::unique_ptr<SpellingHints> hints;

    const HintData& data() {
        if (!chosen) {
            chosen = engine_hint_data();
        }
        return *chosen;
    }
};

EngineHints& engine() {
    static EngineHints state;
    return state;
}

} // namespace

HintData engine_hint_data() {
    const std::filesystem::path data = detail::program_folder() / "data";
    return HintData{data / "ru_morphology", data / "ru_frequency" / "ru.json.gz"};
}

void set_engine_hint_data(HintData data) {
    EngineHints& state = engine();
    if (state.hints) {
        throw core::RuntimeError("Словари подсказок уже загружены.");
    }
    state.chosen = std::move(data);
}

std::vector<std::string> word_candidates(std::string_view word) {
    EngineHints& state = engine();
    if (!state.hints) {
        state.hints = std::make_unique<SpellingHints>(state.data());
    }
    return state.hints->word_candidates(word);
}

void require_frequency_list() {
    detail::require_regular_file(engine().data().frequency);
}

} // namespace ru_hints
