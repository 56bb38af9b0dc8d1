#pragma once

#include <filesystem>
#include <optional>
#include <set>

#include "speech/DownloadUtils.h"
#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

// Makes sure the Magpie repository folder holds what the engine reads, fetching from the model
// repository service only what is missing: the required bundles and constants, optionally the
// batched prefill model, and each requested language's tokenizer files. Keeps no state; any
// thread. Only the existence of an entry is checked, never its contents.
class MagpieResourceDownloader {
public:
    MagpieResourceDownloader() = delete;

    // <root>/"magpie-tts", root being the directory given, else ~/.cache/tessaro/Models (created
    // when missing). Languages are prepared in MagpieLanguage declaration order; the first
    // error ends the call. A failing prefill fetch is only a warning.
    static std::filesystem::path ensureAssets(const std::set<MagpieLanguage>& languages,
                                              const std::optional<std::filesystem::path>& directory,
                                              bool includePrefill,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // Fetches the language's missing tokenizer files one at a time into repoDirectory/"tokenizer";
    // files fetched before a failure stay. Throws MagpieError::tokenizerDataMissing naming the
    // failing file, or MagpieError::downloadFailed when its address cannot be built.
    static void ensureTokenizer(MagpieLanguage language, const std::filesystem::path& repoDirectory);

    static std::filesystem::path constantsDirectory(const std::filesystem::path& repoDirectory);
    static std::filesystem::path tokenizerDirectory(const std::filesystem::path& repoDirectory);

private:
    static std::filesystem::path defaultCacheRoot();
};

}  // namespace tessaro
