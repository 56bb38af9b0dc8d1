#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The caller's word-to-phoneme lexicon, looked up as given, lower-cased and normalized
// (apostrophes unified, punctuation dropped). An immutable value sharing its storage between
// copies; any thread. Each distinct token is stored once and every entry refers to its tokens by
// number, so a large file costs a few times its size.
class TtsCustomLexicon {
public:
    using PhonemeMap = std::map<std::string, std::vector<std::string>>;

    explicit TtsCustomLexicon(const PhonemeMap& entries = {});

    // Lines «word=phonemes» ("#" comments and blank lines skipped; a byte-order mark before the
    // first line ignored). Throws TTSError::processingFailed "Invalid lexicon format at line <n>:
    // <reason>" at the first bad line, lines counted from 1 at every newline character.
    static TtsCustomLexicon parse(std::string_view text);
    // The file read as UTF-8, then parse. The platform's reading error is passed on.
    static TtsCustomLexicon load(const std::filesystem::path& path);
    static const TtsCustomLexicon& empty();

    bool isEmpty() const;
    size_t count() const;
    // Built on each call from the compact storage.
    PhonemeMap entries() const;
    PhonemeMap lowercaseEntries() const;

    // The word's tokens: as given, else lower-cased, else normalized; nothing when none has it.
    std::optional<std::vector<std::string>> phonemes(std::string_view word) const;
    // This lexicon's entries with the other's added, the other's winning for a shared word.
    TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

    struct Storage;

private:
    explicit TtsCustomLexicon(std::shared_ptr<const Storage> storage);

    std::shared_ptr<const Storage> storage_;
};

}  // namespace tessaro
