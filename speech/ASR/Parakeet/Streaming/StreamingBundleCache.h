#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "speech/DownloadUtils.h"
#include "speech/Repo.h"

namespace tessaro {

class AppLogger;

// Makes root / repo.folderName() hold every entry and returns that folder. The repository is
// downloaded unless a finished download left all of the entries there: an interrupted download
// keeps what it fetched, so an entry can be present without all of its files. modelsName names
// the models in the log lines.
std::filesystem::path prepareStreamingBundle(Repo repo, const std::filesystem::path& root,
                                             const std::vector<std::string>& entries, const AppLogger& logger,
                                             const std::string& modelsName,
                                             const DownloadUtils::ProgressHandler& progressHandler);

}  // namespace tessaro
