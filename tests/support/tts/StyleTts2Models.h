#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/repo/FakeRepositoryService.h"

// Synthetic StyleTTS2 bundles: each loads (a scripted model without outputs) and keeps the compute
// units it was loaded with in its configuration, so store tests read how every stage was loaded.
namespace tessaro::testing::tts {

// Files in each bundle written here ("coremldata.bin" and the manifest).
inline constexpr size_t styleTts2FilesPerBundle = 2;

// The eight default bundles in the engine's loading order.
const std::vector<std::string>& styleTts2DefaultBundles();
// The bucket bundles: BERT and sampler of 64, 128 and 256 tokens, in that order.
const std::vector<std::string>& styleTts2BucketBundles();

struct StyleTts2BundleOptions {
    // Bundle file name -> the message its load fails with.
    std::map<std::string, std::string> failingLoads;
    // Bundle file name -> the synthetic model kind it declares instead of "scripted".
    std::map<std::string, std::string> kinds;
};

// Writes the named bundles into the folder, replacing what is there.
void writeStyleTts2Bundles(const std::filesystem::path& folder, const std::vector<std::string>& names,
                           const StyleTts2BundleOptions& options = {});

// The StyleTTS2 repository under its remote sub-folder "iteration_3/compiled": the named bundles
// (default: all fourteen). `staging` is a scratch folder they are written to first.
FakeRepository& publishStyleTts2Repository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                           std::vector<std::string> names = {},
                                           const StyleTts2BundleOptions& options = {});

}  // namespace tessaro::testing::tts
