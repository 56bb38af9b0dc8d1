/*
 * Above largeVocabThreshold terms (for example 11), the rescorer gets similarity 0.60 and bonus
 * 2.5; otherwise it gets 0.50 and defaultCbw.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

namespace tessaro {

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int64_t vocabSize) {
    if (vocabSize > largeVocabThreshold) return {0.60f, 2.5f};
    return {0.50f, defaultCbw};
}

}  // namespace tessaro
