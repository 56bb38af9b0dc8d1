/*
 * Loads a vocabulary JSON object into vocab_, then indexes every key that parses as a decimal id
 * into idToToken_. decode looks ids up there, joins their pieces, turns each word-start mark into
 * a space and trims the ends.
 */
#include "speech/ASR/Shared/Tokenizer.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "platform/foundation/Json.h"
#include "platform/text/CharacterProperties.h"
#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

namespace {

// A decimal key: an optional sign, then digits only, within 64 bits.
std::optional<int64_t> streamingTokenId(std::string_view key) {
    // from_chars does not take a leading '+', so it is stripped here. "+12" gives 12 and "-3"
    // gives -3, while "+-3", "--3", "12a" and values past 64 bits give nothing.
    const bool hasPlus = !key.empty() && key.front() == '+';
    if (hasPlus) key.remove_prefix(1);
    if (key.empty() || (hasPlus && key.front() == '-')) return std::nullopt;
    const std::string_view digits = key.front() == '-' ? key.substr(1) : key;
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    int64_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return id;
}

constexpr std::string_view wordStartMark = "\u2581";

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const platform::foundation::Json json = platform::foundation::readJsonFile(vocabPath);
    if (!json.is_object()) {
        throw ASRError::processingFailed("Vocabulary " + vocabPath.string() + " is not a JSON object");
    }
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
            throw ASRError::processingFailed("Vocabulary " + vocabPath.string() + " has a non-text piece for key " +
                                             key);
        }
        vocab_.emplace(key, value.get<std::string>());
    }
    // Keys that are not ids stay only in vocab_. Keys naming the same id overwrite each other in
    // the map's string order: "007" sorts before "7", so the piece under "7" wins.
    for (const auto& [key, piece] : vocab_) {
        if (const auto id = streamingTokenId(key)) idToToken_[*id] = piece;
    }
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids) const {
    std::string joined;
    for (const int64_t id : ids) {
        if (const auto found = idToToken_.find(id); found != idToToken_.end()) joined += found->second;
    }
    std::string text;
    text.reserve(joined.size());
    for (size_t i = 0; i < joined.size();) {
        // The mark is matched as a byte sequence in the joined text, so it becomes one space
        // wherever it occurs, even in the middle of a piece.
        if (std::string_view(joined).substr(i, wordStartMark.size()) == wordStartMark) {
            text += ' ';
            i += wordStartMark.size();
        } else {
            text += joined[i++];
        }
    }
    return std::string(platform::text::trimmed(text, platform::text::ScalarSet::whitespaces));
}

}  // namespace tessaro
