/*
 * Loads the StyleTTS2 stage models and caches them for the synthesis stages. loadIfNeeded gets a
 * folder from the resource downloader, loads one model per stage into defaultModels_ and records
 * that folder in repoDirectory_. The accessors hand back the cached model under the mutex and
 * throw notInitialized until it is there. Token counts above the default size load bucket models
 * lazily from the recorded folder, so loadIfNeeded must have run first. The mutex guards all of
 * this state but is released while files are fetched and loaded.
 */
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "platform/foundation/TextFormat.h"
#include "speech/ModelNames.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Constants.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;

namespace {

namespace names = ModelNames::StyleTTS2;

// The file of one stage's model and the compute units it prefers.
struct StyleDefaultBundle {
    const char* fileName;
    ComputeUnits units;  // unless the store is configured for the CPU only
};

// In loading order, one per stage.
constexpr std::array<StyleDefaultBundle, 8> styleDefaultBundles{{
    {names::textEncoderFile, ComputeUnits::cpuOnly},
    {names::bertFile, ComputeUnits::all},
    {names::refEncoderFile, ComputeUnits::cpuAndGPU},
    {names::fusedDiffusionSamplerFile, ComputeUnits::all},
    {names::durationPredictorFile, ComputeUnits::cpuOnly},
    {names::fusedF0nHarSourceFile, ComputeUnits::cpuOnly},
    {names::decoderPreFile, ComputeUnits::cpuAndNeuralEngine},
    {names::decoderUpsampleFile, ComputeUnits::cpuOnly},
}};

// Only 64 and 128 are matched; any other bucket takes the 256 files.
const char* styleBucketFileName(bool isBert, int bucket) {
    switch (bucket) {
        case 64: return isBert ? names::bertT64File : names::fusedDiffusionSamplerT64File;
        case 128: return isBert ? names::bertT128File : names::fusedDiffusionSamplerT128File;
        default: return isBert ? names::bertT256File : names::fusedDiffusionSamplerT256File;
    }
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

ComputeUnits StyleTTS2ModelStore::unitsFor(ComputeUnits preferred) const {
    // A CPU-only store overrides every preference; otherwise the stage's own choice stands.
    return computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : preferred;
}

Model StyleTTS2ModelStore::loadBundle(const fs::path& folder, const std::string& fileName, ComputeUnits units) const {
    const fs::path path = folder / fileName;
    std::error_code existsError;
    // The error_code overload does not throw, so a failed check also counts as a missing file.
    if (!fs::exists(path, existsError)) throw StyleTTS2Error::modelFileNotFound(fileName);
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
        Model model = Model::load(path, configuration);
        logger_.info("Loaded " + fileName);
        return model;
    } catch (const std::exception& error) {
        // Any load failure is reported as a corrupted model, with the library's message attached.
        throw StyleTTS2Error::corruptedModel(fileName, describeError(error));
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    {
        // Every default model, not only the first: a load that failed part-way is completed.
        const std::lock_guard lock(mutex_);
        // Checked under the lock, which is then released so that the download and the loads do not
        // hold it.
        if (std::all_of(defaultModels_.begin(), defaultModels_.end(), [](const auto& m) { return m.has_value(); })) {
            return;
        }
    }
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        const std::lock_guard lock(mutex_);
        repoDirectory_ = folder;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // Each model is stored as soon as it loads. If a later stage throws, the earlier ones stay
    // cached, and the next call reloads every stage from the first, because the check above needs
    // all of them.
    for (size_t stage = 0; stage < stageCount; ++stage) {
        const StyleDefaultBundle& bundle = styleDefaultBundles[stage];
        Model model = loadBundle(folder, bundle.fileName, unitsFor(bundle.units));
        const std::lock_guard lock(mutex_);
        defaultModels_[stage] = std::move(model);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("StyleTTS2 default models loaded in " + platform::foundation::formatC("%.2f", seconds) + "s");
}

Model StyleTTS2ModelStore::defaultModel(Stage stage) const {
    const std::lock_guard lock(mutex_);
    // A stage that is not loaded yet, or was unloaded, refuses instead of returning an empty
    // model.
    if (!defaultModels_[stage]) throw StyleTTS2Error::notInitialized();
    return *defaultModels_[stage];
}

Model StyleTTS2ModelStore::textEncoder() const { return defaultModel(textEncoderStage); }
Model StyleTTS2ModelStore::bert() const { return defaultModel(bertStage); }
Model StyleTTS2ModelStore::refEncoder() const { return defaultModel(refEncoderStage); }
Model StyleTTS2ModelStore::fusedDiffusionSampler() const { return defaultModel(fusedDiffusionSamplerStage); }
Model StyleTTS2ModelStore::durationPredictor() const { return defaultModel(durationPredictorStage); }
Model StyleTTS2ModelStore::fusedF0nHarSource() const { return defaultModel(fusedF0nHarSourceStage); }
Model StyleTTS2ModelStore::decoderPre() const { return defaultModel(decoderPreStage); }
Model StyleTTS2ModelStore::decoderUpsample() const { return defaultModel(decoderUpsampleStage); }

Model StyleTTS2ModelStore::bertModel(int tokenCount) { return bucketModel(BucketKind::bert, tokenCount); }
Model StyleTTS2ModelStore::samplerModel(int tokenCount) { return bucketModel(BucketKind::sampler, tokenCount); }

// Picks the first listed size that can hold tokenCount; a count above every size throws.
int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= tokenCount) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

Model StyleTTS2ModelStore::bucketModel(BucketKind kind, int tokenCount) {
    const bool isBert = kind == BucketKind::bert;
    // Counts up to the default size use the stage model loaded by loadIfNeeded, not a bucket.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) {
        return defaultModel(isBert ? bertStage : fusedDiffusionSamplerStage);
    }
    const int bucket = resolveBucket(tokenCount);
    fs::path folder;
    {
        const std::lock_guard lock(mutex_);
        const auto& loaded = isBert ? bucketBertModels_ : bucketSamplerModels_;
        // A bucket already cached is returned without touching the downloader.
        if (const auto found = loaded.find(bucket); found != loaded.end()) return found->second;
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        folder = *repoDirectory_;
    }
    // Fetched and loaded outside the lock, so two threads may load the same bucket;
    // insert_or_assign then keeps the one stored last.
    StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
    Model model = loadBundle(folder, styleBucketFileName(isBert, bucket), unitsFor(ComputeUnits::all));
    const std::lock_guard lock(mutex_);
    auto& loaded = isBert ? bucketBertModels_ : bucketSamplerModels_;
    loaded.insert_or_assign(bucket, model);
    return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    const std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// repoDirectory_ is kept, so larger buckets can be loaded again, but default stages throw until
// loadIfNeeded runs again.
void StyleTTS2ModelStore::unload() {
    const std::lock_guard lock(mutex_);
    for (auto& model : defaultModels_) model.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace tessaro
