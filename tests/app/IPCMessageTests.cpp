/*
 * Checks how IPCMessage maps to and from JSON: every kind encodes with its "type" and its own
 * keys, large integers and 32-bit confidences keep their exact written values, and decode builds
 * messages only for the kinds the core sends. For those kinds, a missing or wrongly typed field
 * falls back to a default, and any other input becomes Unknown. Each test walks a table of cases
 * and compares by value, naming the failing case.
 */
#include "app/IPCMessage.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"

namespace morvane {
namespace {

using platform::foundation::Json;

// One row pairs a message with the JSON text that json() must equal once parsed, so key order and
// whitespace in the text do not matter.
struct EncodeCase {
    const char* name;
    IPCMessage message;
    const char* json;
};

TEST(IPCMessage, EncodesEveryKindWithItsKeys) {
    using M = IPCMessage;
    // The ObservedEdit rows differ in one way: an empty application is written as "", while an
    // absent one leaves context_app out. No encoded message carries an id key.
    const EncodeCase cases[] = {
        {"hello", M::Hello{"0.1.0"}, R"({"type":"Hello","sidecar_version":"0.1.0"})"},
        {"final transcript", M::FinalTranscript{"hi there", 42, {{" hi", 0.5f}, {" there", 0.25f}}},
         R"({"type":"FinalTranscript","text":"hi there","asr_ms":42,
             "tokens":[{"token":" hi","confidence":0.5},{"token":" there","confidence":0.25}]})"},
        {"final transcript without tokens", M::FinalTranscript{"", 0, {}},
         R"({"type":"FinalTranscript","text":"","asr_ms":0,"tokens":[]})"},
        {"observed edit", M::ObservedEdit{"teh", "the", "org.example.Editor", "ax", 1500},
         R"({"type":"ObservedEdit","inserted":"teh","edited":"the","insertion_method":"ax","elapsed_ms":1500,
             "context_app":"org.example.Editor"})"},
        {"observed edit, empty application", M::ObservedEdit{"a", "b", "", "ax", 1},
         R"({"type":"ObservedEdit","inserted":"a","edited":"b","insertion_method":"ax","elapsed_ms":1,
             "context_app":""})"},
        {"observed edit, no application", M::ObservedEdit{"a", "b", std::nullopt, "ax", 1},
         R"({"type":"ObservedEdit","inserted":"a","edited":"b","insertion_method":"ax","elapsed_ms":1})"},
        {"hello ack", M::HelloAck{"2.0", true, false},
         R"({"type":"HelloAck","core_version":"2.0","learning_enabled":true,"apply_enabled":false})"},
        {"learned entry", M::LearnedEntry{"Tessaro"}, R"({"type":"LearnedEntry","canonical":"Tessaro"})"},
        {"undo learn", M::UndoLearn{"Tessaro"}, R"({"type":"UndoLearn","canonical":"Tessaro"})"},
        {"repair request", M::RepairRequest{"x", {{" x", 1.0f}}},
         R"({"type":"RepairRequest","text":"x","tokens":[{"token":" x","confidence":1.0}]})"},
        {"repair result", M::RepairResult{"y"}, R"({"type":"RepairResult","repaired":"y"})"},
        {"dictation started", M::DictationStarted{}, R"({"type":"DictationStarted"})"},
        {"unknown", M::Unknown{}, R"({"type":"Unknown"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.json(), Json::parse(c.json)) << c.name;
}

// The asr_ms here is the largest uint64_t, 18446744073709551615.
TEST(IPCMessage, NumbersKeepTheirValues) {
    const IPCMessage message = IPCMessage::FinalTranscript{"t", std::numeric_limits<uint64_t>::max(), {{"t", 0.1f}}};
    const std::string text = platform::foundation::writeJson(message.json());
    // A 32-bit confidence is written with its own shortest digits, not those of the widened double.
    EXPECT_NE(text.find(R"("confidence":0.1,)"), std::string::npos) << text;
    // A double cannot hold 2^64 − 1 and rounds it to 2^64, so these exact digits show the value
    // was written as an integer.
    EXPECT_NE(text.find(R"("asr_ms":18446744073709551615)"), std::string::npos) << text;
}

// One row pairs JSON text from the core with the message decode must return for it.
struct DecodeCase {
    const char* json;
    IPCMessage expected;
};

TEST(IPCMessage, DecodesWhatTheCoreSendsAndNothingElse) {
    using M = IPCMessage;
    // Decoding matches "type" exactly and case-sensitively. A wrong-typed or missing field falls
    // back to its default: core_version to "?", flags to false, text to "". Extra keys are
    // ignored. Kinds that only go to the core, such as Hello, UndoLearn and DictationStarted,
    // decode as Unknown. So do a lowercased, numeric or null type, or no type at all.
    const DecodeCase cases[] = {
        {R"({"type":"HelloAck","core_version":"2.0","learning_enabled":true,"apply_enabled":false})",
         M::HelloAck{"2.0", true, false}},
        {R"({"type":"HelloAck","id":"x"})", M::HelloAck{"?", false, false}},
        {R"({"type":"HelloAck","core_version":7,"learning_enabled":"yes","apply_enabled":1})",
         M::HelloAck{"?", false, false}},
        {R"({"type":"LearnedEntry","canonical":"Tessaro"})", M::LearnedEntry{"Tessaro"}},
        {R"({"type":"LearnedEntry"})", M::LearnedEntry{""}},
        {R"({"type":"RepairResult","repaired":3})", M::RepairResult{""}},
        {R"({"type":"RepairResult","repaired":"ok","extra":[1]})", M::RepairResult{"ok"}},
        {R"({"type":"learnedEntry","canonical":"x"})", M::Unknown{}},
        {R"({"canonical":"x"})", M::Unknown{}},
        {R"({"type":5})", M::Unknown{}},
        {R"({"type":null})", M::Unknown{}},
        {R"({"type":"Hello","sidecar_version":"0.1.0"})", M::Unknown{}},
        {R"({"type":"UndoLearn","canonical":"x"})", M::Unknown{}},
        {R"({"type":"DictationStarted"})", M::Unknown{}},
    };
    for (const auto& c : cases) EXPECT_EQ(IPCMessage::decode(Json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace morvane
