#pragma once

#include <filesystem>
#include <string>

#include "speech/Shared/Error.h"

namespace tessaro {

// Errors of fetching, checking and loading a Parakeet model set.
class AsrModelsError : public Error {
public:
    enum class Case {
        modelNotFound,
        downloadFailed,
        loadingFailed,
        modelCompilationFailed,
    };

    static AsrModelsError modelNotFound(std::string fileName, std::filesystem::path path);
    static AsrModelsError downloadFailed(std::string detail);
    static AsrModelsError loadingFailed(std::string detail);
    static AsrModelsError modelCompilationFailed(std::string detail);

    Case kind() const noexcept { return kind_; }
    // The detail text; for modelNotFound the missing file's name.
    const std::string& detail() const noexcept { return detail_; }
    // The missing file's location (modelNotFound only).
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    AsrModelsError(Case kind, std::string description, std::string detail, std::filesystem::path path = {})
        : Error(std::move(description)), kind_(kind), detail_(std::move(detail)), path_(std::move(path)) {}

    Case kind_;
    std::string detail_;
    std::filesystem::path path_;
};

}  // namespace tessaro
