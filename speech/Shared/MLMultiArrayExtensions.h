#pragma once

#include "platform/ml/MultiArray.h"

namespace tessaro {

// Sets a 32-bit float or 32-bit integer array to the number (as float, or truncated to an
// integer), writing the first count elements of its storage as one flat run from the data
// pointer: every element for dense arrays, which is what callers pass. Other element types are
// left untouched. Must not run while another thread uses the array.
void reset(platform::ml::MultiArray array, double value);

// Reads the first and the last element (by logical index) so their memory is touched before a
// model call; nothing for an empty array.
void prefetchToNeuralEngine(const platform::ml::MultiArray& array);

}  // namespace tessaro
