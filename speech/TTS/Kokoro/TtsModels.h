#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/Model.h"
#include "platform/ml/ModelConfiguration.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/TTS/Kokoro/TtsConstants.h"

namespace tessaro {

// The Kokoro model set and its place on disk: one loaded model per variant. A value; copies share
// the loaded models.
class TtsModels {
public:
    using Variant = ModelNames::TTS::Variant;
    using ModelMap = std::map<Variant, platform::ml::Model>;

    TtsModels() = default;
    explicit TtsModels(ModelMap models) : kokoroModels(std::move(models)) {}

    std::set<Variant> availableVariants() const;
    // The variant's model, or nothing.
    std::optional<platform::ml::Model> model(Variant variant) const;

    // Downloads what is missing of the Kokoro repository (the requested bundles with the
    // grapheme-to-phoneme files) into <directory>/kokoro, loads the requested variants (both when
    // none or an empty set is given) with one delete-and-retry, and warms each up with one dummy
    // prediction. `from` is not consulted: the bundles always come from the Kokoro repository.
    // directory defaults to cacheDirectoryURL() / "Models". Throws the download's error, or
    // TTSError::modelNotFound naming the first requested bundle that did not load. A failed
    // warm-up is only a warning. Any thread; the progress handler may be called from any thread.
    static TtsModels download(const std::optional<std::set<Variant>>& variants = std::nullopt,
                              const std::string& from = std::string(TtsConstants::defaultRepository),
                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                              platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                              const DownloadUtils::ProgressHandler& progressHandler = {});

    // Fresh prediction options with no output backings.
    static platform::ml::PredictionOptions optimizedPredictionOptions() { return {}; }

    // The synthesis cache root, ~/.cache/tessaro, created (with ~/.cache) when nothing is there;
    // whatever stands there already, a plain file too, is returned as it is. Throws
    // foundation::PlatformException when the folder cannot be made. Any thread.
    static std::filesystem::path cacheDirectoryURL();
    // cacheDirectoryURL() / "Models" / "kokoro", where every Kokoro asset and the grapheme-to-
    // phoneme files lie; not created here.
    static std::filesystem::path kokoroDirectory();

    ModelMap kokoroModels;

private:
    static std::filesystem::path getCacheDirectory();
    // One dummy prediction; a failure is logged as a warning and never thrown.
    static void warmUpModel(const platform::ml::Model& model, Variant variant);
};

}  // namespace tessaro
