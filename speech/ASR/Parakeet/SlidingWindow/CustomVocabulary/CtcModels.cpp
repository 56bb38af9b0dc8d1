/*
 * Finds, fetches and loads the CTC mel and encoder bundles along with the vocab.json token table.
 * download and load work one level up: they hand the parent of the given folder to
 * DownloadUtils::loadModels, while the vocabulary always comes from the given folder itself.
 * loadDirect instead reads both bundles from the given folder, compiling one that fails to load as
 * it is. The free functions map each variant to its raw name, display name and repository.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/ModelError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "speech/ASR/Parakeet/VocabularyTokenId.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

const AppLogger& ctcModelsLogger() {
    static const AppLogger logger{"CtcModels"};
    return logger;
}

// symlink_status makes a dangling link count as present, and an error reading the status counts as
// absent instead of throwing.
bool ctcModelPathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// "…/folder/" and "…/folder" name the same folder, so both have the same parent.
fs::path ctcModelsParent(fs::path directory) {
    // Example: both "/m/ctc/" and "/m/ctc" give "/m".
    if (!directory.has_filename()) directory = directory.parent_path();
    return directory.parent_path();
}

// Where the repository loader keeps the variant's files for a given folder.
fs::path ctcRepositoryFolder(const fs::path& directory, CtcModelVariant variant) {
    return ctcModelsParent(directory) / repo(variant).folderName();
}

// A missing file throws modelNotFound. A file that is not an object of strings yields an empty
// table, visible only as a logged count of 0. Keys that vocabularyTokenId rejects are skipped, and
// two keys naming one id keep the value read last.
CtcModels::Vocabulary loadCtcVocabulary(const fs::path& directory) {
    const fs::path file = directory / ModelNames::CTC::vocabularyPath;
    if (!ctcModelPathExists(file)) throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, file);
    const platform::foundation::Json root = platform::foundation::readJsonFile(file);
    CtcModels::Vocabulary vocabulary;
    // Only an object of texts is a vocabulary; any other shape gives an empty one.
    const bool isTextObject = root.is_object() && std::all_of(root.begin(), root.end(), [](const auto& value) {
                                  return value.is_string();
                              });
    if (isTextObject) {
        for (const auto& [key, value] : root.items()) {
            if (const auto id = vocabularyTokenId(key)) vocabulary.insert_or_assign(*id, value.template get<std::string>());
        }
    }
    ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                           file.string());
    return vocabulary;
}

// Loads the bundle as it is, else compiles it and loads the compiled copy.
Model loadCtcBundleDirect(const fs::path& bundle, const char* shortName, const ModelConfiguration& configuration) {
    if (!ctcModelPathExists(bundle)) throw AsrModelsError::modelNotFound(shortName, bundle);
    // Only a ModelError from this first attempt leads to compilation. Any other error, and any
    // error from compiling or the second load, reaches the caller.
    try {
        Model model = Model::load(bundle, configuration);
        ctcModelsLogger().info(std::string("Loaded ") + shortName + " directly from: " + bundle.string());
        return model;
    } catch (const platform::ml::ModelError&) {
        ctcModelsLogger().info("Direct load failed, attempting compilation...");
    }
    // The given bundle is its own compiled name, so the compiled copy is the model's own, in the
    // temporary folder, for as long as the model lives.
    return Model::load(Model::compileModel(bundle), configuration);
}

}  // namespace

std::string_view rawValue(CtcModelVariant variant) {
    // Any value other than ctc110m maps to the 0.6B variant, here and in displayName and repo.
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) {
    // Each variant's raw value is compared exactly, case included.
    for (const CtcModelVariant variant : allCtcModelVariants) {
        if (rawValue(variant) == raw) return variant;
    }
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo(Repo::parakeetCtc110m) : Repo(Repo::parakeetCtc06b);
}

ModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

bool CtcModels::modelsExist(const fs::path& directory) {
    return ctcModelPathExists(directory / ModelNames::CTC::melSpectrogramPath) &&
           ctcModelPathExists(directory / ModelNames::CTC::audioEncoderPath) &&
           ctcModelPathExists(directory / ModelNames::CTC::vocabularyPath);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force) {
    const AppLogger& logger = ctcModelsLogger();
    const fs::path target = directory.value_or(defaultCacheDirectory(variant));
    const std::string name(displayName(variant));
    logger.info("Preparing CTC models (" + name + ") at: " + target.string());
    const fs::path parent = ctcModelsParent(target);
    // With force, the presence check is skipped and the bundles are fetched again; remove_all
    // throws if the folder cannot be removed. Without force, a target already holding all three
    // files ends the call before any fetch.
    if (force) {
        // The files are fetched into the repository's folder beside the target, so that folder is
        // the one to clear: removing the target itself could delete an unrelated folder.
        const fs::path repositoryFolder = ctcRepositoryFolder(target, variant);
        if (ctcModelPathExists(repositoryFolder)) fs::remove_all(repositoryFolder);
    } else if (modelsExist(target)) {
        logger.info("CTC models already present at: " + target.string());
        return target;
    }
    // The loader is called once per bundle and the returned models are discarded; vocab.json is
    // not among the requested files.
    for (const char* bundle : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        DownloadUtils::loadModels(repo(variant), {bundle}, parent, ComputeUnits::cpuAndNeuralEngine);
    }
    logger.info("Successfully downloaded CTC models (" + name + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
    const AppLogger& logger = ctcModelsLogger();
    const std::string name(displayName(variant));
    logger.info("Loading CTC models (" + name + ") from: " + directory.string());
    const ModelConfiguration configuration = defaultConfiguration();
    // Only the configuration's compute units reach the loader; the result records the full default
    // configuration.
    auto models = DownloadUtils::loadModels(repo(variant),
                                            {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath},
                                            ctcModelsParent(directory), configuration.computeUnits);
    const auto mel = models.find(ModelNames::CTC::melSpectrogramPath);
    const auto encoder = models.find(ModelNames::CTC::audioEncoderPath);
    // A loader result lacking either bundle becomes loadingFailed.
    if (mel == models.end() || encoder == models.end()) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    // The vocabulary is read last, so a missing vocab.json throws only after both bundles have
    // loaded.
    CtcModels result{mel->second, encoder->second, configuration, loadCtcVocabulary(directory), variant};
    logger.info("Successfully loaded CTC models (" + name + ") and vocabulary");
    return result;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant) {
    // No forced download happens here, so a target already holding all three files is passed to
    // load without fetching.
    return load(download(directory, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    const AppLogger& logger = ctcModelsLogger();
    logger.info("Loading CTC models directly from: " + directory.string());
    const ModelConfiguration configuration = defaultConfiguration();
    // The mel bundle loads before the encoder, so a missing encoder throws only after the mel
    // model has loaded.
    Model mel = loadCtcBundleDirect(directory / ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::melSpectrogram,
                                    configuration);
    Model encoder = loadCtcBundleDirect(directory / ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder,
                                        configuration);
    logger.info("CTC models loaded with computeUnits: " + platform::ml::computeUnitsName(configuration.computeUnits));
    CtcModels result{std::move(mel), std::move(encoder), configuration, loadCtcVocabulary(directory), variant};
    logger.info("Successfully loaded CTC models directly (" + std::to_string(result.vocabulary.size()) +
                " vocab tokens)");
    return result;
}

}  // namespace tessaro
