/*
 * Implements a synthetic streaming Sortformer model for tests, together with the audio and checks
 * built around it. speakerTurns makes tone audio whose frequencies land in one quarter of the mel
 * bands per slot. The model function predictSortformer turns each chunk frame's 8 mel frames into
 * an embedding with frameSignature, and turns each cache row, FIFO row and chunk frame into slot
 * probabilities with signatureProbabilities. writeSortformerBundle registers that function under
 * the kind "sortformer" before writing a bundle, and the ModelOptions reach the function as bundle
 * parameters that bend its outputs away from their contract. expectSegmentsAtTurns then compares a
 * timeline's finalized segments with the turns.
 */
#include "tests/support/diarizer/SortformerModel.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/Float16.h"
#include "platform/ml/ModelDescription.h"
#include "platform/ml/MultiArray.h"
#include "speech/Repo.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::sortformer {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr int64_t melBands = SortformerConfig::melFeatures;
constexpr int64_t dims = SortformerConfig::preEncoderDims;
constexpr int64_t slots = SortformerConfig::numSpeakers;
constexpr int64_t melPerFrame = SortformerConfig::subsamplingFactor;
// With 128 bands there are 64 band pairs per mel frame, and 8 mel frames of 64 pairs fill the 512
// embedding values.
constexpr int64_t pairsPerMelFrame = melBands / 2;
constexpr float melLogFloor = 5.9604645e-8f;  // the front end's additive floor: silence is ln of it
// Summed mel power of a frame's loudest quarter below which the frame is silence: far above the
// floor of digital silence, far below a tone of amplitude 0.05 in any quarter.
constexpr double audiblePower = 1e-3;

// Slaney's mel scale, as the front end's filterbank uses it.
double slaneyMel(double hz) {
    // With this step, mel 15 sits at 1000 Hz and every 27 mels above it multiply the frequency by
    // 6.4. Below 1000 Hz the scale is linear, at 3 mels per 200 Hz.
    const double logStep = std::log(6.4) / 27.0;
    return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / logStep;
}

double slaneyHz(double mel) {
    const double logStep = std::log(6.4) / 27.0;
    return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp(logStep * (mel - 15.0));
}

// The flat values of a dense input array.
const float* denseFloats(const MultiArray& array) {
    // data<float>() is read as one flat block of rows, which only matches the elements when the
    // strides are dense, so strided inputs are refused.
    if (!array.hasDenseStrides()) throw std::runtime_error("the synthetic Sortformer model takes dense inputs");
    return array.data<float>();
}

int64_t inputLength(const FeatureProvider& input, const std::string& name) {
    return static_cast<int64_t>(requireArrayInput(input, name).value(0));
}

void appendProbabilities(std::vector<float>& predictions, std::span<const float> signature) {
    const auto row = signatureProbabilities(signature);
    predictions.insert(predictions.end(), row.begin(), row.end());
}

// Copies at most as many values as the array holds. When there are fewer values, the tail is left
// as the array was created.
MultiArray floatArray(const std::vector<float>& values, std::vector<int64_t> shape) {
    MultiArray array(std::move(shape), MultiArrayDataType::float32);
    std::copy_n(values.begin(), std::min<int64_t>(array.count(), static_cast<int64_t>(values.size())),
                array.data<float>());
    return array;
}

