#pragma once

#include "speech/Shared/AppLogger.h"

namespace tessaro {

// Makes sure the pronunciation lexicon file is in the Kokoro folder of the synthesis cache. Keeps
// no state besides its logger; any thread.
class LexiconAssetManager {
public:
    LexiconAssetManager();

    // Fetches "us_lexicon_cache.json" when it is missing. A failed fetch is only logged as a
    // warning (a later load reports the missing file); only cancellation is thrown.
    void ensureCoreAssets();

private:
    void ensureLexiconCache();

    AppLogger logger_;
};

}  // namespace tessaro
