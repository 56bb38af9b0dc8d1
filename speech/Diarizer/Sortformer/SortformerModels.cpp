/*
 * Wraps the streaming Sortformer model so that one prediction runs at a time. load and
 * loadFromHuggingFace check the configuration, obtain a compiled model and time how long that
 * took. The constructor then sizes six reusable input arrays from the same configuration through
 * one memory optimizer. runMainModel copies a chunk, the FIFO and the speaker cache into those
 * arrays together with their valid lengths, and runs the model. It reads each output under its
 * "_out" name first and its plain name second, and checks the output sizes before returning them.
 */
#include "speech/Diarizer/Sortformer/SortformerModels.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/FeatureProvider.h"
#include "platform/ml/Float16.h"
#include "platform/system/Environment.h"
#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "speech/Repo.h"
#include "speech/Shared/ANEMemoryOptimizer.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// A function-local static, built on first use and shared by both loading paths.
const AppLogger& sortformerModelsLogger() {
    static const AppLogger logger("SortformerModels");
    return logger;
}

double sortformerSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every element of an output of the given element type in logical order, widened to float, or
// nothing when the output is absent or of another type.
std::optional<std::vector<float>> sortformerOutputValues(const DictionaryFeatureProvider& outputs,
                                                         const std::string& name, MultiArrayDataType dataType) {
    const MultiArray* array = outputs.multiArrayPointer(name);
    // A wrong element type counts as absent, so the caller can go on to another name or type.
    if (array == nullptr || array->dataType() != dataType) return std::nullopt;
    const auto count = static_cast<size_t>(array->count());
    std::vector<float> values(count);
    // Dense Float32 is copied in one block and dense Float16 is widened in one pass. Any other
    // layout is read element by element through value(i), which is slower but does not depend on
    // the strides.
    if (array->hasDenseStrides() && dataType == MultiArrayDataType::float32) {
        std::copy_n(array->data<float>(), count, values.data());
    } else if (array->hasDenseStrides() && dataType == MultiArrayDataType::float16) {
        platform::ml::convertFloat16ToFloat(array->data<platform::ml::Float16>(), values.data(), count);
    } else {
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array->value(static_cast<int64_t>(i)));
    }
    return values;
}

// Element 0 of a non-empty output, as the model's Int32 count.
std::optional<int64_t> sortformerOutputLength(const DictionaryFeatureProvider& outputs, const std::string& name) {
    const MultiArray* array = outputs.multiArrayPointer(name);
    if (array == nullptr || array->count() == 0) return std::nullopt;
    const double value = array->value(0);
    // Written as a negated range test so that NaN, for which every comparison is false, is
    // rejected along with values outside the Int32 range.
    if (!(value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max())) {
        throw SortformerError::inferenceFailed(name + " holds " + platform::foundation::describe(value) +
                                               ", which is not a frame count");
    }
    return static_cast<int64_t>(value);
}

void storeSortformerLength(const MultiArray& array, int64_t value) {
    // The lengths are bounded by the array shapes, which the configuration keeps small.
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
}

// The arrays' optimizer, made once the configuration they are sized from has passed its check.
std::shared_ptr<ANEMemoryOptimizer> sortformerOptimizerFor(const SortformerConfig& config) {
    // Runs before the optimizer is made, so a refused configuration throws before any array is
    // allocated.
    SortformerStateUpdater::checkConfiguration(config);
    return std::make_shared<ANEMemoryOptimizer>();
}

}  // namespace

// Members are initialized in declaration order, so memoryOptimizer_ (and with it the configuration
// check) is ready before the six arrays that it creates.
SortformerModels::SortformerModels(const SortformerConfig& config, Model main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(sortformerOptimizerFor(config)),
      chunkArray_(memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), SortformerConfig::melFeatures},
                                                       MultiArrayDataType::float32)),
      fifoArray_(memoryOptimizer_->createAlignedArray({1, config.fifoLen, SortformerConfig::preEncoderDims},
                                                      MultiArrayDataType::float32)),
      spkcacheArray_(memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, SortformerConfig::preEncoderDims},
                                                          MultiArrayDataType::float32)),
      chunkLengthArray_(memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32)),
      fifoLengthArray_(memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32)),
      spkcacheLengthArray_(memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32)) {}

