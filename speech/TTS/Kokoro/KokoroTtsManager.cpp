/*
 * Wraps the static KokoroSynthesizer with per-manager state: a model cache, lexicon assets, a
 * default voice and speaker id, and a custom lexicon, all guarded by one mutex. initialize must
 * run before synthesis. It registers the models, fetches the lexicon assets and voice files, loads
 * the phoneme dictionary and models, and only then marks the manager available. Each request goes
 * through prepare, which preprocesses and sanitizes the text, remaps phonetic overrides and
 * resolves the voice. The synthesis then runs with the grapheme-to-phoneme folder, lexicon assets,
 * model cache and custom lexicon bound as task-locals. assetsReady_ and ensuredVoices_ remember
 * finished downloads until cleanup clears them.
 */
#include "speech/TTS/Kokoro/KokoroTtsManager.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/foundation/AtomicFile.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/Repo.h"
#include "speech/TTS/G2P/G2PModelFolder.h"
#include "speech/TTS/Kokoro/KokoroModelCache.h"
#include "speech/TTS/Kokoro/LexiconAssetManager.h"
#include "speech/TTS/Kokoro/TTSError.h"
#include "speech/TTS/Kokoro/TtsCustomLexicon.h"
#include "speech/TTS/Kokoro/TtsResourceDownloader.h"
#include "speech/TTS/Kokoro/TtsTextPreprocessor.h"
#include "speech/TTS/SSML/PhoneticWords.h"

