/*
 * Runs Cohere speech recognition on 16 kHz audio with a separate encoder model and a
 * cache-external decoder model. loadModels checks that the decoder exists and has a k_cache_0
 * input, then returns both models with the vocabulary. transcribe sends one window through
 * recognizeWindow: mel features fitted to 3500 frames, the encoder, then greedy decoding. The
 * decoder is fed the ten prompt tokens one per step, and the sixteen key and value caches returned
 * by each step are fed into the next. transcribeLong splits longer audio into overlapping
 * 35-second windows and joins their token streams where the overlaps match.
 */
#include "speech/ASR/Cohere/CoherePipeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Float16.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using CohereClock = std::chrono::steady_clock;

// Encoder input length in mel frames: 35 s of audio at a 160-sample hop is 560000 / 160 = 3500.
constexpr int64_t cohereEncoderMelFrames = 3500;
// Encoder output frames for a full 3500-frame input. encoderValidFrames scales the valid count by
// 438 / 3500.
constexpr int64_t cohereEncoderFrames = 438;
constexpr int64_t coherePromptLength = 10;
// One key cache and one value cache per decoder layer: 16 arrays.
constexpr int64_t cohereCacheCount = 2 * CohereAsrConfig::numDecoderLayers;
// Written into blocked attention positions. Open positions stay 0.
constexpr float cohereMaskBlocked = -10000.0f;
constexpr const char* cohereTooShort = "Audio too short to extract mel features";
// A 30 s hop is 480000 samples between window starts, which leaves 80000 samples (5 s) shared by
// neighbouring windows.
constexpr auto cohereLongWindowHop =
    static_cast<int64_t>(CohereAsrConfig::chunkHopSeconds() * static_cast<float>(CohereAsrConfig::sampleRate));
constexpr int64_t cohereMergeWindowTokens = 32;
constexpr int64_t cohereMergeMinMatch = 4;

double cohereSecondsSince(CohereClock::time_point start) {
    return std::chrono::duration<double>(CohereClock::now() - start).count();
}

bool coherePathExists(const fs::path& path) {
    std::error_code error;
    // symlink_status counts a dangling symlink as existing. With the error_code overload, a failed
    // lookup gives false instead of throwing.
    return fs::exists(fs::symlink_status(path, error));
}

// The cache input names, k before v for each layer, and the matching output names.
struct CohereCacheNames {
    std::array<std::string, cohereCacheCount> inputs;
    std::array<std::string, cohereCacheCount> outputs;
};

const CohereCacheNames& cohereCacheNames() {
    // Built once. The inputs are k_cache_0, v_cache_0, k_cache_1 and so on, and the outputs are
    // the same names with _out. Index 2 * layer is k and 2 * layer + 1 is v.
    static const CohereCacheNames names = [] {
        CohereCacheNames made;
        for (int64_t layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
            const auto index = static_cast<size_t>(2 * layer);
            made.inputs[index] = "k_cache_" + std::to_string(layer);
            made.inputs[index + 1] = "v_cache_" + std::to_string(layer);
            made.outputs[index] = made.inputs[index] + "_out";
            made.outputs[index + 1] = made.inputs[index + 1] + "_out";
        }
        return made;
    }();
    return names;
}

void writeCohereMaskValue(MultiArray& mask, int64_t position, float value) {
    // Dense float16 and float32 masks are written by flat index. Other types go through setValue
    // with the 4-D index of the [1, 1, 1, n] mask shape.
    switch (mask.dataType()) {
        case MultiArrayDataType::float16:
            mask.data<platform::ml::Float16>()[position] = platform::ml::toFloat16(value);
            break;
        case MultiArrayDataType::float32:
            mask.data<float>()[position] = value;
            break;
        default:
            mask.setValue({0, 0, 0, position}, value);
            break;
    }
}

void requireCohereTokenBudget(int64_t maxNewTokens) {
    // Below -10 the step limit is negative and the loop would run past the cache's positions.
    if (maxNewTokens < -coherePromptLength) {
        // With limit = 10 + maxNewTokens, -10 gives limit 0 and returns no tokens before any
        // decoder call.
        throw CohereAsrError::invalidInput("maxNewTokens " + std::to_string(maxNewTokens) + " is below -10");
    }
}

}  // namespace

