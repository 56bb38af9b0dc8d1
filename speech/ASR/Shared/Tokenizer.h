#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro {

// The vocabulary of a streaming model: a JSON object from decimal token ids to pieces.
// Immutable after construction; may be shared between recognizers and threads.
class Tokenizer {
public:
    // Reads and parses the file. Throws the read or parse error, or ASRError::processingFailed
    // when the top level is not an object whose values are all texts.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the known ids in order, every word-start mark as a space, spaces and tabs
    // trimmed at both ends (line breaks stay). Unknown ids are skipped.
    std::string decode(const std::vector<int64_t>& ids) const;

    // The file's object as it stands.
    const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    const std::unordered_map<int64_t, std::string>& idToToken() const noexcept { return idToToken_; }

private:
    std::map<std::string, std::string> vocab_;
    std::unordered_map<int64_t, std::string> idToToken_;
};

}  // namespace tessaro
