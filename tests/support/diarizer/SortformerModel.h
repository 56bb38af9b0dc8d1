#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/Diarizer/DiarizerTimeline.h"
#include "speech/Diarizer/DiarizerTimelineConfig.h"
#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Diarizer/Sortformer/SortformerDiarizer.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"
#include "tests/support/repo/FakeRepositoryService.h"

// A synthetic streaming Sortformer model (kind "sortformer") at the real sizes: 128 mel bands in,
// 512-value embeddings and 4 speaker slots out, input shapes from the configuration.
//
// - Valid chunk frames = ⌈"chunk_lengths" / 8⌉.
// - A chunk frame's embedding is the signature of its 8 mel frames (frameSignature): for each mel
//   frame the mean of each pair of neighbouring bands, less the log floor, so silence is all zeros
//   and a frame can be followed into the FIFO and the cache.
// - Probabilities come from a signature (signatureProbabilities): the slot is the quarter of the
//   mel bands with the most power and gets 0.9, the others 0.05; when no quarter has the power of
//   audible sound every slot gets 0.02 (a sum below the silence threshold). Chunk frames, FIFO rows
//   and cache rows are all read this way, so tones in the four quarters (slotToneHz) say which
//   slot speaks when.
// - "speaker_preds_out" [1, spkcacheLen + fifoLen + chunk frames, 4]: the valid cache rows, the
//   valid FIFO rows and the valid chunk frames, then zeros. "chunk_pre_encoder_embs_out" [1, chunk
//   frames, 512] and "chunk_pre_encoder_lengths_out" [1].
namespace tessaro::testing::sortformer {

struct ModelOptions {
    bool plainOutputNames = false;   // the outputs without "_out"
    bool float16Embeddings = false;  // "chunk_pre_encoder_embs_out" as Float16
    bool emptyLengthsOut = false;    // an empty "chunk_pre_encoder_lengths_out" beside "chunk_pre_encoder_lengths"
    std::vector<std::string> missingOutputs{};
    std::string failPrediction{};
    // Outputs shorter than their contract: flat arrays of the valid values less these many.
    int64_t predictionValuesShort = 0;
    int64_t embeddingValuesShort = 0;
    std::optional<int64_t> reportedChunkFrames{};  // the valid length the model claims
    bool record = false;                         // inputs kept under the bundle's variant name
};

// Hz of a tone in the middle (on the mel scale) of the slot's quarter of the mel bands.
double slotToneHz(int slot);

struct Turn {
    int slot;  // -1: silence
    double seconds;
};
// 16 kHz audio of the turns one after the other, each slot a tone of the amplitude.
std::vector<float> speakerTurns(const std::vector<Turn>& turns, float amplitude = 0.5f);

// Expects the timeline's finalized segments to be the turns' tones, slot by slot, each edge within
// one model frame (0.08 s) of the tone's.
void expectSegmentsAtTurns(const DiarizerTimeline& timeline, const std::vector<Turn>& turns);

// The embedding of one model frame from its 8 mel frames (frame-major, 128 values each); frames at
// or beyond validMelFrames count as silence.
std::vector<float> frameSignature(std::span<const float> melFrames, int64_t validMelFrames = 8);
std::array<float, 4> signatureProbabilities(std::span<const float> signature);

void registerSortformerKind();
// Writes the bundle of the configuration's variant (fastV2_1 when it names none).
std::filesystem::path writeSortformerBundle(const std::filesystem::path& folder, const SortformerConfig& config,
                                            const ModelOptions& options = {});
SortformerModels loadSortformerModels(const std::filesystem::path& folder, const SortformerConfig& config,
                                      const ModelOptions& options = {});
// A diarizer of the configuration with the synthetic model attached.
std::unique_ptr<SortformerDiarizer> makeSortformerDiarizer(
    const std::filesystem::path& folder, const SortformerConfig& config = SortformerConfig::defaultConfig(),
    const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault(),
    const ModelOptions& options = {});
// Serves the bundles of every variant as the "sortformer" repository.
FakeRepository& publishSortformerRepository(FakeRepositoryService& service, const std::filesystem::path& staging);

}  // namespace tessaro::testing::sortformer
