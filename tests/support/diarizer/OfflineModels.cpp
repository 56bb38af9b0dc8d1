/*
 * Provides four synthetic models for the offline diarizer: segmentation, filter bank, embedding
 * and PLDA rho. Each is registered once as a backend kind whose engine counts predictions, can
 * fail from the nth one, and touches a thread probe. Outputs follow the audio's level:
 * segmentation chooses the class nearest each stretch's level, the filter bank reports stretch
 * means, and the embedding maps a weighted mean level to a fixed unit vector per voice.
 * scriptedLevels makes audio at chosen levels to drive all of this. Bundle writers back the
 * loaders and the repository publishers, and the extras travel as parameters.
 */
#include "tests/support/diarizer/OfflineModels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/Json.h"
#include "platform/ml/ModelBackend.h"
#include "speech/Repo.h"
#include "tests/support/Files.h"
#include "tests/support/ThreadProbe.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::offline {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureDescription;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The rho model keeps the first 128 of the 256 embedding values.
constexpr int64_t offlineEmbeddingSize = 256;
constexpr int64_t offlineRhoSize = 128;

// An offline kind's engine: counts its predictions for the failure from the nth one on, and
// touches the thread probe it names.
class OfflineSyntheticEngine final : public platform::ml::ModelEngine {
public:
    OfflineSyntheticEngine(std::string label, SyntheticBackend::Function function, Json parameters)
        : failure_("synthetic " + label + " failure"),
          function_(std::move(function)),
          parameters_(std::move(parameters)),
          failingFrom_(parameters_.value("failingFromPrediction", int64_t{0})),
          threadProbe_(parameters_.value("threadProbe", int64_t{0})) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const platform::ml::PredictionOptions&,
                                      platform::ml::ModelEngineState*) const override {
        // The probe is touched before the failure check, so failing predictions are observed too.
        ThreadProbe::touch(threadProbe_);
        // predict is const and may run on several threads, hence the mutable atomic counter. Calls
        // are numbered 1, 2, 3 per engine, and with failingFrom 3 the third call and every later
        // one throw.
        const int64_t prediction = ++predictions_;
        if (failingFrom_ > 0 && prediction >= failingFrom_) throw std::runtime_error(failure_);
        return function_(input, parameters_);
    }

private:
    std::string failure_;
    SyntheticBackend::Function function_;
    Json parameters_;
    int64_t failingFrom_;
    int64_t threadProbe_;
    mutable std::atomic<int64_t> predictions_{0};
};

// The mean (or the highest) level of each of `frames` equal stretches of the n values from
// `values`, read through the array's strides from linear index `first`.
std::vector<float> stretchLevels(const MultiArray& array, int64_t first, int64_t n, int64_t frames, bool usesPeak = false) {
    std::vector<float> levels(static_cast<size_t>(frames), 0.0f);
    for (int64_t f = 0; f < frames; ++f) {
        const int64_t begin = f * n / frames;
        const int64_t end = std::max(begin + 1, (f + 1) * n / frames);
        double sum = 0;
        double peak = 0;
        for (int64_t i = begin; i < end && i < n; ++i) {
            const double value = array.value(first + i);
            sum += value;
            peak = std::max(peak, value);
        }
        levels[static_cast<size_t>(f)] = static_cast<float>(usesPeak ? peak : sum / static_cast<double>(end - begin));
    }
    return levels;
}

