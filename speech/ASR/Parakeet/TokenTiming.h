#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/JsonFwd.h"

namespace tessaro {

// One recognized token with its time span in seconds from the start of the audio.
struct TokenTiming {
    std::string token;
    int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;
};

void to_json(platform::foundation::Json& json, const TokenTiming& timing);
// All five keys are required; throws platform::foundation::DecodingError otherwise.
void from_json(const platform::foundation::Json& json, TokenTiming& timing);

}  // namespace tessaro
