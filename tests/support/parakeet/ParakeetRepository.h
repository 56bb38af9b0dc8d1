#pragma once

#include <filesystem>
#include <string>

#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/repo/FakeRepositoryService.h"

namespace tessaro::testing::parakeet {

// Serves a synthetic Parakeet model set from the fake repository service under the version's
// repository, every file of every bundle and the vocabulary, as a download would find them.
// `staging` is a scratch folder the set is written to first. Returns the served repository.
FakeRepository& publishParakeetRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                          AsrModelVersion version, const BundleOptions& options = {});

// Adds every file below `folder` to the repository, at its path relative to the folder (after
// `remotePrefix` and "/" when one is given).
void addFolderToRepository(FakeRepository& repository, const std::filesystem::path& folder,
                           const std::string& remotePrefix = {});

}  // namespace tessaro::testing::parakeet
