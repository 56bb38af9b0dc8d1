/*
 * Runs one Kokoro prediction for one text chunk. The chunk's input ids are padded or cut to the
 * target token count, and an attention mask marks the real ids. The voice vector becomes "ref_s",
 * random phases are all zero, and fresh noise is added only when the model's description declares
 * "source_noise". Every input array is rented from the synthesizer's shared pool and given back by
 * RentedChunkInputs on every exit, a throw included. The "audio" output is trimmed to the length
 * "pred_dur" predicts, shortened by a guard for short 5-second results, copied out as floats,
 * checked for non-finite values and returned with the prediction's wall-clock time.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Float16.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "platform/system/SecureRandom.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+MultiArrayPool.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TextChunk.h"
#include "speech/TTS/Kokoro/TtsConstants.h"

namespace tessaro {

namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

// Noise length per variant, times noiseChannels per tensor: the 15-second tensor is 360000 × 9 =
// 3,240,000 elements, under the pool's maxElementCount.
constexpr int64_t fiveSecondNoiseLength = 120000;
constexpr int64_t fifteenSecondNoiseLength = 360000;
constexpr int64_t noiseChannels = 9;

// Used only in error messages: ["hello", "world"] becomes "hello world".
std::string joinedWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// The arrays one prediction rents; they all go back to the pool however the call ends, in the
// order the pool expects them.
struct RentedChunkInputs {
    KokoroSynthesizer::MultiArrayPool& pool;
    // A slot stays empty until its rent succeeds, so the destructor gives back only arrays that
    // were actually taken.
    std::optional<MultiArray> referenceStyle;
    std::optional<MultiArray> inputIds;
    std::optional<MultiArray> attentionMask;
    std::optional<MultiArray> randomPhases;
    std::optional<MultiArray> sourceNoise;

    explicit RentedChunkInputs(KokoroSynthesizer::MultiArrayPool& pool) : pool(pool) {}
    RentedChunkInputs(const RentedChunkInputs&) = delete;
    RentedChunkInputs& operator=(const RentedChunkInputs&) = delete;
    // Given back in the reverse of the renting order. Only randomPhases is zeroed on the way back;
    // synthesizeChunk overwrites every element of the other four after renting them.
    ~RentedChunkInputs() {
        giveBack(sourceNoise, false);
        giveBack(randomPhases, true);
        giveBack(attentionMask, false);
        giveBack(inputIds, false);
        giveBack(referenceStyle, false);
    }

private:
    // Runs from the destructor, possibly while an exception unwinds, so it must not throw; the
    // slot is reset whether or not recycle succeeded.
    void giveBack(std::optional<MultiArray>& array, bool zeroFill) noexcept {
        if (!array) return;
        try {
            pool.recycle(std::move(*array), zeroFill);
        } catch (...) {
            // A lost pool slot only costs a fresh array later.
        }
        array.reset();
    }
};

// The memcpy path below is valid only when the elements lie row-major with no gaps.
bool isDense(const MultiArray& array) { return array.strides() == MultiArray::denseStrides(array.shape()); }

// The predicted length in samples, or nothing when "pred_dur" is absent, not finite or not positive.
std::optional<int64_t> predictedSampleCount(const platform::ml::DictionaryFeatureProvider& output) {
    // Each duration is read through value(), so any element type or layout works; the sum is
    // scaled by kokoroFrameSamples and rounded to whole samples.
    const MultiArray* durations = output.multiArrayPointer("pred_dur");
    if (durations == nullptr) return std::nullopt;
    float sum = 0;
    for (int64_t i = 0; i < durations->count(); ++i) sum += static_cast<float>(durations->value(i));
    const double samples = std::round(static_cast<double>(sum) * TtsConstants::kokoroFrameSamples);
    if (!std::isfinite(samples) || samples <= 0) return std::nullopt;
    // Clamping at 9.0e18 keeps the double-to-int64 conversion in range, since INT64_MAX is about
    // 9.22e18.
    return samples >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(samples);
}

}  // namespace

KokoroSynthesizer::ChunkPrediction KokoroSynthesizer::synthesizeChunk(const TextChunk& chunk,
                                                                      const std::vector<int32_t>& inputIds,
                                                                      ModelNames::TTS::Variant variant,
                                                                      int targetTokens,
                                                                      const std::vector<float>& referenceVector) {
    using platform::foundation::formatC;
    // Both checks come before any rent or model load, so a rejected chunk touches neither the pool
    // nor the model cache.
    if (inputIds.empty()) throw TTSError::processingFailed("No input IDs generated for chunk: " + joinedWords(chunk.words));
    if (targetTokens <= 0) {
        throw TTSError::processingFailed("Invalid targetTokens (" + std::to_string(targetTokens) +
                                         ") for chunk: " + joinedWords(chunk.words));
    }
    const platform::ml::Model kokoro = model(variant);
    // From here on, any exit returns the rented arrays through rented's destructor.
    RentedChunkInputs rented(multiArrayPool());

    // The width is the vector's own size and is not compared with the model here; memcpy copies
    // exactly width floats into the {1, width} array.
    const auto width = static_cast<int64_t>(referenceVector.size());
    rented.referenceStyle = rented.pool.rent({1, width}, MultiArrayDataType::float32, false);
    std::memcpy(rented.referenceStyle->dataPointer(), referenceVector.data(), referenceVector.size() * sizeof(float));

    const auto idCount = static_cast<int64_t>(inputIds.size());
    const int64_t tokens = targetTokens;
    if (idCount > tokens) {
        logger().warning("input_ids length (" + std::to_string(idCount) + ") exceeds targetTokens=" +
                         std::to_string(tokens) + " for chunk '" + chunk.text + "' — truncating");
    } else if (idCount < tokens) {
        logger().debug("input_ids length (" + std::to_string(idCount) + ") below targetTokens=" +
                       std::to_string(tokens) + " for chunk '" + chunk.text + "' — padding with zeros");
    }
    // Worked example: with 40 ids and targetTokens 64, 40 ids are copied, 24 zeros pad the rest,
    // and the mask holds 40 ones then 24 zeros. With 80 ids and target 64, the first 64 ids are
    // kept and the mask is all ones.
    const int64_t usedIds = std::min(idCount, tokens);

    rented.inputIds = rented.pool.rent({1, tokens}, MultiArrayDataType::int32, false);
    rented.attentionMask = rented.pool.rent({1, tokens}, MultiArrayDataType::int32, false);
    rented.randomPhases = rented.pool.rent({1, noiseChannels}, MultiArrayDataType::float32, true);
    // Models that do not declare "source_noise" get only the four fixed inputs.
    const bool wantsNoise = kokoro.modelDescription().input("source_noise") != nullptr;
    if (wantsNoise) {
        const int64_t noiseLength =
            variant == ModelNames::TTS::Variant::fiveSecond ? fiveSecondNoiseLength : fifteenSecondNoiseLength;
        rented.sourceNoise = rented.pool.rent({1, noiseLength, noiseChannels}, MultiArrayDataType::float16, false);
        // New noise is drawn for every prediction, uniform between -1 and 1, and it covers the
        // whole recycled array.
        platform::system::fillSecureUniformFloat16(static_cast<platform::ml::Float16*>(rented.sourceNoise->dataPointer()),
                                                   static_cast<size_t>(noiseLength * noiseChannels), -1, 1);
    }

    auto* ids = static_cast<int32_t*>(rented.inputIds->dataPointer());
    // Zeroing the full length first matters because a recycled array still holds the previous
    // chunk's ids and mask.
    std::fill_n(ids, tokens, 0);
    std::copy_n(inputIds.begin(), usedIds, ids);
    auto* mask = static_cast<int32_t*>(rented.attentionMask->dataPointer());
    std::fill_n(mask, tokens, 0);
    std::fill_n(mask, usedIds, 1);
    std::fill_n(static_cast<float*>(rented.randomPhases->dataPointer()), noiseChannels, 0.0f);

    std::vector<platform::ml::DictionaryFeatureProvider::Entry> features{
        {"input_ids", *rented.inputIds},
        {"attention_mask", *rented.attentionMask},
        {"ref_s", *rented.referenceStyle},
        {"random_phases", *rented.randomPhases},
    };
    if (rented.sourceNoise) features.emplace_back("source_noise", *rented.sourceNoise);
    const platform::ml::DictionaryFeatureProvider input(std::move(features));

    // Only the model call is timed, not the input preparation or the output copy.
    const auto start = std::chrono::steady_clock::now();
    const platform::ml::DictionaryFeatureProvider output = kokoro.prediction(input);
    const double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const MultiArray* audio = output.multiArrayPointer("audio");
    // An empty "audio" output is treated like a missing one.
    if (audio == nullptr || audio->count() == 0) {
        throw TTSError::processingFailed("Failed to extract 'audio' output. Features: " +
                                         platform::foundation::describeList(output.featureNames()));
    }

    int64_t length = audio->count();
    // Worked example: 1000 audio samples with "pred_dur" predicting 800 keep 800. If the variant
    // is fiveSecond and 800 lies above guardSamples and below guardThreshold, guardSamples more
    // are cut from the end.
    if (const std::optional<int64_t> predicted = predictedSampleCount(output)) length = std::min(length, *predicted);
    const int64_t guardSamples = int64_t{TtsConstants::shortVariantGuardFrameCount} * TtsConstants::kokoroFrameSamples;
    const auto guardThreshold =
        static_cast<int64_t>(TtsConstants::shortVariantGuardThresholdSeconds * TtsConstants::audioSampleRate);
    if (variant == ModelNames::TTS::Variant::fiveSecond && length > guardSamples && length < guardThreshold) {
        length -= guardSamples;
    }
    length = std::max<int64_t>(length, 1);

    std::vector<float> samples(static_cast<size_t>(length));
    // The fast path covers dense float32 output only; any other type or layout is converted
    // element by element through value(i), in logical order.
    if (audio->dataType() == MultiArrayDataType::float32 && isDense(*audio)) {
        std::memcpy(samples.data(), audio->dataPointer(), samples.size() * sizeof(float));
    } else {
        for (int64_t i = 0; i < length; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(audio->value(i));
    }

    // Peak normalization would turn a NaN or an infinity into a whole chunk of full-scale noise.
    if (!std::all_of(samples.begin(), samples.end(), [](float sample) { return std::isfinite(sample); })) {
        throw TTSError::processingFailed("Non-finite 'audio' output for chunk: " + joinedWords(chunk.words));
    }
    // The range is only logged; a flat signal is reported as a warning, not an error.
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    if (*high - *low != 0) {
        logger().info(formatC("Audio range: [%.4f, %.4f]", *low, *high));
    } else {
        logger().warning("Prediction produced constant signal (min=max=" + platform::foundation::describe(*low) + ").");
    }
    // predictionTime is in seconds.
    return {std::move(samples), predictionTime};
}

}  // namespace tessaro
