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
#include "speech/TTS/KokoroAne/KokoroAneComputeUnits.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"

namespace tessaro {

// What the chain of one variant loads from disk: the seven stage models and the vocabulary
// (together, or nothing), and voice packs by name. Files are fetched through
// KokoroAneResourceDownloader when missing; nothing is ever deleted and a failed load is not
// retried. Any thread; no lock is held across a download or a model load, so two first loads may
// both run and the later one's result stays. Shared by the managers it is handed to.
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
    // Forgets everything loaded; the next loadIfNeeded starts again.
    void cleanup();

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    KokoroAneVariant variant() const { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;

private:
    AppLogger logger_;
    mutable std::mutex mutex_;
    std::map<KokoroAneStage, platform::ml::Model> models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
};

}  // namespace tessaro
