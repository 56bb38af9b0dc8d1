/*
 * Converts TokenTiming to and from a JSON object with the keys token, tokenId, startTime, endTime
 * and confidence. Both directions use the same names, so a written value reads back.
 */
#include "speech/ASR/Parakeet/TokenTiming.h"

#include "platform/foundation/Json.h"

namespace tessaro {

using platform::foundation::decodeRequired;
using platform::foundation::Json;
using platform::foundation::jsonNumber;

void to_json(Json& json, const TokenTiming& timing) {
    json = Json::object();
    json["token"] = timing.token;
    json["tokenId"] = timing.tokenId;
    json["startTime"] = timing.startTime;
    json["endTime"] = timing.endTime;
    json["confidence"] = jsonNumber(timing.confidence);
}

void from_json(const Json& json, TokenTiming& timing) {
    // Decodes into a temporary and assigns only after all five keys succeed, so a throw leaves
    // timing unchanged.
    TokenTiming decoded;
    decoded.token = decodeRequired<std::string>(json, "token");
    decoded.tokenId = decodeRequired<int64_t>(json, "tokenId");
    decoded.startTime = decodeRequired<double>(json, "startTime");
    decoded.endTime = decodeRequired<double>(json, "endTime");
    decoded.confidence = decodeRequired<float>(json, "confidence");
    timing = std::move(decoded);
}

}  // namespace tessaro
