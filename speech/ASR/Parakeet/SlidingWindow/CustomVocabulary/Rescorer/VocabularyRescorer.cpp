/*
 * Builds the rescorer, checks its configuration, routes each rescoring call and supplies the text
 * helpers the rescoring works from: word timings glued from tokens, normalized spellings,
 * capitalization transfer and similarity. A token starts a word when it begins with U+2581 or a
 * space that stands as a character of its own. Following pieces are appended until the next such
 * token, and each word runs from its first piece's start to its last piece's end.
 * normalizeForSimilarity is the one normalizer behind both the vocabulary-wide set and each term's
 * ordered list of spellings, so the two agree on what counts as the same spelling. The
 * constructor's checks run before the optional BK-tree is built, and ctcTokenRescore takes the
 * word-centric pass when the tree was requested and the term-centric pass otherwise.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

#include <cmath>
#include <string>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

namespace tessaro {

namespace {

// Three UTF-8 bytes; a token beginning with them starts a new word, as a token beginning with a
// plain space does.
constexpr std::string_view rescorerWordMark = "\xE2\x96\x81";  // U+2581

// Bytes of the token's boundary character, 0 when it has none. The mark or space counts only as
// a character of its own, not as the base of a cluster with marks after it.
size_t rescorerBoundaryBytes(std::string_view token) {
    size_t bytes = 0;
    if (token.starts_with(rescorerWordMark)) {
        bytes = rescorerWordMark.size();
    } else if (token.starts_with(' ')) {
        bytes = 1;
    } else {
        return 0;
    }
    // Fast path: a token that is only the boundary, or whose next byte is ASCII, needs no
    // segmentation, because no ASCII character joins the cluster before it.
    if (token.size() == bytes || static_cast<unsigned char>(token[bytes]) < 0x80) return bytes;
    // Otherwise the first grapheme cluster must be exactly the boundary bytes: for a space
    // followed by U+0301 the cluster spans 3 bytes, so the result is 0 and the token is no
    // boundary.
    return platform::text::graphemeClusters(token).front().size() == bytes ? bytes : 0;
}

// Letters, marks and numbers survive normalization; every other category is dropped unless the
// caller keeps it by value, as it does for apostrophe and hyphen.
bool isRescorerKeptCategory(platform::text::GeneralCategory category) {
    return platform::text::isLetter(category) || platform::text::isMark(category) || platform::text::isNumber(category);
}

// Decodes only the first scalar; its one caller passes only non-empty text.
char32_t rescorerFirstScalar(std::string_view text) {
    size_t i = 0;
    return platform::text::nextScalar(text, i);
}

// Counts runs of non-space bytes, so leading, trailing and repeated ASCII spaces add nothing: "new
// york " gives 2. Only the ASCII space separates words here, which matches normalized text.
int rescorerWordCount(std::string_view text) {
    int count = 0;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        ++count;
        while (i < text.size() && text[i] != ' ') ++i;
    }
    return count;
}

}  // namespace

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
    // Terms no longer than the reference, or a disabled adaptive mode, keep the base weight
    // unchanged.
    if (!useAdaptiveThresholds || tokenCount <= referenceTokenCount) return baseCbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    // Worked: base 3, reference 10 and 20 tokens give ratio 2, log2 1, so 3 × 1.3 = 3.9; 40 tokens
    // give 3 × 1.6 = 4.8.
    return baseCbw * (1.0f + 0.3f * std::log2(ratio));
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // The tokenizer is held as a shared const object, so copies of the rescorer share one loaded
    // instance.
    auto tokenizer = std::make_shared<const CtcTokenizer>(ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory)
                                                                            : CtcTokenizer::load());
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      useBKTree_(useBKTree),
      config_(config) {
    // A reference count of 0 or below makes every weight infinite or NaN, and an infinite weight
    // replaces whatever the audio says; a similarity threshold outside [0, 1] (or NaN) keeps no
    // meaning and reaches integer conversions in the candidate search.
    if (config_.referenceTokenCount < 1) {
        throw SlidingWindowAsrError::invalidConfiguration("referenceTokenCount must be at least 1, got " +
                                                          std::to_string(config_.referenceTokenCount));
    }
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // rejected as well.
    if (!(vocabulary_.minSimilarity >= 0.0f && vocabulary_.minSimilarity <= 1.0f)) {
        throw SlidingWindowAsrError::invalidConfiguration("minSimilarity must lie between 0 and 1, got " +
                                                          platform::foundation::describe(vocabulary_.minSimilarity));
    }
    // Built only after both checks pass. Without useBKTree no tree exists and hasBKTree reports
    // false.
    if (useBKTree_) bkTree_.emplace(vocabulary_.terms);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    // The pass is fixed at construction by useBKTree_, not chosen per call; both passes take the
    // same arguments.
    if (useBKTree_) {
        return rescoreWithConstrainedCTCWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw,
                                                    marginSeconds, minSimilarity);
    }
    return rescoreWithConstrainedCTCTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
}

bool isWordBoundary(std::string_view token) { return rescorerBoundaryBytes(token) > 0; }

// A non-boundary token has 0 bytes to strip, so it comes back whole.
std::string stripWordBoundaryPrefix(std::string_view token) {
    return std::string(token.substr(rescorerBoundaryBytes(token)));
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    WordTiming current;
    // Trims surrounding whitespace and drops a word left empty, such as one made only of a lone
    // boundary token.
    const auto closeCurrent = [&] {
        const std::string_view text = platform::text::trimmed(current.word, platform::text::ScalarSet::whitespaces);
        if (!text.empty()) words.push_back({std::string(text), current.startTime, current.endTime});
    };
    for (const TokenTiming& timing : tokenTimings) {
        // Padding and blank symbols neither start nor extend a word.
        if (timing.token.empty() || timing.token == "<blank>" || timing.token == "<pad>") continue;
        // A continuation piece extends the open word. One that arrives while no word text is open
        // starts a new word instead, so "▁", "hel", "lo" yields "hello" timed from "hel", not from
        // the mark.
        if (!isWordBoundary(timing.token) && !current.word.empty()) {
            current.word += timing.token;
            current.endTime = timing.endTime;
            continue;
        }
        closeCurrent();
        // Example: "▁new", "▁yo", "rk" give "new" and "york", the latter from the start of "▁yo"
        // to the end of "rk".
        current = {stripWordBoundaryPrefix(timing.token), timing.startTime, timing.endTime};
    }
    // Closes the last word, which no following boundary token would close.
    closeCurrent();
    return words;
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const std::string lower = rescorer_text::lowercased(text);
    std::string result;
    result.reserve(lower.size());
    // Starts as true so that leading whitespace never emits a space.
    bool lastWasSpace = true;
    size_t i = 0;
    while (i < lower.size()) {
        const char32_t scalar = platform::text::nextScalar(lower, i);
        // Punctuation and symbols vanish without leaving a space: "rock&roll" becomes "rockroll",
        // while "Hello,  World!" becomes "hello world".
        if (scalar == U'\'' || scalar == U'-' || isRescorerKeptCategory(platform::text::generalCategory(scalar))) {
            platform::text::appendUtf8(result, scalar);
            lastWasSpace = false;
        } else if (scalar == U'\t' || scalar == U'\n' || scalar == U' ') {
            if (!lastWasSpace) result += ' ';
            lastWasSpace = true;
        }
    }
    // Removes the one trailing space left when the text ended in whitespace.
    return std::string(platform::text::trimmed(result, platform::text::ScalarSet::whitespacesAndNewlines));
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    using platform::text::GeneralCategory;
    if (original.empty() || replacement.empty()) return std::string(replacement);
    // Only an upper-case first letter over a lower-case one triggers the change: ("Paris",
    // "london") gives "London", while a title-case or capital replacement passes through
    // unchanged.
    if (platform::text::generalCategory(rescorerFirstScalar(original)) != GeneralCategory::uppercaseLetter ||
        platform::text::generalCategory(rescorerFirstScalar(replacement)) != GeneralCategory::lowercaseLetter) {
        return std::string(replacement);
    }
    // Upper-cases the whole first grapheme cluster so that combining marks stay with their base.
    // The rest is cut by the cluster's byte size in the replacement, because case mapping may
    // change the length.
    const std::string_view first = platform::text::graphemeClusters(replacement).front();
    return platform::text::uppercased(first) + std::string(replacement.substr(first.size()));
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    return rescorer_text::similarity(a, b);
}

std::set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
    std::set<std::string> forms;
    const auto add = [&](std::string_view text) {
        std::string normalized = normalizeForSimilarity(text);
        // The set sorts and deduplicates, so terms or aliases with the same normalized spelling
        // count once.
        if (!normalized.empty()) forms.insert(std::move(normalized));
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        add(term.text());
        if (term.aliases()) {
            for (const std::string& alias : *term.aliases()) add(alias);
        }
    }
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<NormalizedForm> forms;
    std::set<std::string> seen;
    const auto add = [&](std::string_view spelling) {
        std::string normalized = normalizeForSimilarity(spelling);
        // Duplicates are judged after normalization, so "New-York" and "new-york" count once; the
        // first spelling seen keeps its place in the order.
        if (normalized.empty() || !seen.insert(normalized).second) return;
        const int wordCount = rescorerWordCount(normalized);
        forms.push_back({std::move(normalized), wordCount});
    };
    add(term.text());
    for (const CustomVocabularyTerm& entry : vocabulary_.terms) {
        // Every entry with the term's lower-cased text contributes its aliases, including the term
        // itself when it is in the vocabulary; its own aliases added below are then skipped by
        // seen.
        if (entry.textLowercased() != term.textLowercased() || !entry.aliases()) continue;
        for (const std::string& alias : *entry.aliases()) add(alias);
    }
    if (term.aliases()) {
        for (const std::string& alias : *term.aliases()) add(alias);
    }
    return forms;
}

}  // namespace tessaro
