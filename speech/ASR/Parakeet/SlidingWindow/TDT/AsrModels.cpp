/*
 * Fetches, checks and loads one Parakeet version's model bundles, which always sit in a cache
 * folder named after the version's repository, placed beside whatever directory the caller passes.
 * modelsRoot and versionFolder turn a caller's directory into that folder, while fileNames and
 * repo map a version to its bundle names and download source. download fetches each bundle through
 * DownloadUtils and returns the caller's target. load opens the front end, decoder, joint, the
 * optional CTC head and then the vocabulary, and packs them into an AsrModels. modelsExist only
 * checks that files are present, whereas isModelValid also opens every bundle on the CPU.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/system/Environment.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

// Built once, on first use; function-local static initialisation is thread-safe in C++11 and
// later.
const AppLogger& asrModelsLogger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

// The folder whose parent every operation treats as the models root: files are read and written
// in root / <cache folder of the version>, whatever the given folder's own name.
fs::path modelsRoot(fs::path directory) {
    // "…/parakeet-tdt-0.6b-v2/" names the same folder as "…/parakeet-tdt-0.6b-v2".
    if (!directory.has_filename()) directory = directory.parent_path();
    // Worked example: "/m/parakeet-tdt-0.6b-v2/" first loses its trailing separator, then yields
    // "/m"; "/m/other" also yields "/m".
    return directory.parent_path();
}

// The sibling of the given folder that holds the version's files, e.g. "/m/x" with v2 gives "/m" /
// repo(v2).folderName().
fs::path versionFolder(const fs::path& directory, AsrModelVersion version) {
    return modelsRoot(directory) / AsrModels::repo(version).folderName();
}

// Only v3 has per-precision variants, so only v3 passes the precision's raw value to the download
// service.
std::optional<std::string> variantOf(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return precision.rawValue();
    return std::nullopt;
}

// One bundle fetched (when missing) and opened through the download service, with its single
// delete-and-retry. The returned model is absent when the service's map lacks the name.
std::optional<Model> loadOneFile(AsrModelVersion version, const std::string& fileName, const fs::path& root,
                                 ComputeUnits units, const std::optional<std::string>& variant,
                                 const AsrModels::ProgressHandler& progressHandler) {
    auto models =
        DownloadUtils::loadModels(AsrModels::repo(version), {fileName}, root, units, variant, progressHandler);
    // A name missing from the map is not an error here: load turns it into loadingFailed, and
    // download ignores it.
    const auto found = models.find(fileName);
    if (found == models.end()) return std::nullopt;
    return found->second;
}

// A decimal integer key: an optional sign and digits only, within the range of a token id (keys
// beyond it could never name a token the joint emits).
std::optional<int> tokenIdFromKey(const std::string& key) {
    // The empty check guards key[0]; the sign is stripped because from_chars below does not accept
    // a leading '+'.
    const bool hasSign = !key.empty() && (key[0] == '+' || key[0] == '-');
    const std::string_view digits = std::string_view(key).substr(hasSign ? 1 : 0);
    // Rejects "", "+", " 3" and "12a" before parsing, so from_chars only ever sees plain digits.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    int64_t magnitude = 0;
    // A digit run too long for int64 yields result_out_of_range and so no id.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // key[0] is safe here because digits is non-empty: "+7" gives 7 and "-3" gives -3.
    const int64_t value = key[0] == '-' ? -magnitude : magnitude;
    // "2147483648" is rejected, while "-2147483648" is accepted as the int minimum.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// Accepts two layouts: a string array, where position is the id (["a","b"] gives {0:"a",1:"b"}),
// or a string-valued object with integer keys ({"5":"x"} gives {5:"x"}). Object keys that fail
// tokenIdFromKey are dropped, and keys naming the same id ("5", "+5", "05") overwrite one another
// in iteration order. An empty array or object gives an empty vocabulary; any non-string value
// throws.
AsrModels::Vocabulary vocabularyFromJson(const Json& json) {
    AsrModels::Vocabulary vocabulary;
    if (json.is_array() && std::all_of(json.begin(), json.end(), [](const Json& e) { return e.is_string(); })) {
        for (size_t i = 0; i < json.size(); ++i) vocabulary.emplace(static_cast<int>(i), json[i].get<std::string>());
        return vocabulary;
    }
    if (json.is_object() && std::all_of(json.begin(), json.end(), [](const Json& e) { return e.is_string(); })) {
        for (const auto& [key, value] : json.items()) {
            if (const auto id = tokenIdFromKey(key)) vocabulary.insert_or_assign(*id, value.get<std::string>());
        }
        return vocabulary;
    }
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

AsrModels::Vocabulary loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    // The precision is fixed to int8 because fileNames never varies the vocabulary name with
    // precision.
    const std::string fileName = AsrModels::fileNames(version, ParakeetEncoderPrecision::int8).vocabulary;
    const fs::path path = versionFolder(directory, version) / fileName;
    std::error_code error;
    // The error_code overload makes an unreadable path count as missing instead of throwing a
    // filesystem error.
    if (!fs::exists(path, error)) {
        asrModelsLogger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(fileName, path);
    }
    Json json;
    // Read and parse failures of any kind become one loadingFailed; the underlying message reaches
    // only the log.
    try {
        json = platform::foundation::readJsonFile(path);
    } catch (const std::exception& failure) {
        asrModelsLogger().error("Failed to load or parse vocabulary file at " + path.string() + ": " + failure.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // Format errors thrown by vocabularyFromJson pass through unchanged.
    AsrModels::Vocabulary vocabulary = vocabularyFromJson(json);
    asrModelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
    return vocabulary;
}

bool existsAsPath(const fs::path& path) {
    std::error_code error;
    // symlink_status makes a dangling symlink count as present; a status error reads as absent.
    return fs::exists(fs::symlink_status(path, error));
}

// Lowercases the whole path and returns the first table entry found anywhere in it, so
// "/Models/Parakeet-TDT-0.6b-v3/x" gives v3. ctcZhCn is never guessed.
std::optional<AsrModelVersion> guessedVersion(const fs::path& directory) {
    std::string lowered = directory.string();
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::pair<const char*, AsrModelVersion> names[] = {
        {"parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m},
        {"parakeet-tdt-0.6b-v2", AsrModelVersion::v2},
        {"parakeet-tdt-0.6b-v3", AsrModelVersion::v3},
        {"parakeet-ja", AsrModelVersion::tdtJa},
    };
    for (const auto& [name, version] : names) {
        if (lowered.find(name) != std::string::npos) return version;
    }
    return std::nullopt;
}

}  // namespace

bool AsrModels::usesSplitFrontend() const { return !version.hasFusedEncoder(); }

AsrModels::FileNames AsrModels::fileNames(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    namespace names = ModelNames::ASR;
    // v3 takes its encoder name from the precision and uses its own joint, and tdtCtc110m has no
    // separate encoder bundle. v2 and ctcZhCn fall through to the shared ASR names below.
    switch (version.kind()) {
        case AsrModelVersion::Case::v3:
            return {names::preprocessorFile, precision.encoderFileName(), names::decoderFile, names::jointV3File,
                    names::vocabularyFile};
        case AsrModelVersion::Case::tdtCtc110m:
            return {names::preprocessorFile, std::nullopt, names::decoderFile, names::jointFile, names::vocabularyFile};
        case AsrModelVersion::Case::tdtJa:
            return {ModelNames::TDTJa::preprocessorFile, ModelNames::TDTJa::encoderFile, ModelNames::TDTJa::decoderFile,
                    ModelNames::TDTJa::jointFile, ModelNames::TDTJa::vocabularyFile};
        case AsrModelVersion::Case::v2:
        case AsrModelVersion::Case::ctcZhCn:
            break;
    }
    return {names::preprocessorFile, names::encoderFile, names::decoderFile, names::jointFile, names::vocabularyFile};
}

Repo AsrModels::repo(AsrModelVersion version) {
    switch (version.kind()) {
        case AsrModelVersion::Case::v2:
            return Repo::parakeetV2;
        case AsrModelVersion::Case::v3:
            return Repo::parakeetV3;
        case AsrModelVersion::Case::tdtCtc110m:
            return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::Case::ctcZhCn:
            return Repo::parakeetCtcZhCn;
        case AsrModelVersion::Case::tdtJa:
            return Repo::parakeetJa;
    }
    // Reached only for a kind outside the listed cases.
    return Repo::parakeetV3;
}

const ModelNames::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels; }

ModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    const bool isCI = platform::system::environmentValue("CI").has_value();
    return {isCI ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine, enableFP16};
}

platform::ml::PredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, const ProgressHandler& progressHandler) {
    // Refused before any filesystem or network work.
    if (version.isCtcOnly()) {
        throw AsrModelsError::downloadFailed("CTC-only model " + version.name() +
                                             " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
    }
    const fs::path target = directory.value_or(defaultCacheDirectory(version));
    asrModelsLogger().info("Downloading ASR models to: " + target.string());

    if (force) {
        // The files live in the cache folder beside the target, so that is the folder to remove;
        // a target of another name is left alone.
        const fs::path used = versionFolder(target, version);
        std::error_code error;
        // Removing only when something exists avoids an error on a fresh target; a removal failure
        // is rethrown with the error code and the folder's path.
        if (existsAsPath(used)) {
            fs::remove_all(used, error);
            if (error) {
                throw platform::foundation::PlatformException(
                    platform::foundation::PlatformError::posix("removeItem", error.value(), used));
            }
        }
    } else if (modelsExist(target, version, encoderPrecision)) {
        asrModelsLogger().info("ASR models already present at: " + target.string());
        return target;
    }

    const FileNames files = fileNames(version, encoderPrecision);
    // Downloads use the default compute units, not any configuration the later load will receive.
    const ComputeUnits units = defaultConfiguration().computeUnits;
    std::vector<std::pair<std::string, ComputeUnits>> specs;
    // The lists mirror load's: a fused version has no encoder bundle, and a split version's
    // preprocessor is pinned to the CPU.
    if (version.hasFusedEncoder()) {
        specs = {{files.preprocessor, units}, {files.decoder, units}, {files.joint, units}};
    } else {
        specs = {{files.preprocessor, ComputeUnits::cpuOnly},
                 {*files.encoder, units},
                 {files.decoder, units},
                 {files.joint, units}};
    }
    const auto variant = variantOf(version, encoderPrecision);
    // A bundle the service does not return is not reported here; load reports it later.
    for (const auto& [fileName, fileUnits] : specs) {
        // Loading checks that each bundle opens; the models themselves are dropped at once.
        loadOneFile(version, fileName, modelsRoot(target), fileUnits, variant, progressHandler);
    }
    asrModelsLogger().info("Successfully downloaded ASR models");
    // Returns the target as given, not its version folder; load resolves the folder again through
    // modelsRoot.
    return target;
}

AsrModels AsrModels::load(const fs::path& directory, const std::optional<ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          const ProgressHandler& progressHandler) {
    // Same refusal as download, since this loader has no CTC-only layout.
    if (version.isCtcOnly()) {
        throw AsrModelsError::loadingFailed("CTC-only model " + version.name() +
                                            " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
    }
    asrModelsLogger().info("Loading ASR models from: " + directory.string());
    const ModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Every bundle is resolved from the root, so a directory of any name works as long as its
    // sibling cache folder holds the files.
    const fs::path root = modelsRoot(directory);
    const FileNames files = fileNames(version, encoderPrecision);
    const auto variant = variantOf(version, encoderPrecision);

    // The preprocessor of a split front end runs on the CPU alone.
    std::vector<std::pair<std::string, ComputeUnits>> specs;
    if (version.hasFusedEncoder()) {
        specs = {{files.preprocessor, config.computeUnits}};
    } else {
        specs = {{files.preprocessor, ComputeUnits::cpuOnly}, {*files.encoder, config.computeUnits}};
    }
    std::optional<Model> preprocessor;
    std::optional<Model> encoder;
    for (const auto& [fileName, units] : specs) {
        auto model = loadOneFile(version, fileName, root, units, variant, progressHandler);
        // A missing bundle is skipped here; the checks after the loop decide which absences are
        // fatal.
        if (!model) continue;
        asrModelsLogger().info("Loaded " + fileName + " with compute units: " + platform::ml::computeUnitsName(units));
        (fileName == files.preprocessor ? preprocessor : encoder) = std::move(model);
    }
    // The preprocessor is always required, and the encoder only when the front end is split.
    if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (!version.hasFusedEncoder() && !encoder) {
        throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }

    // The decoder and joint run on the caller's compute units, unlike the split preprocessor.
    auto decoder = loadOneFile(version, files.decoder, root, config.computeUnits, variant, progressHandler);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    auto joint = loadOneFile(version, files.joint, root, config.computeUnits, variant, progressHandler);
    if (!joint) {
        std::string detail = "Failed to load joint model " + files.joint;
        if (version == AsrModelVersion::v3) {
            detail += " (required for v3; delete the models directory to force a fresh download)";
        }
        throw AsrModelsError::loadingFailed(detail);
    }
    asrModelsLogger().info("Loaded " + files.joint);

    std::optional<Model> ctcHead;
    // The CTC head applies only to tdtCtc110m and is optional. A local file in the version folder
    // is tried first with FP16 off, and its load failure only warns. If the head is still absent,
    // it is fetched from a separate repository into the same root. Cancellation is rethrown in
    // both paths so a cancelled load never returns.
    if (version == AsrModelVersion::tdtCtc110m) {
        const fs::path localHead = root / repo(version).folderName() / ModelNames::ASR::ctcHeadFile;
        if (existsAsPath(localHead)) {
            try {
                ctcHead = Model::load(localHead, ModelConfiguration{config.computeUnits, false});
                asrModelsLogger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const platform::concurrency::CancellationError&) {
                throw;
            } catch (const std::exception&) {
                asrModelsLogger().warning("CTC head model found but failed to load: " + localHead.string());
            }
        }
        if (!ctcHead) {
            try {
                auto models = DownloadUtils::loadModels(Repo::parakeetCtc110m, {ModelNames::ASR::ctcHeadFile}, root,
                                                        config.computeUnits, std::nullopt, progressHandler);
                if (const auto found = models.find(ModelNames::ASR::ctcHeadFile); found != models.end()) {
                    ctcHead = found->second;
                    asrModelsLogger().info("[Beta] Loaded CTC head model from HF repo");
                }
            } catch (const platform::concurrency::CancellationError&) {
                throw;  // the head is optional, but a cancelled caller gets no model set
            } catch (const std::exception& failure) {
                // The head is optional: the recognizer works without it.
                asrModelsLogger().warning(std::string("CTC head model not available: ") + failure.what());
            }
        }
    }

    // The vocabulary comes last, so a missing vocab file throws modelNotFound even after every
    // network has loaded.
    Vocabulary vocabulary = loadVocabulary(directory, version);
    asrModelsLogger().info("Successfully loaded all ASR models with optimized compute units");
    // Dereferencing is valid because the checks above throw whenever the preprocessor, decoder or
    // joint is absent.
    return AsrModels{std::move(encoder),    std::move(*preprocessor),
                     std::move(*decoder),   std::move(*joint),
                     std::move(ctcHead),    config,
                     std::move(vocabulary), version};
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     const ProgressHandler& progressHandler) {
    // Download never forces here, and its returned target resolves to the same version folder
    // inside load.
    const fs::path folder = download(directory, false, version, encoderPrecision, progressHandler);
    return load(folder, configuration, version, encoderPrecision, progressHandler);
}

AsrModels AsrModels::loadFromCache(const std::optional<ModelConfiguration>& configuration, AsrModelVersion version,
                                   const ProgressHandler& progressHandler) {
    // Always the int8 precision, which matters only for v3's encoder name.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<ModelConfiguration>& configuration,
                                          const ProgressHandler& progressHandler) {
    // Always v3 with int8; the given folder is used only to find its sibling cache folder.
    const fs::path folder = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    ModelNames::NameSet required;
    // ctcZhCn shares v2's required set; only v3's set depends on the precision.
    switch (version.kind()) {
        case AsrModelVersion::Case::v3:
            required = ModelNames::ASR::requiredModelsV3(encoderPrecision);
            break;
        case AsrModelVersion::Case::tdtCtc110m:
            required = ModelNames::ASR::requiredModelsFused;
            break;
        case AsrModelVersion::Case::tdtJa:
            required = ModelNames::TDTJa::requiredModels;
            break;
        case AsrModelVersion::Case::v2:
        case AsrModelVersion::Case::ctcZhCn:
            required = ModelNames::ASR::requiredModels;
            break;
    }
    const fs::path folder = versionFolder(directory, version);
    // all_of over an empty set is true, so the vocabulary check alone would then decide.
    const bool bundlesPresent = std::all_of(required.begin(), required.end(),
                                            [&](const std::string& name) { return existsAsPath(folder / name); });
    // Presence only: a truncated or corrupt bundle still counts as existing; isModelValid opens
    // them.
    return bundlesPresent && existsAsPath(folder / fileNames(version, encoderPrecision).vocabulary);
}

bool AsrModels::modelsExist(const fs::path& directory) {
    // A path matching no known name is checked as v3 with int8.
    return modelsExist(directory, guessedVersion(directory).value_or(AsrModelVersion::v3),
                       ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path directory = defaultCacheDirectory(version);
    // File presence is checked first, so a missing bundle fails without any model being opened.
    if (!modelsExist(directory, version, encoderPrecision)) {
        asrModelsLogger().info("Model validation failed: model files not found");
        return false;
    }
    const FileNames files = fileNames(version, encoderPrecision);
    std::vector<std::pair<const char*, std::string>> bundles = {{"Preprocessor", files.preprocessor}};
    if (files.encoder) bundles.emplace_back("Encoder", *files.encoder);
    bundles.emplace_back("Decoder", files.decoder);
    bundles.emplace_back("Joint", files.joint);
    const fs::path folder = versionFolder(directory, version);
    // Each bundle is opened on the CPU with FP16 off and then dropped; the first failure logs its
    // label and stops the check.
    for (const auto& [label, fileName] : bundles) {
        try {
            Model::load(folder / fileName, ModelConfiguration{ComputeUnits::cpuOnly, false});
        } catch (const std::exception& failure) {
            asrModelsLogger().error(std::string("Model validation failed: ") + label + " - " + failure.what());
            return false;
        }
    }
    return true;
}

}  // namespace tessaro