ModelConfiguration SortformerModels::defaultConfiguration() {
    // Only the presence of CI matters; an empty value also selects CPU and Neural Engine.
    const bool isCI = platform::system::environmentValue("CI").has_value();
    return MLModelConfigurationUtils::defaultConfiguration(isCI ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        const std::optional<ModelConfiguration>& configuration) {
    // Nothing is compiled or loaded for a configuration the arrays cannot be sized from.
    SortformerStateUpdater::checkConfiguration(config);
    const AppLogger& logger = sortformerModelsLogger();
    logger.info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger.info("Compiling main model...");
    ModelConfiguration used;
    // Only the compute units of a given configuration are taken; every other setting of used keeps
    // ModelConfiguration's own default.
    used.computeUnits = configuration ? configuration->computeUnits : ComputeUnits::all;
    // Compilation and loading both fall inside the timed span, so compilationDuration covers both
    // steps.
    Model main = Model::load(Model::compileModel(mainModelPath), used);
    logger.info("Loaded main Sortformer model");
    const double elapsed = sortformerSecondsSince(start);
    logger.info("Models loaded in " + platform::foundation::formatC("%.2f", elapsed) + "s");
    return SortformerModels(config, std::move(main), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       ComputeUnits computeUnits,
                                                       const DownloadUtils::ProgressHandler& progressHandler) {
    // Nothing is fetched for a configuration the arrays cannot be sized from.
    SortformerStateUpdater::checkConfiguration(config);
    const AppLogger& logger = sortformerModelsLogger();
    logger.info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path baseDirectory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // Without a variant there is no bundle name to download or look up.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string name = config.modelVariant->fileName();
    logger.info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
    auto models = DownloadUtils::loadModels(Repo::sortformer, {name}, baseDirectory, computeUnits, name,
                                            progressHandler);
    // loadModels returns its models keyed by name; the variant's own file name is the key that was
    // requested.
    const auto found = models.find(name);
    if (found == models.end()) {
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = sortformerSecondsSince(start);
    logger.info("Sortformer models loaded from HuggingFace in " + platform::foundation::formatC("%.2f", elapsed) +
                "s");
    return SortformerModels(config, found->second, elapsed);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 int64_t spkcacheLength, std::span<const float> fifo,
                                                                 int64_t fifoLength, const SortformerConfig&) {
    // The arrays are the ones built at construction and are reused on every call, so the inputs
    // are overwritten in place and no new arrays are made.
    memoryOptimizer_->optimizedCopy(chunk, chunkArray_, 0, true);
    memoryOptimizer_->optimizedCopy(fifo, fifoArray_, 0, true);
    memoryOptimizer_->optimizedCopy(spkcache, spkcacheArray_, 0, true);
    // The three lengths go into single-element Int32 arrays, which the model reads as counts of
    // valid frames.
    storeSortformerLength(chunkLengthArray_, chunkLength);
    storeSortformerLength(fifoLengthArray_, fifoLength);
    storeSortformerLength(spkcacheLengthArray_, spkcacheLength);

    // These keys must match the model's input names exactly; the same arrays back every
    // prediction.
    const DictionaryFeatureProvider inputs{{"chunk", chunkArray_},
                                           {"chunk_lengths", chunkLengthArray_},
                                           {"spkcache", spkcacheArray_},
                                           {"spkcache_lengths", spkcacheLengthArray_},
                                           {"fifo", fifoArray_},
                                           {"fifo_lengths", fifoLengthArray_}};
    const DictionaryFeatureProvider outputs = mainModel_.prediction(inputs);

    MainModelOutput output;
    // The "_out" name is tried first and the plain name second; only Float32 predictions are
    // accepted.
    auto predictions = sortformerOutputValues(outputs, "speaker_preds_out", MultiArrayDataType::float32);
    if (!predictions) predictions = sortformerOutputValues(outputs, "speaker_preds", MultiArrayDataType::float32);
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    output.predictions = std::move(*predictions);

    auto length = sortformerOutputLength(outputs, "chunk_pre_encoder_lengths_out");
    if (!length) length = sortformerOutputLength(outputs, "chunk_pre_encoder_lengths");
    if (!length) {
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    output.chunkLength = *length;

    // Embeddings are tried as Float32 "_out", then as Float32 without the suffix, then as Float16
    // "_out"; sortformerOutputValues widens Float16 to float.
    auto embeddings = sortformerOutputValues(outputs, "chunk_pre_encoder_embs_out", MultiArrayDataType::float32);
    if (!embeddings) embeddings = sortformerOutputValues(outputs, "chunk_pre_encoder_embs", MultiArrayDataType::float32);
    if (!embeddings) {
        embeddings = sortformerOutputValues(outputs, "chunk_pre_encoder_embs_out", MultiArrayDataType::float16);
    }
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    output.chunkEmbeddings = std::move(*embeddings);

    // The outputs come from a model file: their sizes are checked before anyone reads them.
    constexpr int64_t sub = SortformerConfig::subsamplingFactor;
    // Ceiling division turns the chunk's mel frames into model frames after subsampling; e.g. 100
    // mel frames with a factor of 8 give (100 + 7) / 8 = 13. A negative chunkLength counts as 0,
    // so any positive output length is then rejected.
    const int64_t chunkFrames = (std::max<int64_t>(chunkLength, 0) + sub - 1) / sub;
    if (output.chunkLength < 0 || output.chunkLength > chunkFrames) {
        throw SortformerError::inferenceFailed("chunk_pre_encoder_lengths gives " + std::to_string(output.chunkLength) +
                                               " frames for a chunk of " + std::to_string(chunkFrames));
    }
    // Every valid chunk frame needs preEncoderDims embedding values; a longer output is allowed.
    const int64_t neededEmbeddings = output.chunkLength * SortformerConfig::preEncoderDims;
    if (static_cast<int64_t>(output.chunkEmbeddings.size()) < neededEmbeddings) {
        throw SortformerError::inferenceFailed(
            "chunk_pre_encoder_embs holds " + std::to_string(output.chunkEmbeddings.size()) + " values for " +
            std::to_string(output.chunkLength) + " frames of " + std::to_string(SortformerConfig::preEncoderDims));
    }
    // The predictions cover the valid cache frames, then the FIFO frames, then the chunk frames;
    // e.g. a cache of 10, a FIFO of 5 and 13 chunk frames need (10 + 5 + 13) × numSpeakers values.
    const int64_t neededPredictions =
        (spkcacheLength + fifoLength + output.chunkLength) * SortformerConfig::numSpeakers;
    if (static_cast<int64_t>(output.predictions.size()) < neededPredictions) {
        // The message reports frames by dividing the needed value count back by numSpeakers.
        throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(output.predictions.size()) +
                                               " values for " + std::to_string(neededPredictions / SortformerConfig::numSpeakers) +
                                               " frames of " + std::to_string(SortformerConfig::numSpeakers));
    }
    return output;
}

}  // namespace tessaro
