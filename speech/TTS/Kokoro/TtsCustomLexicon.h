#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The caller's word-to-phoneme lexicon, looked up as given, lower-cased and normalized
// (apostrophes unified, punctuation dropped). An immutable value; any thread.
class TtsCustomLexicon {
public:
    using PhonemeMap = std::map<std::string, std::vector<std::string>>;

    explicit TtsCustomLexicon(PhonemeMap entries = {});

    // Lines «word=phonemes» ("#" comments and blank lines skipped). Throws
    // TTSError::processingFailed "Invalid lexicon format at line <n>: <reason>" at the first bad
    // line, lines counted from 1 at every newline character.
    static TtsCustomLexicon parse(std::string_view text);
    // The file read as UTF-8, then parse. The platform's reading error is passed on.
    static TtsCustomLexicon load(const std::filesystem::path& path);
    static const TtsCustomLexicon& empty();

    bool isEmpty() const { return entries_.empty(); }
    size_t count() const { return entries_.size(); }
    const PhonemeMap& entries() const { return entries_; }
    const PhonemeMap& lowercaseEntries() const { return lowercaseEntries_; }

    // The word's tokens: as given, else lower-cased, else normalized; nothing when none has it.
    std::optional<std::vector<std::string>> phonemes(std::string_view word) const;
    // This lexicon's entries with the other's added, the other's winning for a shared word.
    TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

private:
    static std::vector<std::string> parsePhonemes(std::string_view text);
    static std::string normalizeForLookup(std::string_view word);

    PhonemeMap entries_;
    PhonemeMap lowercaseEntries_;
    PhonemeMap normalizedEntries_;
};

}  // namespace tessaro
