#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "speech/ASR/Parakeet/TokenTiming.h"

// Hand-built inputs for the vocabulary rescorer: a tokenizer with one token per character, CTC
// log-probability matrices that "say" texts frame by frame, and recognizer token timings.
namespace tessaro::testing::vocabulary {

// "<unk>" 0, "▁" 1, "a" to "z" 2 to 27, "'" 28, "-" 29, "0" to "9" 30 to 39; the blank is 40.
inline constexpr int characterUnknownId = 0;
inline constexpr int characterWordMarkId = 1;
inline constexpr int characterBlankId = 40;
inline constexpr int characterClassCount = 41;

// Writes "tokenizer.json" of the character tokenizer (lower-casing, no merges) into the folder
// and returns the folder.
std::filesystem::path writeCharacterTokenizer(const std::filesystem::path& folder);

// The ids the character tokenizer gives a text: "▁" before the text and for each space, one id
// per lower-cased character, "<unk>" for any other.
std::vector<int> characterTokenIds(std::string_view text);

// Rows of characterClassCount classes. A row says one class at saidLogProb, every other class
// at otherLogProb; rows nobody wrote say the blank.
class ScriptedCtcMatrix {
public:
    static constexpr float saidLogProb = 0.0f;
    static constexpr float otherLogProb = -10.0f;

    explicit ScriptedCtcMatrix(int frames);

    // The text's character ids on consecutive frames from firstFrame (those beyond the end dropped).
    ScriptedCtcMatrix& say(int firstFrame, std::string_view text);
    // One class of one row set to the value, the rest of the row left as it is.
    ScriptedCtcMatrix& set(int frame, int token, float logProb);

    const CtcLogProbMatrix& logProbs() const noexcept { return logProbs_; }

private:
    void sayToken(int frame, int token);
    CtcLogProbMatrix logProbs_;
};

struct TimedWord {
    std::string word;
    double startTime;
    double endTime;
};

// One recognizer token per word, the word behind the word-start mark, with the word's times.
std::vector<TokenTiming> wordTokenTimings(const std::vector<TimedWord>& words);

// One scripted window: the recognizer's words, what the audio says where (first frame, text),
// frames of 0.1 s.
struct RescoreScript {
    std::vector<TimedWord> words;
    std::vector<std::pair<int, std::string>> said;
    int frames = 60;
};
inline constexpr double scriptFrameSeconds = 0.1;
inline constexpr double scriptMarginSeconds = 0.5;

// The rescoring entry on the script, with the words joined by one space as the transcript.
VocabularyRescorer::RescoreOutput rescoreScript(const VocabularyRescorer& rescorer, const RescoreScript& script,
                                                float minSimilarity, float cbw = 3.0f);

// A term whose CTC token ids are the character tokenizer's ids of its lower-cased text.
CustomVocabularyTerm characterTerm(const std::string& text, std::optional<std::vector<std::string>> aliases = std::nullopt);

// A keyword spotter on the synthetic CTC models (CtcSpotterModels.h), written into the folder.
CtcKeywordSpotter syntheticSpotter(const std::filesystem::path& folder);

// A rescorer over the vocabulary with the character tokenizer, both written under the folder.
VocabularyRescorer characterRescorer(const std::filesystem::path& folder, CustomVocabularyContext vocabulary,
                                     bool useBKTree = false,
                                     VocabularyRescorer::Config config = VocabularyRescorer::Config::defaultConfig());

}  // namespace tessaro::testing::vocabulary