const AppLogger& CoherePipeline::logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

// Picks the compiled decoder bundle by variant. Only v2 also takes the fixed-length self-attention
// mask.
std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string CoherePipeline::variantName(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : melExtractor_(std::move(mel)) {
    // The encoder input copies 128 rows; a front end with fewer would be read past its end.
    if (melExtractor_.config().nMels < CohereAsrConfig::numMelBins) {
        throw CohereAsrError::invalidInput("the front end has " + std::to_string(melExtractor_.config().nMels) +
                                           " mel bands, the encoder needs " +
                                           std::to_string(CohereAsrConfig::numMelBins));
    }
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        platform::ml::ComputeUnits computeUnits) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    // The decoder path is checked before loading so that the error can name the variant. The
    // encoder path gets no such check.
    if (!coherePathExists(decoderPath)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + variantName(decoderVariant) + ").");
    }
    logger().info("Loading encoder from " + encoderPath.string());
    platform::ml::Model encoder = platform::ml::Model::load(encoderPath, configuration);
    logger().info("Loading decoder from " + decoderPath.string());
    platform::ml::Model decoder = platform::ml::Model::load(decoderPath, configuration);
    // A decoder without a k_cache_0 input would not accept the cache arrays that
    // decodeCacheExternal feeds it.
    if (decoder.modelDescription().input(cohereCacheNames().inputs[0]) == nullptr) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    return {std::move(encoder), std::move(decoder), loadVocabulary(vocabDir), decoderVariant};
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(const std::vector<float>& audio,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               int64_t maxNewTokens, float repetitionPenalty,
                                                               int64_t noRepeatNgram) const {
    const auto start = CohereClock::now();
    // Checked before feature extraction, so a bad budget fails before any model work.
    requireCohereTokenBudget(maxNewTokens);
    TranscriptionResult result;
    // result is passed in so recognizeWindow can add its encoder and decoder times to it.
    result.tokenIds =
        recognizeWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, result);
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = cohereSecondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(const std::vector<float>& audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   int64_t maxNewTokens, float repetitionPenalty,
                                                                   int64_t noRepeatNgram) const {
    // Audio of up to 560000 samples (35 s) is handled as a single window by transcribe.
    if (static_cast<int64_t>(audio.size()) <= CohereAsrConfig::maxSamples) {
        return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    }
    const auto start = CohereClock::now();
    requireCohereTokenBudget(maxNewTokens);
    TranscriptionResult result;
    std::vector<int32_t> merged;
    for (const SampleWindow& window : longAudioWindows(static_cast<int64_t>(audio.size()))) {
        // Each window is copied into its own sample vector, so mel normalisation is computed per
        // window.
        const std::vector<float> samples(audio.begin() + window.start, audio.begin() + window.end);
        const std::vector<int32_t> ids =
            recognizeWindow(samples, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram, result);
        // Each window's tokens are joined onto everything merged so far. Only the last 32 tokens
        // of that running result are compared with the first 32 of the new window.
        merged = mergeTokenStreams(merged, ids, cohereMergeWindowTokens, cohereMergeMinMatch);
    }
    result.text = convertTokensToText(merged, models.vocabulary);
    result.tokenIds = std::move(merged);
    result.totalSeconds = cohereSecondsSince(start);
    return result;
}

std::vector<int32_t> CoherePipeline::recognizeWindow(const std::vector<float>& samples, const LoadedModels& models,
                                                     CohereAsrConfig::Language language, int64_t maxNewTokens,
                                                     float repetitionPenalty, int64_t noRepeatNgram,
                                                     TranscriptionResult& timings) const {
    CohereMelSpectrogram::Output features = melExtractor_.compute(samples);
    const auto [mel, featureLength] =
        CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, cohereEncoderMelFrames);
    // A featureLength below 1 means fewer samples than one hop: 100 samples at hop 160 give 0
    // valid frames.
    if (featureLength < 1) throw CohereAsrError::invalidInput(cohereTooShort);

    const auto encoderStart = CohereClock::now();
    const auto [hidden, validFrames] = runEncoder(mel, featureLength, models.encoder);
    timings.encoderSeconds += cohereSecondsSince(encoderStart);

    const auto decoderStart = CohereClock::now();
    std::vector<int32_t> ids = decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty,
                                                   noRepeatNgram, models.decoder,
                                                   usesStaticSelfMask(models.decoderVariant));
    timings.decoderSeconds += cohereSecondsSince(decoderStart);
    return ids;
}

