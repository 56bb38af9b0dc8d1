/*
 * Checks that each TTSError factory sets its kind and builds a description that wraps the detail
 * in a fixed phrase. The detail sits either inside the phrase, as in 'Model … not found', or after
 * a prefix such as 'Download failed: '. what() must return the same text.
 */
#include "speech/TTS/Kokoro/TTSError.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(TTSError, DescriptionsWrapOrFollowTheDetail) {
    const struct {
        TTSError error;
        TTSError::Case kind;
        std::string description;
    } cases[] = {
        {TTSError::modelNotFound("kokoro_21_5s.mlmodelc"), TTSError::Case::modelNotFound,
         "Model kokoro_21_5s.mlmodelc not found"},
        {TTSError::corruptedModel("kokoro_21_5s.mlmodelc"), TTSError::Case::corruptedModel,
         "Model kokoro_21_5s.mlmodelc is corrupted"},
        {TTSError::downloadFailed("no route"), TTSError::Case::downloadFailed, "Download failed: no route"},
        {TTSError::processingFailed(""), TTSError::Case::processingFailed, "Processing failed: "},
        // A whole sentence as the detail is wrapped just the same.
        {TTSError::modelNotFound("Voice embedding JSON unavailable for x: gone"), TTSError::Case::modelNotFound,
         "Model Voice embedding JSON unavailable for x: gone not found"},
    };
    // An empty detail keeps the prefix with its trailing space, and what() matches description()
    // character for character.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.kind(), c.kind);
    }
}

}  // namespace
}  // namespace tessaro