DictionaryFeatureProvider predictOfflineSegmentation(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = requireArrayInput(input, "audio");
    const int64_t windows = audio.shape()[0];
    const int64_t samples = audio.shape()[2];
    const int64_t frames = parameters.at("frames").get<int64_t>();
    const int64_t classes = parameters.at("classes").get<int64_t>();
    const int rank = parameters.at("rank").get<int>();
    // Rank 2 drops the window axis, which only fits a single window.
    if (rank == 2 && windows != 1) throw std::runtime_error("a rank-2 output holds one window");
    std::vector<int64_t> shape = {windows, frames, classes};
    if (rank == 2) shape = {frames, classes};
    // The trailing axis of size 1 leaves the flat layout unchanged, so the write loop below serves
    // ranks 2, 3 and 4 alike.
    if (rank == 4) shape.push_back(1);
    MultiArray scores(shape, MultiArrayDataType::float32);
    float* data = scores.data<float>();
    for (int64_t w = 0; w < windows; ++w) {
        // Window w starts at linear index w × samples, since the audio shape is [windows, 1,
        // samples].
        const auto levels = stretchLevels(audio, w * samples, samples, frames, parameters.value("usesPeakLevels", false));
        for (int64_t f = 0; f < frames; ++f) {
            // A level of 2.4 picks class 2, and a level of 9 with 7 classes picks class 6. The
            // chosen class scores 10 and the rest score 0.
            const auto chosen = std::clamp<int64_t>(std::llround(levels[static_cast<size_t>(f)]), 0, classes - 1);
            for (int64_t c = 0; c < classes; ++c) data[(w * frames + f) * classes + c] = c == chosen ? 10.0f : 0.0f;
        }
    }
    return {{parameters.at("outputName").get<std::string>(), scores}};
}

DictionaryFeatureProvider predictOfflineFbank(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = requireArrayInput(input, "audio");
    const int64_t frames = parameters.at("frames").get<int64_t>();
    // The whole input is read from index 0 as one run, whatever its shape.
    const auto levels = stretchLevels(audio, 0, audio.count(), frames);
    MultiArray features({1, frames}, MultiArrayDataType::float32);
    std::copy(levels.begin(), levels.end(), features.data<float>());
    return {{"fbank_features", features}};
}

DictionaryFeatureProvider predictOfflinePldaRho(const FeatureProvider& input, const Json& parameters) {
    const MultiArray embeddings = requireArrayInput(input, "embeddings");
    const int64_t rows = embeddings.shape()[0];
    const double scale = parameters.value("scale", 1.0);
    MultiArray rho({rows, offlineRhoSize}, MultiArrayDataType::float32);
    for (int64_t j = 0; j < rows; ++j) {
        // Only the first 128 values of each row are read and scaled.
        for (int64_t i = 0; i < offlineRhoSize; ++i) rho.setValue({j, i}, scale * embeddings.value({j, i}));
    }
    return {{"rho", rho}};
}

DictionaryFeatureProvider predictOfflineEmbedding(const FeatureProvider& input, const Json& parameters) {
    const MultiArray features = requireArrayInput(input, "fbank_features");
    const MultiArray weights = requireArrayInput(input, "weights");
    double weighted = 0;
    double total = 0;
    // Feature levels {1, 1, 3, 3} with weights {0, 0, 1, 1} give voice 3. Zero total weight gives
    // voice 0.
    for (int64_t i = 0; i < std::min(features.count(), weights.count()); ++i) {
        weighted += features.value(i) * weights.value(i);
        total += weights.value(i);
    }
    const int64_t voice = total > 0 ? std::llround(weighted / total) : 0;
    const auto direction = voiceDirection(voice);
    const bool half = parameters.value("float16", false);
    // This check comes after the voice is computed, so emptyOutput still returns a [1, 0] array
    // whatever the input.
    if (parameters.value("emptyOutput", false)) return {{"embedding", MultiArray({1, 0}, MultiArrayDataType::float32)}};
    MultiArray embedding({1, offlineEmbeddingSize}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
    for (int64_t k = 0; k < offlineEmbeddingSize; ++k) embedding.setValue(k, direction[static_cast<size_t>(k)]);
    // The default of -1 matches no voice unless the levels are scripted negative.
    if (voice == parameters.value("nanVoice", int64_t{-1})) embedding.setValue(0, std::nan(""));
    return {{"embedding", embedding}};
}

// The extras are merged into every kind's parameters. The engine reads failingFromPrediction and
// threadProbe, segmentation reads usesPeakLevels, and the embedding reads nanVoice.
Json offlineParameters(Json parameters, const OfflineModelExtras& extras) {
    parameters["record"] = extras.isRecorded;
    parameters["threadProbe"] = extras.threadProbe;
    parameters["failingFromPrediction"] = extras.failingFromPrediction;
    parameters["nanVoice"] = extras.nanVoice;
    parameters["usesPeakLevels"] = extras.usesPeakLevels;
    return parameters;
}

}  // namespace

void registerOfflineKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        struct Kind {
            const char* name;
            const char* label;
            SyntheticBackend::Function function;
        };
        const Kind kinds[] = {
            {"offlineSegmentation", "segmentation", predictOfflineSegmentation},
            {"offlineFbank", "fbank", predictOfflineFbank},
            {"offlineEmbedding", "embedding", predictOfflineEmbedding},
            {"offlinePldaRho", "PLDA", predictOfflinePldaRho},
        };
        for (const auto& kind : kinds) {
            // Each load creates a new engine from the request's parameters, so prediction counts
            // and failure thresholds start fresh per loaded model.
            backend.registerKind(kind.name, [label = std::string(kind.label), function = kind.function](
                                                const platform::ml::ModelLoadRequest& request) {
                return std::make_unique<OfflineSyntheticEngine>(label, function, request.parameters);
            });
        }
    });
    SyntheticBackend::install();  // registered again after a registry reset
}

std::vector<float> voiceDirection(int64_t voice) {
    std::vector<float> direction(static_cast<size_t>(offlineEmbeddingSize));
    double norm = 0;
    for (int64_t k = 0; k < offlineEmbeddingSize; ++k) {
        // The result is deterministic, so scripted segments at the same level get identical
        // embeddings. Division by the norm below gives unit length.
        const double value = std::sin(static_cast<double>((k + 1) * (voice + 2)) * 0.37);
        direction[static_cast<size_t>(k)] = static_cast<float>(value);
        norm += value * value;
    }
    for (auto& value : direction) value = static_cast<float>(value / std::sqrt(norm));
    return direction;
}

fs::path writeSegmentationBundle(const fs::path& folder, const SegmentationOptions& options, const OfflineModelExtras& extras) {
    registerOfflineKinds();
    const auto variant = options.variant;
    std::string outputName = "segments";
    // Variants are independent: only the matching ones change the name, the class count (9 instead
    // of 7) or the rank (2 or 4 instead of 3).
    if (variant == SegmentationVariant::logProbsOutput) outputName = "log_probs";
    if (variant == SegmentationVariant::otherOutputName) outputName = "scores";
    Json parameters = {{"frames", options.frames},
                       {"classes", variant == SegmentationVariant::nineClasses ? 9 : 7},
                       {"rank", variant == SegmentationVariant::rank2 ? 2 : (variant == SegmentationVariant::rank4 ? 4 : 3)},
                       {"outputName", outputName}};
    if (variant == SegmentationVariant::noMultiArray) parameters["retypeOutputs"] = {outputName};
    if (variant == SegmentationVariant::failingPrediction) parameters["failPrediction"] = "synthetic segmentation failure";
    platform::ml::ShapeConstraint batch;
    batch.kind = platform::ml::ShapeConstraint::Kind::range;
    // The range constraint allows 1 to 32 windows of exactly windowSamples samples each.
    batch.sizeRangeForDimension = {{1, 32}, {1, 1}, {options.windowSamples, options.windowSamples}};
    const auto description = modelDescription(
        {FeatureDescription::multiArray("audio", MultiArrayDataType::float32, {1, 1, options.windowSamples}, batch)},
        {anyShapeArray(outputName)});
    return writeSyntheticBundle(folder, "Segmentation.mlmodelc",
                                {"offlineSegmentation", description, offlineParameters(parameters, extras)});
}

