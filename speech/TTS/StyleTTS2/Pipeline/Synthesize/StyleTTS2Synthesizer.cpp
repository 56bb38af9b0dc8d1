/*
 * Runs the StyleTTS2 stage models in a fixed order to turn token ids and a reference mel into
 * audio. synthesize first checks its inputs. It then chains the text encoder, BERT, the reference
 * encoder and the diffusion sampler to get a blended style, and the duration predictor to get
 * frame counts per token. The glue ops stretch token features to frames for the F0/noise/harmonic
 * stage and the two decoder stages. Each run helper builds named inputs, calls predict so that
 * runtime failures carry the stage name, and checks output counts or shapes before flattening.
 * Stages with several outputs are read by sorted output name, so each output's position depends on
 * the names the model declares.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2MultiArray.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

namespace tessaro {

using platform::foundation::describeList;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using StyleArrays = StyleTTS2MultiArray;

namespace {

// Mel bins per reference frame. referenceMel must hold this many values times referenceMelFrames,
// or makeFloat32 throws.
constexpr int styleMelBins = StyleTTS2Constants::melNMels;
// The channel count of decoder_pre's output, which decoder_upsample is fed with. runDecoderPre
// rejects any other count.
constexpr int styleDecoderChannels = 512;
// The number of auxiliary Gaussian noise rows given to the sampler as noises_aux, each styleDim
// values long.
constexpr int styleAuxNoiseRows = 4;

// The output a single-output stage reads: the one declared first.
MultiArray styleSingleOutput(const Model& model, const DictionaryFeatureProvider& result, const std::string& stage) {
    const auto& outputs = model.modelDescription().outputs;
    // An empty output list and an absent value both end as inferenceFailed rather than a null
    // dereference.
    const MultiArray* array = outputs.empty() ? nullptr : result.multiArrayPointer(outputs.front().name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return *array;
}

// A multi-output stage's outputs by the ascending order of their declared names.
std::vector<MultiArray> styleOrderedOutputs(const Model& model, const DictionaryFeatureProvider& result,
                                            const std::string& stage, size_t expectedCount) {
    // Sorting fixes each output's index whatever order the model declares them in. Callers pick
    // outputs by position: for example, runBert reads [0] as the duration embedding and [1] as the
    // encoder output.
    const std::vector<std::string> names = StyleTTS2Synthesizer::orderedOutputs(model);
    if (names.size() != expectedCount) {
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expectedCount) + " outputs, got " + std::to_string(names.size()));
    }
    std::vector<MultiArray> arrays;
    for (const auto& name : names) {
        const MultiArray* array = result.multiArrayPointer(name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(*array);
    }
    return arrays;
}

// The channel count of an output laid out as channels x `length`; an output that does not split
// into whole rows breaks the stage's contract.
int styleChannels(const MultiArray& output, int length, const std::string& stage) {
    // For example, 1536 values with length 12 give 128 channels, while 1537 values throw. Callers
    // pass a token or padded count, which synthesize keeps nonzero by rejecting empty token lists.
    if (output.count() % length != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, "a multiple of " + std::to_string(length) + " values",
                                                 describeList(output.shape()));
    }
    return static_cast<int>(output.count() / length);
}

bool styleAllFinite(std::span<const float> values) {
    return std::ranges::all_of(values, [](float value) { return std::isfinite(value); });
}

// A NaN or infinity in a style or in the audio would come out as silence, noise or clipping
// reported as success.
void styleRequireFinite(std::span<const float> values, const std::string& stage, const std::string& what) {
    if (!styleAllFinite(values)) {
        throw StyleTTS2Error::inferenceFailed(stage, what + " holds values that are not finite numbers");
    }
}

void styleRequireCount(const MultiArray& output, int64_t count, const std::string& stage, std::string expected) {
    // Only the total element count is compared, so an output with the right number of values in
    // another shape passes. expected is just the text that goes into the error.
    if (output.count() != count) {
        throw StyleTTS2Error::invalidTensorShape(stage, std::move(expected), describeList(output.shape()));
    }
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const Model& model) {
    std::vector<std::string> names = model.modelDescription().outputNames();
    // Plain byte-wise string order, so an uppercase name sorts before a lowercase one.
    std::sort(names.begin(), names.end());
    return names;
}

DictionaryFeatureProvider StyleTTS2Synthesizer::predict(const Model& model, const platform::ml::FeatureProvider& provider,
                                                        const std::string& stage) {
    // Any std::exception from the runtime is rethrown tagged with the stage name. Exceptions of
    // other types pass through unchanged.
    try {
        return model.prediction(provider);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, describeError(error));
    }
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                                    int referenceMelFrames, float alpha, float beta,
                                                    uint64_t noiseSeed) const {
    // Every stage divides by the token count.
    if (tokenIds.empty()) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
    // Inputs longer than the largest bucket have no BERT or sampler model. The count is clamped to
    // INT_MAX only so that the error can carry it as an int.
    constexpr auto largestBucket = static_cast<size_t>(StyleTTS2Constants::bucketTokenSizes.back());
    if (tokenIds.size() > largestBucket) {
        throw StyleTTS2Error::noBucketAvailable(static_cast<int>(std::min<size_t>(tokenIds.size(), INT_MAX)));
    }
    // Checked before any model is fetched or run, so a bad reference fails early with its own
    // error kind.
    if (!styleAllFinite(referenceMel)) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference mel holds values that are not finite numbers");
    }
    const int realN = static_cast<int>(tokenIds.size());
    // BERT and the sampler take token arrays padded to paddedT. Inputs up to defaultBertTokens use
    // that width; longer ones use the width resolveBucket returns for realN.
    const int paddedT = realN <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                                       : StyleTTS2ModelStore::resolveBucket(realN);

    const std::vector<float> tEn = runTextEncoder(tokenIds, realN);
    // Channel counts are output sizes divided by the token count. runTextEncoder has already
    // checked that this division is exact, as runBert does for bertDur with paddedT.
    const int tEnChannels = static_cast<int>(tEn.size()) / realN;
    const BertOutputs bert = runBert(tokenIds, realN, paddedT);
    const std::vector<float> refS = runRefEncoder(referenceMel, referenceMelFrames);
    const int bertDurChannels = static_cast<int>(bert.bertDur.size()) / paddedT;
    const std::vector<float> sPred = runFusedSampler(bert.bertDur, bertDurChannels, paddedT, refS, noiseSeed, realN);
    // s128 drives the duration and F0 stages, and ref128 drives both decoders.
    const auto style = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    const DurationOutputs duration = runDurationPredictor(bert.dEn, bert.dEnChannels, realN, style.s128);
    const std::vector<int> durations = StyleTTS2GlueOps::roundDurations(duration.logits);
    // roundDurations checks only the rank, so the token dimension is checked here. For example,
    // with 5 tokens, logits of shape [1, 6, 50] give 6 durations and throw.
    if (static_cast<int>(durations.size()) != realN) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(realN) + ", C]",
                                                 describeList(duration.logits.shape()));
    }
    // Every duration is at least 1, so totalFrames is at least realN. For example, durations {2,
    // 3} give totalFrames 5, with row 0 = 1 1 0 0 0 and row 1 = 0 0 1 1 1.
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    const int totalFrames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(realN) + " tokens \u2192 " + std::to_string(totalFrames) +
                 " frames");

    const int dChannels = static_cast<int>(duration.d.size()) / realN;
    // The duration output d is token-major (N x C), but matmulAligned needs channels x tokens,
    // hence the transpose. tEn is already channels x tokens.
    const std::vector<float> dT = StyleTTS2GlueOps::transposeLast2D(duration.d, realN, dChannels);
    // Each frame column takes the features of the token that owns that frame. With durations {2,
    // 3}, frames 0–1 repeat token 0's column and frames 2–4 repeat token 1's.
    std::vector<float> en = StyleTTS2GlueOps::matmulAligned(dT, dChannels, realN, alignment.matrix, totalFrames);
    std::vector<float> asr = StyleTTS2GlueOps::matmulAligned(tEn, tEnChannels, realN, alignment.matrix, totalFrames);
    // A compile-time switch. When it is on, both aligned streams are delayed by one frame.
    if constexpr (StyleTTS2Constants::applyHifiganAsrShift) {
        en = StyleTTS2GlueOps::hifiganShift(en, dChannels, totalFrames);
        asr = StyleTTS2GlueOps::hifiganShift(asr, tEnChannels, totalFrames);
    }

    const F0nHarOutputs curves = runFusedF0nHarSource(en, dChannels, totalFrames, style.s128);
    const std::vector<float> xPre = runDecoderPre(asr, tEnChannels, totalFrames, curves.f0, curves.n, style.ref128);
    // decoder_pre doubles the frame count, so the upsampler gets 2 * totalFrames frames of
    // styleDecoderChannels. runDecoderPre has checked exactly that count.
    std::vector<float> audio = runDecoderUpsample(xPre, styleDecoderChannels, 2 * totalFrames, style.ref128, curves.har);
    // Drops tailTrimSamples from the end. The trim is clamped, so audio shorter than that becomes
    // empty rather than underflowing.
    audio.resize(audio.size() - std::min<size_t>(audio.size(), StyleTTS2Constants::tailTrimSamples));
    // Checked after trimming, so non-finite samples that lie only in the trimmed tail do not fail
    // the call.
    styleRequireFinite(audio, "decoder_upsample", "audio");
    return audio;
}

std::vector<float> StyleTTS2Synthesizer::runTextEncoder(std::span<const int32_t> tokenIds, int realN) const {
    const std::string stage = "text_encoder";
    const Model model = store_->textEncoder();
    // The mask covers exactly realN positions because these tokens are not padded.
    // runDurationPredictor builds the same all-zero mask.
    const std::vector<float> mask(static_cast<size_t>(realN), 0.0f);
    // Held in a local so that a one-element span can point at it.
    const int32_t length = realN;
    const DictionaryFeatureProvider inputs{
        {"tokens", StyleArrays::makeInt32(tokenIds, {1, realN})},
        {"input_lengths", StyleArrays::makeInt32(std::span(&length, 1), {1})},
        {"text_mask", StyleArrays::makeFloat32(mask, {1, realN})},
    };
    const MultiArray output = styleSingleOutput(model, predict(model, inputs, stage), stage);
    styleChannels(output, realN, stage);
    return StyleArrays::extractFloats(output);
}

StyleTTS2Synthesizer::BertOutputs StyleTTS2Synthesizer::runBert(std::span<const int32_t> tokenIds, int realN,
                                                                int paddedT) const {
    const std::string stage = "bert";
    // The BERT model is chosen by token count, as the sampler's is.
    const Model model = store_->bertModel(realN);
    // Tokens are right-padded with zeros to paddedT. The mask is 1 on the realN real positions and
    // 0 on the padding, so 3 tokens with paddedT 8 give 1 1 1 0 0 0 0 0.
    std::vector<int32_t> tokens(static_cast<size_t>(paddedT), 0);
    std::copy(tokenIds.begin(), tokenIds.end(), tokens.begin());
    std::vector<int32_t> mask(static_cast<size_t>(paddedT), 0);
    std::fill_n(mask.begin(), realN, 1);
    const DictionaryFeatureProvider inputs{
        {"tokens", StyleArrays::makeInt32(tokens, {1, paddedT})},
        {"attention_mask", StyleArrays::makeInt32(mask, {1, paddedT})},
    };
    const auto outputs = styleOrderedOutputs(model, predict(model, inputs, stage), stage, 2);
    // The second output in name order is taken as d_en and must have rank 3 with paddedT last. The
    // first is the duration embedding. Renaming the model's outputs would swap these roles.
    const auto& encoderShape = outputs[1].shape();
    if (encoderShape.size() != 3 || encoderShape[2] != paddedT) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                 describeList(encoderShape));
    }
    styleChannels(outputs[0], paddedT, stage);
    BertOutputs result;
    result.bertDur = StyleArrays::extractFloats(outputs[0]);
    result.dEnChannels = static_cast<int>(encoderShape[1]);
    const std::vector<float> encoder = StyleArrays::extractFloats(outputs[1]);
    // Keeps only the first realN columns of each channel row, dropping the padded positions. For
    // example, with C=2, paddedT=4 and realN=3, it copies encoder[0..2] and encoder[4..6].
    result.dEn.resize(static_cast<size_t>(result.dEnChannels) * static_cast<size_t>(realN));
    for (size_t c = 0; c < static_cast<size_t>(result.dEnChannels); ++c) {
        const auto row = encoder.begin() + static_cast<ptrdiff_t>(c * static_cast<size_t>(paddedT));
        std::copy(row, row + realN, result.dEn.begin() + static_cast<ptrdiff_t>(c * static_cast<size_t>(realN)));
    }
    return result;
}

std::vector<float> StyleTTS2Synthesizer::runRefEncoder(std::span<const float> mel, int frames) const {
    const std::string stage = "ref_encoder";
    const Model model = store_->refEncoder();
    // The frame count is not checked here. makeFloat32 throws if mel does not hold styleMelBins *
    // frames values.
    const DictionaryFeatureProvider inputs{{"mel", StyleArrays::makeFloat32(mel, {1, 1, styleMelBins, frames})}};
    const MultiArray output = styleSingleOutput(model, predict(model, inputs, stage), stage);
    styleRequireCount(output, StyleTTS2Constants::styleDim, stage, std::to_string(StyleTTS2Constants::styleDim) + " values");
    std::vector<float> style = StyleArrays::extractFloats(output);
    styleRequireFinite(style, stage, "style");
    return style;
}

std::vector<float> StyleTTS2Synthesizer::runFusedSampler(std::span<const float> bertDur, int bertDurChannels,
                                                         int paddedT, std::span<const float> refS, uint64_t noiseSeed,
                                                         int tokenCount) const {
    const std::string stage = "fused_diffusion_sampler";
    const Model model = store_->samplerModel(tokenCount);
    constexpr int dim = StyleTTS2Constants::styleDim;
    // Both noise arrays come from one source seeded with noiseSeed, the initial draw first.
    // Reordering the draws would change which values each input gets for a given seed.
    StyleTTS2NoiseSource noise(noiseSeed);
    const std::vector<float> noiseInit = noise.nextGaussianArray(dim);
    const std::vector<float> noisesAux = noise.nextGaussianArray(styleAuxNoiseRows * dim);
    const DictionaryFeatureProvider inputs{
        {"noise_init", StyleArrays::makeFloat32(noiseInit, {1, 1, dim})},
        {"noises_aux", StyleArrays::makeFloat32(noisesAux, {styleAuxNoiseRows, 1, 1, dim})},
        {"embedding", StyleArrays::makeFloat32(bertDur, {1, paddedT, bertDurChannels})},
        {"features", StyleArrays::makeFloat32(refS, {1, dim})},
    };
    const MultiArray output = styleSingleOutput(model, predict(model, inputs, stage), stage);
    styleRequireCount(output, dim, stage, std::to_string(dim) + " values");
    std::vector<float> style = StyleArrays::extractFloats(output);
    styleRequireFinite(style, stage, "style");
    return style;
}

StyleTTS2Synthesizer::DurationOutputs StyleTTS2Synthesizer::runDurationPredictor(std::span<const float> dEn,
                                                                                 int dEnChannels, int realN,
                                                                                 std::span<const float> s) const {
    const std::string stage = "duration_predictor";
    const Model model = store_->durationPredictor();
    const std::vector<float> mask(static_cast<size_t>(realN), 0.0f);
    const DictionaryFeatureProvider inputs{
        {"d_en", StyleArrays::makeFloat32(dEn, {1, dEnChannels, realN})},
        {"s", StyleArrays::makeFloat32(s, {1, StyleTTS2Constants::refSplit})},
        {"text_mask", StyleArrays::makeFloat32(mask, {1, realN})},
    };
    const auto outputs = styleOrderedOutputs(model, predict(model, inputs, stage), stage, 2);
    styleChannels(outputs[0], realN, stage);
    // The first output is d (N x C), checked to split into realN rows. The logits are kept as an
    // array because roundDurations reads their shape.
    return {StyleArrays::extractFloats(outputs[0]), outputs[1]};
}

StyleTTS2Synthesizer::F0nHarOutputs StyleTTS2Synthesizer::runFusedF0nHarSource(std::span<const float> en, int enChannels,
                                                                               int totalFrames,
                                                                               std::span<const float> s) const {
    const std::string stage = "fused_f0n_har_source";
    const Model model = store_->fusedF0nHarSource();
    const DictionaryFeatureProvider inputs{
        {"en", StyleArrays::makeFloat32(en, {1, enChannels, totalFrames})},
        {"s", StyleArrays::makeFloat32(s, {1, StyleTTS2Constants::refSplit})},
    };
    // The three outputs are returned as f0, n and har in name order. Their sizes are not checked
    // here; the decoder stages shape their inputs from the lengths they receive.
    const auto outputs = styleOrderedOutputs(model, predict(model, inputs, stage), stage, 3);
    return {StyleArrays::extractFloats(outputs[0]), StyleArrays::extractFloats(outputs[1]), StyleArrays::extractFloats(outputs[2])};
}

std::vector<float> StyleTTS2Synthesizer::runDecoderPre(std::span<const float> asr, int asrChannels, int totalFrames,
                                                       std::span<const float> f0Pred, std::span<const float> nPred,
                                                       std::span<const float> ref) const {
    const std::string stage = "decoder_pre";
    const Model model = store_->decoderPre();
    const DictionaryFeatureProvider inputs{
        {"asr", StyleArrays::makeFloat32(asr, {1, asrChannels, totalFrames})},
        {"f0_pred", StyleArrays::makeFloat32(f0Pred, {1, static_cast<int64_t>(f0Pred.size())})},
        {"n_pred", StyleArrays::makeFloat32(nPred, {1, static_cast<int64_t>(nPred.size())})},
        {"ref", StyleArrays::makeFloat32(ref, {1, StyleTTS2Constants::refSplit})},
    };
    const MultiArray output = styleSingleOutput(model, predict(model, inputs, stage), stage);
    // decoder_pre must return twice the aligned frame count for each of styleDecoderChannels
    // channels.
    const int64_t frames = 2 * static_cast<int64_t>(totalFrames);
    styleRequireCount(output, styleDecoderChannels * frames, stage,
                      "[1, " + std::to_string(styleDecoderChannels) + ", " + std::to_string(frames) + "]");
    return StyleArrays::extractFloats(output);
}

std::vector<float> StyleTTS2Synthesizer::runDecoderUpsample(std::span<const float> xPre, int xPreChannels,
                                                            int xPreFrames, std::span<const float> ref,
                                                            std::span<const float> harSource) const {
    const std::string stage = "decoder_upsample";
    const Model model = store_->decoderUpsample();
    const DictionaryFeatureProvider inputs{
        {"x_pre", StyleArrays::makeFloat32(xPre, {1, xPreChannels, xPreFrames})},
        {"ref", StyleArrays::makeFloat32(ref, {1, StyleTTS2Constants::refSplit})},
        {"har_source", StyleArrays::makeFloat32(harSource, {1, 1, static_cast<int64_t>(harSource.size())})},
    };
    // The output is not count-checked here; synthesize trims it and checks that every sample is
    // finite.
    return StyleArrays::extractFloats(styleSingleOutput(model, predict(model, inputs, stage), stage));
}

}  // namespace tessaro
