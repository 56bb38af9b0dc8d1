#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

class StyleTTS2ModelStore;

// StyleTTS2 token ids and a reference mel to 24 kHz mono audio through the eight stage models and
// the glue between them. Takes every model from the store when it needs it, so a token bucket's
// models are fetched and loaded on first use. Keeps nothing between calls; any thread.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // referenceMel: 80 x referenceMelFrames values, mel bin major; one holding a NaN or infinity
    // is StyleTTS2Error::unsupportedReferenceAudio before any model runs. Seed 0 stands for a fixed
    // default seed. Returns the audio without its last 50 samples. Throws StyleTTS2Error (a style
    // or audio that is not finite is its stage's inferenceFailed); an input array the runtime
    // refuses is its platform::ml::ModelError.
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed) const;

    // The model's declared output names in ascending order.
    static std::vector<std::string> orderedOutputs(const platform::ml::Model& model);

private:
    struct BertOutputs {
        std::vector<float> bertDur;  // P x C_b
        std::vector<float> dEn;      // C_d x N
        int dEnChannels = 0;
    };
    struct DurationOutputs {
        std::vector<float> d;  // N x C_e
        platform::ml::MultiArray logits;
    };
    struct F0nHarOutputs {
        std::vector<float> f0;
        std::vector<float> n;
        std::vector<float> har;
    };

    std::vector<float> runTextEncoder(std::span<const int32_t> tokenIds, int realN) const;
    BertOutputs runBert(std::span<const int32_t> tokenIds, int realN, int paddedT) const;
    std::vector<float> runRefEncoder(std::span<const float> mel, int frames) const;
    std::vector<float> runFusedSampler(std::span<const float> bertDur, int bertDurChannels, int paddedT,
                                       std::span<const float> refS, uint64_t noiseSeed, int tokenCount) const;
    DurationOutputs runDurationPredictor(std::span<const float> dEn, int dEnChannels, int realN,
                                         std::span<const float> s) const;
    F0nHarOutputs runFusedF0nHarSource(std::span<const float> en, int enChannels, int totalFrames,
                                       std::span<const float> s) const;
    std::vector<float> runDecoderPre(std::span<const float> asr, int asrChannels, int totalFrames,
                                     std::span<const float> f0Pred, std::span<const float> nPred,
                                     std::span<const float> ref) const;
    std::vector<float> runDecoderUpsample(std::span<const float> xPre, int xPreChannels, int xPreFrames,
                                          std::span<const float> ref, std::span<const float> harSource) const;

    // One prediction; its failure is StyleTTS2Error::inferenceFailed for the stage.
    static platform::ml::DictionaryFeatureProvider predict(const platform::ml::Model& model,
                                                           const platform::ml::FeatureProvider& provider,
                                                           const std::string& stage);

    AppLogger logger_{"StyleTTS2Synthesizer"};
    const std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace tessaro
