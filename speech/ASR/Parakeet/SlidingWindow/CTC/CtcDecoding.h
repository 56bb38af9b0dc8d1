#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

// Text from the per-frame output of a CTC acoustic model: greedy decoding and prefix beam search
// fused with an ARPA bigram model. Log-probabilities are natural logs in 32-bit floats, −∞ for
// probability 0; a frame is a row of values indexed by token id. The functions keep no state and
// may run on any number of threads at once.
namespace tessaro {

// Token id to sentence piece; a piece that begins with "▁" (U+2581) begins a new word.
using CtcVocabulary = std::unordered_map<int, std::string>;

// One hypothesis of the prefix beam search.
struct CtcBeam {
    std::vector<int> prefix;              // token ids without blanks, repeats collapsed
    float pBlank = 0;                     // log-probability of the alignments of prefix ending in a blank
    float pNonBlank = 0;                  // ... ending in the prefix's last token
    float lmScore = 0;                    // language-model contributions of the words completed so far
    std::vector<std::string> wordPieces;  // the pieces of the word being spelled, mark removed
    std::optional<std::string> prevWord;  // the last completed word: the next word's context

    CtcBeam() = default;
    CtcBeam(std::vector<int> prefix, float pBlank, float pNonBlank, float lmScore, std::vector<std::string> wordPieces,
            std::optional<std::string> prevWord = std::nullopt)
        : prefix(std::move(prefix)),
          pBlank(pBlank),
          pNonBlank(pNonBlank),
          lmScore(lmScore),
          wordPieces(std::move(wordPieces)),
          prevWord(std::move(prevWord)) {}

    float totalAcoustic() const;  // logAddExp(pBlank, pNonBlank)
    float total() const;          // totalAcoustic() + lmScore
    std::optional<int> lastToken() const;
};

// ln(eᵃ + eᵇ); an argument of −∞ gives the other one exactly.
float logAddExp(float a, float b);

// The pieces of the known ids joined, every "▁" made a space, and spaces and tabs (not line
// breaks) trimmed at both ends.
std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcVocabulary& vocabulary);

// The best id of every frame, without blanks and with repeats merged unless a blank lies between
// them. Empty rows are skipped. blankId need not lie inside the rows.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId);
// The same over a dense 32-bit float [1, T, V] array, read in place; any other array fails with
// ASRError::processingFailed.
std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId);

// CTC prefix beam search: at most beamWidth hypotheses survive each frame and the
// tokenCandidates most probable non-blank ids of the first frame's width are tried per frame.
// With a language model, a completed word adds wordBonus + lmWeight × its score after the word
// before it (the last word once decoding ends). Beams of equal total keep the order in which
// their prefixes were made in the frame. Fails with ASRError::processingFailed for a negative
// beamWidth or tokenCandidates, or a frame narrower than the first.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
// The same over a dense 32-bit float [1, T, V] array; any other array fails as above.
std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

}  // namespace tessaro
