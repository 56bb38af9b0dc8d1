#pragma once

#include <filesystem>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/FeatureProvider.h"
#include "speech/TTS/Magpie/Assets/MagpieLocalTransformerWeights.h"
#include "speech/TTS/Magpie/Assets/MagpieConstantsBundle.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "tests/support/Waiting.h"
#include "tests/support/ml/SyntheticBackend.h"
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
    // A decoder step that only advances the positions and gives a zero hidden state (benchmarks).
    bool trivialDecoderStep = false;
};

// Writes the named bundles (any Magpie bundle file name) into the folder, replacing what is there.
void writeMagpieBundles(const std::filesystem::path& folder, const std::vector<std::string>& names,
                        const MagpieBundleOptions& options = {});

// The body served and written for a tokenizer file. Every language but Mandarin gets working
// files that spell words letter by letter: an empty dictionary and heteronym list, and a table
// of magpieSpellingTokenId's ids.
std::string magpieTokenizerFileContents(const std::string& name);
// A letter's id in those tables, either case (A = 1 … Z = 26); then " " 27, "." 28, "," 29, "!" 30,
// "?" 31, "'" 32; 0 for anything else (the tokenizer's tables hold no such character).
int32_t magpieSpellingTokenId(char character);
// Writes the languages' tokenizer files into the folder.
void writeMagpieTokenizerFiles(const std::filesystem::path& tokenizerFolder, const std::set<MagpieLanguage>& languages);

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

// Scripted decoding. Under scriptedMagpieCodeWeights the decoder step's hidden state picks the
// codes of its frame: one-hot at channel h below magpieEosChannel it draws magpieScriptedCode(h, c)
// in codebook c, at magpieEosChannel the end code in every codebook.
inline constexpr int magpieEosChannel = 15;
int32_t magpieScriptedCode(int channel, int codebook);  // 100 + h in codebook 0, 300 + h in the others
MagpieLocalTransformerWeights scriptedMagpieCodeWeights(const MagpieModelConfig& config);
// The decoder step's hidden-state script by cache position: channel 0 through the speaker
// context, then one channel per loop step, the last repeating.
platform::foundation::Json magpieHiddenScript(const MagpieModelConfig& config, const std::vector<int>& channels);
// smallMagpieConfig with the synthetic decoder's own twelve layers.
MagpieModelConfig scriptedMagpieConfig();

struct ScriptedMagpieDecoding {
    MagpieModelConfig config = scriptedMagpieConfig();
    // The channels of each loop step, for every chunk ...
    std::vector<int> channels{0};
    // ... unless the chunk's first text token (magpieSpellingTokenId) has its own.
    std::map<int32_t, std::vector<int>> channelsByFirstToken;
    bool prefillModel = true;
    // false: random local-transformer weights of seed 1 and the fixture's embedding tables.
    bool scriptedCodes = true;
    // The nanocodec's sample for a frame is its code in codebook 0 times this.
    double audioScale = 1.0;
    // Bundle file name -> extra parameters (recording, failure injection).
    std::map<std::string, platform::foundation::Json> bundleParameters;
};

// A loadable Magpie repository folder of scripted decoding with English tokenizer files,
// replacing what is there: decoding a chunk gives one frame per scripted step, and the
// nanocodec turns each frame into 1024 samples that tell its code.
void writeScriptedMagpieRepository(const std::filesystem::path& repoDirectory, const ScriptedMagpieDecoding& decoding);

// The model name of the nanocodec the store loads from a repository of required bundles.
inline constexpr const char* magpieNanocodecModel = "nanocodec_decoder_v3";
// The code of codebook 0 at the first position of a nanocodec call's window: with the left
// context clamped to frame 0, the first frame of the chunk it decodes.
int32_t magpieWindowFirstCode(const platform::ml::FeatureProvider& input);

// A nanocodec to slow down or to fail, while this object lives: calls are told apart by the
// chunk they decode (magpieWindowFirstCode). Any thread.
class MagpieNanocodecControl {
public:
    MagpieNanocodecControl();
    // Calls for that chunk wait at the returned gate until the test opens it.
    Gate& hold(int32_t firstCode);
    // Calls for that chunk fail with the message.
    void fail(int32_t firstCode, std::string message);
    // Whether a call for that chunk has returned its audio, or failed, by the deadline.
    [[nodiscard]] bool waitForFinished(int32_t firstCode);
    [[nodiscard]] bool waitForFailure(int32_t firstCode);
    // The chunks of the calls that returned, in the order they did.
    std::vector<int32_t> finished() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    ScopedPredictionHook before_;
    ScopedPredictionHook after_;
};

}  // namespace tessaro::testing::tts
