#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"

// Steps shared by the grapheme-to-phoneme models' greedy decoders.
namespace tessaro::g2p {

// The index of the greatest value in row `row` of logits shaped [1, T, V], scanning from index 0
// and replacing only on a strictly greater value (ties keep the lowest index, a row of NaN or of
// width 0 gives 0). Nothing when the array does not hold that row: a model's output is checked
// before it is read.
std::optional<int64_t> greedyToken(const platform::ml::MultiArray& logits, int64_t row);

// The ids as a 32-bit integer array shaped [1, n].
platform::ml::MultiArray int32Row(const std::vector<int32_t>& ids);

// Loads a bundle to run on the CPU only; the model runtime's errors pass through.
platform::ml::Model loadOnCpuOnly(const std::filesystem::path& bundle);

// True when the process environment has a variable named CI, whatever its value.
bool isContinuousIntegration();

}  // namespace tessaro::g2p
