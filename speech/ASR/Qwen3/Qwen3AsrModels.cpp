/*
 * Finds, fetches and loads the Qwen3 bundle: an audio encoder and a stateful decoder, each
 * compiled or compilable, plus the embedding table and vocab.json. load fails with modelNotFound
 * naming the first missing piece, checked in the order encoder, decoder, embedding table,
 * vocabulary. download either reuses a folder already holding all four items or fetches the
 * variant's repository into the target. It then fetches vocab.json separately.
 */
#include "speech/ASR/Qwen3/Qwen3AsrModels.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/CompiledModel.h"
#include "speech/ASR/Qwen3/Qwen3AsrError.h"
#include "speech/ModelNames.h"
#include "speech/ModelRegistry.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::foundation::formatC;

namespace {

constexpr const char* qwen3EncoderName = "qwen3_asr_audio_encoder_v2";
constexpr const char* qwen3DecoderName = "qwen3_asr_decoder_stateful";
constexpr const char* qwen3VocabularyFile = "vocab.json";
// The vocabulary of a 151936-token model is a few megabytes; anything far larger is not one.
constexpr size_t qwen3MaxVocabularyBytes = 64u << 20;

const AppLogger& qwen3ModelsLogger() {
    static const AppLogger logger("Qwen3AsrModels");
    return logger;
}

double qwen3SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// symlink_status makes a link count even when its target is gone, and a status error counts as
// absent.
bool qwen3PathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

platform::ml::Model loadQwen3Model(const fs::path& directory, const std::string& name,
                                   const platform::ml::ModelConfiguration& configuration) {
    const auto& logger = qwen3ModelsLogger();
    // A compiled .mlmodelc is preferred; the .mlpackage is compiled only when the .mlmodelc is
    // missing.
    const fs::path compiled = directory / (name + ".mlmodelc");
    std::optional<platform::ml::CompiledModel> made;
    if (!qwen3PathExists(compiled)) {
        const fs::path package = directory / (name + ".mlpackage");
        if (!qwen3PathExists(package)) throw Qwen3AsrError::modelNotFound(name);
        logger.info(formatC("Compiling %s.mlpackage -> .mlmodelc ...", name.c_str()));
        const auto compileStart = std::chrono::steady_clock::now();
        made = platform::ml::Model::compileModel(package);
        logger.info(formatC("  %s: compiled in %.2fs", name.c_str(), qwen3SecondsSince(compileStart)));
    }
    const auto loadStart = std::chrono::steady_clock::now();
    // After compiling, the model is loaded from the compile result, because the .mlmodelc path was
    // found absent.
    platform::ml::Model model = made ? platform::ml::Model::load(*made, configuration)
                                     : platform::ml::Model::load(compiled, configuration);
    logger.debug(formatC("  %s: loaded in %.2fs", name.c_str(), qwen3SecondsSince(loadStart)));
    return model;
}

std::unordered_map<int64_t, std::string> loadQwen3Vocabulary(const fs::path& directory) {
    const fs::path path = directory / qwen3VocabularyFile;
    if (!qwen3PathExists(path)) throw Qwen3AsrError::modelNotFound(qwen3VocabularyFile);
    const platform::foundation::Json json = platform::foundation::readJsonFile(path, qwen3MaxVocabularyBytes);
    // A top-level value other than an object rejects the file.
    if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
    std::unordered_map<int64_t, std::string> vocabulary;
    vocabulary.reserve(json.size());
    // Each entry maps a piece to its id, and the map is inverted to id → piece for decoding. Any
    // non-integer id rejects the whole file, and if two pieces share an id, the one read last
    // wins.
    for (const auto& [piece, id] : json.items()) {
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        vocabulary[id.get<int64_t>()] = piece;
    }
    qwen3ModelsLogger().info(formatC("Loaded vocabulary: %ld tokens", static_cast<long>(vocabulary.size())));
    return vocabulary;
}

// The catalogue's set leaves the vocabulary out, but no folder loads without it.
void fetchQwen3Vocabulary(Repo repository, const fs::path& target) {
    const fs::path destination = target / qwen3VocabularyFile;
    // An existing vocab.json is kept, so a repeated fetch downloads nothing.
    if (qwen3PathExists(destination)) return;
    const std::optional<std::string> subPath = repository.subPath();
    // The remote name follows the repository's subfolder when it has one, as in sub/vocab.json,
    // and is plain vocab.json otherwise.
    const std::string remote = subPath ? *subPath + "/" + qwen3VocabularyFile : std::string(qwen3VocabularyFile);
    const std::vector<uint8_t> body =
        DownloadUtils::fetchHuggingFaceFile(ModelRegistry::resolveModel(repository.remotePath(), remote), remote, 3, 1.0);
    platform::foundation::writeFileAtomically(destination, body.data(), body.size());
}

// Fetches the repository into exactly `target`. The shared download writes to
// root / folderName, so a folder elsewhere is filled through a staging root inside it.
void fetchQwen3Repository(Repo repository, const fs::path& target,
                          const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();
    // Paths are compared after lexical normalization only. A target reached through a symlink or
    // by another spelling is not matched and takes the staging route.
    if (target.lexically_normal() == (root / repository.folderName()).lexically_normal()) {
        DownloadUtils::downloadRepo(repository, root, std::nullopt, progressHandler);
        fetchQwen3Vocabulary(repository, target);
        return;
    }
    // Staging inside the target keeps each rename below within the target's own directory tree.
    const fs::path staging = target / ".download";
    std::error_code ignored;
    try {
        DownloadUtils::downloadRepo(repository, staging, std::nullopt, progressHandler);
        const fs::path fetched = staging / repository.folderName();
        for (const auto& entry : fs::directory_iterator(fetched)) {
            const fs::path destination = target / entry.path().filename();
            // Entries already in the target are kept; their downloaded copies stay in staging and
            // are deleted with it.
            if (!qwen3PathExists(destination)) fs::rename(entry.path(), destination);
        }
    } catch (...) {
        // On any failure the staging folder is removed and the error is rethrown; entries already
        // moved stay in the target.
        fs::remove_all(staging, ignored);
        throw;
    }
    fs::remove_all(staging, ignored);
    // The vocabulary is fetched last, after staging is gone.
    fetchQwen3Vocabulary(repository, target);
}

}  // namespace

