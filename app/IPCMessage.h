#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/JsonFwd.h"

namespace morvane {

// One message of the core socket protocol: every kind with its values. The JSON keys are fixed
// by the protocol; "id" travels beside the message (see IPCClient).
struct IPCMessage {
    // One entry of a token list: the token's text and its confidence.
    struct Token {
        std::string token;
        float confidence = 0;
        bool operator==(const Token&) const = default;
    };

    struct Hello {
        std::string sidecarVersion;
        bool operator==(const Hello&) const = default;
    };
    struct FinalTranscript {
        std::string text;
        uint64_t asrMs = 0;
        std::vector<Token> tokens;
        bool operator==(const FinalTranscript&) const = default;
    };
    struct ObservedEdit {
        std::string inserted;
        std::string edited;
        std::optional<std::string> contextApp;  // written only when present
        std::string insertionMethod;
        uint64_t elapsedMs = 0;
        bool operator==(const ObservedEdit&) const = default;
    };
    struct HelloAck {
        std::string coreVersion;
        bool learningEnabled = false;
        bool applyEnabled = false;
        bool operator==(const HelloAck&) const = default;
    };
    struct LearnedEntry {
        std::string canonical;
        bool operator==(const LearnedEntry&) const = default;
    };
    struct UndoLearn {
        std::string canonical;
        bool operator==(const UndoLearn&) const = default;
    };
    struct RepairRequest {
        std::string text;
        std::vector<Token> tokens;
        bool operator==(const RepairRequest&) const = default;
    };
    struct RepairResult {
        std::string repaired;
        bool operator==(const RepairResult&) const = default;
    };
    struct DictationStarted {
        bool operator==(const DictationStarted&) const = default;
    };
    // Never sent; what decoding gives for anything it does not recognize.
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };

    template <typename T, typename Variant>
    struct isCase;
    template <typename T, typename... Cases>
    struct isCase<T, std::variant<Cases...>> : std::disjunction<std::is_same<T, Cases>...> {};

    using Value = std::variant<Hello, FinalTranscript, ObservedEdit, HelloAck, LearnedEntry, UndoLearn, RepairRequest,
                               RepairResult, DictationStarted, Unknown>;
    Value value;

    template <typename Case>
        requires isCase<Case, Value>::value
    IPCMessage(Case message) : value(std::move(message)) {}

    template <typename Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
    bool operator==(const IPCMessage&) const = default;

    // The message as a JSON object with "type" and the kind's keys, without "id".
    platform::foundation::Json json() const;
    // The message a received object holds; anything unrecognized is Unknown, and a value of the
    // wrong JSON kind counts as absent.
    static IPCMessage decode(const platform::foundation::Json& object);
};

}  // namespace morvane
