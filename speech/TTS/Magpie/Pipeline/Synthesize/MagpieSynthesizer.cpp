#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/Float16.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/Magpie/LocalTransformer/MagpieLocalSampler.h"
#include "speech/TTS/Magpie/MagpieConstants.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpiePrefill.h"

namespace tessaro {

using platform::foundation::formatC;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Float16;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

using WallClock = std::chrono::steady_clock;

double secondsSince(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

// What the loop and the sampler assume of the constants, checked before any model runs.
void requireFittingConstants(const MagpieConstantsBundle& bundle, const std::vector<float>& speakerRow) {
    const MagpieModelConfig& config = bundle.config;
    const int64_t expected = static_cast<int64_t>(config.speakerContextLength) * config.dModel;
    if (static_cast<int64_t>(speakerRow.size()) != expected) {
        throw MagpieError::inferenceFailed("synthesize", "speaker embedding holds " +
                                                             std::to_string(speakerRow.size()) + " values, expected " +
                                                             std::to_string(expected));
    }
    if (static_cast<int64_t>(bundle.audioEmbeddings.size()) < config.numCodebooks) {
        throw MagpieError::inferenceFailed("synthesize", std::to_string(bundle.audioEmbeddings.size()) +
                                                             " audio embedding tables for " +
                                                             std::to_string(config.numCodebooks) + " codebooks");
    }
}

}  // namespace

MagpieSynthesizer::MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store) : store_(std::move(store)) {}

