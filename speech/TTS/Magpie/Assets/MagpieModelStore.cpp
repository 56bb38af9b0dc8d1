/*
 * Owns the Magpie CoreML models, the constants bundle and the local-transformer weights, all
 * behind one mutex. loadIfNeeded first ensures the assets are on disk through
 * MagpieResourceDownloader, then fills each empty slot. The text encoder and decoder step go
 * through loadRequired, the nanocodec through loadNanocodec's precision fallback chain, and the
 * optional prefill model through loadOptional. The constants load next, followed by the
 * local-transformer weights, which need the constants' config. The accessors read a slot under the
 * same lock and throw notInitialized when it is empty; unload empties every slot but keeps
 * repoDirectory_.
 */
#include "speech/TTS/Magpie/Assets/MagpieModelStore.h"

#include <array>
#include <chrono>
#include <exception>
#include <system_error>

#include "platform/foundation/TextFormat.h"
#include "speech/ModelNames.h"
#include "speech/TTS/Magpie/Assets/MagpieConstantsLoader.h"
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerLoader.h"
#include "speech/TTS/Magpie/Assets/MagpieResourceDownloader.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;

namespace {

namespace magpieNames = ModelNames::Magpie;

// Maps fp16 to the v2 decoder file, fp32 to v3 and fp32Pal to v4; any other enum value falls back
// to the v3 file.
const char* magpieNanocodecFile(MagpieNanocodecPrecision precision) {
    switch (precision) {
        case MagpieNanocodecPrecision::fp16: return magpieNames::nanocodecDecoderV2File;
        case MagpieNanocodecPrecision::fp32: return magpieNames::nanocodecDecoderV3File;
        case MagpieNanocodecPrecision::fp32Pal: return magpieNames::nanocodecDecoderV4File;
    }
    return magpieNames::nanocodecDecoderV3File;
}

// Gives the order in which loadNanocodec tries the variants: the requested one first, then the
// other two. For example, fp16 tries fp16, then fp32Pal, then fp32. Each order lists all three
// precisions exactly once.
std::array<MagpieNanocodecPrecision, 3> magpieNanocodecCandidates(MagpieNanocodecPrecision requested) {
    using P = MagpieNanocodecPrecision;
    switch (requested) {
        case P::fp16: return {P::fp16, P::fp32Pal, P::fp32};
        case P::fp32: return {P::fp32, P::fp32Pal, P::fp16};
        case P::fp32Pal: return {P::fp32Pal, P::fp32, P::fp16};
    }
    return {P::fp32, P::fp32Pal, P::fp16};
}

// The error_code overload makes a path that cannot be checked count as absent instead of throwing.
bool magpieModelExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

Model loadMagpieModel(const fs::path& path, ComputeUnits units) {
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    return Model::load(path, configuration);
}

}  // namespace

// Compares the string with rawValue of each precision, so only the exact, case-sensitive strings
// "fp16", "fp32" and "fp32Pal" are accepted; any other string gives nullopt.
std::optional<MagpieNanocodecPrecision> MagpieNanocodecPrecisions::fromRawValue(std::string_view rawValue) {
    for (const auto precision :
         {MagpieNanocodecPrecision::fp16, MagpieNanocodecPrecision::fp32, MagpieNanocodecPrecision::fp32Pal}) {
        if (tessaro::rawValue(precision) == rawValue) return precision;
    }
    return std::nullopt;
}

std::string_view rawValue(MagpieNanocodecPrecision precision) {
    switch (precision) {
        case MagpieNanocodecPrecision::fp16: return "fp16";
        case MagpieNanocodecPrecision::fp32: return "fp32";
        case MagpieNanocodecPrecision::fp32Pal: return "fp32Pal";
    }
    return "fp32";
}

MagpieModelStore::MagpieModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

