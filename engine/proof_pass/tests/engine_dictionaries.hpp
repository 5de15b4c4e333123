// The engine's spelling hints in these tests read the dictionaries the build installs
// (the OpenCorpora dictionaries from scripts/setup and, where the shared data folder has
// it, the frequency list), chosen once before the first test.
#pragma once

#include "ru_hints/ru_hints.hpp"

namespace proof_pass_tests {

// The installed dictionaries of the application folder.
const ru_hints::HintData& installed_dictionaries();

// Whether the installed frequency list is there; the morphology dictionaries always are
// once scripts/setup has run.
bool frequency_list_installed();
bool morphology_installed();

} // namespace proof_pass_tests
