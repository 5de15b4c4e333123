// TEST_P cases shown by their names. gtest prints a parameter it has no printer for as its
// raw bytes, and ctest lists every case with that print ("GetParam() = 192-byte object
// <80-97 ...>"); a case struct with a `name` (or else a `label`) field prints as that text
// instead once its namespace says
//
//     using test_support::PrintTo;
//
// (gtest finds PrintTo through the namespace of the parameter's type).
#pragma once

#include <concepts>
#include <ostream>
#include <string_view>

namespace test_support {

template <typename Case>
concept NamedCase = requires(const Case& test) {
    { test.name } -> std::convertible_to<std::string_view>;
};

template <typename Case>
concept LabelledCase = !NamedCase<Case> && requires(const Case& test) {
    { test.label } -> std::convertible_to<std::string_view>;
};

// More constrained than gtest's own catch-all PrintTo, so these are the ones chosen.
template <NamedCase Case> void PrintTo(const Case& test, std::ostream* out) {
    *out << std::string_view(test.name);
}

template <LabelledCase Case> void PrintTo(const Case& test, std::ostream* out) {
    *out << std::string_view(test.label);
}

} // namespace test_support
