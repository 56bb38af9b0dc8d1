/*
 * Turns text, or a ready phoneme string, into Kokoro audio. Each request checks the speed first,
 * then builds a phoneme string. English words go through the shared G2P model; Mandarin goes
 * through the store's pipeline, or is taken as it stands. runChain then loads the store, encodes
 * the phonemes against the vocabulary and slices the voice pack's style by character count. It
 * hands all of that to the synthesizer. The WAV entry points wrap the detailed result through
 * AudioWAV. The store holds every loaded model and may be shared; the manager's own mutex guards
 * only the default voice.
 */
#include "speech/TTS/KokoroAne/KokoroAneManager.h"

#include <cmath>
#include <exception>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/AudioWAV.h"
#include "speech/TTS/G2P/G2PModel.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {

namespace {

// Any general category from connector punctuation through other punctuation counts, which relies
// on those categories lying together in GeneralCategory's order.
bool isPunctuation(char32_t scalar) {
    using platform::text::GeneralCategory;
    const GeneralCategory category = platform::text::generalCategory(scalar);
    return category >= GeneralCategory::connectorPunctuation && category <= GeneralCategory::otherPunctuation;
}

// The pieces between runs of White_Space scalars.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    // nextScalar moves i past one scalar, and at keeps where that scalar began. A word therefore
    // ends before the space, and the next one starts after it. Example: "a  b" gives "a" and "b";
    // at the second space at equals start, so no empty piece is pushed.
    for (size_t i = 0; i < text.size();) {
        const size_t at = i;
        if (platform::text::isWhiteSpace(platform::text::nextScalar(text, i))) {
            if (at > start) words.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (text.size() > start) words.push_back(text.substr(start));
    return words;
}

// The word without leading and trailing punctuation scalars; inner ones (an apostrophe) stay.
std::string_view trimmedPunctuation(std::string_view word) {
    // Steps over leading punctuation one scalar at a time and stops at the first scalar that is
    // not punctuation.
    size_t begin = 0;
    while (begin < word.size()) {
        size_t next = begin;
        if (!isPunctuation(platform::text::nextScalar(word, next))) break;
        begin = next;
    }
    // end moves past each scalar that is not punctuation, so it stops after the last one. A word
    // of only punctuation leaves end equal to begin and yields an empty view. Example:
    // "\"don't!\"" gives "don't".
    size_t end = begin;
    for (size_t i = begin; i < word.size();) {
        if (!isPunctuation(platform::text::nextScalar(word, i))) end = i;
    }
    return word.substr(begin, end - begin);
}

// A speed that is not a number reaches the duration model and fails only at the last stage.
void requireFiniteSpeed(float speed) {
    if (!std::isfinite(speed)) {
        throw KokoroAneError::inputProcessingFailed("speed must be a finite number, got " +
                                                    platform::foundation::describe(speed));
    }
}

}  // namespace

// A given store wins, and directory and computeUnits are then unused; without a default voice the
// variant's own is taken.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore)
    : logger_("KokoroAneManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : variant.defaultVoice()) {}

void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices) {
    store_->loadIfNeeded();
    // Only english needs the shared G2P model here; mandarin builds its front end on first use
    // inside the store.
    if (variant_ == KokoroAneVariant::english) {
        KokoroAneResourceDownloader::ensureG2PAssets();
        G2PModel::shared().ensureModelsAvailable();
    }
    // voicePack looks in the store's cache first, so a voice listed twice is loaded once.
    for (const std::string& voice : preloadVoices) store_->voicePack(voice);
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::cleanup() { store_->cleanup(); }

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

std::vector<uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float speed) {
    return wavData(synthesizeDetailed(text, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed) {
    // Checked before any phonemizing, so a NaN or infinite speed fails before the Mandarin path
    // can load the store.
    requireFiniteSpeed(speed);
    const std::string phonemes = variant_ == KokoroAneVariant::mandarin ? mandarinPhonemes(text) : phonemize(text);
    return runChain(phonemes, voice, speed);
}

std::vector<uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                              const std::optional<std::string>& voice, float speed) {
    return wavData(synthesizeFromPhonemesDetailed(phonemes, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    requireFiniteSpeed(speed);
    return runChain(phonemes, voice, speed);
}

std::string KokoroAneManager::phonemize(const std::string& text) const {
    const std::string_view trimmed =
        platform::text::trimmed(text, platform::text::ScalarSet::whitespacesAndNewlines);
    // Empty or all-whitespace input fails here rather than sending an empty string down the chain.
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");

    std::string joined;
    bool first = true;
    for (const std::string_view piece : splitAtWhiteSpace(trimmed)) {
        const std::string word = platform::text::lowercased(trimmedPunctuation(piece));
        // A piece of only punctuation, such as a lone dash, trims to nothing and is skipped.
        if (word.empty()) continue;
        std::optional<std::vector<std::string>> tokens;
        try {
            tokens = G2PModel::shared().phonemize(word);
        } catch (const std::exception& error) {
            logger_.warning("G2P failed on word '" + word + "': " + describeError(error));
            // Rethrown unchanged after logging, so one failing word fails the whole request.
            throw;
        }
        // A word with no phonemes is skipped rather than failing the request; only an entirely
        // empty result is an error.
        if (!tokens) {
            logger_.warning("G2P returned nil for word '" + word + "' \xE2\x80\x94 skipping");
            continue;
        }
        // Words are separated by one space, while a word's tokens are joined with no space between
        // them.
        if (!first) joined += ' ';
        first = false;
        for (const std::string& token : *tokens) joined += token;
        // Appending never lowers the count of characters, so once past the limit the chain refuses
        // the string whatever words follow; they are not phonemized.
        if (static_cast<int64_t>(platform::text::graphemeCount(joined)) > KokoroAneConstants::maxPhonemeLength) break;
    }
    // Reached when every word was skipped, for instance input such as "!!! ..." made only of
    // punctuation.
    if (joined.empty()) {
        throw KokoroAneError::inputProcessingFailed("G2P produced no phonemes for input '" + std::string(trimmed) + "'");
    }
    return joined;
}

// Text without hanzi is taken as Kokoro Mandarin phonemes as it stands, so a caller may pass
// them directly; the pipeline runs outside the store.
std::string KokoroAneManager::mandarinPhonemes(const std::string& text) {
    // Loads first so that the repository folder is set; without it mandarinG2PPipeline throws
    // modelNotLoaded.
    store_->loadIfNeeded();
    if (!MandarinG2P::looksLikeHanzi(text)) return text;
    return store_->mandarinG2PPipeline().phonemize(text);
}

KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes,
                                                    const std::optional<std::string>& voice, float speed) {
    store_->loadIfNeeded();
    const std::shared_ptr<const KokoroAneVocab> vocab = store_->vocabulary();
    // An explicit voice wins; otherwise the default is read under the mutex through
    // defaultVoice().
    const std::shared_ptr<const KokoroAneVoicePack> pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<int32_t> ids = vocab->encode(phonemes);
    // Every character counts here, spaces and characters the vocabulary lacks included.
    const auto characters = static_cast<int64_t>(platform::text::graphemeCount(phonemes));
    // The style is chosen by the whole string's character count, not by the number of ids.
    // Example: "ab cd" counts 5, the space included.
    const auto [styleS, styleTimbre] = pack->slice(characters);
    return KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, speed, *store_);
}

std::vector<uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) {
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate));
    } catch (const std::exception& error) {
        // Any failure inside the WAV writer becomes audioConversionFailed, carrying its
        // description.
        throw KokoroAneError::audioConversionFailed(describeError(error));
    }
}

}  // namespace tessaro
