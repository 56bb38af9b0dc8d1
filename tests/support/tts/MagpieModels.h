#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieFixtures.h"

// Synthetic Magpie models at a reduced geometry, and a Magpie repository served by the fake
// repository service. Every model keeps the compute units it was loaded with in its configuration.
namespace tessaro::testing::tts {

// The three bundles the repository requires, in the store's loading order.
const std::vector<std::string>& magpieRequiredBundles();

struct MagpieBundleOptions {
    MagpieModelConfig config = smallMagpieConfig();
    // The window the nanocodecs' "tokens" input declares; 0 declares no shape.
    int nanocodecWindow = 64;
    // Bundle file name -> the message its load fails with.
    std::map<std::string, std::string> failingLoads;
    // Bundle file name -> extra parameters merged into the model's (failure injection, recording).
    std::map<std::string, platform::foundation::Json> bundleParameters;
};

// Writes the named bundles (any Magpie bundle file name) into the folder, replacing what is there.
void writeMagpieBundles(const std::filesystem::path& folder, const std::vector<std::string>& names,
                        const MagpieBundleOptions& options = {});

// The body served and written for a tokenizer file.
std::string magpieTokenizerFileContents(const std::string& name);

struct MagpieRepositoryOptions {
    MagpieBundleOptions bundles;
    bool includePrefill = true;
    // Windowed or legacy nanocodecs served beside the required v3.
    std::vector<std::string> extraNanocodecs;
    // Languages whose tokenizer files are served.
    std::set<MagpieLanguage> tokenizerLanguages{MagpieLanguages::allCases().begin(), MagpieLanguages::allCases().end()};
};

// Serves the Magpie repository: the required bundles, the constants folder (from
// writeMagpieConstantsFolder at the bundles' geometry), optionally the prefill bundle, and the
// tokenizer files. `staging` is a scratch folder everything is written to first.
FakeRepository& publishMagpieRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                        const MagpieRepositoryOptions& options = {});

// Writes what the downloader looks for straight into repoDirectory: the required bundles and
// the constants folder, so that no model download is needed.
void writeMagpieRequiredAssets(const std::filesystem::path& repoDirectory, const MagpieBundleOptions& options = {});

}  // namespace tessaro::testing::tts
