#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/DownloadUtils.h"
#include "speech/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

// What a language's Parakeet CTC bundle is made of: static read-only traits, no instances.
// jointFile and encoderFp32File may be absent; encoderFile is the 8-bit encoder when
// supportsInt8Encoder holds.
template <typename T>
concept ParakeetLanguageModelConfig = requires {
    { T::blankId } -> std::convertible_to<int>;
    { T::repository } -> std::convertible_to<Repo>;
    { T::languageLabel } -> std::convertible_to<std::string_view>;
    { T::loggerCategory } -> std::convertible_to<std::string_view>;
    { T::preprocessorFile } -> std::convertible_to<std::string_view>;
    { T::encoderFile } -> std::convertible_to<std::string_view>;
    { T::decoderFile } -> std::convertible_to<std::string_view>;
    { T::vocabularyFile } -> std::convertible_to<std::string_view>;
    { T::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { T::supportsInt8Encoder } -> std::convertible_to<bool>;
    { T::encoderFp32File } -> std::convertible_to<std::optional<std::string_view>>;
};

namespace detail {

// A traits type's values at run time, so the loading code is written once for every language.
struct ParakeetLanguageTraits {
    int blankId;
    Repo repository;
    std::string_view languageLabel;
    std::string_view loggerCategory;
    std::string_view preprocessorFile;
    std::string_view encoderFile;
    std::string_view decoderFile;
    std::string_view vocabularyFile;
    std::optional<std::string_view> jointFile;
    bool supportsInt8Encoder;
    std::optional<std::string_view> encoderFp32File;

    template <ParakeetLanguageModelConfig Config>
    static ParakeetLanguageTraits of() {
        return {Config::blankId,          Config::repository,          Config::languageLabel,  Config::loggerCategory,
                Config::preprocessorFile, Config::encoderFile,         Config::decoderFile,    Config::vocabularyFile,
                Config::jointFile,        Config::supportsInt8Encoder, Config::encoderFp32File};
    }
};

struct LoadedParakeetLanguageBundle {
    platform::ml::Model preprocessor;
    platform::ml::Model encoder;
    platform::ml::Model decoder;
    std::optional<platform::ml::Model> joint;
    platform::ml::ModelConfiguration configuration;
    std::unordered_map<int, std::string> vocabulary;
};

LoadedParakeetLanguageBundle loadParakeetLanguageBundle(
    const ParakeetLanguageTraits& traits, const std::filesystem::path& directory, bool useInt8Encoder,
    const std::optional<platform::ml::ModelConfiguration>& configuration,
    const DownloadUtils::ProgressHandler& progressHandler);
std::filesystem::path downloadParakeetLanguageBundle(const ParakeetLanguageTraits& traits,
                                                     const std::optional<std::filesystem::path>& directory,
                                                     bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                                     const DownloadUtils::ProgressHandler& progressHandler);
bool parakeetLanguageBundleExists(const ParakeetLanguageTraits& traits, const std::filesystem::path& directory);
platform::ml::ModelConfiguration parakeetLanguageDefaultConfiguration();

}  // namespace detail

// One language's loaded Parakeet CTC bundle: preprocessor, encoder, CTC decoder head, an optional
// joint model, the configuration given to the load and the token vocabulary. Immutable; copies
// share the loaded models, so any thread may use it. A language is added by writing one more
// traits type.
//
// The bundle lives in one folder named after the repository's folderName. The operations take a
// folder and work in the folder of that name beside it, <parent>/<folderName> (the given folder
// itself when it is so named): models, vocabulary, presence check in download and forced removal
// alike. The operations are static and keep no state; they run on the caller's thread.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
    using Vocabulary = std::unordered_map<int, std::string>;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    platform::ml::Model preprocessor;
    platform::ml::Model encoder;  // the one chosen at load
    platform::ml::Model decoder;
    std::optional<platform::ml::Model> joint;
    platform::ml::ModelConfiguration configuration;  // as given to load (or the default)
    Vocabulary vocabulary;
    int blankId = Config::blankId;

    // Loads the bundle (fetching it first when the catalogue finds bundles missing) with the
    // configuration's compute units (low-precision accumulation is always allowed) and reads the
    // vocabulary. Fails with AsrModelsError (loadingFailed, or modelNotFound naming "vocab.json"),
    // or with the download service's and file system's errors.
    static ParakeetLanguageModels load(const std::filesystem::path& directory, bool useInt8Encoder,
                                       const std::optional<platform::ml::ModelConfiguration>& configuration,
                                       const ProgressHandler& progressHandler) {
        auto bundle = detail::loadParakeetLanguageBundle(detail::ParakeetLanguageTraits::of<Config>(), directory,
                                                         useInt8Encoder, configuration, progressHandler);
        return {std::move(bundle.preprocessor),
                std::move(bundle.encoder),
                std::move(bundle.decoder),
                std::move(bundle.joint),
                std::move(bundle.configuration),
                std::move(bundle.vocabulary),
                Config::blankId};
    }

    // Fetches the bundle unless modelsExist holds for its folder (with force: removes that folder
    // first and always fetches) and returns the folder. No directory: defaultCacheDirectory().
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory, bool useInt8Encoder,
                                          bool downloadBothEncoders, bool force,
                                          const ProgressHandler& progressHandler) {
        return detail::downloadParakeetLanguageBundle(detail::ParakeetLanguageTraits::of<Config>(), directory,
                                                      useInt8Encoder, downloadBothEncoders, force, progressHandler);
    }

    static ParakeetLanguageModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                                  bool useInt8Encoder,
                                                  const std::optional<platform::ml::ModelConfiguration>& configuration,
                                                  const ProgressHandler& progressHandler) {
        const auto folder = download(directory, useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, configuration, progressHandler);
    }

    // Whether the preprocessor, the decoder, an encoder (either one when both are offered), the
    // joint model when declared and the vocabulary exist in the folder itself; never fails.
    static bool modelsExist(const std::filesystem::path& directory) {
        return detail::parakeetLanguageBundleExists(detail::ParakeetLanguageTraits::of<Config>(), directory);
    }

    static std::filesystem::path defaultCacheDirectory() {
        return MLModelConfigurationUtils::defaultModelsDirectory(Config::repository);
    }

    // CPU and Neural Engine, low-precision accumulation on the GPU allowed.
    static platform::ml::ModelConfiguration defaultConfiguration() {
        return detail::parakeetLanguageDefaultConfiguration();
    }
};

}  // namespace tessaro
