#include "tests/support/diarizer/OfflineModels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/Json.h"
#include "speech/Repo.h"
#include "tests/support/Files.h"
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

constexpr int64_t offlineEmbeddingSize = 256;

// The mean level of each of `frames` equal stretches of the n values from `values`, read through
// the array's strides from linear index `first`.
std::vector<float> stretchLevels(const MultiArray& array, int64_t first, int64_t n, int64_t frames) {
    std::vector<float> levels(static_cast<size_t>(frames), 0.0f);
    for (int64_t f = 0; f < frames; ++f) {
        const int64_t begin = f * n / frames;
        const int64_t end = std::max(begin + 1, (f + 1) * n / frames);
        double sum = 0;
        for (int64_t i = begin; i < end && i < n; ++i) sum += array.value(first + i);
        levels[static_cast<size_t>(f)] = static_cast<float>(sum / static_cast<double>(end - begin));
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
    if (rank == 2 && windows != 1) throw std::runtime_error("a rank-2 output holds one window");
    std::vector<int64_t> shape = {windows, frames, classes};
    if (rank == 2) shape = {frames, classes};
    if (rank == 4) shape.push_back(1);
    MultiArray scores(shape, MultiArrayDataType::float32);
    float* data = scores.data<float>();
    for (int64_t w = 0; w < windows; ++w) {
        const auto levels = stretchLevels(audio, w * samples, samples, frames);
        for (int64_t f = 0; f < frames; ++f) {
            const auto chosen = std::clamp<int64_t>(std::llround(levels[static_cast<size_t>(f)]), 0, classes - 1);
            for (int64_t c = 0; c < classes; ++c) data[(w * frames + f) * classes + c] = c == chosen ? 10.0f : 0.0f;
        }
    }
    return {{parameters.at("outputName").get<std::string>(), scores}};
}

DictionaryFeatureProvider predictOfflineFbank(const FeatureProvider& input, const Json& parameters) {
    const MultiArray audio = requireArrayInput(input, "audio");
    const int64_t frames = parameters.at("frames").get<int64_t>();
    const auto levels = stretchLevels(audio, 0, audio.count(), frames);
    MultiArray features({1, frames}, MultiArrayDataType::float32);
    std::copy(levels.begin(), levels.end(), features.data<float>());
    return {{"fbank_features", features}};
}

DictionaryFeatureProvider predictOfflineEmbedding(const FeatureProvider& input, const Json& parameters) {
    const MultiArray features = requireArrayInput(input, "fbank_features");
    const MultiArray weights = requireArrayInput(input, "weights");
    double weighted = 0;
    double total = 0;
    for (int64_t i = 0; i < std::min(features.count(), weights.count()); ++i) {
        weighted += features.value(i) * weights.value(i);
        total += weights.value(i);
    }
    const int64_t voice = total > 0 ? std::llround(weighted / total) : 0;
    const auto direction = voiceDirection(voice);
    const bool half = parameters.value("float16", false);
    MultiArray embedding({1, offlineEmbeddingSize}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
    for (int64_t k = 0; k < offlineEmbeddingSize; ++k) embedding.setValue(k, direction[static_cast<size_t>(k)]);
    return {{"embedding", embedding}};
}

Json offlineParameters(Json parameters) {
    parameters["record"] = true;
    return parameters;
}

}  // namespace

void registerOfflineKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerFunctionKind("offlineSegmentation", predictOfflineSegmentation);
        backend.registerFunctionKind("offlineFbank", predictOfflineFbank);
        backend.registerFunctionKind("offlineEmbedding", predictOfflineEmbedding);
    });
    SyntheticBackend::install();  // registered again after a registry reset
}

std::vector<float> voiceDirection(int64_t voice) {
    std::vector<float> direction(static_cast<size_t>(offlineEmbeddingSize));
    double norm = 0;
    for (int64_t k = 0; k < offlineEmbeddingSize; ++k) {
        const double value = std::sin(static_cast<double>((k + 1) * (voice + 2)) * 0.37);
        direction[static_cast<size_t>(k)] = static_cast<float>(value);
        norm += value * value;
    }
    for (auto& value : direction) value = static_cast<float>(value / std::sqrt(norm));
    return direction;
}

fs::path writeSegmentationBundle(const fs::path& folder, const SegmentationOptions& options) {
    registerOfflineKinds();
    const auto variant = options.variant;
    std::string outputName = "segments";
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
    batch.sizeRangeForDimension = {{1, 32}, {1, 1}, {options.windowSamples, options.windowSamples}};
    const auto description = modelDescription(
        {FeatureDescription::multiArray("audio", MultiArrayDataType::float32, {1, 1, options.windowSamples}, batch)},
        {anyShapeArray(outputName)});
    return writeSyntheticBundle(folder, "Segmentation.mlmodelc",
                                {"offlineSegmentation", description, offlineParameters(parameters)});
}

