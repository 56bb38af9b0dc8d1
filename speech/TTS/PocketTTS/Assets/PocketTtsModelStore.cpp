/*
 * Holds, for one language and precision, everything PocketTTS synthesis reads from disk, and loads
 * it in stages. loadIfNeeded has the downloader make the language pack present, loads the four
 * synthesis models, discovers their layer and decoder keys, and then reads the constants. Voices
 * and the Mimi encoder load separately, on first request. Each stage does its slow work with no
 * lock held and takes mutex_ only to publish its result, so an accessor never waits on a download.
 * Each accessor copies its piece out under the lock or throws modelNotFound, so callers must run
 * the matching load first.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ModelNames.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

namespace Names = ModelNames::PocketTTS;
using Clock = std::chrono::steady_clock;

// Every PocketTTS model runs on the CPU and GPU, never the Neural Engine.
const platform::ml::ModelConfiguration pocketTtsModelConfiguration{platform::ml::ComputeUnits::cpuAndGPU, false};

// Elapsed steady-clock time in seconds with two decimals; 1.237 s since start gives "1.24".
std::string pocketStoreSecondsSince(Clock::time_point start) {
    return platform::foundation::formatC("%.2f", std::chrono::duration<double>(Clock::now() - start).count());
}

// Returns a copy of the held value or throws modelNotFound with the detail; every caller holds
// mutex_ around the call.
template <typename T>
T pocketStoreHeldOrThrow(const std::optional<T>& value, const char* detail) {
    if (!value) throw PocketTTSError::modelNotFound(detail);
    return *value;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision)
    : logger_("com.tessaro.tts", "PocketTtsModelStore"),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision) {}

// Callers must hold mutex_. The key sets and constants count as well as the models, because
// loadIfNeeded publishes the models before discovery and constants, and a failure in between must
// not look like a finished load.
bool PocketTtsModelStore::isReady() const {
    return condStepModel_ && flowlmStepModel_ && flowDecoderModel_ && mimiDecoderModel_ && condLayerKeys_ &&
           flowlmLayerKeys_ && mimiDecoderKeysCache_ && constantsBundle_;
}

void PocketTtsModelStore::loadIfNeeded() {
    {
        // Models alone are not enough: a load that failed in key discovery or in the constants
        // must run again and report its error, not leave a store that can never synthesize.
        std::lock_guard lock(mutex_);
        if (isReady()) return;
    }
    // The pack check or download runs with no lock held; two threads that both found the store not
    // ready may both get here, and each later assignment replaces the earlier one.
    const fs::path languageRoot = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_);
    {
        std::lock_guard lock(mutex_);
        // Published before any model loads, so voiceData and isMimiEncoderAvailable can use the
        // root even when a later model load fails.
        languageRootDirectory_ = languageRoot;
    }

    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + std::string(precisionName(precision_)) + ")...");
    const auto start = Clock::now();
    const auto load = [&](const std::string& fileName) {
        platform::ml::Model model = platform::ml::Model::load(languageRoot / fileName, pocketTtsModelConfiguration);
        logger_.info("Loaded " + fileName);
        return model;
    };
    // All four models load before any is stored, so if one load throws, this call changes no model
    // field.
    platform::ml::Model condStep = load(Names::condStepFile);
    platform::ml::Model flowlmStep = load(Names::flowlmStepFileFor(precision_));
    platform::ml::Model flowDecoder = load(Names::flowDecoderFile);
    platform::ml::Model mimiDecoder = load(Names::mimiDecoderFile);
    {
        std::lock_guard lock(mutex_);
        // Stored before key discovery; if discovery or the constants then fail, the models stay
        // held but isReady stays false, so the next call runs the pack check and reloads all four.
        condStepModel_ = condStep;
        flowlmStepModel_ = flowlmStep;
        flowDecoderModel_ = flowDecoder;
        mimiDecoderModel_ = mimiDecoder;
    }

    // The expected layer count comes from the language; each step model must expose exactly that
    // many cache outputs and position outputs, or discovery throws.
    const int64_t layers = transformerLayers(language_);
    auto condKeys = PocketTtsLayerKeys::discover(condStep, PocketTtsLayerKeys::ModelKind::condStep, layers,
                                                 Names::condStep);
    {
        std::lock_guard lock(mutex_);
        condLayerKeys_ = std::move(condKeys);
    }
    auto flowlmKeys = PocketTtsLayerKeys::discover(flowlmStep, PocketTtsLayerKeys::ModelKind::flowlmStep, layers,
                                                   Names::flowlmStep);
    {
        std::lock_guard lock(mutex_);
        flowlmLayerKeys_ = std::move(flowlmKeys);
    }
    // Mimi keys come from the decoder's declared inputs and outputs only; a decoder without the
    // audio output or a matching state output throws here.
    auto mimiKeys = PocketTtsMimiKeys::discover(mimiDecoder);
    {
        std::lock_guard lock(mutex_);
        mimiDecoderKeysCache_ = std::move(mimiKeys);
    }
    // The logged time covers model loading and key discovery, not the constants read that follows.
    logger_.info("All PocketTTS models loaded in " + pocketStoreSecondsSince(start) + "s");

    // Constants come last and are shared as an immutable bundle, so a caller's pointer stays valid
    // even if a later load replaces constantsBundle_.
    auto constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(languageRoot));
    {
        std::lock_guard lock(mutex_);
        constantsBundle_ = std::move(constants);
    }
    logger_.info("PocketTTS constants loaded");
}

platform::ml::Model PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(condStepModel_, "PocketTTS cond_step model not loaded");
}

platform::ml::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

platform::ml::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

platform::ml::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(languageRootDirectory_, "PocketTTS repository not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condLayerKeys() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowlmLayerKeys() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    // Every spelling that cleans to one file name is that one voice, held once.
    const std::string clean = PocketTtsConstantsLoader::cleanVoiceName(voice);
    fs::path languageRoot;
    {
        std::lock_guard lock(mutex_);
        // A cached voice returns with no disk or network access; the root is read under the lock
        // only because ensureVoice needs it outside.
        if (const auto found = voiceCache_.find(clean); found != voiceCache_.end()) return found->second;
        languageRoot = pocketStoreHeldOrThrow(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    // Given as asked for, so that a name that cleans to nothing is reported as written.
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, languageRoot);
    std::lock_guard lock(mutex_);
    // If another thread cached the same cleaned name meanwhile, this assignment replaces that
    // entry with this result.
    voiceCache_[clean] = data;
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // Once loaded, the encoder stays for the store's whole life.
        if (mimiEncoderModel_) return;
    }
    // Uses the base directory, not the language root, so the encoder can load before loadIfNeeded
    // has ever run.
    const fs::path bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = Clock::now();
    platform::ml::Model encoder = platform::ml::Model::load(bundle, pocketTtsModelConfiguration);
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = encoder;
    }
    logger_.info("Mimi encoder loaded in " + pocketStoreSecondsSince(start) + "s");
}

platform::ml::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return pocketStoreHeldOrThrow(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::optional<fs::path> languageRoot;
    {
        std::lock_guard lock(mutex_);
        languageRoot = languageRootDirectory_;
    }
    if (!languageRoot) return false;
    // The language root is <repository>/v2/<language>; the encoder is shared by all languages.
    std::error_code error;
    // With an error_code, a failed existence test reads as false instead of throwing.
    return fs::exists(languageRoot->parent_path().parent_path() / Names::mimiEncoderFile, error);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
    // mimiEncoder() throws before any cloning when no encoder is loaded, and the store's lock is
    // released before the cloner runs.
    return PocketTtsVoiceCloner::cloneVoice(audioFile, mimiEncoder());
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) const {
    return PocketTtsVoiceCloner::cloneVoice(samples, mimiEncoder());
}

}  // namespace tessaro
