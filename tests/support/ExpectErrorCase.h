#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/ThrownError.h"

namespace tessaro::testing {

// Runs the call and expects it to throw ErrorType whose kind() is the expected case.
template <typename ErrorType, typename Call>
void expectErrorCase(typename ErrorType::Case expected, Call&& call,
                     std::source_location where = std::source_location::current()) {
    const ErrorType error = errorThrownBy<ErrorType>(std::forward<Call>(call), where);
    EXPECT_EQ(error.kind(), expected) << error.what();
}

// Matcher for EXPECT_THAT(call, failsWith(text)): the call throws with exactly that description.
inline auto failsWith(const std::string& text) {
    return ::testing::ThrowsMessage<std::exception>(::testing::StrEq(text));
}

}  // namespace tessaro::testing