DictionaryFeatureProvider predictSortformer(const FeatureProvider& input, const Json& parameters) {
    const MultiArray chunk = requireArrayInput(input, "chunk");
    const MultiArray cache = requireArrayInput(input, "spkcache");
    const MultiArray fifo = requireArrayInput(input, "fifo");
    const int64_t chunkMelFrames = chunk.shape().at(1);
    // Each length input is clamped to between 0 and its array's row count before use.
    const int64_t chunkLength = std::clamp<int64_t>(inputLength(input, "chunk_lengths"), 0, chunkMelFrames);
    const int64_t cacheRows = std::clamp<int64_t>(inputLength(input, "spkcache_lengths"), 0, cache.shape().at(1));
    const int64_t fifoRows = std::clamp<int64_t>(inputLength(input, "fifo_lengths"), 0, fifo.shape().at(1));
    // Ceiling division by 8. For example, 100 mel frames of capacity give 13 model frames, and a
    // chunk_lengths of 50 gives 7; the seventh frame holds mel frames 48 and 49 and counts its
    // other six as silence.
    const int64_t maxChunkFrames = (chunkMelFrames + melPerFrame - 1) / melPerFrame;
    const int64_t chunkFrames = (chunkLength + melPerFrame - 1) / melPerFrame;

    std::vector<float> embeddings;
    embeddings.reserve(static_cast<size_t>(chunkFrames * dims));
    const float* mel = denseFloats(chunk);
    for (int64_t f = 0; f < chunkFrames; ++f) {
        const auto signature = frameSignature(
            std::span<const float>(mel + f * melPerFrame * melBands, static_cast<size_t>(melPerFrame * melBands)),
            chunkLength - f * melPerFrame);
        embeddings.insert(embeddings.end(), signature.begin(), signature.end());
    }
    std::vector<float> predictions;
    // Rows go cache first, then FIFO, then chunk frames, which is the row order of the
    // speaker_preds contract.
    predictions.reserve(static_cast<size_t>((cacheRows + fifoRows + chunkFrames) * slots));
    const float* cacheValues = denseFloats(cache);
    // Cache and FIFO rows are read as signatures too, so an embedding moved there keeps the slot
    // it had as a chunk frame.
    for (int64_t r = 0; r < cacheRows; ++r) appendProbabilities(predictions, {cacheValues + r * dims, dims});
    const float* fifoValues = denseFloats(fifo);
    for (int64_t r = 0; r < fifoRows; ++r) appendProbabilities(predictions, {fifoValues + r * dims, dims});
    for (int64_t f = 0; f < chunkFrames; ++f) {
        appendProbabilities(predictions, std::span<const float>(embeddings).subspan(static_cast<size_t>(f * dims), dims));
    }

    const bool plain = parameters.at("plainOutputNames").get<bool>();
    const std::string suffix = plain ? "" : "_out";
    const int64_t predictionsShort = parameters.at("predictionValuesShort").get<int64_t>();
    const int64_t embeddingsShort = parameters.at("embeddingValuesShort").get<int64_t>();
    // Null unless the options set a claimed length; when set, it replaces chunkFrames in the
    // lengths output.
    const auto claimed = parameters.at("reportedChunkFrames");

    DictionaryFeatureProvider outputs;
    if (predictionsShort > 0) {
        // Short mode drops the last predictionsShort values and returns a flat array. For example,
        // 3 cache rows, 2 FIFO rows and 7 chunk rows give 48 values, and 5 short leaves a [43]
        // array; a shortfall beyond the count leaves it empty.
        predictions.resize(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(predictions.size()) - predictionsShort)));
        outputs.set("speaker_preds" + suffix, floatArray(predictions, {static_cast<int64_t>(predictions.size())}));
    } else {
        // The contract shape uses the full capacities rather than the valid counts, so padding
        // rows follow the valid ones.
        const int64_t rows = cache.shape().at(1) + fifo.shape().at(1) + maxChunkFrames;
        outputs.set("speaker_preds" + suffix, floatArray(predictions, {1, rows, slots}));
    }
    if (embeddingsShort > 0) {
        embeddings.resize(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(embeddings.size()) - embeddingsShort)));
        outputs.set("chunk_pre_encoder_embs" + suffix, floatArray(embeddings, {static_cast<int64_t>(embeddings.size())}));
    } else if (parameters.at("float16Embeddings").get<bool>()) {
        // The Float16 array has the full [1, maxChunkFrames, 512] shape, but only the valid
        // frames' values are converted into it.
        MultiArray embs({1, maxChunkFrames, dims}, MultiArrayDataType::float16);
        platform::ml::convertFloatToFloat16(embeddings.data(), embs.data<platform::ml::Float16>(), embeddings.size());
        outputs.set("chunk_pre_encoder_embs" + suffix, embs);
    } else {
        outputs.set("chunk_pre_encoder_embs" + suffix, floatArray(embeddings, {1, maxChunkFrames, dims}));
    }
    MultiArray length({1}, MultiArrayDataType::int32);
    // The reported length is in model frames, not mel frames.
    length.setValue(0, static_cast<double>(claimed.is_null() ? chunkFrames : claimed.get<int64_t>()));
    if (parameters.at("emptyLengthsOut").get<bool>()) {
        // Here an empty array goes under the "_out" name and the real length under the plain name,
        // whatever plainOutputNames says.
        outputs.set("chunk_pre_encoder_lengths_out", MultiArray({0}, MultiArrayDataType::int32));
        outputs.set("chunk_pre_encoder_lengths", length);
    } else {
        outputs.set("chunk_pre_encoder_lengths" + suffix, length);
    }
    return outputs;
}

}  // namespace

