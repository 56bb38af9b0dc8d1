#pragma once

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

}  // namespace tessaro::testing