// The prefill model is left out because it is optional, so its absence never makes loadIfNeeded
// run again.
bool MagpieModelStore::isFullyLoaded() const {
    return textEncoderModel_ && decoderStepModel_ && nanocodecDecoderModel_ && constantsBundle_ &&
           localTransformerWeights_;
}

// Existence is checked before loading, so a missing file becomes modelFileNotFound. Any
// std::exception raised by the load itself is rethrown as corruptedModel with the file name.
Model MagpieModelStore::loadRequired(const fs::path& folder, const std::string& fileName, ComputeUnits units) const {
    const fs::path path = folder / fileName;
    if (!magpieModelExists(path)) throw MagpieError::modelFileNotFound(fileName);
    try {
        Model model = loadMagpieModel(path, units);
        logger_.info("Loaded " + fileName);
        return model;
    } catch (const std::exception& error) {
        throw MagpieError::corruptedModel(fileName, describeError(error));
    }
}

// Unlike loadRequired, this never throws for a missing file or a std::exception from the load;
// both give nullopt, with a notice or a warning in the log.
std::optional<Model> MagpieModelStore::loadOptional(const fs::path& folder, const std::string& fileName,
                                                    ComputeUnits units) const {
    const fs::path path = folder / fileName;
    if (!magpieModelExists(path)) {
        logger_.notice("Optional model " + fileName + " not present; skipping");
        return std::nullopt;
    }
    try {
        Model model = loadMagpieModel(path, units);
        logger_.info("Loaded " + fileName);
        return model;
    } catch (const std::exception& error) {
        logger_.warning("Failed to load optional " + fileName + ": " + describeError(error));
        return std::nullopt;
    }
}

void MagpieModelStore::loadNanocodec(const fs::path& folder) {
    const ComputeUnits cpuOnly = ComputeUnits::cpuOnly;
    // With cpuOnly every candidate runs on the CPU. Otherwise only the fp16 decoder gets the
    // neural engine, and both fp32 variants stay CPU-only.
    const ComputeUnits accelerated = computeUnits_ == cpuOnly ? cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    const auto candidates = magpieNanocodecCandidates(nanocodecPrecision_);
    for (size_t i = 0; i < candidates.size(); ++i) {
        const MagpieNanocodecPrecision candidate = candidates[i];
        const std::string file = magpieNanocodecFile(candidate);
        // The warning appears from the second candidate on, after the requested variant failed to
        // load, whether it was absent or broken.
        if (i > 0) {
            logger_.warning("Requested " + std::string(rawValue(nanocodecPrecision_)) + " nanocodec absent; trying " +
                            std::string(rawValue(candidate)) + " (" + file + ")");
        }
        const ComputeUnits units = candidate == MagpieNanocodecPrecision::fp16 ? accelerated : cpuOnly;
        if (auto model = loadOptional(folder, file, units)) {
            nanocodecDecoderModel_ = std::move(*model);
            return;
        }
    }
    // Once all three candidates have failed, the monolithic file becomes required, and its absence
    // or a load failure throws from loadRequired.
    logger_.notice(
        "No chunked nanocodec (v2/v3/v4) present; falling back to legacy monolithic CPU-only "
        "nanocodec_decoder.mlmodelc (audibly noisy)");
    nanocodecDecoderModel_ = loadRequired(folder, magpieNames::nanocodecDecoderFile, cpuOnly);
}

