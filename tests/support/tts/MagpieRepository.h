#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/MagpieFixtures.h"
#include "tests/support/tts/MagpieModels.h"

// A Magpie repository whose decoder step chooses each frame's codes, served by the fake
// repository service, so that a whole synthesis from an empty cache can be read back from the
// nanocodec's samples.
namespace tessaro::testing::tts {

// A hidden state one-hot at channel h < scriptedMagpieEosChannel draws 100 + h in codebook 0 and
// 300 + h in codebook 1; at scriptedMagpieEosChannel it draws the end code in both.
inline constexpr int scriptedMagpieEosChannel = 15;

// The small geometry with the synthetic decoder's own twelve layers.
MagpieModelConfig scriptedMagpieConfig();

// The decoder step's script: the hidden state at each cache position is one-hot at channel 0 over
// the speaker context, then at channels[s] for loop step s, the last channel repeating.
MagpieBundleOptions scriptedMagpieBundles(const std::vector<int>& channels);
// Scripted local-transformer weights with zero audio embeddings, at the scripted geometry.
MagpieConstantsFolder scriptedMagpieConstants();
// The code rows the channels draw (none of them may be the end channel).
std::vector<std::vector<int32_t>> scriptedMagpieRows(const std::vector<int>& channels);
// What the synthetic nanocodec makes of the rows: each frame's codebook-0 code, 1024 times.
std::vector<float> magpieNanocodecSamples(const std::vector<std::vector<int32_t>>& rows);

// Small tokenizer files that load: English ("HI" and "THERE" in the dictionary, "." and "," as
// punctuation) and German ("hallo"); other languages get placeholder files.
void writeMagpieTokenizerFiles(const std::filesystem::path& tokenizerFolder, MagpieLanguage language);

struct ScriptedMagpieRepositoryOptions {
    // The hidden state's channel at each loop step; the default ends every chunk after 3 frames.
    std::vector<int> channels{1, 2, 3, scriptedMagpieEosChannel};
    bool includePrefill = true;
    // Languages whose tokenizer files are served.
    std::set<MagpieLanguage> tokenizerLanguages{MagpieLanguages::allCases().begin(), MagpieLanguages::allCases().end()};
};

// Serves the repository at the scripted geometry: the required bundles (the decoder step
// scripted as above), the scripted constants, optionally the prefill bundle, and the tokenizer
// files of writeMagpieTokenizerFiles.
FakeRepository& publishScriptedMagpieRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                                const ScriptedMagpieRepositoryOptions& options = {});

}  // namespace tessaro::testing::tts
