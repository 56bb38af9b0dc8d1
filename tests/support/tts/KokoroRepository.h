#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/G2PModels.h"
#include "tests/support/tts/KokoroModels.h"

namespace tessaro::testing::tts {

// What the Kokoro repository serves besides its two models.
struct KokoroRepositoryContents {
    std::string vocabulary = R"({"vocab": {"a": 1, "b": 2, "k": 3, "\u00e6": 4, " ": 5}})";
    std::string lexicon = R"({"lower": {"cab": ["k", "\u00e6", "b"]}, "caseSensitive": {"Abba": ["\u00e6", "b", "a"]}})";
    std::map<std::string, std::string> voices{{"af_heart", "[0.5, 0.25]"}, {"ef_dora", R"({"embedding": [1, 2]})"}};
    EnglishG2PModelOptions englishG2P;
    // When set, the English pair pronounces these words only (in place of englishG2P).
    std::optional<std::map<std::string, G2PWordScript>> scriptedEnglishG2P;
    MultilingualG2PModelOptions multilingualG2P;
    // The two synthetic Kokoro bundles, served only when set.
    std::optional<KokoroModelSetOptions> kokoroModels;
};

// Serves the Kokoro repository ("vocab_index.json", "us_lexicon_cache.json", "g2p_vocab.json",
// both grapheme-to-phoneme pairs, "voices/<id>.json" and any Kokoro bundles) from the fake
// service. `staging` is a scratch folder the models are written to first.
FakeRepository& publishKokoroRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                        const KokoroRepositoryContents& contents = {});

// The synthesis cache's Kokoro folder under the temporary home: ~/.cache/tessaro/Models/kokoro.
std::filesystem::path kokoroCacheFolder(const TemporaryHome& home);

}  // namespace tessaro::testing::tts
