/*
 * Derives an update's token texts from its timings, one text per timing, in the same order.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"

namespace tessaro {

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> texts;
    texts.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
}

}  // namespace tessaro
