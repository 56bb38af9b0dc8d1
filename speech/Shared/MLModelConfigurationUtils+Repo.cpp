#include "speech/Shared/MLModelConfigurationUtils+Repo.h"

#include "platform/system/UserFolders.h"

namespace tessaro::MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path folder = platform::system::applicationSupportDirectory() / "Tessaro" / "Models";
    if (repo) folder /= repo->folderName();
    return folder;
}

}  // namespace tessaro::MLModelConfigurationUtils