fs::path writeFbankBundle(const fs::path& folder, const FbankOptions& options) {
    registerOfflineKinds();
    const int64_t n = options.windowSamples;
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
            constraint.shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 1}, {n, std::nullopt}};
            break;
        case FbankInputDeclaration::none:
        case FbankInputDeclaration::noAudioInput: break;
    }
    std::vector<FeatureDescription> outputs;
    if (options.declaresOutput) outputs.push_back(anyShapeArray("fbank_features"));
    Json parameters = {{"frames", options.frames}};
    if (options.dropOutput) parameters["dropOutputs"] = {"fbank_features"};
    return writeSyntheticBundle(folder, "FBank.mlmodelc",
                                {"offlineFbank", modelDescription({audio}, outputs), offlineParameters(parameters)});
}

fs::path writeEmbeddingBundle(const fs::path& folder, const EmbeddingOptions& options) {
    registerOfflineKinds();
    std::vector<FeatureDescription> inputs;
    if (options.declaresFbankInput) inputs.push_back(anyShapeArray("fbank_features"));
    if (options.declaresWeights) {
        inputs.push_back(options.weightsWithoutShape
                             ? anyShapeArray("weights")
                             : FeatureDescription::multiArray("weights", MultiArrayDataType::float32, {1, options.frames}));
    }
    std::vector<FeatureDescription> outputs;
    if (options.declaresOutput) {
        outputs.push_back(anyShapeArray("embedding", options.float16Output ? MultiArrayDataType::float16
                                                                           : MultiArrayDataType::float32));
    }
    Json parameters = {{"float16", options.float16Output}};
    if (options.dropOutput) parameters["dropOutputs"] = {"embedding"};
    return writeSyntheticBundle(folder, "Embedding.mlmodelc",
                                {"offlineEmbedding", modelDescription(inputs, outputs), offlineParameters(parameters)});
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
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
    }
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (left > 2) group |= bytes[i + 2];
        for (size_t k = 0; k < 4; ++k) text += k <= left ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

void writeOfflineRepositoryFolder(const fs::path& folder, const std::vector<float>& psi,
                                  const std::vector<std::string>& leftOut) {
    const auto wanted = [&](const char* name) { return std::find(leftOut.begin(), leftOut.end(), name) == leftOut.end(); };
    if (wanted("Segmentation.mlmodelc")) writeSegmentationBundle(folder);
    if (wanted("FBank.mlmodelc")) writeFbankBundle(folder);
    if (wanted("Embedding.mlmodelc")) writeEmbeddingBundle(folder);
    if (wanted("PldaRho.mlmodelc")) {
        const auto description = modelDescription({anyShapeArray("embeddings")}, {anyShapeArray("rho")});
        const Json parameters = {{"outputs", {{"rho", {{"dataType", "float32"}, {"shape", {1, 128}}}}}}};
        writeSyntheticBundle(folder, "PldaRho.mlmodelc", {"scripted", description, parameters});
    }
    writeFileContents(folder / "plda-parameters.json", pldaParametersJson(base64OfFloats(psi)));
}

FakeRepository& publishOfflineRepository(FakeRepositoryService& service, const fs::path& staging,
                                         const std::vector<float>& psi, const std::vector<std::string>& leftOut) {
    const fs::path folder = staging / Repo(Repo::diarizer).folderName();
    writeOfflineRepositoryFolder(folder, psi, leftOut);
    FakeRepository& repository = service.repository(Repo(Repo::diarizer).remotePath());
    parakeet::addFolderToRepository(repository, folder);
    repository.publish();
    return repository;
}

std::vector<float> scriptedLevels(double seconds, const std::vector<LevelSpan>& spans, int64_t sampleRate) {
    std::vector<float> samples(static_cast<size_t>(std::llround(seconds * static_cast<double>(sampleRate))), 0.0f);
    for (const auto& span : spans) {
        const auto begin = static_cast<size_t>(std::llround(span.start * static_cast<double>(sampleRate)));
        const auto end = std::min(samples.size(), static_cast<size_t>(std::llround(span.end * static_cast<double>(sampleRate))));
        for (size_t i = begin; i < end; ++i) samples[i] = span.level;
    }
    return samples;
}

}  // namespace tessaro::testing::offline
