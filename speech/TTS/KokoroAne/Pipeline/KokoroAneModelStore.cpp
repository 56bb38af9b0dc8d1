#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"

#include <chrono>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ModelNames.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant)
    : logger_("KokoroAneModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant) {}

void KokoroAneModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (!models_.empty()) return;
    }
    const fs::path repo = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");

    const auto start = Clock::now();
    std::map<KokoroAneStage, platform::ml::Model> models;
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        const std::string bundleName = stage.bundleName();
        const fs::path bundle = repo / bundleName;
        if (!kokoroAne::isPresent(bundle)) throw KokoroAneError::modelNotLoaded(bundleName);
        const platform::ml::ModelConfiguration configuration{computeUnits_.units(stage), true};
        const auto loadStart = Clock::now();
        models.emplace(stage, platform::ml::Model::load(bundle, configuration));
        logger_.info("  loaded " + bundleName + " in " +
                     platform::foundation::formatC("%.0f", millisecondsSince(loadStart)) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " +
                 platform::foundation::formatC("%.2f", millisecondsSince(start) / 1000.0) + "s");

    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repo / ModelNames::KokoroAne::vocab));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
        vocab_ = std::move(vocab);
        repoDirectory_ = repo;
    }
    voicePack(variant_.defaultVoice());
}

platform::ml::Model KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(stage.bundleName());
    return found->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded(ModelNames::KokoroAne::vocab);
    return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        repo = *repoDirectory_;
    }
    const fs::path url = KokoroAneResourceDownloader::ensureVoicePack(name, repo, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(url));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.size() == KokoroAneStage::allCases().size() && vocab_ != nullptr;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace tessaro
