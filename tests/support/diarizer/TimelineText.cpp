/*
 * Formats diarizer segments as short text for test messages.
 */
#include "tests/support/diarizer/TimelineText.h"

#include "platform/foundation/TextFormat.h"

namespace tessaro::testing {

std::string describeSegment(const DiarizerSegment& segment) {
    // Reads as speaker:[start,end) activity, with frames half-open and activity to three
    // significant digits; for example, 2:[10,25) 0.877 for an activity of 0.8765.
    return std::to_string(segment.speakerIndex) + ":[" + std::to_string(segment.startFrame) + "," +
           std::to_string(segment.endFrame) + ") " + platform::foundation::formatC("%.3g", segment.activity);
}

std::vector<std::string> describeSegments(const std::vector<DiarizerSegment>& segments) {
    std::vector<std::string> texts;
    texts.reserve(segments.size());
    for (const DiarizerSegment& segment : segments) texts.push_back(describeSegment(segment));
    return texts;
}

}  // namespace tessaro::testing
