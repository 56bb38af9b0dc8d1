#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/Assets/MagpieModelStore.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"

namespace tessaro {

// The code frames of one synthesized chunk.
struct ChunkFrames {
    // numCodebooks rows; codebookRows[c][t] is codebook c of frame t.
    std::vector<std::vector<int32_t>> codebookRows;
    int numFrames = 0;
    // False when the step budget (or the room left in the cache) ran out first.
    bool finishedOnEos = false;
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
};

// Turns tokenized text into audio-code frames: the text encoder, the speaker-context prefill, then
// one decoder step and one local-sampler draw per frame until the end code or the step budget.
// Every run owns its caches and buffers. One run at a time per synthesizer.
class MagpieSynthesizer {
public:
    explicit MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store);

    // Throws MagpieError (notInitialized, invalidSpeakerIndex, inferenceFailed) or a model's own
    // prediction error. Constants that do not fit the geometry (a speaker row of another length,
    // fewer embedding tables than codebooks) fail before any model runs. A negative maxSteps
    // counts as 0; the steps are also bounded by the cache positions left after the prefill.
    ChunkFrames synthesizeFrames(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                 const MagpieSynthesisOptions& options);

private:
    struct DecoderInputs {
        const platform::ml::MultiArray& audioEmbed;
        const platform::ml::MultiArray& encoderOutput;
        const platform::ml::MultiArray& encoderMask;
    };

    std::pair<platform::ml::MultiArray, platform::ml::MultiArray> runTextEncoder(
        const MagpieTokenizedText& tokenized, int maxTextLen, const platform::ml::Model& model) const;
    // One step; the hidden state's first dModel values land in `hidden`.
    void runDecoderStep(const DecoderInputs& inputs, MagpieKvCache& cache, platform::ml::MultiArray& hiddenBacking,
                        int dModel, const platform::ml::Model& model, std::vector<float>& hidden) const;
    // The mean of the codes' rows, one per codebook.
    static void fillAudioEmbed(platform::ml::MultiArray& audioEmbed, std::span<const int32_t> codes,
                               const std::vector<std::vector<float>>& tables, int dModel);

    AppLogger logger_{"MagpieSynthesizer"};
    std::shared_ptr<MagpieModelStore> store_;
};

}  // namespace tessaro
