#pragma once

#include <filesystem>
#include <optional>

#include "speech/DownloadUtils.h"

namespace tessaro {

// Makes sure what StyleTTS2 reads from disk is there, fetching what is missing from the model
// repository service: the eight default bundles, a token bucket's two bundles, the shared English
// lexicon and the grapheme-to-phoneme files. Keeps no state; any thread. Every download failure is
// thrown as StyleTTS2Error::downloadFailed.
class StyleTTS2ResourceDownloader {
public:
    StyleTTS2ResourceDownloader() = delete;

    // <root>/"styletts2" with the eight default bundles; root is the directory given, else
    // ~/.cache/tessaro/Models (created when missing; that failure is thrown as it is).
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                     const DownloadUtils::ProgressHandler& progressHandler = {});
    // The two bundles of bucket T (64, 128 or 256) in the StyleTTS2 model folder. Throws
    // StyleTTS2Error::noBucketAvailable for any other T before touching the disk.
    static void ensureBucket(int T, const std::filesystem::path& folder);
    // The Kokoro folder holding "us_lexicon_cache.json".
    static std::filesystem::path ensureLexiconCache();
    // The grapheme-to-phoneme files in <root>/"kokoro".
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadUtils::ProgressHandler& progressHandler = {});

    // ~/.cache/tessaro/Models, created with its parents when missing.
    static std::filesystem::path defaultCacheRoot();

private:
    static void fetchBundle(const std::string& name, const std::filesystem::path& folder);
};

}  // namespace tessaro
