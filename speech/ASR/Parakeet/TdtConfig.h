#pragma once

#include <vector>

namespace tessaro {

// Settings of the TDT greedy decoder.
struct TdtConfig {
    bool includeTokenDuration = true;   // carried; the decoder does not read it
    int maxSymbolsPerStep = 10;         // tokens at one frame before the pointer is forced on
    std::vector<int> durationBins = {0, 1, 2, 3, 4};  // frames to advance per duration bin
    int blankId = 8192;
    int boundarySearchFrames = 20;      // read by the duplicate removal, not the decoder
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;      // blanks in a row that end the final flush

    static const TdtConfig& defaultConfig();
};

}  // namespace tessaro
