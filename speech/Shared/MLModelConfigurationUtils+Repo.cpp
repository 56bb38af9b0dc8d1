/*
 * Builds the models folder path from fixed folder names, then the repository's folder name when
 * one is given; no folder is created here.
 */
#include "speech/Shared/MLModelConfigurationUtils.h"

#include "platform/system/UserFolders.h"

namespace tessaro {

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path folder = platform::system::applicationSupportDirectory() / "Tessaro" / "Models";
    if (repo) folder /= repo->folderName();
    return folder;
}

}  // namespace tessaro