void MagpieModelStore::loadIfNeeded() {
    const std::lock_guard lock(mutex_);
    // Every required piece, not only the text encoder: a load that failed part-way is completed.
    if (isFullyLoaded()) return;
    // ensureAssets may download while the lock is held, so accessor calls on other threads wait
    // until the whole load finishes. The true argument also asks for the optional prefill model.
    const fs::path folder = MagpieResourceDownloader::ensureAssets(preferredLanguages_, directory_, true);
    repoDirectory_ = folder;
    logger_.info("Loading Magpie CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // The decoder step uses the neural engine unless CPU-only was requested; the text encoder and
    // the prefill model take the requested units as given.
    const ComputeUnits accelerated =
        computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    // Each slot is filled only when it is empty, so a call made after an earlier failure skips
    // whatever already loaded.
    if (!textEncoderModel_) textEncoderModel_ = loadRequired(folder, magpieNames::textEncoderFile, computeUnits_);
    if (!decoderStepModel_) decoderStepModel_ = loadRequired(folder, magpieNames::decoderStepFile, accelerated);
    if (!nanocodecDecoderModel_) loadNanocodec(folder);
    // The prefill model is tried only when its slot is empty, and a failure leaves the slot empty
    // without throwing.
    if (!decoderPrefillModel_) {
        decoderPrefillModel_ = loadOptional(folder, magpieNames::decoderPrefillFile, computeUnits_);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("Magpie models loaded in " + platform::foundation::formatC("%.2f", seconds) + "s (prefill " +
                 (decoderPrefillModel_ ? "present" : "absent") + ")");
    const fs::path constantsFolder = MagpieResourceDownloader::constantsDirectory(folder);
    if (!constantsBundle_) {
        constantsBundle_ = std::make_shared<const MagpieConstantsBundle>(MagpieConstantsLoader::load(constantsFolder));
    }
    // Unlike the other slots, the weights are reloaded on every call that gets this far. They read
    // constantsBundle_->config for the dModel and codebook shapes, so the constants must be loaded
    // first.
    localTransformerWeights_ = std::make_shared<const MagpieLocalTransformerWeights>(
        MagpieLocalTransformerLoader::load(constantsFolder, constantsBundle_->config));
}

// repoDirectory_ is left set, so repoDir keeps returning the folder after an unload.
void MagpieModelStore::unload() {
    const std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    decoderPrefillModel_.reset();
    decoderStepModel_.reset();
    nanocodecDecoderModel_.reset();
    constantsBundle_.reset();
    localTransformerWeights_.reset();
}

namespace {

// Throws notInitialized for an empty slot; otherwise it returns the held Model by value while the
// caller's lock is held.
Model requireMagpieModel(const std::optional<Model>& model) {
    if (!model) throw MagpieError::notInitialized();
    return *model;
}

}  // namespace

Model MagpieModelStore::textEncoder() const {
    const std::lock_guard lock(mutex_);
    return requireMagpieModel(textEncoderModel_);
}

Model MagpieModelStore::decoderStep() const {
    const std::lock_guard lock(mutex_);
    return requireMagpieModel(decoderStepModel_);
}

Model MagpieModelStore::nanocodecDecoder() const {
    const std::lock_guard lock(mutex_);
    return requireMagpieModel(nanocodecDecoderModel_);
}

Model MagpieModelStore::decoderPrefill() const {
    const std::lock_guard lock(mutex_);
    return requireMagpieModel(decoderPrefillModel_);
}

// Lets a caller check for the optional prefill model instead of catching notInitialized from
// decoderPrefill.
bool MagpieModelStore::hasDecoderPrefill() const {
    const std::lock_guard lock(mutex_);
    return decoderPrefillModel_.has_value();
}

// The returned shared pointer shares ownership of the immutable bundle, so it stays valid for the
// caller even after unload resets the slot.
std::shared_ptr<const MagpieConstantsBundle> MagpieModelStore::constants() const {
    const std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw MagpieError::notInitialized();
    return constantsBundle_;
}

std::shared_ptr<const MagpieLocalTransformerWeights> MagpieModelStore::localTransformer() const {
    const std::lock_guard lock(mutex_);
    if (!localTransformerWeights_) throw MagpieError::notInitialized();
    return localTransformerWeights_;
}

// Set only by loadIfNeeded once the assets are ensured, so this throws notInitialized before the
// first load.
fs::path MagpieModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw MagpieError::notInitialized();
    return *repoDirectory_;
}

}  // namespace tessaro
