// Shared checks for the refusal tables of the comp_codec tests.
#pragma once

#include "comp_codec/comp_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace comp_codec_tests {

// Runs `body` and expects UnsupportedCompositionError with exactly `message`.
template <typename Body> void expect_refusal(Body &&body, const std::string &message) {
    try {
        body();
        ADD_FAILURE() << "no refusal, expected: " << message;
    } catch (const comp_codec::UnsupportedCompositionError &failure) {
        EXPECT_EQ(failure.what(), message);
        EXPECT_EQ(failure.kind(), "UnsupportedCompositionError");
    }
}

// Runs `body` and expects a ValueError kind `kind` with exactly `message`.
template <typename Body>
void expect_value_error(Body &&body, const std::string &kind, const std::string &message) {
    try {
        body();
        ADD_FAILURE() << "no failure, expected: " << message;
    } catch (const core::ValueError &failure) {
        EXPECT_EQ(failure.what(), message);
        EXPECT_EQ(failure.kind(), kind);
    }
}

// Names for TEST_P cases: the case's `name` field.
struct CaseName {
    template <typename Info> std::string operator()(const Info &info) const {
        return info.param.name;
    }
};

} // namespace comp_codec_tests
