#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// The phoneme vocabulary: one user-perceived character to its token id. Immutable once built.
struct KokoroAneVocab {
    std::map<std::string, int32_t> map;

    KokoroAneVocab() = default;
    explicit KokoroAneVocab(std::map<std::string, int32_t> map);

    // Reads "vocab.json": a JSON object of one-character keys and integer ids. Members that do not
    // fit (longer or empty keys, non-integral or non-numeric values, ids beyond 32 bits) are
    // skipped. Throws KokoroAneError::vocabMissing or vocabParseFailed (top level not an
    // object); read and JSON errors pass through.
    static KokoroAneVocab load(const std::filesystem::path& url);

    // 0, the id of each known character in order, 0; a character matches its key as written, else
    // any key canonically equivalent to it. Throws KokoroAneError::phonemeSequenceTooLong beyond
    // 510 characters.
    std::vector<int32_t> encode(std::string_view phonemes) const;

private:
    // The keys in composed form, for characters that do not match a key as written.
    std::map<std::string, int32_t> composed_;
};

}  // namespace tessaro
