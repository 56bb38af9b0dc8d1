#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace tessaro {

enum class CtcModelVariant : int;
struct CtcVocabularyLoad;

// A user's vocabulary and its settings, as handed to the keyword spotter and the rescorer.
// Terms keep the order of their file, duplicates included. Immutable once made; share freely.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    static constexpr int defaultMinTermLength = 3;
    // Terms with fewer characters are neither spotted nor used as replacements.
    int minTermLength = defaultMinTermLength;

    // A vocabulary JSON file, read term by term. Throws the platform's read and decoding errors;
    // terms and aliases are cleaned, and a term's warnings are logged. A term or alias longer than
    // 256 characters (or 4096 bytes) is skipped with a warning showing its start.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // A UTF-8 text file of one term per line, "term: alias, alias", "#" comment lines; every
    // setting takes its default. Throws the platform's read error. Only overlong terms and aliases,
    // skipped as above, are logged.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // A text file as above whose terms get the token ids of the variant's CTC tokenizer (terms
    // that encode to nothing are dropped), with the variant's models fetched into and loaded
    // from its default cache folder. Throws the download, load, read and tokenizer errors.
    // Declared with CtcModels (CtcModels.h).
    static CtcVocabularyLoad loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);
};

}  // namespace tessaro
