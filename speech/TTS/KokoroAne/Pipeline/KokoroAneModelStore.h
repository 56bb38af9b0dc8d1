#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ml/Model.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/KokoroAneComputeUnits.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"

namespace tessaro {

class MandarinG2pwModel;

// What the chain of one variant loads from disk: the seven stage models and the vocabulary
// (together, or nothing), voice packs by name and, for mandarin, the Mandarin front end. Files
// are fetched through KokoroAneResourceDownloader when missing; nothing is ever deleted and a
// failed load is not retried. Any thread; no lock is held across a download or a model load,
// so two first loads may both run and the later one's result stays. Shared by the managers it is
// handed to.
class KokoroAneModelStore {
public:
    // No file access. `directory` is the root of the model caches (none: the default root).
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant);

    // Nothing once loaded. Otherwise makes the repository present, loads the seven stages with
    // their compute units and the vocabulary, keeps them, then loads the variant's default voice
    // pack, whose failure is thrown although the rest stays loaded.
    void loadIfNeeded();
    // The stage's loaded model, else KokoroAneError::modelNotLoaded with its bundle name.
    platform::ml::Model model(KokoroAneStage stage) const;
    // The vocabulary, else KokoroAneError::modelNotLoaded("vocab.json").
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The voice pack cached under exactly this name, else fetched (when missing) and loaded.
    // Throws KokoroAneError::modelNotLoaded before the first load.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    // True when the seven models and the vocabulary are loaded.
    bool isLoaded() const;
    // Forgets everything loaded, the Mandarin pipeline included; the next loadIfNeeded starts
    // again. The Mandarin lexicon stays.
    void cleanup();

    // The Mandarin pipeline, built on first use from the pinyin dictionary (fetched when missing)
    // and, when they can be had, the HMM tables and the g2pW model (a missing one is logged and
    // not asked for again); kept until cleanup. Throws KokoroAneError on an english store or before
    // loading; a dictionary that cannot be fetched or read throws its error and nothing is kept.
    MandarinG2P mandarinG2PPipeline();
    // The lexicon of the pipeline built next, and of the one already built (replaced in place).
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    KokoroAneVariant variant() const { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;

private:
    // Nothing when the tables are unavailable or do not parse (logged).
    std::optional<MandarinJiebaHmm> loadJiebaHmmIfAvailable(const std::filesystem::path& repoDirectory) const;
    // Null when the g2pW files are unavailable or do not load (logged); cancellation is thrown.
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    AppLogger logger_;
    mutable std::mutex mutex_;
    std::map<KokoroAneStage, platform::ml::Model> models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
};

}  // namespace tessaro
