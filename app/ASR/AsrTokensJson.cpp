/*
 * Copies a recognition result's overall confidence and per-token confidences into a plain payload,
 * then renders that payload as JSON. Building the payload never fails. Encoding can fail, and any
 * standard exception from the writer becomes an empty result.
 */
#include "app/ASR/AsrTokensJson.h"

#include "platform/foundation/Json.h"

namespace morvane {

AsrTokensJson AsrTokensJson::tokensJsonPayload(const tessaro::ASRResult& result) {
    AsrTokensJson payload;
    payload.confidence = result.confidence;
    if (result.tokenTimings) {
        // Tokens keep the order of the timing list, so the JSON array follows the order of the
        // recognizer's timings.
        for (const auto& timing : *result.tokenTimings) payload.tokens.push_back({timing.token, timing.confidence});
    }
    return payload;
}

std::optional<std::string> AsrTokensJson::encoded() const {
    using platform::foundation::Json;
    using platform::foundation::jsonNumber;
    // Starts as an explicit array so that an empty token list still encodes "tokens" as an array.
    Json tokenList = Json::array();
    for (const auto& token : tokens) {
        tokenList.push_back(Json{{"token", token.token}, {"confidence", jsonNumber(token.confidence)}});
    }
    try {
        return platform::foundation::writeJson(Json{{"confidence", jsonNumber(confidence)}, {"tokens", tokenList}});
    } catch (const std::exception&) {
        return std::nullopt;  // a non-finite number, or text that is not UTF-8
    }
}

}  // namespace morvane
