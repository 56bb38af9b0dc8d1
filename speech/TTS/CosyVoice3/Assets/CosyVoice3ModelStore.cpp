/*
 * Resolves each of the four model paths and the embedding table through ordered candidate lists,
 * compiles any package it finds and loads the models. Only then does it publish the models and the
 * table path together under the mutex. models and speechEmbeddingsFileURL read that published
 * state under the same mutex, so they succeed only after loadIfNeeded has completed.
 */
#include "speech/TTS/CosyVoice3/Assets/CosyVoice3ModelStore.h"

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/Model.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

using Files = CosyVoice3Constants::Files;

bool cosyPresent(const fs::path& path) {
    std::error_code error;
    // The error_code overload makes a path whose check fails count as absent instead of throwing.
    return fs::exists(path, error);
}

// The first existing path, else modelFileNotFound listing them all.
fs::path firstPresent(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (cosyPresent(candidate)) return candidate;
    }
    std::string tried;
    // The candidates are joined with ", ", so two candidates a and b give "a, b".
    for (const auto& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate.string();
    throw CosyVoice3Error::modelFileNotFound(tried);
}

fs::path resolveCosyModel(const fs::path& directory, std::string_view packageName, std::string_view subdirectory) {
    // stem drops the package extension, so "Flow-N250-fp16.mlpackage" gives "Flow-N250-fp16". The
    // candidates are tried bundle first, then package, first in the folder itself and then in the
    // sub-folder.
    const std::string base = fs::path(packageName).stem().string();
    return firstPresent({directory / (base + ".mlmodelc"), directory / (base + ".mlpackage"),
                         directory / subdirectory / (base + ".mlmodelc"), directory / subdirectory / (base + ".mlpackage")});
}

// A package is compiled once: its bundle is kept beside it and used from then on.
Model compileAndLoad(const fs::path& location, const ModelConfiguration& configuration) {
    // A compiled bundle loads directly; anything else is compiled first, and the location that
    // compileModel returns is loaded.
    if (location.extension() == ".mlmodelc") return Model::load(location, configuration);
    return Model::load(Model::compileModel(location), configuration);
}

}  // namespace

CosyVoice3ModelStore::CosyVoice3ModelStore(fs::path directory, ComputeUnits computeUnits)
    : logger_("com.tessaro.tts", "CosyVoice3ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

void CosyVoice3ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before the slow loading, so callers of models() are not blocked
        // meanwhile.
        if (loadedModels_) return;
    }
    const ModelConfiguration prefillConfiguration{computeUnits_};
    const auto start = std::chrono::steady_clock::now();
    logger_.info("Loading CosyVoice3 CoreML models from " + directory_.string() + "...");

    // Every path is resolved before any model is compiled or loaded, so a missing file fails with
    // nothing loaded.
    const fs::path prefillPath = resolveCosyModel(directory_, Files::llmPrefill, Files::llmPrefillSubdir);
    const fs::path decodePath = resolveCosyModel(directory_, Files::llmDecode, Files::llmDecodeSubdir);
    const fs::path flowPath = resolveCosyModel(directory_, Files::flow, Files::flowSubdir);
    const fs::path hiftPath = resolveCosyModel(directory_, Files::hift, Files::hiftSubdir);
    const fs::path table = firstPresent({directory_ / Files::speechEmbeddingsSubdir / Files::speechEmbeddings,
                                         directory_ / Files::speechEmbeddings});

    auto prefill = compileAndLoad(prefillPath, prefillConfiguration);
    logger_.info("Loaded " + std::string(Files::llmPrefill));
    auto decode = compileAndLoad(decodePath, ModelConfiguration{ComputeUnits::cpuAndGPU});
    logger_.info("Loaded " + std::string(Files::llmDecode));
    auto flow = compileAndLoad(flowPath, ModelConfiguration{ComputeUnits::cpuAndGPU});
    logger_.info("Loaded " + std::string(Files::flow));
    auto hift = compileAndLoad(hiftPath, ModelConfiguration{ComputeUnits::cpuAndGPU});
    logger_.info("Loaded " + std::string(Files::hift));
    {
        std::lock_guard lock(mutex_);
        loadedModels_.emplace(std::move(prefill), std::move(decode), std::move(flow), std::move(hift));
        // Both values are set in one locked step, so a reader sees both or neither.
        speechEmbeddingsURL_ = table;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 3.456 seconds elapsed is logged as "3.46s".
    logger_.info("All CosyVoice3 models loaded in " + platform::foundation::formatC("%.2f", seconds) + "s");
}

CosyVoice3Models CosyVoice3ModelStore::models() const {
    std::lock_guard lock(mutex_);
    if (!loadedModels_) throw CosyVoice3Error::notInitialized();
    // The caller gets a copy of the stored models struct.
    return *loadedModels_;
}

fs::path CosyVoice3ModelStore::speechEmbeddingsFileURL() const {
    std::lock_guard lock(mutex_);
    if (!speechEmbeddingsURL_) throw CosyVoice3Error::notInitialized();
    return *speechEmbeddingsURL_;
}

}  // namespace tessaro
