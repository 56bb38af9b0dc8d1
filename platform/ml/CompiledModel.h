#pragma once

#include <filesystem>
#include <memory>
#include <utility>

namespace platform::ml {

class Model;

// Where Model::compileModel found or put a compiled bundle: the source itself when it is one, the
// bundle beside the source, which stays, or a private copy in the temporary folder, which is
// removed once its last holder is gone (this value, its copies and every Model loaded from it).
class CompiledModel {
public:
    const std::filesystem::path& bundlePath() const { return bundlePath_; }

private:
    friend class Model;
    CompiledModel(std::filesystem::path bundlePath, std::shared_ptr<const void> temporaryCopy)
        : bundlePath_(std::move(bundlePath)), temporaryCopy_(std::move(temporaryCopy)) {}

    std::filesystem::path bundlePath_;
    std::shared_ptr<const void> temporaryCopy_;  // null for a bundle that stays
};

}  // namespace platform::ml
