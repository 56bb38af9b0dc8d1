/*
 * Runs one synthesis from a prepared frontend fixture through four models in order. A prefill runs
 * over the prompt embeddings, then a decode loop samples speech tokens until a stop token or the
 * token budget. A flow model turns the prompt and generated tokens into mel frames, and a vocoder
 * turns the new frames into samples. synthesize sets that order and times each stage; the run*
 * methods pack the models' fixed-shape inputs and check their outputs. Decode caches rotate
 * through three key/value pairs, and the useOutputBackings_ flag decides whether the model writes
 * its outputs into arrays allocated here or its fresh outputs are copied in.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3Synthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Float16.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3RasSampler.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"

namespace tessaro {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using C = CosyVoice3Constants;

namespace {

using SynthClock = std::chrono::steady_clock;

double cosySecondsSince(SynthClock::time_point start) {
    return std::chrono::duration<double>(SynthClock::now() - start).count();
}

MultiArray cacheArray() {
    return MultiArray({C::numLayers, 1, C::kvHeads, C::kvMaxLength, C::headDim}, MultiArrayDataType::float32);
}

// The value is truncated to 32 bits.
MultiArray int32Scalar(int64_t value) {
    MultiArray array({1}, MultiArrayDataType::int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// Element 0 of an integer output, given as an array or as a number.
std::optional<int64_t> firstInteger(const DictionaryFeatureProvider& result, const std::string& name) {
    const auto value = result.featureValue(name);
    if (!value) return std::nullopt;
    if (const auto* array = value->multiArrayPointer()) {
        // An empty array counts as missing, so the caller reports the output as absent instead of
        // reading past the end.
        if (array->count() < 1) return std::nullopt;
        return static_cast<int64_t>(array->value(0));
    }
    return value->int64Value();
}

// Requests the loaders guarantee are checked here too: the models' fixed shapes are written from
// them without further bounds.
void checkRequest(const CosyVoice3FrontendFixture& fixture) {
    // With tPre = 0, sliceLastStepLogits would read position -1. Above prefillLength, the copy in
    // runPrefill would overrun its [1, prefillLength, embedDim] array.
    if (fixture.tPre < 1 || fixture.tPre > C::prefillLength) throw CosyVoice3Error::prefillTooLong(fixture.tPre);
    if (static_cast<int64_t>(fixture.spkEmbedding.size()) != C::speakerEmbeddingDim) {
        throw CosyVoice3Error::invalidShape("spkEmbedding holds " + std::to_string(fixture.spkEmbedding.size()) +
                                            " values, expected " + std::to_string(C::speakerEmbeddingDim));
    }
    // Example: tPre = 3 needs at least 3 x embedDim values; any extra values are ignored.
    const int64_t rows = fixture.tPre * C::embedDim;
    if (static_cast<int64_t>(fixture.lmInputEmbeds.size()) < rows) {
        throw CosyVoice3Error::invalidShape("lmInputEmbeds holds " + std::to_string(fixture.lmInputEmbeds.size()) +
                                            " values, fewer than tPre x 896 = " + std::to_string(rows));
    }
    // Frames are clamped the same way runFlow clamps them, so only the values runFlow copies are
    // required. A negative frame count requires none.
    const int64_t mel = std::clamp<int64_t>(fixture.promptMelFrames, 0, C::hiftMaxFrames) * C::melBins;
    if (static_cast<int64_t>(fixture.promptMel.size()) < mel) {
        throw CosyVoice3Error::invalidShape("promptMel holds " + std::to_string(fixture.promptMel.size()) +
                                            " values, fewer than min(promptMelFrames, 500) x 80 = " + std::to_string(mel));
    }
}

}  // namespace

namespace cosyvoice3 {

// Takes row tPre - 1, the last prompt position. For example, tPre = 12 reads index 11 for each of
// the vocab entries.
std::vector<float> sliceLastStepLogits(const MultiArray& logits, int64_t tPre, int64_t vocab) {
    std::vector<float> out(static_cast<size_t>(vocab));
    for (int64_t i = 0; i < vocab; ++i) out[static_cast<size_t>(i)] = static_cast<float>(logits.value({0, tPre - 1, i}));
    return out;
}

void readLogits(const MultiArray& from, std::span<float> into) {
    const auto count = static_cast<int64_t>(into.size());
    const auto& strides = from.strides();
    const int64_t stride = strides.empty() ? 1 : strides.back();
    // The bounds test uses the last element the strided read touches: with count 3 and stride 2,
    // elements 0, 2 and 4 are read, so storage must hold more than 4 elements.
    if (from.dataType() != MultiArrayDataType::float32 || stride < 1 ||
        (count > 0 && (count - 1) * stride >= from.storageElementCount())) {
        throw CosyVoice3Error::predictionFailed("decode: speech_logits is not float32 [.., " + std::to_string(count) +
                                                "], got shape=" + describeShape(from.shape()));
    }
    const float* data = from.data<float>();
    // A dense last axis is read with one block copy instead of the strided loop.
    if (stride == 1) {
        std::memcpy(into.data(), data, into.size() * sizeof(float));
        return;
    }
    for (int64_t i = 0; i < count; ++i) into[static_cast<size_t>(i)] = data[i * stride];
}

void copyKvOutput(const MultiArray& source, MultiArray& into, const char* name) {
    if (source.dataType() != into.dataType()) {
        throw CosyVoice3Error::predictionFailed(std::string("decode ") + name + ": dtype mismatch " +
                                                std::to_string(rawValue(source.dataType())) + " vs " +
                                                std::to_string(rawValue(into.dataType())));
    }
    // Only the shapes may differ. With equal counts, a differently shaped source is viewed from
    // offset 0 with into's shape and dense strides.
    if (source.count() != into.count()) {
        throw CosyVoice3Error::predictionFailed(std::string("decode ") + name + ": count mismatch " +
                                                std::to_string(source.count()) + " vs " + std::to_string(into.count()));
    }
    // Through the strides: a model output need not be dense.
    platform::ml::copyElements(source.shape() == into.shape() ? source
                                                              : MultiArray::view(source, 0, into.shape(),
                                                                                 MultiArray::denseStrides(into.shape())),
                               into);
}

}  // namespace cosyvoice3

// Arrays for one synthesize call, reused by every decode step. logits is the output backing for
// the fast path, and stepLogits is the flat copy the sampler reads.
struct CosyVoice3Synthesizer::DecodeBuffers {
    MultiArray logits{{1, 1, C::speechVocab}, MultiArrayDataType::float32};
    MultiArray curLen{{1}, MultiArrayDataType::int32};
    MultiArray inputsEmbeds{{1, 1, C::embedDim}, MultiArrayDataType::float32};
    std::vector<float> stepLogits = std::vector<float>(static_cast<size_t>(C::speechVocab), 0.0f);
};

CosyVoice3Synthesizer::CosyVoice3Synthesizer(CosyVoice3Models models,
                                             std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings)
    : logger_("com.tessaro.tts", "CosyVoice3Synthesizer"), models_(std::move(models)), embeddings_(std::move(embeddings)) {}

CosyVoice3SynthesisResult CosyVoice3Synthesizer::synthesize(const CosyVoice3FrontendFixture& fixture,
                                                            const CosyVoice3ParityOptions& options) {
    const auto promptCount = static_cast<int64_t>(fixture.promptSpeechIds.size());
    // If the prompt filled every flow slot, there would be no room for even the first token, so
    // room below is at least 1.
    if (promptCount >= C::flowTotalTokens) throw CosyVoice3Error::sequenceTooLong(promptCount);
    checkRequest(fixture);

    // A new sampler is made for each call, so the same seed and fixture give the same tokens. With
    // replay on, the fixture's decodedTokens are returned before any random draw.
    CosyVoice3RasSampler sampler(C::topP, C::topK, C::rasWindow, C::rasTauR, C::speechVocab, options.seed);
    if (options.replayDecodedTokens) sampler.seedTokens(fixture.decodedTokens);

    auto start = SynthClock::now();
    Prefill prefill = runPrefill(fixture);
    const double prefillSeconds = cosySecondsSince(start);

    DecodeBuffers buffers;
    // The prefill's pair feeds the first step; the two others are made when a step first needs
    // them (a short run never pays for 18 MiB it does not touch).
    std::optional<KvPair> pairs[3] = {prefill.cache, std::nullopt, std::nullopt};
    // These are indices into pairs. Each step reads pairs[input] and writes pairs[output]; after a
    // kept token they rotate. For example, (0, 1, 2) becomes (1, 2, 0), then (2, 0, 1), so the
    // pair just written feeds the next step, and pairs[0] becomes an output from the third step
    // on.
    int input = 0, output = 1, spare = 2;

    // The first token comes from the prefill logits with no history and costs no decode step.
    const auto first = sampler.sample(cosyvoice3::sliceLastStepLogits(prefill.logits, fixture.tPre, C::speechVocab), {});
    // A stop token here leaves nothing to vocode, so the call throws instead of returning empty
    // audio.
    if (C::stopRange.contains(first)) {
        logger_.info("First token " + std::to_string(first) + " is a stop token; no speech generated");
        throw CosyVoice3Error::predictionFailed("LLM produced no speech tokens");
    }
    std::vector<int32_t> decoded = {first};
    start = SynthClock::now();

    const int64_t room = C::flowTotalTokens - promptCount;
    // A missing or non-positive maxNewTokens leaves room as the only limit. For example, room 200
    // and maxNewTokens 50 give a budget of 50. The budget includes the first token, so at most
    // budget - 1 decode steps run.
    const int64_t budget =
        (!options.maxNewTokens || *options.maxNewTokens < 1) ? room : std::min(*options.maxNewTokens, room);
    bool finishedOnEos = false;
    int64_t steps = budget - 1;
    for (int64_t s = 0; s + 1 < budget; ++s) {
        // Output pairs are created on first use: pairs[1] at step 0 and pairs[2] at step 1. A run
        // that stops at step 0 never allocates the third pair.
        if (!pairs[output]) pairs[output] = KvPair{cacheArray(), cacheArray()};
        // curLen is the position of the token fed in. With tPre = 12, step 0 feeds the first token
        // at position 12.
        runDecodeStep(buffers, decoded.back(), fixture.tPre + s, *pairs[input], *pairs[output]);
        const int32_t token = sampler.sample(buffers.stepLogits, decoded);
        // The stop token is not appended, so decoded holds only speech tokens for the flow model.
        // steps counts this final decode call.
        if (C::stopRange.contains(token)) {
            logger_.info("EOS at step " + std::to_string(s + 1) + " (token=" + std::to_string(token) + ")");
            finishedOnEos = true;
            steps = s + 1;
            break;
        }
        decoded.push_back(token);
        std::tie(input, output, spare) = std::tuple(output, spare, input);
    }
    const double decodeSeconds = cosySecondsSince(start);
    const auto generated = static_cast<int64_t>(decoded.size());
    // Each token yields two mel frames, so the estimate is generated x 2 x hiftSamplesPerFrame
    // samples divided by sampleRate. For example, 100 tokens give 200 frames.
    if (!finishedOnEos) {
        logger_.warning("LLM-Decode budget exhausted: " + std::to_string(generated) + " generated tokens / " +
                        std::to_string(budget) + " cap (no EOS observed). Output truncated at ~" +
                        platform::foundation::formatC("%.1f", static_cast<double>(generated * 2 * C::hiftSamplesPerFrame) /
                                                                  static_cast<double>(C::sampleRate)) +
                        "s of audio. The 250-token Flow input is a structural cap; split long phrases at clause "
                        "boundaries (\uFF0C \u3002) to work around.");
    }

    start = SynthClock::now();
    // The flow model gets the prompt tokens followed by the generated ones. Their total fits in
    // flowTotalTokens because the budget never exceeds room.
    const FlowOutput flow =
        runFlow(fixture.promptSpeechIds, decoded, fixture.promptMel, fixture.promptMelFrames, fixture.spkEmbedding);
    const double flowSeconds = cosySecondsSince(start);

    start = SynthClock::now();
    // The new frames start after the prompt mel frames that the flow model reports, and two frames
    // are requested per generated token. runHiFT trims this count to what the mel array holds.
    std::vector<float> samples = runHiFT(flow.mel, flow.numPromptMel, 2 * generated);
    const double hiftSeconds = cosySecondsSince(start);

    // steps excludes the first token, which came from the prefill. Zero steps or zero elapsed time
    // report a rate of 0.
    const double rate = steps > 0 && decodeSeconds > 0 ? static_cast<double>(steps) / decodeSeconds : 0.0;
    logger_.info(platform::foundation::formatC(
        "STAGES prefill=%.3fs decode=%.3fs(%d steps, %.2f tok/s) flow=%.3fs hift=%.3fs", prefillSeconds, decodeSeconds,
        static_cast<int>(steps), rate, flowSeconds, hiftSeconds));

    CosyVoice3SynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = C::sampleRate;
    result.generatedTokenCount = generated;
    result.decodedTokens = std::move(decoded);
    result.finishedOnEos = finishedOnEos;
    return result;
}

CosyVoice3Synthesizer::Prefill CosyVoice3Synthesizer::runPrefill(const CosyVoice3FrontendFixture& fixture) const {
    // Only the first tPre rows are written, and input_len carries tPre.
    MultiArray embeds({1, C::prefillLength, C::embedDim}, MultiArrayDataType::float32);
    float* rows = embeds.data<float>();
    std::copy_n(fixture.lmInputEmbeds.begin(), fixture.tPre * C::embedDim, rows);
    const DictionaryFeatureProvider inputs{{"inputs_embeds", FeatureValue(embeds)},
                                           {"input_len", FeatureValue(int32Scalar(fixture.tPre))}};
    const auto result = models_.prefill.prediction(inputs);
    auto logits = result.multiArray("speech_logits");
    auto k = result.multiArray("kv_k");
    auto v = result.multiArray("kv_v");
    // All three outputs are required. The key/value pair is copied into pairs[0] for the first
    // decode step.
    if (!logits || !k || !v) throw CosyVoice3Error::predictionFailed("prefill: missing outputs");
    return Prefill{std::move(*logits), {std::move(*k), std::move(*v)}};
}

void CosyVoice3Synthesizer::runDecodeStep(DecodeBuffers& buffers, int32_t token, int64_t curLen, const KvPair& input,
                                          KvPair& output) {
    // copyEmbedding throws for a token id outside the table.
    embeddings_->copyEmbedding(token, buffers.inputsEmbeds);
    buffers.curLen.data<int32_t>()[0] = static_cast<int32_t>(curLen);
    const DictionaryFeatureProvider inputs{{"inputs_embeds", FeatureValue(buffers.inputsEmbeds)},
                                           {"cur_len", FeatureValue(buffers.curLen)},
                                           {"kv_k", FeatureValue(input.k)},
                                           {"kv_v", FeatureValue(input.v)}};
    // Fast path: the model writes the key/value outputs and the logits directly into output and
    // buffers.logits, skipping the copies below.
    if (useOutputBackings_.load()) {
        platform::ml::PredictionOptions backed;
        backed.outputBackings = {{"kv_k_out", output.k}, {"kv_v_out", output.v}, {"speech_logits", buffers.logits}};
        bool accepted = true;
        try {
            models_.decode.prediction(inputs, backed);
        } catch (const std::exception& error) {
            accepted = false;
            useOutputBackings_.store(false);
            logger_.warning(std::string("LLM-Decode outputBackings rejected (") + describeError(error) +
                            "); switching to fresh-alloc fallback for the rest of the run");
        }
        if (accepted) {
            cosyvoice3::readLogits(buffers.logits, buffers.stepLogits);
            // exchange makes the success message appear only once, even across calls.
            if (!loggedFastPath_.exchange(true)) {
                logger_.info("LLM-Decode outputBackings accepted; double-buffered AR loop active");
            }
            return;
        }
    }
    // Fallback: the model returns fresh outputs, which are copied into output so the rotation in
    // synthesize works the same on both paths.
    const auto result = models_.decode.prediction(inputs);
    const MultiArray* logits = result.multiArrayPointer("speech_logits");
    const MultiArray* k = result.multiArrayPointer("kv_k_out");
    const MultiArray* v = result.multiArrayPointer("kv_v_out");
    if (!logits || !k || !v) throw CosyVoice3Error::predictionFailed("decode: missing speech_logits / kv_k_out / kv_v_out");
    cosyvoice3::copyKvOutput(*k, output.k, "kv_k_out");
    cosyvoice3::copyKvOutput(*v, output.v, "kv_v_out");
    cosyvoice3::readLogits(*logits, buffers.stepLogits);
}

CosyVoice3Synthesizer::FlowOutput CosyVoice3Synthesizer::runFlow(std::span<const int32_t> promptSpeechIds,
                                                                 std::span<const int32_t> decodedTokens,
                                                                 std::span<const float> promptMel, int64_t promptMelFrames,
                                                                 std::span<const float> spkEmbedding) const {
    const auto n = static_cast<int64_t>(promptSpeechIds.size());
    const auto m = static_cast<int64_t>(decodedTokens.size());
    // For example, with n = 30, m = flowTotalTokens - 29 is one token too many.
    if (n + m > C::flowTotalTokens) throw CosyVoice3Error::sequenceTooLong(n + m);
    // Prompt tokens fill slots 0 to n - 1, and the generated tokens follow from slot n; slots from
    // n + m on are not written here.
    MultiArray tokens({1, C::flowTotalTokens}, MultiArrayDataType::int32);
    std::copy(promptSpeechIds.begin(), promptSpeechIds.end(), tokens.data<int32_t>());
    std::copy(decodedTokens.begin(), decodedTokens.end(), tokens.data<int32_t>() + n);
    // The prompt mel is copied frame by frame into a [hiftMaxFrames, melBins] layout; frames past
    // the clamped count are not written.
    MultiArray feat({1, C::hiftMaxFrames, C::melBins}, MultiArrayDataType::float32);
    const int64_t frames = std::clamp<int64_t>(promptMelFrames, 0, C::hiftMaxFrames);
    std::copy_n(promptMel.begin(), frames * C::melBins, feat.data<float>());
    MultiArray embedding({1, C::speakerEmbeddingDim}, MultiArrayDataType::float32);
    std::copy(spkEmbedding.begin(), spkEmbedding.end(), embedding.data<float>());

    const DictionaryFeatureProvider inputs{{"token_total", FeatureValue(tokens)},
                                           {"num_prompt_tokens", FeatureValue(int32Scalar(n))},
                                           {"prompt_feat", FeatureValue(feat)},
                                           {"embedding", FeatureValue(embedding)}};
    const auto result = models_.flow.prediction(inputs);
    auto mel = result.multiArray("mel");
    // num_prompt_mel is accepted as either an array or a number.
    const auto numPromptMel = firstInteger(result, "num_prompt_mel");
    if (!mel || !numPromptMel) throw CosyVoice3Error::predictionFailed("flow: missing outputs");
    return FlowOutput{std::move(*mel), *numPromptMel};
}

std::vector<float> CosyVoice3Synthesizer::runHiFT(const MultiArray& fullMel, int64_t newMelStart,
                                                  int64_t newMelFrames) const {
    const auto& shape = fullMel.shape();
    // The flow mel is read as [1, bins, frames], so axis 2 counts frames. An array with fewer than
    // three axes falls back to hiftMaxFrames.
    const int64_t available = shape.size() >= 3 ? shape[2] : C::hiftMaxFrames;
    // newMelStart may equal available, which leaves zero frames instead of raising an error.
    if (newMelStart < 0 || newMelStart > available) {
        throw CosyVoice3Error::invalidShape("runHiFT: newMelStart=" + std::to_string(newMelStart) + " out of range [0, " +
                                            std::to_string(available) + "]");
    }
    // Example: available 300, start 120 and newMelFrames 240 give min(240, 180, hiftMaxFrames). A
    // negative request gives 0.
    const int64_t frames = std::max<int64_t>(0, std::min({newMelFrames, available - newMelStart, C::hiftMaxFrames}));
    const auto type = fullMel.dataType();
    if (type != MultiArrayDataType::float16 && type != MultiArrayDataType::float32) {
        throw CosyVoice3Error::predictionFailed("runHiFT: unexpected Flow mel dtype " + std::to_string(rawValue(type)) +
                                                " (expected fp16 or fp32)");
    }
    MultiArray mel({1, C::melBins, C::hiftMaxFrames}, MultiArrayDataType::float32);
    float* out = mel.data<float>();
    // With fewer than three axes, no bins are copied; more than melBins bins are cut to melBins.
    const int64_t bins = shape.size() >= 3 ? std::min<int64_t>(shape[1], C::melBins) : 0;
    for (int64_t b = 0; b < bins && frames > 0; ++b) {
        for (int64_t j = 0; j < frames; ++j) {
            // storageOffset follows the array's strides, so a non-dense flow output is read
            // element by element; fp16 values are widened to float.
            const int64_t offset = fullMel.storageOffset({0, b, newMelStart + j});
            const float value = type == MultiArrayDataType::float32
                                    ? fullMel.data<float>()[offset]
                                    : static_cast<float>(fullMel.data<platform::ml::Float16>()[offset]);
            // A NaN or infinity would reach the vocoder and come out as noise or silence.
            if (!std::isfinite(value)) {
                throw CosyVoice3Error::predictionFailed("flow: mel bin " + std::to_string(b) + " frame " +
                                                        std::to_string(newMelStart + j) + " is not finite");
            }
            // Frames are left-aligned in the fixed window, and num_valid_frames carries their
            // count.
            out[b * C::hiftMaxFrames + j] = value;
        }
    }
    const DictionaryFeatureProvider inputs{{"mel", FeatureValue(mel)},
                                           {"num_valid_frames", FeatureValue(int32Scalar(frames))}};
    const auto result = models_.hift.prediction(inputs);
    const MultiArray* audio = result.multiArrayPointer("audio");
    const auto length = firstInteger(result, "audio_length_samples");
    if (!audio || !length) throw CosyVoice3Error::predictionFailed("hift: missing outputs");
    // The reported length is bounded by what the array really holds.
    const auto& audioShape = audio->shape();
    // At rank 2 or more the audio is read as [1, samples]; otherwise it is read as a flat array.
    const int64_t held = audioShape.size() >= 2 ? audioShape[1] : audio->count();
    // A negative length gives no samples, and a length above held is cut to held.
    const int64_t count = std::clamp<int64_t>(*length, 0, held);
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t k = 0; k < count; ++k) {
        const auto sample = static_cast<float>(audioShape.size() >= 2 ? audio->value({0, k}) : audio->value(k));
        if (!std::isfinite(sample)) {
            throw CosyVoice3Error::predictionFailed("hift: audio sample " + std::to_string(k) + " is not finite");
        }
        samples[static_cast<size_t>(k)] = sample;
    }
    return samples;
}

}  // namespace tessaro