ChunkFrames MagpieSynthesizer::synthesizeFrames(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                                const MagpieSynthesisOptions& options) {
    const std::shared_ptr<const MagpieConstantsBundle> bundle = store_->constants();
    const std::shared_ptr<const MagpieLocalTransformerWeights> weights = store_->localTransformer();
    const platform::ml::Model textEncoder = store_->textEncoder();
    const platform::ml::Model decoderStep = store_->decoderStep();
    const MagpieModelConfig& config = bundle->config;
    const int speakerIndex = rawValue(speaker);
    if (speakerIndex < 0 || static_cast<size_t>(speakerIndex) >= bundle->speakerEmbeddings.size()) {
        throw MagpieError::invalidSpeakerIndex(speakerIndex);
    }
    const std::vector<float>& speakerRow = bundle->speakerEmbeddings[static_cast<size_t>(speakerIndex)];
    requireFittingConstants(*bundle, speakerRow);
    const int dModel = config.dModel;
    const MagpieLocalSampler sampler(MagpieLocalTransformer(*weights),
                                     std::shared_ptr<const MagpieLocalSampler::EmbeddingTables>(
                                         bundle, &bundle->audioEmbeddings));
    ChunkFrames result;

    const auto encoderStart = WallClock::now();
    auto [encoderOutput, encoderMask] = runTextEncoder(tokenized, MagpieConstants::maxTextLength, textEncoder);
    result.textEncoderSeconds = secondsSince(encoderStart);
    logger_.info("text_encoder done in " + formatC("%.0f", result.textEncoderSeconds * 1000) + "ms");

    const bool guidance = options.cfgScale != 1.0f;
    std::optional<std::pair<MultiArray, MultiArray>> unconditional;
    if (guidance) {
        unconditional = MagpiePrefill::makeUnconditional(encoderOutput.shape(), MagpieConstants::maxTextLength);
    }
    MagpieKvCache cache(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);
    std::optional<MagpieKvCache> uncondCache;
    if (guidance) uncondCache.emplace(config.numDecoderLayers, config.maxCacheLength, config.numHeads, config.headDim);

    const auto prefillStart = WallClock::now();
    const MagpiePrefill prefill(decoderStep);
    const std::vector<float> silentSpeaker(speakerRow.size(), 0.0f);
    const int context = config.speakerContextLength;
    if (store_->hasDecoderPrefill()) {
        const platform::ml::Model decoderPrefill = store_->decoderPrefill();
        prefill.prefillFast(decoderPrefill, speakerRow, context, dModel, encoderOutput, encoderMask, cache);
        if (guidance) {
            prefill.prefillFast(decoderPrefill, silentSpeaker, context, dModel, unconditional->first,
                                unconditional->second, *uncondCache);
        }
        result.prefillSeconds = secondsSince(prefillStart);
        logger_.info("Prefill done in " + formatC("%.2f", result.prefillSeconds) + "s (fast batched)");
    } else {
        prefill.prefill(speakerRow, context, dModel, encoderOutput, encoderMask, cache);
        if (guidance) {
            prefill.prefill(silentSpeaker, context, dModel, unconditional->first, unconditional->second, *uncondCache);
        }
        result.prefillSeconds = secondsSince(prefillStart);
        logger_.info("Prefill done in " + formatC("%.2f", result.prefillSeconds) + "s (slow loop)");
    }

    std::vector<int32_t> codes(static_cast<size_t>(config.numCodebooks), config.audioBosId);
    MagpieSamplerRng rng(options.seed);
    MultiArray audioEmbed({1, 1, dModel}, MultiArrayDataType::float32);
    MultiArray hiddenBacking({1, 1, dModel}, MultiArrayDataType::float16);
    std::optional<MultiArray> uncondBacking;
    if (guidance) uncondBacking.emplace(std::vector<int64_t>{1, 1, dModel}, MultiArrayDataType::float16);
    std::vector<float> hidden(static_cast<size_t>(dModel));
    std::vector<float> uncondHidden(static_cast<size_t>(dModel));
    std::vector<std::vector<int32_t>> frames;
    // Past the cache's last position the decoder would write outside it.
    const int freePositions = std::max(0, config.maxCacheLength - cache.position());
    const int requestedSteps = std::max(0, options.maxSteps);
    const int stepLimit = std::min(requestedSteps, freePositions);
    frames.reserve(static_cast<size_t>(stepLimit));
    int64_t decoderNanoseconds = 0;
    int64_t samplerNanoseconds = 0;
    const auto loopStart = WallClock::now();
    for (int step = 0; step < stepLimit; ++step) {
        fillAudioEmbed(audioEmbed, codes, bundle->audioEmbeddings, dModel);
        const auto stepStart = WallClock::now();
        runDecoderStep({audioEmbed, encoderOutput, encoderMask}, cache, hiddenBacking, dModel, decoderStep, hidden);
        if (guidance) {
            runDecoderStep({audioEmbed, unconditional->first, unconditional->second}, *uncondCache, *uncondBacking,
                           dModel, decoderStep, uncondHidden);
        }
        const auto sampleStart = WallClock::now();
        decoderNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(sampleStart - stepStart).count();
        std::optional<std::span<const float>> uncond;
        if (guidance) uncond = std::span<const float>(uncondHidden);
        codes = sampler.sample(hidden, uncond, step < options.minFrames, options, rng);
        samplerNanoseconds +=
            std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - sampleStart).count();
        const bool hasEos = std::find(codes.begin(), codes.end(), config.audioEosId) != codes.end();
        if (hasEos && step >= options.minFrames) {
            logger_.info("EOS at step " + std::to_string(step));
            result.finishedOnEos = true;
            break;
        }
        frames.push_back(codes);
    }
    if (!result.finishedOnEos && stepLimit < requestedSteps) {
        logger_.warning("Stopped after " + std::to_string(stepLimit) + " steps: maxSteps " +
                        std::to_string(requestedSteps) + " exceeds the " + std::to_string(freePositions) +
                        " cache positions left after the prefill");
    }
    if (frames.empty()) throw MagpieError::inferenceFailed("synthesize", "no audio frames generated");

    result.numFrames = static_cast<int>(frames.size());
    result.arLoopSeconds = secondsSince(loopStart);
    result.decoderStepSeconds = static_cast<double>(decoderNanoseconds) / 1e9;
    result.samplerSeconds = static_cast<double>(samplerNanoseconds) / 1e9;
    if (result.arLoopSeconds > 0) {
        const double count = result.numFrames;
        const double decoderMs = result.decoderStepSeconds * 1000;
        const double samplerMs = result.samplerSeconds * 1000;
        logger_.info("AR loop: " + std::to_string(result.numFrames) + " frames in " +
                     formatC("%.2f", result.arLoopSeconds) + "s (" + formatC("%.1f", count / result.arLoopSeconds) +
                     " fps) decoder=" + formatC("%.0f", decoderMs) + "ms (" + formatC("%.1f", decoderMs / count) +
                     "ms/step) sampler=" + formatC("%.0f", samplerMs) + "ms (" + formatC("%.1f", samplerMs / count) +
                     "ms/step)");
    }
    result.codebookRows.assign(static_cast<size_t>(config.numCodebooks), std::vector<int32_t>(frames.size()));
    for (size_t t = 0; t < frames.size(); ++t) {
        for (size_t c = 0; c < result.codebookRows.size(); ++c) result.codebookRows[c][t] = frames[t][c];
    }
    return result;
}

