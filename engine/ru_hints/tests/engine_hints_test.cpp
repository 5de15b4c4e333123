// The engine's own hints: the dictionaries beside the program, chosen once.
#include "tiny_morphology.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EngineHints, DataLiesBesideTheProgram) {
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    const ru_hints::HintData data = ru_hints::engine_hint_data();
    EXPECT_EQ(data.morphology, program.parent_path() / "data" / "ru_morphology");
    EXPECT_EQ(data.frequency, program.parent_path() / "data" / "ru_frequency" / "ru.json.gz");
}

// One test, since the engine's hints are chosen once per process.
TEST(EngineHints, ChosenOnceAndKeptForTheProcess) {
    // The files may go once the first word has loaded them.
    const auto data = std::make_unique<test_support::TinyData>();
    ru_hints::set_engine_hint_data(data->with(true, false));
    EXPECT_THROW(ru_hints::require_frequency_list(), core::FileNotFoundError);
    ru_hints::set_engine_hint_data(data->data);
    EXPECT_NO_THROW(ru_hints::require_frequency_list());

    EXPECT_EQ(ru_hints::word_candidates("малоко"), (std::vector<std::string>{"молоко", "малого"}));
    EXPECT_EQ(ru_hints::word_candidates("молоко"), std::vector<std::string>{});
    EXPECT_THROW(ru_hints::set_engine_hint_data(data->with(false, false)), core::RuntimeError);
    EXPECT_EQ(ru_hints::word_candidates("малоко"), (std::vector<std::string>{"молоко", "малого"}));
}

} // namespace
