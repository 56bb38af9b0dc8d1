#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"
#include "tests/support/repo/FakeRepositoryService.h"

// Synthetic end-of-utterance models at the real tensor shapes of one chunk size.
//  streaming_encoder  reads the chunk number n from "cache_last_channel_len" and gives n + 1 as
//                     "new_cache_last_channel_len"; "encoded_output" is [1, 2, T] whose frame t
//                     holds (n, t); "new_pre_cache" is "pre_cache" + 1; the channel and time
//                     caches come back as given. Records "audio_signal", "audio_length",
//                     "pre_cache" and "cache_last_channel_len" (model name "streaming_encoder").
//  decoder            "decoder" [1, 4, U] (or [1, 4] at rank 2) filled with "targets";
//                     "h_out" = "h_in" + 1, "c_out" = "c_in" + 1. Records its inputs.
//  joint_decision     follows the script: at step s of frame (chunk, frame) it gives tokens[s]
//                     of the matching entry, blank 1026 past its end or without an entry. Steps
//                     count the calls on one frame in a row; a failure starts the count afresh.
//                     Records "encoder_step" and "decoder_step".
//  vocab.json         id n → "▁w<n>" for n < 1024, unless a vocabulary is given.
namespace tessaro::testing::eou {

inline constexpr int64_t blank = 1026;
inline constexpr int64_t endOfUtterance = 1024;

struct JointScriptEntry {
    int64_t chunk = 0;
    int64_t frame = 0;
    std::vector<int64_t> tokens;
};

struct EouBundleOptions {
    StreamingChunkSize chunkSize = StreamingChunkSize::ms160;
    // Encoder.
    std::vector<std::string> droppedEncoderOutputs{};
    std::optional<int64_t> encodedFrames{};  // default: the chunk size's validOutputLen
    int64_t encodedRank = 3;
    // Decoder.
    int64_t decoderSteps = 1;  // U
    int64_t decoderRank = 3;
    std::vector<std::string> droppedDecoderOutputs{};
    // Joint.
    std::vector<JointScriptEntry> script{};
    std::optional<int64_t> failingJointCall{};  // 1-based call of the loaded joint that fails
    bool emptyTokenOutput = false;
    bool record = true;  // every model records its calls as described above
    // Vocabulary file contents; default as above.
    std::optional<std::string> vocabulary{};
};

// Registers the three kinds with the synthetic backend (idempotent).
void registerEouKinds();
// Writes the four entries into folder.
void writeEouModelFolder(const std::filesystem::path& folder, const EouBundleOptions& options = {});
// Serves the set as the chunk size's repository; `staging` is an empty scratch folder.
FakeRepository& publishEouRepository(FakeRepositoryService& service, const std::filesystem::path& staging,
                                     const EouBundleOptions& options = {});
// The "▁w<n>" vocabulary's text of the ids.
std::string eouWords(const std::vector<int64_t>& ids);

}  // namespace tessaro::testing::eou
