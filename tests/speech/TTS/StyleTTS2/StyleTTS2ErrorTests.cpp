/*
 * Checks that each StyleTTS2Error factory sets its Case and a what() text that joins its arguments
 * into a fixed sentence, and that the accessors return the payloads as given.
 */
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// Each row pairs a factory call with the kind it must report and its full message. textTooLong
// formats both integers into the text. noBucketAvailable takes only 300 yet names 256 as the
// largest bucket.
TEST(StyleTTS2ErrorTest, DescriptionsJoinTheirPayloads) {
    const struct {
        StyleTTS2Error error;
        StyleTTS2Error::Case kind;
        std::string description;
    } cases[] = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), StyleTTS2Error::Case::modelFileNotFound,
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "bad weights"), StyleTTS2Error::Case::corruptedModel,
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (bad weights)"},
        {StyleTTS2Error::downloadFailed("offline"), StyleTTS2Error::Case::downloadFailed,
         "StyleTTS2 download failed: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("empty"), StyleTTS2Error::Case::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: empty"},
        {StyleTTS2Error::textTooLong(300, 256), StyleTTS2Error::Case::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(300), StyleTTS2Error::Case::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("none"), StyleTTS2Error::Case::phonemizationFailed,
         "StyleTTS2 phonemization failed: none"},
        {StyleTTS2Error::inferenceFailed("bert", "oops"), StyleTTS2Error::Case::inferenceFailed,
         "StyleTTS2 bert inference failed: oops"},
        {StyleTTS2Error::invalidTensorShape("decoder", "[1, 80]", "[1, 81]"), StyleTTS2Error::Case::invalidTensorShape,
         "StyleTTS2 decoder tensor shape mismatch: expected [1, 80], got [1, 81]"},
        {StyleTTS2Error::notInitialized(), StyleTTS2Error::Case::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.description;
        // what() returns a C string, so it is wrapped in std::string to compare by content rather
        // than by pointer.
        EXPECT_EQ(std::string(c.error.what()), c.description);
    }
    // noBucketAvailable also keeps its count as tokenCount, not only in the message.
    EXPECT_EQ(StyleTTS2Error::noBucketAvailable(300).tokenCount(), 300);
    // corruptedModel's two strings come back separately as text() and underlying().
    const auto corrupted = StyleTTS2Error::corruptedModel("a.mlmodelc", "b");
    EXPECT_EQ(corrupted.text(), "a.mlmodelc");
    EXPECT_EQ(corrupted.underlying(), "b");
}

}  // namespace
}  // namespace tessaro
