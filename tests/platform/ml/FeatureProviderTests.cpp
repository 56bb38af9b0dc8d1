/*
 * Tests that the multiArray accessor, reached through the FeatureProvider base, and
 * multiArrayPointer on the dictionary provider both return the stored array for the same names,
 * and only when that name holds a MultiArray. Integer, double and string features give nothing,
 * and so do missing, differently cased and empty names. A returned array must be the same shared
 * object that was stored.
 */
#include "platform/ml/FeatureProvider.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ml/MultiArrayTesting.h"

namespace platform::ml {
namespace {

using tessaro::testing::f32;
using tessaro::testing::makeMultiArray;

TEST(FeatureProviderTest, TheArrayAccessorsGiveTheNamedArrayOnlyWhenTheFeatureIsOne) {
    const MultiArray logits = makeMultiArray({2}, f32, {1, 2});
    const MultiArray state = makeMultiArray({1}, f32, {7});
    const DictionaryFeatureProvider dictionary{{"count", FeatureValue::fromInt64(3)},
                                               {"logits", logits},
                                               {"scale", FeatureValue::fromDouble(0.5)},
                                               {"label", FeatureValue::fromString("logits")},
                                               {"state", state}};
    // Read through the base class: the accessor must reach the provider's own lookup.
    const FeatureProvider& provider = dictionary;

    struct Case {
        std::string name;
        const MultiArray* expected;  // null: nothing is given
    };
    // "label" holds the string "logits", so a lookup that followed string values would wrongly
    // find the array; "Logits" shows that names are matched by exact case.
    const std::vector<Case> cases = {
        {"logits", &logits}, {"state", &state}, {"count", nullptr},
        {"scale", nullptr},  {"label", nullptr}, {"missing", nullptr},
        {"Logits", nullptr},  {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto array = provider.multiArray(c.name);
        // ASSERT ends the case before the code below can dereference an empty optional or a null
        // pointer.
        ASSERT_EQ(array.has_value(), c.expected != nullptr);
        const MultiArray* pointer = dictionary.multiArrayPointer(c.name);
        ASSERT_EQ(pointer != nullptr, c.expected != nullptr);
        // The same shared array, not a copy of its elements.
        if (array) {
            EXPECT_TRUE(array->isSameObject(*c.expected));
            EXPECT_TRUE(pointer->isSameObject(*c.expected));
        }
    }
}

}  // namespace
}  // namespace platform::ml
