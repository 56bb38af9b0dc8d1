#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/Repo.h"

namespace tessaro {

// The two CTC models custom vocabulary can score audio with.
enum class CtcModelVariant : int { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants = {CtcModelVariant::ctc110m,
                                                                      CtcModelVariant::ctc06b};
std::string_view rawValue(CtcModelVariant variant);
// The variant of an exact raw value ("ctc110m", "ctc06b"); any other text gives none.
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw);
std::string_view displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);

// A loaded CTC model: the mel front end, the encoder with its CTC head, the configuration they
// were loaded with and the token vocabulary. Copies share the loaded models; any thread may use it.
struct CtcModels {
    using Vocabulary = std::unordered_map<int, std::string>;

    platform::ml::Model melSpectrogram;
    platform::ml::Model encoder;
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    CtcModelVariant variant;

    // Low-precision accumulation allowed, CPU and Neural Engine.
    static platform::ml::ModelConfiguration defaultConfiguration();
    // "Tessaro/Models/<repository folder>" under the user's Application Support folder; nothing
    // is checked or created.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // Both bundles and "vocab.json" exist in the folder (paths only).
    static bool modelsExist(const std::filesystem::path& directory);

    // Makes the variant's bundles present and returns the target folder (the given one, or the
    // default cache folder). The bundles are fetched into the repository's folder beside the
    // target; with force that folder is removed first. Throws the download and load errors.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force);
    // Loads both bundles through the repository loader (from the repository's folder beside the
    // given one, fetched when missing, retried once) and the given folder's "vocab.json".
    // Throws AsrModelsError (modelNotFound for a missing "vocab.json") and the loader's errors.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory, CtcModelVariant variant);
    // Loads the bundles of the folder itself, compiling one that does not load as it is; never
    // contacts the repository service. Throws AsrModelsError::modelNotFound for a missing bundle
    // or "vocab.json", and the runtime's errors.
    static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);
};

// A text vocabulary with each term's CTC token ids, and the models they belong to.
struct CtcVocabularyLoad {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace tessaro