namespace tessaro {

namespace {

// Only the ends are trimmed; white space inside the id stays.
std::string strippedVoice(const std::string& voice) {
    return std::string(platform::text::trimmed(voice, platform::text::ScalarSet::whitespacesAndNewlines));
}

// True only when the cluster is exactly one scalar and that scalar is a delimiter; nextScalar
// advances offset, so a cluster carrying a combining mark after "(" is not a delimiter.
bool isDelimiter(std::string_view character) {
    size_t offset = 0;
    const char32_t scalar = platform::text::nextScalar(character, offset);
    return offset == character.size() && TtsConstants::delimiterCharacters().contains(scalar);
}

// Sanitizing deletes the delimiters, which joins the words on either side of one ("friend(s)"
// becomes one word): each override's word index moves to the word its word became, so that it
// still reaches that word in the text the chunker is given.
void followSanitizing(std::string_view normalized, std::vector<TtsPhoneticOverride>& overrides) {
    // sanitizedIndex[i] is the sanitized word index of normalized word i. For "a friend(s) b" it
    // becomes [0, 1, 1, 2], because "friend" and "s" merge while "b" moves down one.
    std::vector<int> sanitizedIndex;  // by word index in the normalized text
    int sanitizedWords = 0;
    bool inWord = false;
    bool inSanitizedWord = false;
    for (const std::string_view character : platform::text::graphemeClusters(normalized)) {
        if (isPhoneticWordCharacter(character)) {
            if (!inWord) sanitizedIndex.push_back(sanitizedWords);
            inWord = inSanitizedWord = true;
            continue;
        }
        inWord = false;
        if (isDelimiter(character)) continue;
        // Only a separator that survives sanitizing ends a word; a delimiter leaves
        // inSanitizedWord set, so the words on both sides of it count as one.
        if (inSanitizedWord) ++sanitizedWords;
        inSanitizedWord = false;
    }
    for (TtsPhoneticOverride& phoneticOverride : overrides) {
        const auto index = static_cast<size_t>(phoneticOverride.wordIndex);
        // A negative or out-of-range index is kept as it is.
        if (phoneticOverride.wordIndex >= 0 && index < sanitizedIndex.size()) {
            phoneticOverride.wordIndex = sanitizedIndex[index];
        }
    }
}

}  // namespace

// A null modelCache gets a fresh cache built from directory and computeUnits. The default voice is
// normalized, so a blank one becomes the recommended voice.
KokoroTtsManager::KokoroTtsManager(const std::string& defaultVoice, int defaultSpeakerId,
                                   std::optional<std::filesystem::path> directory,
                                   platform::ml::ComputeUnits computeUnits,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::shared_ptr<const TtsCustomLexicon> customLexicon)
    : logger_("KokoroTtsManager"),
      modelCache_(modelCache ? std::move(modelCache) : std::make_shared<KokoroModelCache>(directory, computeUnits)),
      lexiconAssets_(std::make_shared<LexiconAssetManager>()),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      defaultVoice_(normalizeVoice(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(std::move(customLexicon)) {}

KokoroTtsManager::~KokoroTtsManager() = default;

bool KokoroTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

// Only ttsModels_ is set under the lock; the downloads and loads run without it. isInitialized_
// becomes true only after every step returns, so a throw leaves the manager unavailable.
void KokoroTtsManager::initialize(const TtsModels& models, const std::optional<std::set<std::string>>& preloadVoices) {
    {
        std::lock_guard lock(mutex_);
        ttsModels_ = models;
    }
    modelCache_->registerPreloadedModels(models);
    ensureAssets();
    // Voice files are fetched before any model is loaded, so a failed voice download stops
    // initialization early.
    preloadVoiceEmbeddings(preloadVoices);
    KokoroSynthesizer::loadSimplePhonemeDictionary();
    // Registered above, so this loads only when the set holds no variant: then both.
    modelCache_->loadModelsIfNeeded(models.availableVariants());
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("KokoroTtsManager initialized with provided models");
}

// Fetches the models from the default repository into directory_, then initializes exactly as with
// given models.
void KokoroTtsManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    const TtsModels models =
        TtsModels::download(std::nullopt, std::string(TtsConstants::defaultRepository), directory_, computeUnits_);
    initialize(models, preloadVoices);
}

std::vector<uint8_t> KokoroTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float voiceSpeed, int speakerId,
                                                  std::optional<Variant> variantPreference, bool deEss) {
    // The WAV bytes are moved out of the detailed result, not copied.
    return std::move(synthesizeDetailed(text, voice, voiceSpeed, speakerId, variantPreference, deEss).audio);
}

KokoroTtsManager::SynthesisResult KokoroTtsManager::synthesizeDetailed(const std::string& text,
                                                                       const std::optional<std::string>& voice,
                                                                       float voiceSpeed, int speakerId,
                                                                       std::optional<Variant> variantPreference,
                                                                       bool deEss) {
    // Runs before any binding, so an uninitialized manager or empty text throws without touching
    // the bound state.
    const PreparedRequest request = prepare(text, voice, speakerId);
    // The grapheme-to-phoneme files came with the models, into the Kokoro folder of their directory.
    std::optional<std::filesystem::path> g2pFolder;
    // Without a directory, a null folder is bound.
    if (directory_) g2pFolder = *directory_ / Repo(Repo::kokoro).folderName();
    // Each binding lasts only for the nested call and is restored when it returns or throws;
    // errors from the synthesis pass through unchanged.
    return G2PModelFolder::withFolder(std::move(g2pFolder), [&] {
        return KokoroSynthesizer::withLexiconAssets(lexiconAssets_, [&] {
            return KokoroSynthesizer::withModelCache(modelCache_, [&] {
                return KokoroSynthesizer::withCustomLexicon(request.customLexicon, [&] {
                    return KokoroSynthesizer::synthesizeDetailed(request.text, request.voice, voiceSpeed,
                                                                 variantPreference, request.phoneticOverrides, deEss);
                });
            });
        });
    });
}

void KokoroTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                                        const std::optional<std::string>& voice, float voiceSpeed, int speakerId,
                                        std::optional<Variant> variantPreference, bool deEss) {
    // A file that could not be written fails before the synthesis; nothing touches the caller's
    // file until the audio exists, and then it is replaced whole.
    platform::foundation::checkFolderOfFileExists(outputURL);
    const std::vector<uint8_t> audio = synthesize(text, voice, voiceSpeed, speakerId, variantPreference, deEss);
    platform::foundation::writeFileAtomically(outputURL, audio.data(), audio.size());
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// The voice file is fetched before the lock is taken, so a failed download leaves the old default
// voice and speaker id in place.
void KokoroTtsManager::setDefaultVoice(const std::string& voice, int speakerId) {
    const std::string id = normalizeVoice(voice);
    ensureVoice(id);
    std::lock_guard lock(mutex_);
    defaultVoice_ = id;
    defaultSpeakerId_ = speakerId;
    ensuredVoices_.insert(id);
}

void KokoroTtsManager::setCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon) {
    std::lock_guard lock(mutex_);
    customLexicon_ = std::move(lexicon);
}