fs::path writeFbankBundle(const fs::path& folder, const FbankOptions& options, const OfflineModelExtras& extras) {
    registerOfflineKinds();
    const int64_t n = options.windowSamples;
    // noAudioInput renames the input, so the model has no "audio" feature at all.
    FeatureDescription audio = anyShapeArray(options.declaration == FbankInputDeclaration::noAudioInput ? "samples" : "audio");
    auto& constraint = *audio.multiArrayConstraint;
    switch (options.declaration) {
        case FbankInputDeclaration::fixed: constraint.shape = {1, 1, n}; break;
        case FbankInputDeclaration::flexibleLast: constraint.shape = {1, n, 0}; break;
        case FbankInputDeclaration::enumerated:
            constraint.shapeConstraint.kind = platform::ml::ShapeConstraint::Kind::enumerated;
            constraint.shapeConstraint.enumeratedShapes = {{1, 1, n}};
            break;
        case FbankInputDeclaration::ranged:
            constraint.shapeConstraint.kind = platform::ml::ShapeConstraint::Kind::range;
            // The missing upper bound leaves the last dimension open from n upwards.
            constraint.shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 1}, {n, std::nullopt}};
            break;
        case FbankInputDeclaration::none:
        case FbankInputDeclaration::noAudioInput: break;
    }
    std::vector<FeatureDescription> outputs;
    // Without declaresOutput, the description lists no outputs, yet the function still produces
    // fbank_features.
    if (options.declaresOutput) outputs.push_back(anyShapeArray("fbank_features"));
    Json parameters = {{"frames", options.frames}};
    if (options.dropOutput) parameters["dropOutputs"] = {"fbank_features"};
    return writeSyntheticBundle(folder, "FBank.mlmodelc",
                                {"offlineFbank", modelDescription({audio}, outputs), offlineParameters(parameters, extras)});
}

fs::path writeEmbeddingBundle(const fs::path& folder, const EmbeddingOptions& options, const OfflineModelExtras& extras) {
    registerOfflineKinds();
    std::vector<FeatureDescription> inputs;
    if (options.declaresFbankInput) inputs.push_back(anyShapeArray("fbank_features"));
    if (options.declaresWeights) {
        // weightsFlexibleLast adds a trailing 0 dimension to the declared shape, and
        // weightsWithoutShape declares no shape at all.
        const std::vector<int64_t> shape =
            options.weightsFlexibleLast ? std::vector<int64_t>{1, options.frames, 0} : std::vector<int64_t>{1, options.frames};
        inputs.push_back(options.weightsWithoutShape ? anyShapeArray("weights")
                                                     : FeatureDescription::multiArray("weights", MultiArrayDataType::float32, shape));
    }
    std::vector<FeatureDescription> outputs;
    if (options.declaresOutput) {
        outputs.push_back(anyShapeArray("embedding", options.float16Output ? MultiArrayDataType::float16
                                                                           : MultiArrayDataType::float32));
    }
    Json parameters = {{"float16", options.float16Output}, {"emptyOutput", options.emptyOutput}};
    if (options.dropOutput) parameters["dropOutputs"] = {"embedding"};
    return writeSyntheticBundle(folder, "Embedding.mlmodelc",
                                {"offlineEmbedding", modelDescription(inputs, outputs), offlineParameters(parameters, extras)});
}

platform::ml::Model loadSegmentationModel(const fs::path& folder, const SegmentationOptions& options) {
    return platform::ml::Model::load(writeSegmentationBundle(folder, options));
}

platform::ml::Model loadFbankModel(const fs::path& folder, const FbankOptions& options) {
    return platform::ml::Model::load(writeFbankBundle(folder, options));
}

platform::ml::Model loadEmbeddingModel(const fs::path& folder, const EmbeddingOptions& options) {
    return platform::ml::Model::load(writeEmbeddingBundle(folder, options));
}

std::string pldaParametersJson(const std::string& base64) {
    return R"({"format": "test", "tensors": {"other": {"data_base64": "AAAA"}, "psi": {"dtype": "float32", "data_base64": )" +
           Json(base64).dump() + "}}}";
}

std::string base64OfFloats(const std::vector<float>& values) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    for (const float value : values) {
        const auto bits = std::bit_cast<uint32_t>(value);
        // Each float's four bytes are written low byte first.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
    }
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (left > 2) group |= bytes[i + 2];
        // Every 3 bytes become 4 characters. A final group of 1 byte yields 2 characters and "==",
        // so one float (4 bytes) encodes to 8 characters.
        for (size_t k = 0; k < 4; ++k) text += k <= left ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

