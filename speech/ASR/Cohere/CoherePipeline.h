#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Cohere/CohereAsrConfig.h"
#include "speech/ASR/Cohere/CohereMelSpectrogram.h"

namespace tessaro {

class AppLogger;

// Recognises speech with the Cohere encoder and a decoder whose key-value cache lives outside the
// model: a fixed 128 x 3500 log-mel input, one encoder call, then one decoder call per token from
// the ten-token language prompt on, greedy after a repetition penalty and a no-repeat n-gram ban.
// Up to 35 s go through transcribe; transcribeLong takes any length in overlapping windows. The
// pipeline holds only its front end; the caller keeps the loaded models. Any thread may call it;
// calls share nothing mutable.
class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    // "cohere_decoder_cache_external_v2.mlmodelc" or "cohere_decoder_cache_external.mlmodelc".
    static std::string compiledFileName(DecoderVariant variant);
    // v2 takes a 108-position self-attention mask, v1 one of step + 1 positions.
    static bool usesStaticSelfMask(DecoderVariant variant);
    // "v2" or "v1".
    static std::string variantName(DecoderVariant variant);

    using Vocabulary = std::unordered_map<int64_t, std::string>;

    struct LoadedModels {
        platform::ml::Model encoder;
        platform::ml::Model decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant;
    };

    struct TranscriptionResult {
        std::string text;
        // The generated ids, without prompt and end token.
        std::vector<int32_t> tokenIds;
        double encoderSeconds = 0.0;
        double decoderSeconds = 0.0;
        double totalSeconds = 0.0;
    };

    // Samples [start, end) of one long-audio window.
    struct SampleWindow {
        int64_t start = 0;
        int64_t end = 0;
        bool operator==(const SampleWindow&) const = default;
    };

    // The front end must have the model's 128 bands or more (only the first 128 are used); fewer
    // are refused with CohereAsrError (invalidInput).
    explicit CoherePipeline(CohereMelSpectrogram mel);

    const CohereMelSpectrogram& melExtractor() const { return melExtractor_; }

    // Loads encoderDir/"cohere_encoder.mlmodelc", decoderDir/the variant's file and
    // vocabDir/"vocab.json". A missing decoder is modelNotFound; a missing encoder fails in its
    // load with the runtime's error; a decoder without a "k_cache_0" input is decodingFailed.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   platform::ml::ComputeUnits computeUnits);

    // One window of 16 kHz mono samples; audio past 35 s is ignored. maxNewTokens below -10 is
    // refused (invalidInput); repetitionPenalty 1 and noRepeatNgram below 1 switch those off.
    TranscriptionResult transcribe(const std::vector<float>& audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int64_t maxNewTokens, float repetitionPenalty,
                                   int64_t noRepeatNgram) const;
    // Any length: 35 s windows every 30 s, each decoded on its own, their ids merged.
    TranscriptionResult transcribeLong(const std::vector<float>& audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, int64_t maxNewTokens,
                                       float repetitionPenalty, int64_t noRepeatNgram) const;

    // The windows transcribeLong cuts from sampleCount samples (one window up to 35 s).
    static std::vector<SampleWindow> longAudioWindows(int64_t sampleCount);
    // The prefix followed by the suffix without the ids up to the end of the longest run both share
    // within the prefix's last and the suffix's first windowTokens ids, when that run has at least
    // minMatch ids; otherwise both whole.
    static std::vector<int32_t> mergeTokenStreams(const std::vector<int32_t>& prefix,
                                                  const std::vector<int32_t>& suffix, int64_t windowTokens,
                                                  int64_t minMatch);

    // Steps of one decoding.
    // The encoder output and its valid frames: max(1, min(S, ceil(featureLength * 438 / 3500))).
    std::pair<platform::ml::MultiArray, int64_t> runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                            int64_t featureLength,
                                                            const platform::ml::Model& encoder) const;
    static int64_t encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames,
                                      int64_t encoderFrames);
    std::vector<int32_t> decodeCacheExternal(const platform::ml::MultiArray& encoderHidden, int64_t encoderValidFrames,
                                             CohereAsrConfig::Language language, int64_t maxNewTokens,
                                             float repetitionPenalty, int64_t noRepeatNgram,
                                             const platform::ml::Model& decoder, bool useStaticSelfMask) const;
    // The element type of the caches and masks: that declared for "k_cache_0" when it is a
    // multi-array, else 16-bit float.
    static platform::ml::MultiArrayDataType cacheDataType(const platform::ml::Model& decoder);
    static void zeroFill(platform::ml::MultiArray& array);
    // [1, 1, 1, S]: 0 for the first min(valid, S) positions, -10000 after.
    static platform::ml::MultiArray buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid,
                                                            platform::ml::MultiArrayDataType dtype);
    // Static: [1, 1, 1, 108], -10000 after position step. Otherwise [1, 1, 1, step + 1] of zeros.
    static platform::ml::MultiArray buildSelfAttentionMask(int64_t step, bool useStatic,
                                                           platform::ml::MultiArrayDataType dtype);
    // Every score of the array, in row-major order, as 32-bit floats.
    static std::vector<float> copyLogitsFloat32(const platform::ml::MultiArray& logits);

    // Vocabulary, penalties and text.
    // vocabDir/"vocab.json": an object of decimal id keys and piece texts. Keys that are no
    // integer are skipped; any other top level or value is modelNotFound.
    static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);
    // Each distinct history id inside the scores once: a score of 0 or more divided by the
    // penalty, a negative one multiplied by it.
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int32_t>& history, float penalty);
    // Every id that followed an earlier occurrence of the history's last n - 1 ids gets -1e9.
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int32_t>& history, int64_t n);
    // Pieces joined (ids 0 to 4, unknown ids and "<|" pieces skipped), byte pieces decoded as
    // UTF-8 with U+FFFD for ill-formed bytes, U+2581 to blanks, blanks and tabs trimmed.
    static std::string convertTokensToText(const std::vector<int32_t>& ids, const Vocabulary& vocabulary);
    // The byte of a "<0xHH>" piece, else nothing.
    static std::optional<uint8_t> parseByteFallback(std::string_view piece);

private:
    static const AppLogger& logger();

    // Mel, fit, encoder and decoding of one window's samples; adds the step times to the result.
    std::vector<int32_t> recognizeWindow(const std::vector<float>& samples, const LoadedModels& models,
                                         CohereAsrConfig::Language language, int64_t maxNewTokens,
                                         float repetitionPenalty, int64_t noRepeatNgram,
                                         TranscriptionResult& timings) const;

    CohereMelSpectrogram melExtractor_;
};

}  // namespace tessaro
