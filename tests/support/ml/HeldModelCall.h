#pragma once

#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/ml/FeatureProvider.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro::testing {

// Forces an interleaving: `operation` runs on another thread while every prediction of the named
// synthetic model waits at a gate of this call's own; once the first has arrived, `meanwhile` runs
// on this thread, then the gate opens and what `operation` returned comes back. A model never
// reached or an operation that does not end by the deadline fails the test.
template <class T>
T runWhileModelHeld(const std::string& model, const std::function<T()>& operation,
                    const std::function<void()>& meanwhile) {
    Gate gate;
    const ScopedPredictionHook hold(model, [&gate](const platform::ml::FeatureProvider&) { EXPECT_TRUE(gate.pass()); });
    auto result = std::async(std::launch::async, operation);
    if (gate.waitForArrivals(1)) {
        meanwhile();
    } else {
        ADD_FAILURE() << model << " was never called";
    }
    gate.open();
    EXPECT_EQ(result.wait_for(eventDeadline), std::future_status::ready) << "the operation did not end";
    return result.get();
}

}  // namespace tessaro::testing