std::vector<CoherePipeline::SampleWindow> CoherePipeline::longAudioWindows(int64_t sampleCount) {
    const int64_t count = std::max<int64_t>(sampleCount, 0);
    std::vector<SampleWindow> windows;
    // Windows start every 480000 samples and span 560000 samples or run to the end. The loop stops
    // at the first window that reaches the end. Example: 1000000 samples give [0, 560000) and
    // [480000, 1000000). Zero samples give one empty window [0, 0).
    for (int64_t start = 0;; start += cohereLongWindowHop) {
        windows.push_back({start, std::min(count, start + CohereAsrConfig::maxSamples)});
        if (start + CohereAsrConfig::maxSamples >= count) break;
    }
    return windows;
}

std::vector<int32_t> CoherePipeline::mergeTokenStreams(const std::vector<int32_t>& prefix,
                                                       const std::vector<int32_t>& suffix, int64_t windowTokens,
                                                       int64_t minMatch) {
    // An empty side returns the other unchanged, with no matching.
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const auto window = static_cast<size_t>(std::max<int64_t>(windowTokens, 0));
    const size_t tailLength = std::min(window, prefix.size());
    const size_t headLength = std::min(window, suffix.size());
    std::vector<int32_t> merged = prefix;
    if (tailLength == 0 || headLength == 0) {
        merged.insert(merged.end(), suffix.begin(), suffix.end());
        return merged;
    }
    // Only the last window-length tokens of prefix and the first window-length tokens of suffix
    // take part.
    const int32_t* tail = prefix.data() + (prefix.size() - tailLength);
    const int32_t* head = suffix.data();
    // Longest common run: lengths ending at each (tail, head) pair, one row at a time.
    std::vector<size_t> previous(headLength + 1, 0);
    std::vector<size_t> current(headLength + 1, 0);
    size_t bestLength = 0;
    size_t headEnd = 0;
    for (size_t i = 1; i <= tailLength; ++i) {
        for (size_t j = 1; j <= headLength; ++j) {
            // current[j] is the length of the matching run ending at tail[i - 1] and head[j - 1].
            // previous holds the row for i - 1.
            current[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            // Strictly greater keeps the first longest run found in the scan.
            if (current[j] > bestLength) {
                bestLength = current[j];
                headEnd = j;
            }
        }
        std::swap(previous, current);
    }
    // A run shorter than minMatch counts as no overlap, and the whole suffix is appended.
    // Otherwise the suffix is appended from just after the run, so the run and any head tokens
    // before it are dropped. Example: tail ... 5 6 7 8 and head 9 5 6 7 8 10 with minMatch 4 give
    // a run of 4 ending at head position 5, so only 10 onward is appended.
    const size_t dropped = static_cast<int64_t>(bestLength) < minMatch ? 0 : headEnd;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(dropped), suffix.end());
    return merged;
}

std::pair<MultiArray, int64_t> CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                          int64_t featureLength,
                                                          const platform::ml::Model& encoder) const {
    const int64_t bins = CohereAsrConfig::numMelBins;
    // Shape [1, 128, 3500], written row by row: band m starts at offset m * 3500.
    MultiArray features({1, bins, cohereEncoderMelFrames}, MultiArrayDataType::float32);
    float* destination = features.data<float>();
    for (size_t m = 0; m < static_cast<size_t>(bins) && m < paddedMel.size(); ++m) {
        const auto& row = paddedMel[m];
        const size_t copied = std::min(row.size(), static_cast<size_t>(cohereEncoderMelFrames));
        std::copy_n(row.data(), copied, destination + m * static_cast<size_t>(cohereEncoderMelFrames));
    }
    MultiArray length({1}, MultiArrayDataType::int32);
    // featureLength tells the encoder how many of the 3500 frames are real audio.
    length.data<int32_t>()[0] = static_cast<int32_t>(featureLength);
    const platform::ml::DictionaryFeatureProvider input{{"input_features", features}, {"feature_length", length}};
    const platform::ml::DictionaryFeatureProvider output = encoder.prediction(input);
    const MultiArray* hidden = output.multiArrayPointer("hidden_states");
    // The encoder's frames are its second dimension: an output without one is as good as missing.
    if (hidden == nullptr || hidden->shape().size() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    }
    const int64_t valid =
        encoderValidFrames(featureLength, hidden->shape()[1], cohereEncoderMelFrames, cohereEncoderFrames);
    return {*hidden, valid};
}

