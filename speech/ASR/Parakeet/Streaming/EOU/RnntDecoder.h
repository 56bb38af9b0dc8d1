#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"

namespace tessaro {

// Greedy transducer decoding of streaming encoder chunks with an end-of-utterance token. The
// recurrent state and the last token carry over from chunk to chunk until resetState(). Not
// safe for concurrent use: one recognizer drives it.
class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<int64_t> tokenIds;  // neither blank nor end of utterance
        bool eouDetected = false;
    };

    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    RnntDecoder(platform::ml::Model decoderModel, platform::ml::Model jointModel);

    // Zero states and the blank as last token.
    void resetState();

    // Decodes frames skipFrames ..< min(T, validOutLen) of a float [1, D, T] encoder output (read
    // through its strides). timeOffset is not used. All or nothing: when a prediction fails or an
    // output is missing, the error passes on and the state stays as it was before the call.
    DecodeResult decodeWithEOU(const platform::ml::MultiArray& encoderOutput, int64_t timeOffset, int64_t skipFrames,
                               std::optional<int64_t> validOutLen);

    const platform::ml::MultiArray& hState() const noexcept { return hState_; }
    const platform::ml::MultiArray& cState() const noexcept { return cState_; }
    int32_t lastToken() const noexcept { return lastToken_; }

private:
    platform::ml::Model decoderModel_;
    platform::ml::Model jointModel_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    int32_t lastToken_ = blankId;
};

}  // namespace tessaro
