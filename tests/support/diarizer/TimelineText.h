#pragma once

#include <string>
#include <vector>

#include "speech/Diarizer/DiarizerSegment.h"

namespace tessaro::testing {

// A segment as "slot:[start,end) activity" with the activity to three significant digits
// ("0:[1,3) 0.75"), so expected segments read as one short text each.
std::string describeSegment(const DiarizerSegment& segment);
std::vector<std::string> describeSegments(const std::vector<DiarizerSegment>& segments);

}  // namespace tessaro::testing
