// Shared helpers of the proofreading pass's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace proof_pass_tests {

// Names a TEST_P case after its `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

// The fake llama-server program built beside the tests.
inline const char* fake_server_program() {
    return FAKE_LLAMA_SERVER;
}

} // namespace proof_pass_tests
