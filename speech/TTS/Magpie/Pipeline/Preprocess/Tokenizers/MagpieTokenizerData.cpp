/*
 * Loads the tokenizer folder's JSON files into NFC-keyed maps and sets, and holds small text
 * helpers shared by the tokenizers. Each reader checks the top-level shape and every value's type,
 * throwing DecodingError on a mismatch. readTokenMap also refuses ids that do not fit int32_t.
 * appendIpaTokenIds is the strict lookup used for inline IPA, while appendTokenId skips unknown
 * tokens.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizerData.h"

#include <utility>

#include "platform/foundation/Json.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/Magpie/MagpieError.h"

namespace tessaro::magpie_text {

namespace fs = std::filesystem;
using platform::foundation::DecodingError;
using platform::foundation::Json;

namespace {

Json readTokenizerObject(const fs::path& path) {
    Json object = platform::foundation::readJsonFile(path);
    // Every map file must be a JSON object, and the error names the file because no key applies
    // yet.
    if (!object.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, path.filename().string());
    return object;
}

const std::string& requireString(const Json& value, const std::string& key) {
    if (!value.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key);
    return value.get_ref<const std::string&>();
}

}  // namespace

bool fileExists(const fs::path& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present. If the call
    // fails, the error code is set instead of throwing, and exists then reports nothing at the
    // path.
    return fs::exists(fs::symlink_status(path, error));
}

void requireFile(const fs::path& path, const std::string& language) {
    if (!fileExists(path)) throw MagpieError::tokenizerDataMissing(language, path.filename().string());
}

TokenMap readTokenMap(const fs::path& path) {
    const Json object = readTokenizerObject(path);
    TokenMap map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
        if (!value.is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, key);
        // The file is outside input: an id the model's 32-bit ids cannot hold is refused, never cut.
        const bool fits = value.is_number_unsigned() ? std::in_range<int32_t>(value.get<uint64_t>())
                                                     : std::in_range<int32_t>(value.get<int64_t>());
        if (!fits) {
            throw MagpieError::invalidConstants(path.filename().string() + ": token '" + key + "' has id " +
                                                value.dump() + ", outside the signed 32-bit range");
        }
        // Keys that differ only in normalisation collapse into one entry, and emplace keeps the
        // first one read.
        map.emplace(platform::text::nfc(key), static_cast<int32_t>(value.get<int64_t>()));
    }
    return map;
}

StringListMap readStringListMap(const fs::path& path) {
    const Json object = readTokenizerObject(path);
    StringListMap map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items()) {
        if (!value.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, key);
        std::vector<std::string> list;
        list.reserve(value.size());
        // Each list element must be a string, and a mismatch names the key that owns the list.
        for (const auto& element : value) list.push_back(platform::text::nfc(requireString(element, key)));
        map.emplace(platform::text::nfc(key), std::move(list));
    }
    return map;
}

StringMap readStringMap(const fs::path& path) {
    const Json object = readTokenizerObject(path);
    StringMap map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items())
        map.emplace(platform::text::nfc(key), platform::text::nfc(requireString(value, key)));
    return map;
}

std::unordered_set<std::string> readStringSet(const fs::path& path) {
    const Json array = platform::foundation::readJsonFile(path);
    if (!array.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, path.filename().string());
    std::unordered_set<std::string> set;
    // A non-string element's error names the file, since set elements have no key of their own.
    for (const auto& element : array) set.insert(platform::text::nfc(requireString(element, path.filename().string())));
    return set;
}

char32_t firstScalar(std::string_view character) {
    // The empty case returns before nextScalar is called, so nextScalar is never handed an empty
    // view.
    if (character.empty()) return 0;
    size_t index = 0;
    return platform::text::nextScalar(character, index);
}

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (const auto character : platform::text::graphemeClusters(text)) {
        // Runs of white space produce no empty words. For example, " a  b " gives "a" and "b".
        if (!platform::text::isWhiteSpace(firstScalar(character))) {
            word += character;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

void appendIpaTokenIds(const TokenMap& token2id, const std::vector<std::string>& tokens, std::string_view languageCode,
                       std::vector<int32_t>& ids) {
    for (const auto& token : tokens) {
        // Unlike appendTokenId, a missing token throws, so an IPA token absent from the table
        // raises an error instead of being dropped. The message quotes the token as written,
        // before normalisation.
        const auto it = token2id.find(platform::text::nfc(token));
        if (it == token2id.end()) {
            throw MagpieError::invalidConstants("IPA override token '" + token + "' is not in " +
                                                std::string(languageCode) + " token2id map");
        }
        ids.push_back(it->second);
    }
}

}  // namespace tessaro::magpie_text