fs::path writePldaRhoBundle(const fs::path& folder, double scale) {
    registerOfflineKinds();
    platform::ml::ShapeConstraint batch;
    batch.kind = platform::ml::ShapeConstraint::Kind::range;
    // The range constraint allows batches of 1 to 32 embeddings of 256 values each.
    batch.sizeRangeForDimension = {{1, 32}, {offlineEmbeddingSize, offlineEmbeddingSize}};
    const auto description = modelDescription(
        {FeatureDescription::multiArray("embeddings", MultiArrayDataType::float32, {1, offlineEmbeddingSize}, batch)},
        {FeatureDescription::multiArray("rho", MultiArrayDataType::float32, {1, offlineRhoSize})});
    return writeSyntheticBundle(folder, "PldaRho.mlmodelc", {"offlinePldaRho", description, {{"scale", scale}}});
}

OfflineDiarizerModels loadOfflineModelSet(const fs::path& folder, const OfflineModelSet& models, std::vector<double> psi,
                                          double compilationDuration) {
    using platform::ml::Model;
    // The four bundle names differ, so all of them share one folder.
    return {Model::load(writeSegmentationBundle(folder, models.segmentation, models.segmentationExtras)),
            Model::load(writeFbankBundle(folder, models.fbank, models.fbankExtras)),
            Model::load(writeEmbeddingBundle(folder, models.embedding, models.embeddingExtras)),
            platform::ml::Model::load(writePldaRhoBundle(folder, models.pldaScale)),
            std::move(psi),
            compilationDuration};
}

void writeOfflineRepositoryFolder(const fs::path& folder, const std::vector<float>& psi,
                                  const std::vector<std::string>& leftOut, const OfflineModelSet& models) {
    // Bundles named in leftOut are not written, while the PLDA parameters file always is.
    const auto wanted = [&](const char* name) { return std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end(); };
    if (wanted("Segmentation.mlmodelc")) writeSegmentationBundle(folder, models.segmentation, models.segmentationExtras);
    if (wanted("FBank.mlmodelc")) writeFbankBundle(folder, models.fbank, models.fbankExtras);
    if (wanted("Embedding.mlmodelc")) writeEmbeddingBundle(folder, models.embedding, models.embeddingExtras);
    if (wanted("PldaRho.mlmodelc")) writePldaRhoBundle(folder, models.pldaScale);
    writeFileContents(folder / "plda-parameters.json", pldaParametersJson(base64OfFloats(psi)));
}

FakeRepository& publishOfflineRepository(FakeRepositoryService& service, const fs::path& staging,
                                         const std::vector<float>& psi, const std::vector<std::string>& leftOut,
                                         const OfflineModelSet& models) {
    // The staged folder is named after the diarizer repo and uploaded at that repo's remote path.
    const fs::path folder = staging / Repo(Repo::diarizer).folderName();
    writeOfflineRepositoryFolder(folder, psi, leftOut, models);
    FakeRepository& repository = service.repository(Repo(Repo::diarizer).remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

std::vector<float> scriptedLevels(double seconds, const std::vector<LevelSpan>& spans, int64_t sampleRate) {
    // At a rate of 16000, 1.5 s gives 24000 zero samples, and a span from 0.5 to 1.0 at level 2
    // sets samples 8000 to 15999. Ends are clamped to the length, and later spans overwrite
    // earlier ones.
    std::vector<float> samples(static_cast<size_t>(std::llround(seconds * static_cast<double>(sampleRate))), 0.0f);
    for (const auto& span : spans) {
        const auto begin = static_cast<size_t>(std::llround(span.start * static_cast<double>(sampleRate)));
        const auto end = std::min(samples.size(), static_cast<size_t>(std::llround(span.end * static_cast<double>(sampleRate))));
        for (size_t i = begin; i < end; ++i) samples[i] = span.level;
    }
    return samples;
}

}  // namespace tessaro::testing::offline
