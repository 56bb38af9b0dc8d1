/*
 * Converts IPCMessage values to and from the JSON objects of the core protocol. json() switches at
 * compile time over the variant's alternatives and writes each kind's fields under fixed
 * snake_case keys. decode() reads the type name and rebuilds only the kinds this client receives.
 * Missing or wrongly typed fields are filled from defaults through stringOr and boolOr.
 */
#include "app/IPCMessage.h"

#include <type_traits>

#include "platform/foundation/Json.h"

namespace morvane {

using platform::foundation::Json;

namespace {

// Each token becomes an object with "token" and "confidence"; an empty list still yields an empty
// array.
Json tokenList(const std::vector<IPCMessage::Token>& tokens) {
    Json list = Json::array();
    for (const auto& token : tokens)
        list.push_back({{"token", token.token}, {"confidence", platform::foundation::jsonNumber(token.confidence)}});
    return list;
}

// A missing key, or a value of another JSON kind, gives the fallback: a numeric "canonical" reads
// as the empty string.
std::string stringOr(const Json& object, const char* key, std::string fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool boolOr(const Json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

Json IPCMessage::json() const {
    return std::visit(
        [](const auto& message) -> Json {
            using Case = std::decay_t<decltype(message)>;
            // if constexpr compiles each branch only for its own alternative, so each branch can
            // use that alternative's fields.
            if constexpr (std::is_same_v<Case, Hello>) {
                return {{"type", "Hello"}, {"sidecar_version", message.sidecarVersion}};
            } else if constexpr (std::is_same_v<Case, FinalTranscript>) {
                return {{"type", "FinalTranscript"},
                        {"text", message.text},
                        {"asr_ms", message.asrMs},
                        {"tokens", tokenList(message.tokens)}};
            } else if constexpr (std::is_same_v<Case, ObservedEdit>) {
                Json object = {{"type", "ObservedEdit"},
                               {"inserted", message.inserted},
                               {"edited", message.edited},
                               {"insertion_method", message.insertionMethod},
                               {"elapsed_ms", message.elapsedMs}};
                // context_app is written only when set; an empty optional leaves the key out
                // instead of writing null.
                if (message.contextApp) object["context_app"] = *message.contextApp;
                return object;
            } else if constexpr (std::is_same_v<Case, HelloAck>) {
                return {{"type", "HelloAck"},
                        {"core_version", message.coreVersion},
                        {"learning_enabled", message.learningEnabled},
                        {"apply_enabled", message.applyEnabled}};
            } else if constexpr (std::is_same_v<Case, LearnedEntry>) {
                return {{"type", "LearnedEntry"}, {"canonical", message.canonical}};
            } else if constexpr (std::is_same_v<Case, UndoLearn>) {
                return {{"type", "UndoLearn"}, {"canonical", message.canonical}};
            } else if constexpr (std::is_same_v<Case, RepairRequest>) {
                return {{"type", "RepairRequest"}, {"text", message.text}, {"tokens", tokenList(message.tokens)}};
            } else if constexpr (std::is_same_v<Case, RepairResult>) {
                return {{"type", "RepairResult"}, {"repaired", message.repaired}};
            } else if constexpr (std::is_same_v<Case, DictationStarted>) {
                return {{"type", "DictationStarted"}};
            } else {
                // Only Unknown reaches this branch.
                return {{"type", "Unknown"}};
            }
        },
        value);
}

IPCMessage IPCMessage::decode(const Json& object) {
    if (!object.is_object()) return Unknown{};
    const auto type = object.find("type");
    if (type == object.end() || !type->is_string()) return Unknown{};
    // get_ref reads the string in place, which holds because is_string was just checked.
    const auto& name = type->get_ref<const std::string&>();
    // Only HelloAck, LearnedEntry and RepairResult are rebuilt. Every other type name decodes as
    // Unknown, including the kinds this client sends.
    if (name == "HelloAck")
        return HelloAck{stringOr(object, "core_version", "?"), boolOr(object, "learning_enabled", false),
                        boolOr(object, "apply_enabled", false)};
    if (name == "LearnedEntry") return LearnedEntry{stringOr(object, "canonical", "")};
    if (name == "RepairResult") return RepairResult{stringOr(object, "repaired", "")};
    return Unknown{};
}

}  // namespace morvane
