/*
 * Runs Mandarin speech through three models in turn and decodes the result greedily. Samples are
 * placed in a fixed window for the preprocessor, whose mel features and length feed the encoder,
 * whose output feeds the CTC decoder head. The decoder's logits are made into a dense float32 [1,
 * T, V] array for ctcGreedyDecode. Each stage reads its output by name and throws
 * ASRError::processingFailed when it is absent. The stages share only the loaded models and the
 * window size, which no call changes.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcZhCnManager.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/text/CharacterProperties.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "speech/Shared/AudioConverter.h"

namespace tessaro {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Frame scores as a dense float32 [1, T, V] array: the logits themselves when they are one, else a
// copy of batch 0 read as 32-bit floats through the strides.
MultiArray denseFirstBatch(const MultiArray& logits) {
    const auto& shape = logits.shape();
    // Only a float32 array with batch 1 and dense strides is passed through uncopied, e.g. float32
    // [1, 50, V] laid out densely. Any other type, batch or layout is converted.
    if (logits.dataType() == MultiArrayDataType::float32 && shape[0] == 1 && logits.hasDenseStrides()) return logits;
    MultiArray frames({1, shape[1], shape[2]}, MultiArrayDataType::float32);
    float* values = frames.data<float>();
    // The first T·V linear values are batch 0 whatever the batch count, so later batches are never
    // read.
    const int64_t count = shape[1] * shape[2];
    // Row-major over [B, T, V], element (0, t, v) has the linear index t·V + v.
    for (int64_t i = 0; i < count; ++i) values[i] = static_cast<float>(logits.value(i));
    return frames;
}

}  // namespace

CtcZhCnManager::CtcZhCnManager(Models models, int maxAudioSamples, int sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {}

CtcZhCnManager CtcZhCnManager::load(bool useInt8Encoder,
                                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
    // Neither force nor both encoders is asked for, so a bundle already complete in the default
    // cache is not fetched again; the folder returned is the one loaded.
    const auto folder = Models::download(std::nullopt, useInt8Encoder, false, false, progressHandler);
    return CtcZhCnManager(Models::load(folder, useInt8Encoder, configuration, progressHandler), defaultMaxAudioSamples,
                          defaultSampleRate);
}

std::string CtcZhCnManager::transcribe(const std::vector<float>& audio, std::optional<size_t> audioLength) const {
    const MelOutput mel = runPreprocessor(audio, audioLength.value_or(audio.size()));
    // The order is fixed: each stage consumes the previous stage's output.
    return greedyCtcDecode(runCtcDecoder(runEncoder(mel)));
}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioURL) const {
    const std::vector<float> samples = AudioConverter(static_cast<double>(sampleRate_)).resampleAudioFile(audioURL);
    // Every converted sample counts as valid, and the window cut in runPreprocessor still applies.
    return transcribe(samples, samples.size());
}

CtcZhCnManager::MelOutput CtcZhCnManager::runPreprocessor(const std::vector<float>& audio, size_t audioLength) const {
    // The window is zero-filled, so a short input is padded and a long one cut to the window.
    MultiArray signal({1, maxAudioSamples_}, MultiArrayDataType::float32);
    // The signal is [1, maxAudioSamples_], so the window equals maxAudioSamples_, e.g. 240000.
    const auto window = static_cast<size_t>(signal.count());
    // With 300000 samples only the first 240000 are copied; with 100000 the rest of the window
    // stays zero.
    std::copy_n(audio.begin(), std::min(audio.size(), window), signal.data<float>());
    MultiArray length({1}, MultiArrayDataType::int32);
    // The reported length is capped at the window: an audioLength of 300000 becomes 240000.
    length.data<int32_t>()[0] = static_cast<int32_t>(std::min(audioLength, window));

    const auto output =
        models_.preprocessor.prediction(DictionaryFeatureProvider{{"audio_signal", signal}, {"audio_length", length}});
    auto mel = output.multiArray("mel");
    auto melLength = output.multiArray("mel_length");
    // Both outputs are needed because the encoder takes the mel and its length together.
    if (!mel || !melLength) {
        throw ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output");
    }
    return {std::move(*mel), std::move(*melLength)};
}

MultiArray CtcZhCnManager::runEncoder(const MelOutput& mel) const {
    const auto output =
        models_.encoder.prediction(DictionaryFeatureProvider{{"audio_signal", mel.mel}, {"length", mel.melLength}});
    auto encoded = output.multiArray("encoder_output");
    if (!encoded) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");
    return std::move(*encoded);
}

MultiArray CtcZhCnManager::runCtcDecoder(const MultiArray& encoderOutput) const {
    const auto output = models_.decoder.prediction(DictionaryFeatureProvider{{"encoder_output", encoderOutput}});
    auto logits = output.multiArray("ctc_logits");
    if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");
    return std::move(*logits);
}

std::string CtcZhCnManager::greedyCtcDecode(const MultiArray& logits) const {
    const auto& shape = logits.shape();
    // Only the rank and a batch of at least one are checked; T and V are taken from the shape as
    // they are.
    if (shape.size() != 3 || shape[0] < 1) {
        throw ASRError::processingFailed("Unexpected ctc_logits shape " + platform::foundation::describeList(shape) +
                                         ", expected [1, T, V]");
    }
    // Special tokens the decoder emits keep their text; only the ends are trimmed.
    const std::string text = ctcGreedyDecode(denseFirstBatch(logits), models_.vocabulary, models_.blankId);
    // This also removes line breaks at the ends, which decodeCtcTokenIds leaves in place.
    return std::string(platform::text::trimmed(text, platform::text::ScalarSet::whitespacesAndNewlines));
}

}  // namespace tessaro