std::shared_ptr<const TtsCustomLexicon> KokoroTtsManager::currentCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return customLexicon_;
}

// The model cache and lexicon files are left alone. prepare throws until initialize runs again,
// and the next ensureAssets or ensureVoice repeats its download.
void KokoroTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    ttsModels_.reset();
    isInitialized_ = false;
    assetsReady_ = false;
    ensuredVoices_.clear();
}

KokoroTtsManager::PreparedRequest KokoroTtsManager::prepare(const std::string& text,
                                                           const std::optional<std::string>& voice, int speakerId) {
    if (!isAvailable()) throw TTSError::modelNotFound("Kokoro model not initialized");
    ensureAssets();
    TtsPreprocessingResult preprocessed = TtsTextPreprocessor::preprocessDetailed(text);
    PreparedRequest request;
    // Throws for text that is empty or holds only delimiters.
    request.text = KokoroSynthesizer::sanitizeInput(preprocessed.text);
    request.phoneticOverrides = std::move(preprocessed.phoneticOverrides);
    // Passed the text from before sanitizing, because the override indexes count words in that
    // text.
    followSanitizing(preprocessed.text, request.phoneticOverrides);
    request.voice = resolveVoice(voice, speakerId);
    ensureVoice(request.voice);
    // Takes a snapshot of the lexicon, so a setCustomLexicon call during the synthesis does not
    // change it.
    request.customLexicon = currentCustomLexicon();
    return request;
}

// The flag is checked and set under the lock, but the fetch runs without it, so the lock is never
// held during a download.
void KokoroTtsManager::ensureAssets() {
    {
        std::lock_guard lock(mutex_);
        if (assetsReady_) return;
    }
    // Never fails: a failed download is a warning, and the lexicon's load reports the file missing.
    lexiconAssets_->ensureCoreAssets();
    std::lock_guard lock(mutex_);
    assetsReady_ = true;
}

// Voices are remembered only after a successful fetch, so a failed one is retried on the next
// request.
void KokoroTtsManager::ensureVoice(const std::string& voice) {
    {
        std::lock_guard lock(mutex_);
        if (ensuredVoices_.contains(voice)) return;
    }
    TtsResourceDownloader::ensureVoiceEmbedding(voice);
    std::lock_guard lock(mutex_);
    ensuredVoices_.insert(voice);
}

void KokoroTtsManager::preloadVoiceEmbeddings(const std::optional<std::set<std::string>>& preloadVoices) {
    // The default voice is always added. Each id is normalized, so a blank entry becomes the
    // recommended voice.
    std::set<std::string> voices = preloadVoices.value_or(std::set<std::string>{});
    {
        std::lock_guard lock(mutex_);
        voices.insert(defaultVoice_);
    }
    for (const std::string& voice : voices) ensureVoice(normalizeVoice(voice));
}

// An explicit non-blank voice wins and is only stripped, not normalized. Otherwise the default
// speaker id gives the default voice, and any other id indexes the available voices by magnitude
// modulo their count: with 10 voices, -13 picks index 3.
std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, int speakerId) const {
    if (voice) {
        std::string stripped = strippedVoice(*voice);
        if (!stripped.empty()) return stripped;
    }
    {
        std::lock_guard lock(mutex_);
        if (speakerId == defaultSpeakerId_) return defaultVoice_;
    }
    // A negative id maps like its magnitude; in 64 bits even the lowest int has one.
    const std::vector<std::string>& voices = TtsConstants::availableVoices();
    const int64_t magnitude = std::llabs(static_cast<int64_t>(speakerId));
    return voices[static_cast<size_t>(magnitude % static_cast<int64_t>(voices.size()))];
}

// Falls back to the recommended voice when the id is blank or only white space.
std::string KokoroTtsManager::normalizeVoice(const std::string& voice) {
    std::string stripped = strippedVoice(voice);
    return stripped.empty() ? std::string(TtsConstants::recommendedVoice) : stripped;
}

}  // namespace tessaro
