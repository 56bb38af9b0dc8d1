/*
 * Holds the chain's loaded state under one mutex: the seven stage models, the vocabulary, cached
 * voice packs and, for mandarin, a G2P pipeline built on first use. loadIfNeeded downloads and
 * loads outside the lock, then publishes the models, vocabulary and folder together. Readers
 * therefore see either none or all of them. model, vocabulary and voicePack serve requests
 * afterwards and throw modelNotLoaded before a load. Downloads and parsing run without the lock,
 * which is taken only to check caches and store results. cleanup drops everything loaded but keeps
 * the custom lexicon.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"

#include <chrono>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ModelNames.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Constants = KokoroAneConstants;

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
        // A non-empty model map means a finished load, since the models are published only
        // together with the vocabulary and folder below.
        if (!models_.empty()) return;
    }
    // Runs with the lock released, so two threads arriving together may both load; the later
    // publish replaces the earlier one.
    const fs::path repo = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");

    const auto start = Clock::now();
    std::map<KokoroAneStage, platform::ml::Model> models;
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        const std::string bundleName = stage.bundleName();
        const fs::path bundle = repo / bundleName;
        // A missing bundle throws before anything is published, leaving the store empty and
        // isLoaded false.
        if (!kokoroAne::isPresent(bundle)) throw KokoroAneError::modelNotLoaded(bundleName);
        const platform::ml::ModelConfiguration configuration{computeUnits_.units(stage), true};
        const auto loadStart = Clock::now();
        models.emplace(stage, platform::ml::Model::load(bundle, configuration));
        logger_.info("  loaded " + bundleName + " in " +
                     platform::foundation::formatC("%.0f", millisecondsSince(loadStart)) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " +
                 platform::foundation::formatC("%.2f", millisecondsSince(start) / 1000.0) + "s");

    // The vocabulary loads after all seven models, so a bad vocab file also leaves nothing
    // published.
    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repo / ModelNames::KokoroAne::vocab));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");
    {
        std::lock_guard lock(mutex_);
        // Set under one lock, so isLoaded and the getters never see models without a vocabulary or
        // folder.
        models_ = std::move(models);
        vocab_ = std::move(vocab);
        repoDirectory_ = repo;
    }
    // Fetched after publishing because voicePack needs repoDirectory_; if it throws, the models
    // and vocabulary stay loaded.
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
        // Voice packs need the repository folder that loadIfNeeded sets and cleanup clears.
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        repo = *repoDirectory_;
    }
    // Downloaded and parsed without the lock; two threads loading the same name both read it, and
    // the later one stays cached.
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
    // Loaded means all seven stages plus the vocabulary; voice packs and the Mandarin pipeline do
    // not count.
    return models_.size() == KokoroAneStage::allCases().size() && vocab_ != nullptr;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    // mandarinCustomLexicon_ is kept, so a pipeline rebuilt after cleanup takes the same lexicon
    // again.
    mandarinG2P_.reset();
}

MandarinG2P KokoroAneModelStore::mandarinG2PPipeline() {
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        // A built pipeline is returned as a MandarinG2P value; the checks below run only on the
        // first build or after cleanup.
        if (mandarinG2P_) return *mandarinG2P_;
        if (variant_ != KokoroAneVariant::mandarin) {
            throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        }
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repo = *repoDirectory_;
    }
    const fs::path assets = KokoroAneResourceDownloader::ensureMandarinG2P(repo);
    MandarinPinyinDict dict =
        MandarinPinyinDict::load(assets / Constants::g2pPinyinSingleFile, assets / Constants::g2pPinyinPhrasesFile);
    const size_t phraseCount = dict.phrases().size();
    const size_t singleCount = dict.singles().size();
    // Both optional parts may be absent; the pipeline is still built without them.
    std::optional<MandarinJiebaHmm> jiebaHmm = loadJiebaHmmIfAvailable(repo);
    std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repo);
    // Read before the moves below, since the log line needs them after jiebaHmm and g2pw are moved
    // into the pipeline.
    const bool hasJiebaHmm = jiebaHmm.has_value();
    const bool hasG2pw = g2pw != nullptr;

    MandarinG2P pipeline(std::move(dict), std::move(jiebaHmm), std::move(g2pw));
    {
        // The lexicon as it is now, so one set while the assets were fetched is not lost.
        std::lock_guard lock(mutex_);
        pipeline.setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = pipeline;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" +
                 std::to_string(singleCount) + ", jieba=" + (hasJiebaHmm ? "true" : "false") +
                 ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return pipeline;
}

std::optional<MandarinJiebaHmm> KokoroAneModelStore::loadJiebaHmmIfAvailable(const fs::path& repoDirectory) const {
    const std::optional<fs::path> folder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(repoDirectory);
    // No folder means the HMM tables are not available, and segmentation runs without them.
    if (!folder) return std::nullopt;
    try {
        MandarinJiebaHmm jiebaHmm(MandarinJiebaHmmTables::load(*folder));
        logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(jiebaHmm.tables().emit().size()) + ")");
        return jiebaHmm;
    } catch (const std::exception& error) {
        logger_.warning("Jieba HMM tables failed to parse (" + describeError(error) +
                        "); HMM segmentation disabled.");
        // A parse failure is logged and swallowed, so the Mandarin pipeline still builds.
        return std::nullopt;
    }
}

std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const std::optional<fs::path> folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / Constants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog = MandarinPolyphoneCatalog::load(*folder / Constants::g2pwPolyphonicCharsFile);
        // CPU and Neural Engine whatever the stages use.
        const platform::ml::ModelConfiguration configuration{platform::ml::ComputeUnits::cpuAndNeuralEngine};
        platform::ml::Model model = platform::ml::Model::load(*folder / Constants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   MandarinBertTokenizer::defaultMaxLength);
    } catch (const platform::concurrency::CancellationError&) {
        throw;  // a cancelled load is no broken model: no pipeline is kept without it
    } catch (const std::exception& error) {
        // Any other failure leaves the pipeline running from the dictionary alone.
        logger_.info("g2pW load failed (" + describeError(error) + ") \xE2\x80\x94 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    // An already built pipeline takes the lexicon now; one built later reads
    // mandarinCustomLexicon_ under the lock.
    if (mandarinG2P_) mandarinG2P_->setCustomLexicon(lexicon);
    mandarinCustomLexicon_ = std::move(lexicon);
}

MandarinCustomLexicon KokoroAneModelStore::mandarinCustomLexicon() const {
    std::lock_guard lock(mutex_);
    return mandarinCustomLexicon_;
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    // Empty until loadIfNeeded publishes, and again after cleanup.
    return repoDirectory_;
}

}  // namespace tessaro