// Splits the mel range up to half the sample rate into four equal parts and takes each part's
// middle. At 16000 samples per second the top is about 45.25 mels, so slot 0 gets mel 5.66 (about
// 377 Hz) and slot 1 gets mel 16.97 (about 1145 Hz).
double slotToneHz(int slot) {
    const double top = slaneyMel(SortformerConfig::sampleRate / 2.0);
    return slaneyHz(top * (slot + 0.5) / static_cast<double>(slots));
}

std::vector<float> speakerTurns(const std::vector<Turn>& turns, float amplitude) {
    std::vector<float> audio;
    for (const Turn& turn : turns) {
        // Lengths are rounded to whole samples; for example, 0.5 s gives 8000 samples at 16000 Hz.
        // Each turn restarts its sine at phase zero, and silence turns (slot < 0) emit zeros for
        // the same count.
        const auto count = static_cast<size_t>(std::llround(turn.seconds * SortformerConfig::sampleRate));
        const double step = turn.slot < 0 ? 0.0 : 2.0 * M_PI * slotToneHz(turn.slot) / SortformerConfig::sampleRate;
        for (size_t i = 0; i < count; ++i) {
            audio.push_back(turn.slot < 0 ? 0.0f : amplitude * static_cast<float>(std::sin(step * static_cast<double>(i))));
        }
    }
    return audio;
}

void expectSegmentsAtTurns(const DiarizerTimeline& timeline, const std::vector<Turn>& turns) {
    struct Span {
        double start, end;
    };
    std::map<int, std::vector<Span>> expected;
    double time = 0;
    // Expected spans are laid end to end from time 0. Silence advances the clock without adding a
    // span, and two adjacent turns of one slot stay two spans.
    for (const Turn& turn : turns) {
        if (turn.slot >= 0) expected[turn.slot].push_back({time, time + turn.seconds});
        time += turn.seconds;
    }
    // One model frame of 0.08 s, plus a margin for floating-point rounding at the edges.
    const double tolerance = 0.08 + 1e-4;
    const auto speakers = timeline.speakers();
    for (int slot = 0; slot < slots; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const auto found = speakers.find(slot);
        // A slot the timeline never created counts as having no segments, so it passes only if no
        // turn used it.
        const auto segments = found == speakers.end() ? std::vector<DiarizerSegment>{} : found->second->finalizedSegments();
        const auto& spans = expected[slot];
        // ASSERT_EQ returns from the whole function, so a count mismatch leaves the later slots
        // unchecked.
        ASSERT_EQ(segments.size(), spans.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(segments[i].startTime(), spans[i].start, tolerance) << i;
            EXPECT_NEAR(segments[i].endTime(), spans[i].end, tolerance) << i;
        }
    }
}

std::vector<float> frameSignature(std::span<const float> melFrames, int64_t validMelFrames) {
    // ln of the floor is the log-mel value of digital silence; subtracting it makes silence 0 and
    // keeps louder bands positive.
    const float silence = std::log(melLogFloor);
    std::vector<float> signature(static_cast<size_t>(dims), 0.0f);
    // Mel frames at or past validMelFrames, and any the span is too short to hold, leave their 64
    // values at 0.
    for (int64_t j = 0; j < melPerFrame && j < validMelFrames; ++j) {
        if (static_cast<int64_t>(melFrames.size()) < (j + 1) * melBands) break;
        const float* row = melFrames.data() + j * melBands;
        for (int64_t k = 0; k < pairsPerMelFrame; ++k) {
            // Value j*64+k is the mean of bands 2k and 2k+1 of mel frame j, less the silence level
            // and floored at 0. For example, a pair at silence+3 and silence+5 gives 4.
            signature[static_cast<size_t>(j * pairsPerMelFrame + k)] =
                std::max(0.0f, 0.5f * (row[2 * k] + row[2 * k + 1]) - silence);
        }
    }
    return signature;
}

