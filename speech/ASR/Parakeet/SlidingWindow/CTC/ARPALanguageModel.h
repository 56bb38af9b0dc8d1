#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaro {

// A word-level language model read from an ARPA file, of which only the unigrams and the bigrams
// are kept. It gives the natural-log probability of a word after the word before it, backing off
// to the unigram. A plain value: once loaded, any number of threads may score with it at once.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;  // natural log
        float backoff = 0;  // natural log; 0 when the file gives none
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Lets the maps be searched with a string_view, so scoring makes no strings.
    struct WordHash {
        using is_transparent = void;
        size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
    };
    template <typename Value>
    using WordMap = std::unordered_map<std::string, Value, WordHash, std::equal_to<>>;

    // ln 10 rounded to a 32-bit float: turns the file's base-10 logarithms into natural ones.
    static constexpr float log10ToNat = 2.3025851f;
    // The score of a word that is not among the unigrams, about ln 1e-10.
    static constexpr float unkLogProb = -23.026f;

    // Words are the file's fields exactly as written (case and markup words included).
    WordMap<Entry> unigrams;
    WordMap<WordMap<Entry>> bigrams;  // previous word -> word -> entry

    // Reads the file piece by piece; lines that cannot be read are skipped with a warning.
    // Throws ARPAError::cannotOpen when the file cannot be opened.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // ln P(word | prev): the stored bigram when there is one (its backoff is not added), else
    // prev's unigram backoff (0 without prev or when prev is no unigram) plus the word's unigram
    // log-probability, or unkLogProb when the word is no unigram.
    float score(std::string_view word, std::optional<std::string_view> prev) const;

    friend bool operator==(const ARPALanguageModel&, const ARPALanguageModel&) = default;
};

}  // namespace tessaro
