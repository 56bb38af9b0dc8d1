/*
 * Runs the lifecycle of the Magpie pipeline. initialize() builds a model store, then a tokenizer
 * from the store's repository folder, then a synthesizer over both, and publishes each to its
 * member as soon as it is ready. The synthesis calls copy the synthesizer under the mutex and run
 * outside it. cleanup() unloads the store, clears the three members and bumps a generation
 * counter. initialize() reads that counter at its start and checks every publication against it. A
 * cleanup() that lands mid-load therefore makes the pending initialize() throw CancellationError
 * instead of reinstalling pieces of an unloaded pipeline.
 */
#include "speech/TTS/Magpie/MagpieTtsManager.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/TextFormat.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/Magpie/Assets/MagpieResourceDownloader.h"
#include "speech/TTS/Magpie/MagpieError.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieSynthesizer.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

namespace {

// ["de", "en"]: the codes sorted, each quoted.
std::string magpieLanguageList(const std::set<MagpieLanguage>& languages) {
    // The codes are gathered in a std::set of strings because MagpieLanguage order is declaration
    // order (english first), not code order. An empty set yields "[]".
    std::set<std::string> codes;
    for (const MagpieLanguage language : languages) codes.emplace(rawValue(language));
    std::string list = "[";
    for (const auto& code : codes) {
        // list holds only "[" before the first code, so the separator starts with the second code.
        if (list.size() > 1) list += ", ";
        list += "\"" + code + "\"";
    }
    return list + "]";
}

}  // namespace

MagpieTtsManager::MagpieTtsManager(std::optional<fs::path> directory, ComputeUnits computeUnits,
                                   std::set<MagpieLanguage> preferredLanguages,
                                   MagpieNanocodecPrecision nanocodecPrecision)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      preferredLanguages_(std::move(preferredLanguages)),
      nanocodecPrecision_(nanocodecPrecision) {}

MagpieTtsManager::~MagpieTtsManager() = default;

std::shared_ptr<MagpieTtsManager> MagpieTtsManager::downloadAndCreate(std::set<MagpieLanguage> languages,
                                                                      std::optional<fs::path> cacheDirectory,
                                                                      ComputeUnits computeUnits,
                                                                      MagpieNanocodecPrecision nanocodecPrecision) {
    // The chosen languages are also the preferred languages whose tokenizer files come with the
    // models. If initialize() throws, the new manager is dropped and the exception reaches the
    // caller.
    auto manager = std::make_shared<MagpieTtsManager>(std::move(cacheDirectory), computeUnits, std::move(languages),
                                                      nanocodecPrecision);
    manager->initialize();
    return manager;
}

bool MagpieTtsManager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

// cleanup() takes the same mutex to bump cleanups_, so the check and the member store happen as
// one step relative to any cleanup. A mismatch means at least one cleanup() ran after initialize()
// read the counter.
void MagpieTtsManager::keepUnlessCleanedUp(uint64_t cleanups, const std::function<void()>& keep) {
    const std::lock_guard lock(mutex_);
    // A store unloaded under a kept synthesizer would read as ready yet never speak.
    if (cleanups_ != cleanups) throw platform::concurrency::CancellationError();
    keep();
}

