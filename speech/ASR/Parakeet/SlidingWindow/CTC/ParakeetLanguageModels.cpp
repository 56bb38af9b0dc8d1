/*
 * Resolves, checks, fetches and loads a Parakeet CTC bundle for any language whose traits are
 * given at run time. Each operation maps the given directory to its parent joined with the
 * repository's folder name. The download service is handed that parent, while files are checked
 * and the vocabulary read in the named folder. Downloading removes the folder when forced,
 * otherwise returns early when every bundle file is present, and then calls
 * DownloadUtils::loadModels to fetch. Loading calls the same service, picks the three or four
 * models by name, and reads the vocabulary JSON last.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ParakeetLanguageModels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "speech/ASR/Parakeet/VocabularyTokenId.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

using detail::ParakeetLanguageTraits;
namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

// "…/parakeet-ctc-zh-cn/" names the same folder as "…/parakeet-ctc-zh-cn".
fs::path languageFolderWithoutSeparator(fs::path directory) {
    // A path with a trailing separator has an empty filename, so "/cache/x/" becomes "/cache/x"
    // before its parent is taken.
    if (!directory.has_filename()) directory = directory.parent_path();
    return directory;
}

fs::path languageModelsRoot(const fs::path& directory) {
    // "/cache/x" gives "/cache", to which languageModelsFolder then appends the repository's
    // folder name.
    return languageFolderWithoutSeparator(directory).parent_path();
}

bool languageModelPathExists(const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present. On error it
    // yields a status of none, which reads as absent, and nothing throws.
    return fs::exists(fs::symlink_status(path, error));
}

// An array of texts (entry i is id i) or an object of texts keyed by decimal ids; else nothing.
std::optional<std::unordered_map<int, std::string>> languageVocabularyFromJson(const platform::foundation::Json& json) {
    using platform::foundation::Json;
    // all_of holds on an empty container, so an empty array or object gives an empty vocabulary
    // rather than nothing.
    const auto allTexts = [](const Json& container) {
        return std::all_of(container.begin(), container.end(), [](const Json& value) { return value.is_string(); });
    };
    std::unordered_map<int, std::string> vocabulary;
    if (json.is_array() && allTexts(json)) {
        // Ids are ints, so an array longer than the int range is refused.
        if (json.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
        for (size_t i = 0; i < json.size(); ++i) vocabulary.emplace(static_cast<int>(i), json[i].get<std::string>());
        return vocabulary;
    }
    if (json.is_object() && allTexts(json)) {
        // Keys come in sorted order, so of "1" and "01" the later one, "1", stays.
        for (const auto& [key, value] : json.items()) {
            const auto id = vocabularyTokenId(key);
            // Keys that vocabularyTokenId rejects are skipped; a later key naming an id already
            // seen replaces its text.
            if (id) vocabulary.insert_or_assign(*id, value.get<std::string>());
        }
        return vocabulary;
    }
    // Any other JSON, such as a number or an array holding a non-text, gives nothing.
    return std::nullopt;
}

// The one folder the bundle's files are read from, checked in and removed with.
fs::path languageModelsFolder(const fs::path& directory, const ParakeetLanguageTraits& traits) {
    return languageModelsRoot(directory) / traits.repository.folderName();
}

// The file to load and the word logged for its precision.
struct EncoderChoice {
    std::string file;
    const char* precisionWord;
};

EncoderChoice chosenEncoder(const ParakeetLanguageTraits& traits, bool useInt8Encoder) {
    // Without 8-bit support encoderFile is the only encoder, whatever useInt8Encoder says.
    if (!traits.supportsInt8Encoder) return {std::string(traits.encoderFile), "default"};
    if (useInt8Encoder) return {std::string(traits.encoderFile), "int8"};
    // When no full-precision file is declared, encoderFile is used but still logged as "fp32".
    return {std::string(traits.encoderFp32File.value_or(traits.encoderFile)), "fp32"};
}

std::unordered_map<int, std::string> loadLanguageVocabulary(const ParakeetLanguageTraits& traits,
                                                            const fs::path& folder) {
    const fs::path path = folder / traits.vocabularyFile;
    // The error names "vocab.json" whatever traits.vocabularyFile is.
    if (!languageModelPathExists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
    std::optional<std::unordered_map<int, std::string>> vocabulary;
    try {
        vocabulary = languageVocabularyFromJson(platform::foundation::readJsonFile(path));
    } catch (const platform::foundation::JsonError&) {
        // Reported as the format error below; read failures pass on as they are.
    }
    // A JSON parse error and a shape the parser refuses both end here as loadingFailed.
    if (!vocabulary) {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    AppLogger(std::string(traits.loggerCategory))
        .info("Loaded " + std::string(traits.languageLabel) + " vocabulary with " + std::to_string(vocabulary->size()) +
              " tokens from " + path.string());
    return std::move(*vocabulary);
}

}  // namespace

namespace detail {

ModelConfiguration parakeetLanguageDefaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

bool parakeetLanguageBundleExists(const ParakeetLanguageTraits& traits, const fs::path& directory) {
    const auto present = [&](std::string_view name) { return languageModelPathExists(directory / name); };
    // With two encoders offered, either one is enough; otherwise encoderFile itself must exist.
    // The checks run in directory itself, not the resolved folder.
    const bool encoderPresent = traits.supportsInt8Encoder && traits.encoderFp32File
                                    ? present(traits.encoderFile) || present(*traits.encoderFp32File)
                                    : present(traits.encoderFile);
    return present(traits.preprocessorFile) && present(traits.decoderFile) && encoderPresent &&
           (!traits.jointFile || present(*traits.jointFile)) && present(traits.vocabularyFile);
}

LoadedParakeetLanguageBundle loadParakeetLanguageBundle(const ParakeetLanguageTraits& traits, const fs::path& directory,
                                                        bool useInt8Encoder,
                                                        const std::optional<ModelConfiguration>& configuration,
                                                        const DownloadUtils::ProgressHandler& progressHandler) {
    const AppLogger logger{std::string(traits.loggerCategory)};
    const std::string label(traits.languageLabel);
    // The resolved folder is used only for logging and the vocabulary; the models are loaded
    // through the parent root.
    const fs::path folder = languageModelsFolder(directory, traits);
    logger.info("Loading " + label + " models from: " + folder.string());
    const ModelConfiguration config = configuration.value_or(parakeetLanguageDefaultConfiguration());

    const EncoderChoice encoder = chosenEncoder(traits, useInt8Encoder);
    // take indexes names by position, so the preprocessor, encoder and decoder must stay first,
    // second and third.
    std::vector<std::string> names{std::string(traits.preprocessorFile), encoder.file, std::string(traits.decoderFile)};
    if (traits.jointFile) names.emplace_back(*traits.jointFile);

    // Only the compute units reach the loading: every bundle is loaded with low-precision
    // accumulation allowed, while the bundle keeps the configuration as given.
    auto models = DownloadUtils::loadModels(traits.repository, names, languageModelsRoot(directory),
                                            config.computeUnits, std::nullopt, progressHandler);
    // A name the service did not return gives nothing, so a missing model is reported below rather
    // than thrown here.
    const auto take = [&](const std::string& name) -> std::optional<Model> {
        const auto found = models.find(name);
        if (found == models.end()) return std::nullopt;
        return found->second;
    };
    auto preprocessor = take(names[0]);
    auto encoderModel = take(names[1]);
    auto decoder = take(names[2]);
    if (!preprocessor || !encoderModel || !decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + label +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    std::optional<Model> joint;
    // A declared joint model is required; an undeclared one is never looked up.
    if (traits.jointFile) {
        joint = take(std::string(*traits.jointFile));
        if (!joint) throw AsrModelsError::loadingFailed("Failed to load " + label + " joint model");
    }
    logger.info(std::string("Loaded preprocessor, encoder (") + encoder.precisionWord + "), decoder" +
                (joint ? ", and joint" : ""));

    // The vocabulary is read after the models, so a missing vocab.json fails only once loading has
    // succeeded.
    auto vocabulary = loadLanguageVocabulary(traits, folder);
    logger.info("Successfully loaded " + label + " models with " + std::to_string(vocabulary.size()) + " tokens");
    return {std::move(*preprocessor), std::move(*encoderModel), std::move(*decoder), std::move(joint), config,
            std::move(vocabulary)};
}

fs::path downloadParakeetLanguageBundle(const ParakeetLanguageTraits& traits, const std::optional<fs::path>& directory,
                                        bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    const AppLogger logger{std::string(traits.loggerCategory)};
    const std::string label(traits.languageLabel);
    // With no directory, the repository's default models directory is the target.
    const fs::path target = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(traits.repository));
    const fs::path folder = languageModelsFolder(target, traits);
    logger.info("Preparing " + label + " models at: " + folder.string());

    if (force) {
        std::error_code error;
        // Only an existing folder is removed, and any removal error is thrown as a POSIX
        // "removeItem" error naming the folder.
        if (languageModelPathExists(folder)) {
            fs::remove_all(folder, error);
            if (error) {
                throw platform::foundation::PlatformException(
                    platform::foundation::PlatformError::posix("removeItem", error.value(), folder));
            }
        }
    } else if (parakeetLanguageBundleExists(traits, folder)) {
        logger.info(label + " models already present at: " + folder.string());
        return folder;
    }

    const EncoderChoice encoder = chosenEncoder(traits, useInt8Encoder);
    std::vector<std::string> names{std::string(traits.preprocessorFile), std::string(traits.decoderFile), encoder.file};
    // Both encoders are added only when two exist: with useInt8Encoder the full-precision file is
    // added, otherwise the 8-bit encoderFile.
    if (downloadBothEncoders && traits.supportsInt8Encoder && traits.encoderFp32File) {
        names.emplace_back(useInt8Encoder ? *traits.encoderFp32File : traits.encoderFile);
    }
    if (traits.jointFile) names.emplace_back(*traits.jointFile);

    // Loading is what fetches the bundles and proves them loadable; the models are dropped.
    DownloadUtils::loadModels(traits.repository, names, languageModelsRoot(target), ComputeUnits::cpuAndNeuralEngine,
                              std::nullopt, progressHandler);
    logger.info("Successfully downloaded " + label + " models");
    // The resolved folder is returned even though loadModels was given its parent.
    return folder;
}

}  // namespace detail

}  // namespace tessaro