std::pair<MultiArray, MultiArray> MagpieSynthesizer::runTextEncoder(const MagpieTokenizedText& tokenized,
                                                                    int maxTextLen,
                                                                    const platform::ml::Model& model) const {
    MultiArray tokens({1, maxTextLen}, MultiArrayDataType::int32);
    MultiArray mask({1, maxTextLen}, MultiArrayDataType::float32);
    const auto length = static_cast<size_t>(maxTextLen);
    std::copy_n(tokenized.paddedIds.begin(), std::min(length, tokenized.paddedIds.size()), tokens.data<int32_t>());
    std::copy_n(tokenized.mask.begin(), std::min(length, tokenized.mask.size()), mask.data<float>());
    const DictionaryFeatureProvider outputs = model.prediction(DictionaryFeatureProvider{
        {"text_tokens", tokens},
        {"text_mask", mask},
    });
    const MultiArray* encoderOutput = outputs.multiArrayPointer("encoder_output");
    if (!encoderOutput) throw MagpieError::inferenceFailed("text_encoder", "missing encoder_output key");
    return {*encoderOutput, std::move(mask)};
}

void MagpieSynthesizer::runDecoderStep(const DecoderInputs& inputs, MagpieKvCache& cache, MultiArray& hiddenBacking,
                                       int dModel, const platform::ml::Model& model, std::vector<float>& hidden) const {
    DictionaryFeatureProvider features{
        {"audio_embed", inputs.audioEmbed},
        {"encoder_output", inputs.encoderOutput},
        {"encoder_mask", inputs.encoderMask},
    };
    cache.addInputs(features);
    bool backed = false;
    if (cache.useOutputBackings) {
        platform::ml::PredictionOptions options;
        cache.addOutputBackings(options.outputBackings);
        options.outputBackings.insert_or_assign(MagpieKvCache::decoderHiddenKey, hiddenBacking);
        try {
            model.prediction(features, options);
            cache.swapBackings();
            backed = true;
        } catch (const std::exception& error) {
            cache.useOutputBackings = false;
            logger_.debug("decoder_step outputBackings rejected (" + describeError(error) +
                          "); switching to fresh-alloc fallback for the rest of the run");
        }
    }
    if (!backed) {
        const DictionaryFeatureProvider outputs = model.prediction(features);
        cache.absorbOutputs(outputs);
        const MultiArray* output = outputs.multiArrayPointer(MagpieKvCache::decoderHiddenKey);
        if (!output) throw MagpieError::inferenceFailed("decoder_step", "missing hidden output key input");
        if (output->dataType() != MultiArrayDataType::float16 || output->count() != hiddenBacking.count()) {
            throw MagpieError::inferenceFailed(
                "decoder_step", "decoder hidden mismatch (dtype=" + std::to_string(rawValue(output->dataType())) +
                                    " count=" + std::to_string(output->count()) +
                                    " expected=" + std::to_string(hiddenBacking.count()) + ")");
        }
        platform::ml::copyElements(*output, hiddenBacking);
    }
    platform::ml::convertFloat16ToFloat(hiddenBacking.data<Float16>(), hidden.data(), static_cast<size_t>(dModel));
}

void MagpieSynthesizer::fillAudioEmbed(MultiArray& audioEmbed, std::span<const int32_t> codes,
                                       const std::vector<std::vector<float>>& tables, int dModel) {
    float* sum = audioEmbed.data<float>();
    std::fill_n(sum, dModel, 0.0f);
    const auto width = static_cast<size_t>(dModel);
    for (size_t c = 0; c < codes.size(); ++c) {
        const std::vector<float>& table = tables[c];
        const auto row = static_cast<size_t>(codes[c]) * width;
        if (codes[c] < 0 || row + width > table.size()) {
            throw MagpieError::inferenceFailed("synthesize", "code " + std::to_string(codes[c]) +
                                                                 " outside audio embedding table " + std::to_string(c));
        }
        for (size_t j = 0; j < width; ++j) sum[j] += table[row + j];
    }
    const float scale = 1.0f / static_cast<float>(codes.size());
    for (size_t j = 0; j < width; ++j) sum[j] *= scale;
}

}  // namespace tessaro
