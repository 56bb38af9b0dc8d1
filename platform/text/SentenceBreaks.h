#pragma once

#include <string_view>
#include <vector>

#include "platform/text/RegularExpression.h"

namespace platform::text {

// The sentences of the text as byte ranges, in order and covering the whole text (trailing
// spaces stay with their sentence), by the Unicode sentence-boundary rules tailored for the
// locale ("en", "zh-Hans", ...), the locale's abbreviations
// not ending a sentence. An unknown locale falls back to the root rules.
std::vector<Utf8Range> sentenceRanges(std::string_view text, std::string_view locale);

}  // namespace platform::text
