#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroAneModels.h"
#include "tests/support/tts/MandarinAssets.h"

// The mandarin repository "ANE-zh" with working Mandarin front-end assets over two characters:
// 你 (nǐ) and the polyphone 好 (hǎo, hào), the phrase 你好 (nǐ hǎo), HMM tables for both, and a
// g2pW model that reads 好 alone as hào (ㄏㄠˋ).
namespace tessaro::testing::tts {

struct KokoroAneZhRepositoryContents {
    KokoroAneModelOptions models;
    // "vocab.json": each symbol's id is its index + 1.
    std::vector<std::string> symbols = defaultSymbols();
    std::string voice = voicePackBytes(1.0f);  // "voices/zf_001.bin"
    // Files served below "ANE-zh/" ("assets/..." and "g2pw/..."); a path left out answers 404.
    std::map<std::string, std::string> assets = defaultAssets();
    G2pwModelOptions g2pwModel = defaultG2pwModel();  // "g2pw/g2pw.mlmodelc", always served

    // ㄋ ㄧ ㄏ ㄠ, the tone digits 1 to 5, the space, "," and ".".
    static std::vector<std::string> defaultSymbols();
    static std::map<std::string, std::string> defaultAssets();
    static G2pwModelOptions defaultG2pwModel();

    // The three HMM tables and the two g2pW text files left out.
    KokoroAneZhRepositoryContents& withoutOptionalAssets();
    // The ids the chain receives for a phoneme string: 0, each symbol's id, 0.
    std::vector<int32_t> ids(const std::string& phonemes) const;
    // The phoneme string of such ids (unknown ids as "?").
    std::string phonemes(const std::vector<int32_t>& ids) const;
};

// Serves "Tessarlab/kokoro-82m-coreml": "ANE" as KokoroAneModels writes it (so english stores
// load too) and "ANE-zh" from the contents. `staging` is a scratch folder.
FakeRepository& publishKokoroAneZhRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                             const KokoroAneZhRepositoryContents& contents = {});

// The input_ids of the last albert call, or empty when there was none.
std::vector<int32_t> lastKokoroAneInputIds();

}  // namespace tessaro::testing::tts
