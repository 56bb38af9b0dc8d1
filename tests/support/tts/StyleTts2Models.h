#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "tests/support/repo/FakeRepositoryService.h"

// Synthetic StyleTTS2 bundles. Each keeps the compute units it was loaded with in its
// configuration, so store tests read how every stage was loaded, and each is a small stage model
// fed and read by the names, element types and shapes the synthesizer uses, recording its inputs.
// Channel counts are small (C_t 2, C_d 3, C_b 2, C_e 2) but the fixed sizes are kept (styles of
// 256 and 128, 512 decoder channels, noise of 256). Values are laid out so outputs show what
// reached each stage:
//  text encoder  "t_en" [1, 2, N]: row 0 the position + 1, row 1 the token id
//  bert          declares "d_en" then "bert_dur": "bert_dur" [1, P, 2] holds (token, mask) per
//                position; "d_en" [1, 3, P] row c holds token + 100 c
//  ref encoder   "ref_s" [1, 256]: value i is -(i + 1)
//  sampler       "s_pred" [1, 256]: noise_init + 10
//  duration      declares "logits" then "features": "features" [1, N, 2] holds (d_en row 0, s[0])
//                per token; "logits" [1, N, 4] whose sigmoids sum to the scripted durations
//  f0n/har       declares "har_source", "N_pred", "F0_pred": F0 and N [1, 2 T] repeat en rows 0
//                and 1 per frame; "har_source" [1, 1, T x samplesPerFrame] repeats en row 0
//  decoder pre   "x_pre" [1, 512, 2 T]: channel c holds asr row c mod C_t, twice per frame; channel
//                511 holds ref[0]
//  upsample      "audio" [1, samplesPerFrame x frames]: per frame x_pre channels 0, 1 and 511,
//                then the harmonic source
// Default bundles take exactly 57 tokens, bucket bundles their bucket's count.
namespace tessaro::testing::tts {

// Parameters of the stage models (merged into every bundle's synthetic-backend parameters).
struct StyleTts2StageScript {
    // Sigmoid sums of the duration predictor per token, repeated over the tokens.
    std::vector<double> durationSums{1.0, 2.0};
    int samplesPerFrame = 20;
    platform::foundation::Json parameters() const;
};

// Files in each bundle written here ("coremldata.bin" and the manifest).
inline constexpr size_t styleTts2FilesPerBundle = 2;

// The eight default bundles in the engine's loading order.
const std::vector<std::string>& styleTts2DefaultBundles();
// The bucket bundles: BERT and sampler of 64, 128 and 256 tokens, in that order.
const std::vector<std::string>& styleTts2BucketBundles();

struct StyleTts2BundleOptions {
    // Bundle file name -> the message its load fails with.
    std::map<std::string, std::string> failingLoads;
    // Bundle file name -> the synthetic model kind it declares instead of its stage kind.
    std::map<std::string, std::string> kinds;
    StyleTts2StageScript script;
    // Bundle file name -> extra parameters: the backend's failure injection, or a stage's faults:
    //  bert "encoderShape": [..]   "d_en" of this shape (zeros)
    //  ref encoder, sampler "styleCount": n   a style of n values
    //  duration "logitsShape": [..]   "logits" of this shape (zeros)
    //  decoder pre "xPreFrames": n   "x_pre" of n frames instead of 2 T
    //  upsample "audioSamples": n   n samples whatever the frames
    std::map<std::string, platform::foundation::Json> bundleParameters;
    // Bundle file name -> an output declared besides the stage's own (never produced).
    std::map<std::string, std::string> extraOutputs;
    // Each bundle also holds "model.mil", as compiled bundles hold their program, and loads only
    // with it: a file the repository download's side-file rule (".json", ".bin") does not take.
    bool withProgramFile = false;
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
