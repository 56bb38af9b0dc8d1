/*
 * Holds the engine's components behind one mutex and gives each synthesis shared pointers to them.
 * The lock covers only reads and writes of those pointers; loading, audio reading and inference
 * run unlocked. initialize() loads the model store, fetches the grapheme-to-phoneme and lexicon
 * files, and builds the phonemizer, mel extractor and synthesizer, then publishes them together.
 * cleanup() unloads the store and clears every component. Each synthesis path ends in the
 * synthesizer: text passes through the phonemizer, IPA through the symbol encoder, and a recording
 * is read, resampled to 24 kHz, checked finite and turned into a reference mel.
 */
#include "speech/TTS/StyleTTS2/StyleTTS2Manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "speech/TTS/G2P/G2PModel.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer+LexiconCache.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.h"
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.h"
#include "speech/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::shared_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      ComputeUnits computeUnits) {
    auto manager = std::make_shared<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    const std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void StyleTTS2Manager::initialize() {
    // Readiness means synthesizer_ is set, and that happens only at the end of this method, so a
    // partly finished initialize() is retried in full.
    if (isAvailable()) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    // The store is loaded before the lock is taken, so other calls are not blocked while models
    // load.
    store->loadIfNeeded();
    {
        const std::lock_guard lock(mutex_);
        store_ = store;
    }
    // The shared grapheme-to-phoneme model reads only the synthesis cache's Kokoro folder, where
    // the lexicon lives too, whatever root the stage models come from.
    StyleTTS2ResourceDownloader::ensureG2PAssets();
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared().ensureModelsAvailable();

    // The symbol table, as a set, is handed to the lexicon cache when it loads.
    std::set<std::string> allowedTokens(StyleTTS2TextCleaner::symbols().begin(), StyleTTS2TextCleaner::symbols().end());
    StyleTTS2Phonemizer::WordMap words;
    StyleTTS2Phonemizer::WordMap caseSensitiveWords;
    KokoroSynthesizer::LexiconCache lexicon;
    // A lexicon failure is logged and not rethrown. The maps then stay empty, and every word falls
    // through to the grapheme-to-phoneme model or its spelling.
    try {
        lexicon.ensureLoaded(lexiconFolder, allowedTokens);
        const auto loaded = lexicon.lexicons();
        if (loaded.word) words = *loaded.word;
        if (loaded.caseSensitive) caseSensitiveWords = *loaded.caseSensitive;
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(words.size()) + " lower entries, " +
                     std::to_string(caseSensitiveWords.size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning("Lexicon cache load failed (" + describeError(error) + "); falling back to G2P-only path");
    }
    auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(words), std::move(caseSensitiveWords));
    auto melExtractor = std::make_shared<const StyleTTS2MelExtractor>(
        StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength, StyleTTS2Constants::melHopLength,
        StyleTTS2Constants::melNMels, StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
        StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon);
    auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        const std::lock_guard lock(mutex_);
        phonemizer_ = std::move(phonemizer);
        melExtractor_ = std::move(melExtractor);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("StyleTTS2 ready (compute units: " + platform::ml::computeUnitsName(computeUnits_) + ")");
}

std::shared_ptr<const StyleTTS2Phonemizer> StyleTTS2Manager::requirePhonemizer() const {
    const std::lock_guard lock(mutex_);
    if (!phonemizer_) throw StyleTTS2Error::notInitialized();
    return phonemizer_;
}

StyleTTS2Manager::Engine StyleTTS2Manager::requireEngine() const {
    const std::lock_guard lock(mutex_);
    if (!melExtractor_ || !synthesizer_) throw StyleTTS2Error::notInitialized();
    // Both pointers are copied under one lock, so a synthesis gets a matching pair even if
    // cleanup() runs right after.
    return {melExtractor_, synthesizer_};
}

std::shared_ptr<const StyleTTS2MelExtractor> StyleTTS2Manager::requireMelExtractor() const {
    const std::lock_guard lock(mutex_);
    if (!melExtractor_) throw StyleTTS2Error::notInitialized();
    return melExtractor_;
}

std::vector<float> StyleTTS2Manager::synthesizeText(std::string_view text, const fs::path& referenceAudioURL,
                                                    float alpha, float beta, uint64_t noiseSeed) {
    const auto phonemizer = requirePhonemizer();
    // The phonemizer's encode() puts the pad id first, as synthesizeIpa does.
    const std::vector<int32_t> ids = phonemizer->encode(text);
    return synthesizeFromRecording(ids, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudioURL, float alpha,
                                                   float beta, uint64_t noiseSeed) {
    // true prepends pad id 0, so IPA input is laid out like the phonemizer's output.
    const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode(ipa, true);
    return synthesizeFromRecording(ids, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, const fs::path& referenceAudioURL,
                                                float alpha, float beta, uint64_t noiseSeed) {
    // Caller ids pass through unchanged, with no pad added.
    return synthesizeFromRecording(tokenIds, referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeFromRecording(std::span<const int32_t> tokenIds,
                                                             const fs::path& referenceAudioURL, float alpha, float beta,
                                                             uint64_t noiseSeed) {
    const Engine engine = requireEngine();
    const StyleTTS2MelExtractor::Result mel = melOfRecording(*engine.melExtractor, referenceAudioURL);
    // A recording that yields no mel frame is refused here, before the synthesizer runs.
    if (mel.frames <= 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + referenceAudioURL.filename().string() +
                                                        " yielded 0 mel frames");
    }
    // The engine's shared pointers keep both components alive through inference even if cleanup()
    // clears the members meanwhile.
    return engine.synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                                int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    {
        const std::lock_guard lock(mutex_);
        if (!synthesizer_) throw StyleTTS2Error::notInitialized();
        // The pointer is copied under the lock and used outside it, as in requireEngine().
        synthesizer = synthesizer_;
    }
    return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const fs::path& from) {
    const auto melExtractor = requireMelExtractor();
    return melOfRecording(*melExtractor, from);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::melOfRecording(const StyleTTS2MelExtractor& melExtractor,
                                                               const fs::path& url) {
    StyleTTS2MelExtractor::Result mel = melExtractor.compute(loadReferenceAudio(url));
    // Finite samples near the float limit overflow the power spectrum; the recording is what to
    // refuse, not the mel the caller never wrote.
    if (!std::ranges::all_of(mel.mel, [](float value) { return std::isfinite(value); })) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " is too loud: its mel holds values that are not finite "
                                                        "numbers");
    }
    return mel;
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    std::vector<float> samples;
    try {
        // The converter's target rate is the engine's 24 kHz sample rate.
        const AudioConverter converter(static_cast<double>(StyleTTS2Constants::sampleRate));
        samples = converter.resampleAudioFile(url);
    } catch (const std::exception& error) {
        // Any reading or conversion exception becomes unsupportedReferenceAudio carrying
        // describeError's text of it.
        throw StyleTTS2Error::unsupportedReferenceAudio(describeError(error));
    }
    // A float file may hold NaN or infinity; the mel and the style would carry it into the audio.
    if (!std::ranges::all_of(samples, [](float sample) { return std::isfinite(sample); })) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " holds samples that are not finite numbers");
    }
    return samples;
}

void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        const std::lock_guard lock(mutex_);
        // The store is copied under the lock and unloaded outside it, so a slow unload blocks no
        // other call.
        store = store_;
    }
    if (store) store->unload();
    // A second lock clears every member together, which returns isAvailable() to false.
    const std::lock_guard lock(mutex_);
    store_.reset();
    phonemizer_.reset();
    melExtractor_.reset();
    synthesizer_.reset();
}

}  // namespace tessaro
