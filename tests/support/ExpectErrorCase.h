#pragma once

#include <exception>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaro::testing {

// Runs the call and expects it to throw ErrorType whose kind() is the expected case.
template <typename ErrorType, typename Call>
void expectErrorCase(typename ErrorType::Case expected, Call&& call) {
    try {
        call();
        ADD_FAILURE() << "no error was thrown";
    } catch (const ErrorType& error) {
        EXPECT_EQ(error.kind(), expected) << error.what();
    }
}

// Matcher for EXPECT_THAT(call, failsWith(text)): the call throws with exactly that description.
inline auto failsWith(const std::string& text) {
    return ::testing::ThrowsMessage<std::exception>(::testing::StrEq(text));
}

}  // namespace tessaro::testing
