/*
 * Finds or downloads an LS-EEND bundle, loads it, and decodes and validates the metadata JSON
 * stored under the creator-defined key "config". Each predict call holds the model's lock, runs
 * one chunk, moves the six new state arrays into the caller's LSEENDInput, and copies the speaker
 * probabilities of the frames after the warm-up into a frame-major vector. Both the state swap and
 * the probability copy depend on metadata_, which the constructor fills and validates before any
 * prediction can run.
 */
#include "speech/Diarizer/LS-EEND/LSEENDModel.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "speech/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::MultiArray;

namespace {

// A function-local static, so one logger is built on first use and every later call shares it.
const AppLogger& modelLogger() {
    static const AppLogger logger("LS-EEND Model");
    return logger;
}

// "[8, 4, 2]"
std::string bracketedList(const std::vector<int64_t>& values) {
    std::string text = "[";
    // Every value after the first gets a ", " before it, so an empty vector gives "[]".
    for (size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

}  // namespace

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              platform::ml::ComputeUnits computeUnits,
                                                              const DownloadUtils::ProgressHandler&) {
    // create_directories does nothing when the directory already exists, and throws if it cannot
    // be created.
    const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    fs::create_directories(base);
    const Repo repo = variant.repo();
    const fs::path repoFolder = base / repo.folderName();
    const std::string fileName = variant.fileName(stepSize);
    const std::optional<std::string> subPath = repo.subPath();
    // With a sub-path "a" and a file name "b", the bundle is looked for at "a/b" under the repo
    // folder.
    const std::string relativePath = subPath ? *subPath + "/" + fileName : fileName;
    const fs::path modelLocation = repoFolder / relativePath;
    std::error_code ignored;
    // The error_code overload of exists never throws; a path that cannot be checked counts as
    // missing and leads to a download.
    if (!fs::exists(modelLocation, ignored)) {
        modelLogger().info("Models not found in cache at " + modelLocation.string() + "; downloading " + relativePath +
                           "\u2026");
        DownloadUtils::downloadSubdirectory(repo, relativePath, repoFolder);
    }
    // Checked again because the download can finish without putting the bundle at the expected
    // path; this turns that case into an initialization error.
    if (!fs::exists(modelLocation, ignored)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                modelLocation.string() + ". Expected HF path: " + fileName);
    }
    return std::make_shared<LSEENDModel>(modelLocation, computeUnits);
}

// metadata_ stays zeroed until the body assigns it. decode throws on a missing or mistyped key and
// validate on out-of-bounds sizes, so a constructed model only ever holds checked metadata.
LSEENDModel::LSEENDModel(const fs::path& modelURL, platform::ml::ComputeUnits computeUnits)
    : model_(platform::ml::Model::load(modelURL, platform::ml::ModelConfiguration{computeUnits, false})) {
    const auto& creatorDefined = model_.modelDescription().metadata.creatorDefined;
    const std::string* config = nullptr;
    // A missing creator-defined map and a missing "config" key both end in the same error below.
    if (creatorDefined) {
        const auto entry = creatorDefined->find("config");
        if (entry != creatorDefined->end()) config = &entry->second;
    }
    if (config == nullptr) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    metadata_ = LSEENDMetadata::decode(*config);
    metadata_.validate();
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    // One lock per model, so predictions on the same model run one at a time, even for different
    // streams.
    std::lock_guard guard(lock_);
    platform::ml::DictionaryFeatureProvider outputs = model_.prediction(input);

    const MultiArray* probs = outputs.multiArrayPointer("probs");
    std::vector<const MultiArray*> newState;
    for (const char* name :
         {"enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new", "dec_kv_new", "dec_scale_new"}) {
        newState.push_back(outputs.multiArrayPointer(name));
    }
    // Every output is looked up before input.state is replaced, so a missing output throws and the
    // input keeps its old state.
    if (probs == nullptr || std::find(newState.begin(), newState.end(), nullptr) != newState.end()) {
        throw LSEENDError::inferenceFailed("Failed to extract predictions from CoreML model.");
    }
    // The model's own arrays become the next state; nothing is copied back.
    input.state = LSEENDState(*newState[0], *newState[1], *newState[2], *newState[3], *newState[4], *newState[5]);

    const int64_t chunkSize = metadata_.chunkSize;
    const int64_t maxSpeakers = metadata_.maxSpeakers;
    // A negative warm-up counts as zero. With chunkSize 10 and warmupFrames 3, counted is 7 and
    // rows 3 to 9 are copied.
    const int64_t warmup = std::max<int64_t>(0, input.warmupFrames);
    const int64_t counted = chunkSize - warmup;
    // When the warm-up covers the whole chunk, the state has already moved on but no probabilities
    // are returned.
    if (counted <= 0 || maxSpeakers <= 0) return {};

    const std::vector<int64_t>& strides = probs->strides();
    // copy_n reads each row's speaker values as one contiguous run, which needs a unit innermost
    // stride.
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. CoreML model produced strides: " + bracketedList(strides) + ".");
    }
    // The copy reads chunkSize rows of maxSpeakers columns; a smaller output would be read past.
    const std::vector<int64_t>& shape = probs->shape();
    if (shape.size() < 2 || shape[shape.size() - 2] < chunkSize || shape.back() < maxSpeakers ||
        probs->dataType() != platform::ml::MultiArrayDataType::float32) {
        throw LSEENDError::inferenceFailed("Probs of shape " + bracketedList(shape) + " hold fewer than " +
                                           std::to_string(chunkSize) + " rows of " + std::to_string(maxSpeakers) +
                                           " 32-bit float speaker columns.");
    }
    // Rows may be padded, so rowStride can exceed maxSpeakers. With rowStride 16, maxSpeakers 4
    // and warmup 3, reading starts at element 48, and each row's first 4 values go to result[row ×
    // 4].
    const int64_t rowStride = strides[strides.size() - 2];
    const float* source = probs->data<float>() + rowStride * warmup;
    std::vector<float> result(static_cast<size_t>(counted * maxSpeakers));
    for (int64_t row = 0; row < counted; ++row) {
        std::copy_n(source + row * rowStride, maxSpeakers, result.begin() + row * maxSpeakers);
    }
    return result;
}

}  // namespace tessaro