// Every value other than f32 is named int8, and repo below splits the variants the same way.
std::string rawValue(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? "f32" : "int8"; }

Repo repo(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& directory, platform::ml::ComputeUnits computeUnits) {
    const auto& logger = qwen3ModelsLogger();
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    logger.info(formatC("Loading Qwen3-ASR models (2-model pipeline) from %s", directory.c_str()));
    const auto start = std::chrono::steady_clock::now();
    platform::ml::Model encoder = loadQwen3Model(directory, qwen3EncoderName, configuration);
    platform::ml::Model decoder = loadQwen3Model(directory, qwen3DecoderName, configuration);

    const fs::path tablePath = directory / ModelNames::Qwen3ASR::embeddingsFile;
    if (!qwen3PathExists(tablePath)) throw Qwen3AsrError::modelNotFound(ModelNames::Qwen3ASR::embeddingsFile);
    const auto tableStart = std::chrono::steady_clock::now();
    auto weights = std::make_shared<const EmbeddingWeights>(tablePath);
    logger.info(formatC("Loaded embedding weights in %.2fs (%ld x %ld)", qwen3SecondsSince(tableStart),
                        static_cast<long>(weights->vocabSize()), static_cast<long>(weights->hiddenSize())));
    logger.info(formatC("Loaded Qwen3-ASR models (2-model) in %.2fs", qwen3SecondsSince(start)));
    // Braced elements are evaluated left to right, so vocab.json is read last. A missing
    // vocabulary therefore fails only after both models and the table have loaded.
    return {std::move(encoder), std::move(decoder), std::move(weights), loadQwen3Vocabulary(directory)};
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                               platform::ml::ComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
    // force is false, so an existing complete folder is loaded without downloading.
    return load(download(variant, to, false, progressHandler), computeUnits);
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to, bool force,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
    const auto& logger = qwen3ModelsLogger();
    // With no folder given, the variant's default cache directory is used.
    const fs::path target = to.value_or(defaultCacheDirectory(variant));
    const std::string name = rawValue(variant);
    if (force) {
        std::error_code ignored;
        // A forced download first deletes the whole target, ignoring errors, so nothing old is
        // reused.
        fs::remove_all(target, ignored);
    } else if (modelsExist(target)) {
        logger.info(formatC("Qwen3-ASR %s models already present at: %s", name.c_str(), target.c_str()));
        return target;
    }
    logger.info(formatC("Downloading Qwen3-ASR %s models from HuggingFace...", name.c_str()));
    fetchQwen3Repository(repo(variant), target, progressHandler);
    logger.info(formatC("Successfully downloaded Qwen3-ASR %s models", name.c_str()));
    return target;
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

// True only when all four items exist. They are checked by name only, and their contents are not
// opened.
bool Qwen3AsrModels::modelsExist(const fs::path& directory) {
    for (const char* item : {ModelNames::Qwen3ASR::audioEncoderFile, ModelNames::Qwen3ASR::decoderStatefulFile,
                              ModelNames::Qwen3ASR::embeddingsFile, qwen3VocabularyFile}) {
        if (!qwen3PathExists(directory / item)) return false;
    }
    return true;
}

}  // namespace tessaro
