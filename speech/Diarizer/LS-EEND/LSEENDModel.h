#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/DownloadUtils.h"
#include "speech/ModelNames.h"
#include "speech/Diarizer/LS-EEND/LSEENDInput.h"
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"
#include "speech/Shared/AppLogger.h"

namespace tessaro {

// A loaded LS-EEND bundle and its metadata. Immutable after loading; predictions from any thread
// are serialised by its lock. The recurrent state lives in each LSEENDInput, so one model can
// serve several streams.
class LSEENDModel final {
public:
    // The variant's bundle for the step size from <cacheDirectory or the models directory>/<repo
    // folder>/<repo sub-path>/<step>/<bundle>, fetched from the repository first when it is not there.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory, platform::ml::ComputeUnits computeUnits,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    // Loads the bundle and decodes the metadata JSON under its creator-defined key "config".
    LSEENDModel(const std::filesystem::path& modelURL, platform::ml::ComputeUnits computeUnits);
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }

    // Runs one chunk and replaces the input's state by the model's new state. Returns the
    // probabilities of the chunk's counted frames (those after input.warmupFrames), frame-major
    // with maxSpeakers values per frame.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    LSEENDMetadata metadata_;
    platform::ml::Model model_;
    mutable std::mutex lock_;
};

}  // namespace tessaro