int64_t CoherePipeline::encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames,
                                           int64_t encoderFrames) {
    // Example: 500 valid mel frames give ceil(500 * 438 / 3500) = ceil(62.57) = 63 encoder frames,
    // then clamped to 1..encoderSeqLen.
    const double scaled = static_cast<double>(featureLength * encoderFrames) / static_cast<double>(melFrames);
    return std::max<int64_t>(1, std::min(encoderSeqLen, static_cast<int64_t>(std::ceil(scaled))));
}

MultiArrayDataType CoherePipeline::cacheDataType(const platform::ml::Model& decoder) {
    const auto* input = decoder.modelDescription().input(cohereCacheNames().inputs[0]);
    // Uses the data type the decoder declares for its first cache input, or float16 when no such
    // constraint is declared. The masks use the same type.
    if (input != nullptr && input->type == platform::ml::FeatureType::multiArray && input->multiArrayConstraint) {
        return input->multiArrayConstraint->dataType;
    }
    return MultiArrayDataType::float16;
}

void CoherePipeline::zeroFill(MultiArray& array) {
    const auto type = array.dataType();
    const bool fast = type == MultiArrayDataType::float16 || type == MultiArrayDataType::float32 ||
                      type == MultiArrayDataType::int32;
    // memset is used only for dense float16, float32 or int32 storage, where all-zero bytes read
    // as 0. Other layouts go through fill.
    if (fast && array.hasDenseStrides()) {
        std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * platform::ml::elementSizeBytes(type));
    } else {
        array.fill(0.0);
    }
}

