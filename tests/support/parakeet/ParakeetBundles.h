#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"

// Synthetic Parakeet model sets whose output is scripted by the audio itself, so a test can write
// samples (or a WAV file) that spell a chosen token sequence.
//
// The script: the sample at the middle of each 1280-sample encoder frame carries a code,
// round(sample × 256). Code 0 (silence) is the blank; code c ≥ 1 makes the joint emit token
// (c − 1) / 5 with duration bin (c − 1) % 5 and probability jointProbability(bin), unless that token
// is the one the decoder was last fed (then the frame reads as blank). The middle of a
// frame is 640 samples from either edge, so the code survives resampling and 16-bit WAV files.
//
// The networks, as the recognizer calls them:
//  preprocessor (split)  "audio_signal" [1, N], "audio_length" [1] -> "mel" [1, 2, T]
//                        (row 0 the frame's code, row 1 the frame index), "mel_length" [1] = T
//  encoder               "mel", "mel_length" (and any extra declared names) -> "encoder" [1, H, T]
//                        or [1, T, H] (hidden 0 the code, hidden 1 the frame index),
//                        "encoder_length" [1] = T, the whole window
//  preprocessor (fused)  "audio_signal", "audio_length" -> "encoder", "encoder_length" directly
//  decoder               "targets", "target_length", "h_in", "c_in" -> "decoder" [1, 640, 1]
//                        filled with the token fed, "h_out", "c_out" (the states unchanged)
//  joint                 "encoder_step", "decoder_step" -> "token_id", "token_prob", "duration"
// The preprocessor also takes "waitForCancellation": true (each window waits until its task is
// cancelled, then returns), "holdWhenFrame1Code": c with "holdUntilCallsStarted": n (a window
// whose frame 1 carries code c waits until preprocessorCallsStarted() reaches n),
// "busyMilliseconds" (each window keeps its thread computing that long, as a front end on the
// processor would) and "idleMilliseconds" (each window keeps its thread waiting that long, as for
// a front end on an accelerator). Either wait fails the window when it does not end by the test
// deadline.
// It also takes "failWhenFirstFrameCode": c (a window whose frame 0 carries code c fails). With
// the code of the blank, scriptCode(blankId, 0), the mark reads as silence to every other window.
// The network that gives "encoder_length" also takes "encoderLength": [texts], float32 values
// read from the texts ("nan", "3e9", ...) that it gives instead of T.
// T is ceil(N / 1280), H the version's hidden size; the joint emits the version's blank id.
namespace tessaro::testing::parakeet {

inline constexpr int samplesPerFrame = 1280;
inline constexpr int binsPerToken = 5;

// The code that scripts a token with a duration bin, and the sample value that carries it.
int scriptCode(int tokenId, int durationBin);
float scriptValue(int tokenId, int durationBin);
// The joint's probability for a token emitted with the bin.
float jointProbability(int durationBin);
// Preprocessor calls begun in this process.
int preprocessorCallsStarted();
// Waits until at least `count` preprocessor calls have begun in this process; false at the deadline.
bool waitForPreprocessorCalls(int count, std::chrono::milliseconds deadline);

struct ScriptedToken {
    int frame = 0;
    int tokenId = 0;
    int durationBin = 1;
};

// sampleCount samples of silence with each token scripted over its whole frame.
std::vector<float> scriptedAudio(size_t sampleCount, const std::vector<ScriptedToken>& tokens);
// The same script at another sample rate (the frames keep their 16 kHz times).
std::vector<float> scriptedAudio(size_t sampleCount, const std::vector<ScriptedToken>& tokens, double sampleRate);
// The same script `leadSamples` (16 kHz samples) early.
std::vector<float> scriptedAudioShifted(size_t sampleCount, const std::vector<ScriptedToken>& tokens,
                                        double sampleRate, double leadSamples);
// The script a quarter frame (320 samples) early: read both by windows that start on a frame
// boundary (at a frame's middle) and by windows that start half-way through one (at a frame's
// start), each 320 samples inside the token's span, away from the steps a resampler blurs.
std::vector<float> scriptedAudioForHalfFrameStarts(size_t sampleCount, const std::vector<ScriptedToken>& tokens,
                                                   double sampleRate);

enum class VocabularyLayout { array, object };

struct BundleOptions {
    bool timeMajorEncoder = false;  // encoder output [1, T, H] instead of [1, H, T]
    // Names the encoder declares as inputs instead of "mel" and "mel_length".
    std::optional<std::vector<std::string>> encoderInputs;
    // Extra synthetic-backend parameters per bundle file name ("record", "dropOutputs", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters;
    VocabularyLayout vocabularyLayout = VocabularyLayout::object;
    bool writeVocabulary = true;
};

// The vocabulary every synthetic set carries: a small English word list.
const AsrModels::Vocabulary& testVocabulary();

// Registers the kinds with the synthetic backend (idempotent).
void registerParakeetKinds();

// Writes the version's bundles and vocabulary into `folder` (its cache folder) under the names the
// loader expects, and returns the folder.
std::filesystem::path writeParakeetModelSet(const std::filesystem::path& folder, AsrModelVersion version,
                                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                                            const BundleOptions& options = {});

// Writes a vocabulary file in the given layout.
void writeVocabularyFile(const std::filesystem::path& path, const AsrModels::Vocabulary& vocabulary,
                         VocabularyLayout layout);

// Opens a set written by writeParakeetModelSet directly (no download service involved).
AsrModels openParakeetModelSet(const std::filesystem::path& folder, AsrModelVersion version,
                               ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);

}  // namespace tessaro::testing::parakeet
