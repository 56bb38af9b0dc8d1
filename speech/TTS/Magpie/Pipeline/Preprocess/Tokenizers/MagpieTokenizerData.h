#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Reading the tokenizer folder's JSON files. Every key and text value is stored in NFC, and
// lookups normalise their text the same way, so canonically equivalent spellings meet.
namespace tessaro::magpie_text {

using TokenMap = std::unordered_map<std::string, int32_t>;
using StringListMap = std::unordered_map<std::string, std::vector<std::string>>;
using StringMap = std::unordered_map<std::string, std::string>;

// Something exists at the path (a dangling link counts).
bool fileExists(const std::filesystem::path& path);

// Throws MagpieError::tokenizerDataMissing(language, file name) when nothing is at the path.
void requireFile(const std::filesystem::path& path, const std::string& language);

// Read and JSON errors pass through; a value of the wrong shape throws the platform's
// DecodingError. Ids outside the signed 32-bit range throw MagpieError::invalidConstants naming
// the file.
TokenMap readTokenMap(const std::filesystem::path& path);
StringListMap readStringListMap(const std::filesystem::path& path);
StringMap readStringMap(const std::filesystem::path& path);
std::unordered_set<std::string> readStringSet(const std::filesystem::path& path);

// The first code point of a character (0 for an empty one).
char32_t firstScalar(std::string_view character);

// The words between white-space characters, empty ones dropped.
std::vector<std::string> splitAtWhiteSpace(std::string_view text);

// The NFC spelling of each token's id, in order. The first token missing from the table throws
// MagpieError::invalidConstants "IPA override token '<t>' is not in <code> token2id map".
void appendIpaTokenIds(const TokenMap& token2id, const std::vector<std::string>& tokens, std::string_view languageCode,
                       std::vector<int32_t>& ids);

// Appends the token's id when the table has it.
inline void appendTokenId(const TokenMap& token2id, const std::string& token, std::vector<int32_t>& ids) {
    if (const auto it = token2id.find(token); it != token2id.end()) ids.push_back(it->second);
}

}  // namespace tessaro::magpie_text