MultiArray CoherePipeline::buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid,
                                                   MultiArrayDataType dtype) {
    MultiArray mask({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(mask);
    // Encoder frames from encoderValid on get -10000, so padding is blocked from attention.
    // Example: 63 valid frames of 438 block positions 63 to 437.
    const int64_t open = std::clamp<int64_t>(encoderValid, 0, encoderSeqLen);
    for (int64_t position = open; position < encoderSeqLen; ++position) {
        writeCohereMaskValue(mask, position, cohereMaskBlocked);
    }
    return mask;
}

MultiArray CoherePipeline::buildSelfAttentionMask(int64_t step, bool useStatic, MultiArrayDataType dtype) {
    // v2 takes a fixed 108-position mask that blocks positions after step. v1 takes an all-zero
    // mask of step + 1 positions that grows each step. Example: at step 3, v2 opens positions 0 to
    // 3 and blocks the rest.
    MultiArray mask({1, 1, 1, useStatic ? CohereAsrConfig::maxSeqLen : step + 1}, dtype);
    zeroFill(mask);
    if (useStatic) {
        for (int64_t position = step + 1; position < CohereAsrConfig::maxSeqLen; ++position) {
            writeCohereMaskValue(mask, position, cohereMaskBlocked);
        }
    }
    return mask;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MultiArray& logits) {
    const auto count = static_cast<size_t>(logits.count());
    std::vector<float> scores(count);
    if (logits.hasDenseStrides() && logits.dataType() == MultiArrayDataType::float16) {
        platform::ml::convertFloat16ToFloat(logits.data<platform::ml::Float16>(), scores.data(), count);
    } else if (logits.hasDenseStrides() && logits.dataType() == MultiArrayDataType::float32) {
        std::copy_n(logits.data<float>(), count, scores.data());
    } else {
        // Non-dense or other types are read element by element through value() with a flat index.
        for (size_t i = 0; i < count; ++i) scores[i] = static_cast<float>(logits.value(static_cast<int64_t>(i)));
    }
    return scores;
}

std::vector<int32_t> CoherePipeline::decodeCacheExternal(const MultiArray& encoderHidden, int64_t encoderValidFrames,
                                                         CohereAsrConfig::Language language, int64_t maxNewTokens,
                                                         float repetitionPenalty, int64_t noRepeatNgram,
                                                         const platform::ml::Model& decoder,
                                                         bool useStaticSelfMask) const {
    requireCohereTokenBudget(maxNewTokens);
    // The caches and both masks share the data type that the decoder declares for its caches.
    const MultiArrayDataType dtype = cacheDataType(decoder);
    const CohereCacheNames& names = cohereCacheNames();
    const std::vector<int64_t> cacheShape = {1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                             CohereAsrConfig::headDim};
    // New arrays are zero-filled; from the first step on each is the decoder's own output.
    std::vector<MultiArray> caches;
    caches.reserve(cohereCacheCount);
    for (int64_t i = 0; i < cohereCacheCount; ++i) caches.emplace_back(cacheShape, dtype);
    const MultiArray crossMask =
        buildCrossAttentionMask(encoderHidden.shape().at(1), encoderValidFrames, dtype);

    const std::vector<int32_t> prompt = language.promptSequence();
    // With maxNewTokens N, steps run up to limit = 10 + N, capped at 108. The first kept
    // prediction comes at step 9, so up to N + 1 tokens are generated. For example, 0 allows one
    // token and -1 allows none. From N = 98 on, the cap holds at 99 tokens.
    const int64_t limit = maxNewTokens >= CohereAsrConfig::maxSeqLen - coherePromptLength
                              ? CohereAsrConfig::maxSeqLen
                              : coherePromptLength + maxNewTokens;
    std::vector<int32_t> history;
    std::vector<int32_t> generated;
    if (limit == 0) return generated;
    history.reserve(static_cast<size_t>(limit));

    // Step s feeds prompt[s] for s below 10 at position s. After that it feeds the previous
    // prediction.
    int32_t token = prompt[0];
    for (int64_t step = 0;; ++step) {
        MultiArray inputId({1, 1}, MultiArrayDataType::int32);
        inputId.data<int32_t>()[0] = token;
        MultiArray positionId({1, 1}, MultiArrayDataType::int32);
        positionId.data<int32_t>()[0] = static_cast<int32_t>(step);
        std::vector<platform::ml::DictionaryFeatureProvider::Entry> entries;
        entries.reserve(5 + cohereCacheCount);
        entries.emplace_back("input_id", std::move(inputId));
        entries.emplace_back("position_id", std::move(positionId));
        entries.emplace_back("encoder_hidden_states", encoderHidden);
        entries.emplace_back("cross_attention_mask", crossMask);
        entries.emplace_back("attention_mask", buildSelfAttentionMask(step, useStaticSelfMask, dtype));
        for (size_t i = 0; i < caches.size(); ++i) entries.emplace_back(names.inputs[i], caches[i]);
        const platform::ml::DictionaryFeatureProvider output =
            decoder.prediction(platform::ml::DictionaryFeatureProvider(std::move(entries)));

        const MultiArray* logits = output.multiArrayPointer("logits");
        // The scores are read only as far as the array reaches: none at all is no usable output.
        if (logits == nullptr || logits->count() == 0) {
            throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        }
        std::vector<float> scores = copyLogitsFloat32(*logits);
        // The penalties see history, which holds every token fed so far, prompt included.
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        // Greedy choice: the index of the highest adjusted score across the whole flat logits
        // array.
        const auto candidate = static_cast<int32_t>(platform::dsp::maxWithIndex(scores.data(), scores.size()).index);
        history.push_back(token);

        // In steps 0 to 8 the prediction is discarded and the next prompt token is fed. From step
        // 9, which feeds the last prompt token, predictions are kept.
        if (step < coherePromptLength - 1) {
            token = prompt[static_cast<size_t>(step + 1)];
        } else {
            // EOS ends decoding without being added to the result, and this step's caches are not
            // read.
            if (candidate == CohereAsrConfig::SpecialTokens::eosToken) return generated;
            generated.push_back(candidate);
            token = candidate;
        }

        for (size_t i = 0; i < caches.size(); ++i) {
            const MultiArray* updated = output.multiArrayPointer(names.outputs[i]);
            if (updated == nullptr) {
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i / 2));
            }
            caches[i] = *updated;  // the same array object, no copy of its contents
        }
        // Decoding also stops when the next position would reach limit, which is at most the
        // 108-position cache length.
        if (step + 1 == limit) return generated;
    }
}

}  // namespace tessaro
