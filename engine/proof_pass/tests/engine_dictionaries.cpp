#include "engine_dictionaries.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace proof_pass_tests {

const ru_hints::HintData& installed_dictionaries() {
    static const std::filesystem::path data = ONDRIVEL_TEST_ENGINE_DATA;
    static const ru_hints::HintData installed{data / "ru_morphology",
                                              data / "ru_frequency" / "ru.json.gz"};
    return installed;
}

bool frequency_list_installed() {
    return std::filesystem::is_regular_file(installed_dictionaries().frequency);
}

bool morphology_installed() {
    return std::filesystem::is_regular_file(installed_dictionaries().morphology / "words.dawg");
}

namespace {

// The engine's hints are chosen once per process: before any test asks for a word.
class EngineDictionaries : public testing::Environment {
public:
    void SetUp() override { ru_hints::set_engine_hint_data(installed_dictionaries()); }
};

[[maybe_unused]] testing::Environment* const engine_dictionaries =
    testing::AddGlobalTestEnvironment(new EngineDictionaries);

} // namespace

} // namespace proof_pass_tests
