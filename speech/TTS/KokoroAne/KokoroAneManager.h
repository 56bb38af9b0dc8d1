#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/KokoroAneComputeUnits.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"

namespace tessaro {

// Speaks text, or a ready Kokoro phoneme string, through the seven-stage chain in one pass: no
// chunking, so over-long input is an error. One variant for the manager's life. Any thread;
// several requests may run at once and share the store's loaded models.
class KokoroAneManager {
public:
    // Nothing is loaded. A given store is used (and shared) as it is, and then the folder and
    // compute units are ignored; otherwise a store of its own is made from them.
    explicit KokoroAneManager(KokoroAneVariant variant = KokoroAneVariant::english,
                              std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = {},
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr);

    // Loads (downloading when needed) the stage models and the vocabulary, for english the shared
    // grapheme-to-phoneme model, then the listed voice packs in order. The first failure is thrown.
    void initialize(const std::vector<std::string>& preloadVoices = {});
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    // Releases what the store holds; the next request loads again.
    void cleanup();
    // The user's Mandarin lexicon, for the next request on either variant (only mandarin uses
    // it); a built pipeline takes it without a rebuild. Load a file with MandarinCustomLexicon::load.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // 16-bit mono WAV data at 24000 Hz. Throws KokoroAneError, or a neighbour's error unchanged;
    // a speed that is NaN or infinite is KokoroAneError::inputProcessingFailed before anything
    // loads or runs. Mandarin text with hanzi goes through the Mandarin front end; without, it is
    // taken as phonemes.
    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = KokoroAneConstants::defaultSpeed);
    std::vector<uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = KokoroAneConstants::defaultSpeed);

    KokoroAneVariant variant() const { return variant_; }
    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }

private:
    // English text to one phoneme string, word by word. Words stop being phonemized once the
    // string is past the phoneme limit, which the chain then reports.
    std::string phonemize(const std::string& text) const;
    std::string mandarinPhonemes(const std::string& text);
    KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice, float speed);
    static std::vector<uint8_t> wavData(const KokoroAneSynthesisResult& result);

    AppLogger logger_;
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
};

}  // namespace tessaro