void MagpieTtsManager::initialize() {
    uint64_t cleanups = 0;
    {
        const std::lock_guard lock(mutex_);
        // A non-null synthesizer is the readiness signal, so a repeat call does nothing.
        if (synthesizer_) return;
        // Every later keepUnlessCleanedUp in this call compares against this generation.
        cleanups = cleanups_;
    }
    logger_.warning(
        "Magpie TTS is experimental / beta. Synthesis is below real-time (agg-RTFx ~0.41\u00D7 on M2 for the "
        "MiniMax-English corpus) \u2014 see Documentation/TTS/Magpie.md.");
    // The store is built and loaded without the lock because loading may download and load models.
    // store_ is assigned only after loadIfNeeded() returns.
    auto store = std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_, nanocodecPrecision_);
    store->loadIfNeeded();
    keepUnlessCleanedUp(cleanups, [&] { store_ = store; });
    const auto constants = store->constants();
    const fs::path repoDirectory = store->repoDir();
    // The tokenizer reads its files from the tokenizer folder under the repository and is given
    // the end-of-text id from the constants.
    auto tokenizer = std::make_shared<MagpieTokenizer>(MagpieResourceDownloader::tokenizerDirectory(repoDirectory),
                                                       constants->textEosId);
    keepUnlessCleanedUp(cleanups, [&] { tokenizer_ = tokenizer; });
    // store_ and tokenizer_ are already published here but synthesizer_ is not. isAvailable()
    // therefore stays false, and synthesis keeps throwing notInitialized until the warm-up below
    // is over.
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
    const auto start = std::chrono::steady_clock::now();
    // Warm-up time is logged to two decimals. Any other exception becomes a warning, and the
    // synthesizer is still published, so the manager becomes ready anyway.
    try {
        synthesizer->warmup();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        logger_.info("Magpie warmup took " + platform::foundation::formatC("%.2f", seconds) + "s");
    } catch (const platform::concurrency::CancellationError&) {
        throw;  // the caller gave up on initialising; that is no failed warm-up
    } catch (const std::exception& error) {
        logger_.warning("Magpie warmup failed (non-fatal): " + describeError(error));
    }
    // The synthesizer is published last because isAvailable(), requireSynthesizer() and the early
    // return above all treat a non-null synthesizer_ as ready.
    keepUnlessCleanedUp(cleanups, [&] { synthesizer_ = std::move(synthesizer); });
    logger_.info("Magpie TTS ready (languages: " + magpieLanguageList(preferredLanguages_) + ")");
}

void MagpieTtsManager::prepareLanguage(MagpieLanguage language) {
    std::shared_ptr<MagpieModelStore> store;
    {
        const std::lock_guard lock(mutex_);
        // Only the store is needed, so this works as soon as initialize() has published it, even
        // while warm-up is still running.
        store = store_;
    }
    if (!store) throw MagpieError::notInitialized();
    MagpieResourceDownloader::ensureTokenizer(language, store->repoDir());
}

// Returning a shared_ptr copy keeps the synthesizer alive for the whole call, even if cleanup()
// resets the member meanwhile.
std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::requireSynthesizer() const {
    const std::lock_guard lock(mutex_);
    if (!synthesizer_) throw MagpieError::notInitialized();
    return synthesizer_;
}

MagpieSynthesisResult MagpieTtsManager::synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language, const MagpieSynthesisOptions& options) {
    return requireSynthesizer()->synthesize(text, speaker, language, options);
}

platform::concurrency::AsyncStream<MagpieAudioChunk> MagpieTtsManager::synthesizeStream(
    std::string text, MagpieSpeaker speaker, MagpieLanguage language, const MagpieSynthesisOptions& options) {
    return requireSynthesizer()->synthesizeStream(std::move(text), speaker, language, options);
}

MagpieSynthesisResult MagpieTtsManager::synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                   const MagpieSynthesisOptions& options) {
    return requireSynthesizer()->synthesize(phonemes, speaker, options);
}

void MagpieTtsManager::cleanup() {
    std::shared_ptr<MagpieModelStore> store;
    {
        const std::lock_guard lock(mutex_);
        store = store_;
    }
    // unload() runs outside the lock, so isAvailable() and other calls are not blocked while
    // models are released. The local copy keeps the store alive until then.
    if (store) store->unload();
    const std::lock_guard lock(mutex_);
    // The counter is bumped under the lock before the resets, so an initialize() in flight fails
    // its next check. A manager that was never initialised is still counted and cleared.
    ++cleanups_;
    store_.reset();
    tokenizer_.reset();
    synthesizer_.reset();
}

}  // namespace tessaro
