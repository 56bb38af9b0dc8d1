/*
 * Runs one audio window through the loaded Parakeet models. The samples become the preprocessor
 * input, and the preprocessor output, passed through the encoder when one is loaded, must provide
 * "encoder" and "encoder_length". The encoder frames then go to a TDT decoder chosen by the
 * installed model version. Each step reads the models from a snapshot taken under the manager's
 * lock, so prediction runs without that lock, and cancellation is checked before the preprocessor
 * and before the encoder. The caller's decoder state is passed by reference straight to the
 * decoder.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/concurrency/TaskContext.h"
#include "speech/ASR/Parakeet/ASRConstants.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.h"
#include "speech/Shared/MLArrayCache.h"

namespace tessaro {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Takes the names by value so that sorting leaves the caller's list untouched; sorting gives error
// messages a stable order.
std::string joinedSorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += names[i];
    }
    return joined;
}

// Only tests for presence; the value's type is not checked.
bool provides(const FeatureProvider& provider, const std::string& name) {
    return provider.featureValue(name).has_value();
}

// A later entry of the same name wins.
DictionaryFeatureProvider createFeatureProvider(const std::vector<std::pair<std::string, MultiArray>>& features) {
    DictionaryFeatureProvider provider;
    for (const auto& [name, array] : features) provider.set(name, array);
    return provider;
}

// Hands an array from the process-wide cache back when the window is done, whatever happens.
class CachedArrayLease {
public:
    // Copying is deleted so that one lease hands its array back to the cache only once.
    explicit CachedArrayLease(MultiArray array) : array_(std::move(array)) {}
    ~CachedArrayLease() { sharedMLArrayCache().returnArray(array_); }
    CachedArrayLease(const CachedArrayLease&) = delete;
    CachedArrayLease& operator=(const CachedArrayLease&) = delete;
    const MultiArray& array() const { return array_; }

private:
    MultiArray array_;
};

}  // namespace

// Holds copies of the model handles, so inference can run after the lock is released.
struct AsrManager::ModelSnapshot {
    std::optional<Model> preprocessor;
    std::optional<Model> encoder;
    std::optional<Model> decoder;
    std::optional<Model> joint;
    std::optional<AsrModelVersion> version;
    std::shared_ptr<const Vocabulary> vocabulary;
    platform::ml::PredictionOptions predictionOptions;
};

AsrManager::ModelSnapshot AsrManager::snapshot() {
    std::lock_guard lock(mutex_);
    // Prediction options are created lazily on the first snapshot, under the lock.
    if (!predictionOptions_) predictionOptions_ = AsrModels::optimizedPredictionOptions();
    std::optional<AsrModelVersion> version;
    // The version stays empty when no models are installed, which makes tdtDecodeWithTimings throw
    // notInitialized.
    if (asrModels_) version = asrModels_->version;
    return {preprocessorModel_, encoderModel_, decoderModel_, jointModel_, version, vocabulary_, *predictionOptions_};
}

MultiArray AsrManager::createScalarArray(int64_t value, std::vector<int64_t> shape, MultiArrayDataType dataType) {
    MultiArray array(std::move(shape), dataType);
    // Only element 0 is written; for the shape {1} used here, that is the whole array.
    array.setValue(0, static_cast<double>(value));
    return array;
}

DictionaryFeatureProvider AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                               std::optional<int64_t> actualLength) {
    const auto n = static_cast<int64_t>(samples.size());
    // The array comes from the shared cache; the sample overload of executeMLInferenceWithTimings
    // returns it through a CachedArrayLease.
    MultiArray audio = sharedMLArrayCache().getArray({1, n}, MultiArrayDataType::float32);
    std::memcpy(audio.data<float>(), samples.data(), samples.size() * sizeof(float));
    // A padded window can report its real length, for example 15,500 real samples padded to 16,000
    // keep audio_length 15,500; without one the full sample count is used.
    MultiArray length = createScalarArray(actualLength.value_or(n), {1}, MultiArrayDataType::int32);
    return createFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

DictionaryFeatureProvider AsrManager::prepareEncoderInput(const Model& encoder,
                                                          const DictionaryFeatureProvider& preprocessorOutput,
                                                          const DictionaryFeatureProvider& originalInput) {
    const std::vector<std::string> names = encoder.modelDescription().inputNames();
    const bool allPresent =
        std::all_of(names.begin(), names.end(), [&](const auto& name) { return provides(preprocessorOutput, name); });
    // If the preprocessor output already supplies every encoder input, it is passed on unchanged.
    if (allPresent) return preprocessorOutput;

    // Inputs are matched by exact name only: the preprocessor's outputs first, then its inputs.
    DictionaryFeatureProvider input;
    for (const auto& name : names) {
        if (auto value = preprocessorOutput.featureValue(name)) {
            input.set(name, *value);
        } else if (auto fallback = originalInput.featureValue(name)) {
            input.set(name, *fallback);
        } else {
            // Lists both sources of names, sorted, so a mismatch between the bundle's input and
            // output names is easy to see.
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + joinedSorted(preprocessorOutput.featureNames()) +
                                             ", fallback inputs: " + joinedSorted(originalInput.featureNames()));
        }
    }
    return input;
}

MultiArray AsrManager::extractFeatureValue(const FeatureProvider& provider, const std::string& key,
                                           const std::string& errorMessage) {
    // An absent feature and a feature that is not a multi-array both throw.
    if (auto array = provider.multiArray(key)) return *array;
    throw ASRError::processingFailed(errorMessage);
}

std::map<std::string, MultiArray> AsrManager::extractFeatureValues(
    const FeatureProvider& provider, const std::vector<std::pair<std::string, std::string>>& keys) {
    std::map<std::string, MultiArray> arrays;
    for (const auto& [key, suffix] : keys) {
        // The message is "Missing " + key + suffix; a key listed twice keeps its last extraction.
        arrays.insert_or_assign(key, extractFeatureValue(provider, key, "Missing " + key + suffix));
    }
    return arrays;
}

AsrManager::WindowResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<int64_t> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language) {
    const DictionaryFeatureProvider input = preparePreprocessorInput(samples, originalLength);
    // The lease returns the cached audio array once inference finishes, whether it returns or
    // throws.
    const CachedArrayLease audioLease(*input.multiArray("audio_signal"));
    // The frame estimate uses originalLength when it is given, not the padded sample count.
    return inferWindow(input, originalLength.value_or(static_cast<int64_t>(samples.size())), actualAudioFrames,
                       decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, language);
}

AsrManager::WindowResult AsrManager::executeMLInferenceWithTimings(
    const MultiArray& audioSignal, int64_t originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language) {
    // Here the audio array belongs to the caller, so no lease is taken and nothing goes back to
    // the cache.
    const DictionaryFeatureProvider input =
        createFeatureProvider({{"audio_signal", audioSignal},
                               {"audio_length", createScalarArray(originalLength, {1}, MultiArrayDataType::int32)}});
    return inferWindow(input, originalLength, actualAudioFrames, decoderState, contextFrameAdjustment, isLastChunk,
                       globalFrameOffset, language);
}

AsrManager::WindowResult AsrManager::inferWindow(const DictionaryFeatureProvider& input, int64_t sampleCount,
                                                 std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
                                                 int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                                 std::optional<Language> language) {
    // One snapshot covers the whole window, so a model swap midway cannot mix models.
    const ModelSnapshot models = snapshot();
    if (!models.preprocessor) throw ASRError::notInitialized();
    platform::concurrency::checkCancellation();
    const DictionaryFeatureProvider preprocessorOutput =
        models.preprocessor->prediction(input, models.predictionOptions);

    // With no separate encoder, the preprocessor output itself must provide encoder and
    // encoder_length.
    DictionaryFeatureProvider frameSource = preprocessorOutput;
    if (models.encoder) {
        const DictionaryFeatureProvider encoderInput = prepareEncoderInput(*models.encoder, preprocessorOutput, input);
        platform::concurrency::checkCancellation();
        frameSource = models.encoder->prediction(encoderInput, models.predictionOptions);
    }

    const MultiArray encoderOutput = extractFeatureValue(frameSource, "encoder", "Invalid encoder output");
    const MultiArray encoderLength =
        extractFeatureValue(frameSource, "encoder_length", "Invalid encoder output length");
    if (encoderLength.count() < 1) throw ASRError::processingFailed("Invalid encoder output length");
    // The bundle's value is outside input: a NaN or an out-of-range length must not reach the cast.
    const double lengthValue = encoderLength.value(0);
    // Written as a negated range test so that NaN also fails, because every comparison with NaN is
    // false.
    if (!(lengthValue >= std::numeric_limits<int>::min() && lengthValue <= std::numeric_limits<int>::max())) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const int encoderSequenceLength = static_cast<int>(lengthValue);

    // The default rounds up: with an encoder frame of F samples, 2.5F samples gives 3 frames.
    const int frames = actualAudioFrames.value_or(
        static_cast<int>(std::ceil(static_cast<double>(sampleCount) / ASRConstants::samplesPerEncoderFrame)));

    // The decoder does not read the window's samples.
    TdtHypothesis hypothesis = tdtDecodeWithTimings(encoderOutput, encoderSequenceLength, frames, {}, decoderState,
                                                    contextFrameAdjustment, isLastChunk, globalFrameOffset, language);
    return {std::move(hypothesis), encoderSequenceLength};
}

TdtHypothesis AsrManager::tdtDecodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                               int actualAudioFrames, const std::vector<float>&,
                                               TdtDecoderState& decoderState, int contextFrameAdjustment,
                                               bool isLastChunk, int globalFrameOffset,
                                               std::optional<Language> language) {
    const ModelSnapshot models = snapshot();
    // All three of version, decoder and joint are required; a preprocessor alone is not enough to
    // decode.
    if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = *models.version;

    // The configured blank id and frame width give way to the installed version's.
    ASRConfig config = config_;
    config.tdtConfig.blankId = version.blankId();
    config.encoderHiddenSize = version.encoderHiddenSize();

    switch (version.kind()) {
        case AsrModelVersion::Case::v3:
            // Only v3 receives the language hint and the vocabulary used for script filtering.
            return TdtDecoderV3(config).decodeWithTimings(
                encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder, *models.joint, decoderState,
                contextFrameAdjustment, isLastChunk, globalFrameOffset, language, models.vocabulary.get());
        case AsrModelVersion::Case::v2:
        case AsrModelVersion::Case::tdtCtc110m:
            if (language) {
                logger_.debug(
                    "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                    version.name() + ".");
            }
            // v2 and tdtCtc110m use the v3 decoding loop with the v2 decoder's config, and get no
            // language or vocabulary.
            return TdtDecoderV3(TdtDecoderV2(config).config)
                .decodeWithTimings(encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder,
                                   *models.joint, decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset);
        case AsrModelVersion::Case::tdtJa:
            if (language) {
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                    "Japanese output is always kept.");
            }
            // tdtJa decodes with no language and no vocabulary, so its output is never filtered.
            return TdtDecoderV3(config).decodeWithTimings(
                encoderOutput, encoderSequenceLength, actualAudioFrames, *models.decoder, *models.joint, decoderState,
                contextFrameAdjustment, isLastChunk, globalFrameOffset, std::nullopt, nullptr);
        case AsrModelVersion::Case::ctcZhCn:
            // Leaves the switch and falls through to the throw below.
            break;
    }
    // The CTC-only version belongs to another recognizer.
    throw ASRError::processingFailed(
        "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
}

AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
    const auto n = static_cast<int64_t>(samples.size());
    if (allowAlignment) {
        const int64_t frame = ASRConstants::samplesPerEncoderFrame;
        // Rounds up to a whole number of frames: with frame F, n = 2F+1 gives aligned = 3F, padded
        // with F-1 zeros; an n that is already a multiple is left as it is.
        const int64_t aligned = (n + frame - 1) / frame * frame;
        // Padding is skipped when the rounded length would exceed maxModelSamples; when padding
        // happens, the reported length is the padded count.
        if (n < aligned && aligned <= ASRConstants::maxModelSamples) {
            samples.resize(static_cast<size_t>(aligned), 0.0f);
            return {std::move(samples), aligned};
        }
    }
    // When alignment is not allowed, not needed or too long, the samples are returned unchanged
    // with their own count.
    return {std::move(samples), n};
}

}  // namespace tessaro