std::array<float, 4> signatureProbabilities(std::span<const float> signature) {
    // The 64 pairs are split over the 4 slots: pairs 0–15 (bands 0–31) feed slot 0, pairs 16–31
    // feed slot 1, and so on.
    constexpr int64_t pairsPerQuarter = pairsPerMelFrame / slots;
    std::array<double, 4> power{};
    for (int64_t j = 0; j < melPerFrame; ++j) {
        for (int64_t k = 0; k < pairsPerMelFrame && j * pairsPerMelFrame + k < static_cast<int64_t>(signature.size()); ++k) {
            power[static_cast<size_t>(k / pairsPerQuarter)] +=
                melLogFloor * std::expm1(static_cast<double>(signature[static_cast<size_t>(j * pairsPerMelFrame + k)]));
        }
    }
    // On a tie, max_element returns the first quarter, so the lower slot wins.
    const auto loudest = std::max_element(power.begin(), power.end());
    if (*loudest < audiblePower) return {0.02f, 0.02f, 0.02f, 0.02f};
    std::array<float, 4> probabilities{0.05f, 0.05f, 0.05f, 0.05f};
    probabilities[static_cast<size_t>(loudest - power.begin())] = 0.9f;
    return probabilities;
}

void registerSortformerKind() {
    static std::once_flag once;
    std::call_once(once, [] { SyntheticBackend::install().registerFunctionKind("sortformer", predictSortformer); });
}

fs::path writeSortformerBundle(const fs::path& folder, const SortformerConfig& config, const ModelOptions& options) {
    registerSortformerKind();
    // A configuration without a variant falls back to fastV2_1, and the bundle takes the chosen
    // variant's file name.
    const auto variant = config.modelVariant.value_or(ModelNames::Sortformer::Variant::fastV2_1);
    const auto int32 = MultiArrayDataType::int32;
    const auto float32 = MultiArrayDataType::float32;
    platform::ml::ModelDescription description;
    description.inputs = {
        FeatureDescription::multiArray("chunk", float32, {1, config.chunkMelFrames(), melBands}),
        FeatureDescription::multiArray("chunk_lengths", int32, {1}),
        FeatureDescription::multiArray("spkcache", float32, {1, config.spkcacheLen, dims}),
        FeatureDescription::multiArray("spkcache_lengths", int32, {1}),
        FeatureDescription::multiArray("fifo", float32, {1, config.fifoLen, dims}),
        FeatureDescription::multiArray("fifo_lengths", int32, {1}),
    };
    const std::string suffix = options.plainOutputNames ? "" : "_out";
    description.outputs = {anyShapeArray("speaker_preds" + suffix),
                           anyShapeArray("chunk_pre_encoder_embs" + suffix,
                                         options.float16Embeddings ? MultiArrayDataType::float16 : float32),
                           anyShapeArray("chunk_pre_encoder_lengths" + suffix, int32)};
    Json parameters = {{"plainOutputNames", options.plainOutputNames},
                       {"float16Embeddings", options.float16Embeddings},
                       {"emptyLengthsOut", options.emptyLengthsOut},
                       {"predictionValuesShort", options.predictionValuesShort},
                       {"embeddingValuesShort", options.embeddingValuesShort},
                       {"reportedChunkFrames", nullptr},
                       {"record", options.record}};
    if (options.reportedChunkFrames) parameters["reportedChunkFrames"] = *options.reportedChunkFrames;
    // These keys are added only when the options set them.
    if (!options.missingOutputs.empty()) parameters["dropOutputs"] = options.missingOutputs;
    if (!options.failPrediction.empty()) parameters["failPrediction"] = options.failPrediction;
    return writeSyntheticBundle(folder, variant.fileName(), {"sortformer", description, parameters});
}

SortformerModels loadSortformerModels(const fs::path& folder, const SortformerConfig& config,
                                      const ModelOptions& options) {
    const fs::path bundle = writeSortformerBundle(folder, config, options);
    // Writes the bundle afresh on each call, then loads it.
    return SortformerModels(config, platform::ml::Model::load(bundle), 0.0);
}

std::unique_ptr<SortformerDiarizer> makeSortformerDiarizer(const fs::path& folder, const SortformerConfig& config,
                                                          const DiarizerTimelineConfig& timelineConfig,
                                                          const ModelOptions& options) {
    auto diarizer = std::make_unique<SortformerDiarizer>(config, timelineConfig);
    diarizer->initialize(loadSortformerModels(folder, config, options));
    return diarizer;
}

FakeRepository& publishSortformerRepository(FakeRepositoryService& service, const fs::path& staging) {
    const Repo repo = Repo::sortformer;
    const fs::path folder = staging / repo.folderName();
    // Every variant's bundle goes into the same folder, each with its default configuration and
    // default options.
    for (const auto variant : ModelNames::Sortformer::Variant::allCases()) {
        writeSortformerBundle(folder, variant.defaultConfiguration());
    }
    FakeRepository& repository = service.repository(repo.remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

}  // namespace tessaro::testing::sortformer
