/*
 * Builds the phoneme-to-id table from a JSON object and turns phoneme strings into id sequences
 * framed by the begin and end tokens. load filters the JSON members down to single-character keys
 * with exact 32-bit ids, and the constructor adds a second table keyed by the composed (NFC)
 * spelling of each key. encode tries the exact key first, the composed table second, and drops
 * characters found in neither.
 */
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"

#include <cmath>
#include <optional>
#include <utility>

#include "platform/foundation/FileContents.h"
#include "platform/foundation/Json.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneFiles.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {

namespace {

using platform::foundation::Json;

// A phoneme vocabulary holds a few hundred entries.
constexpr size_t maxVocabFileBytes = size_t{16} << 20;

// A number that converts exactly to a 32-bit id (3.0 does, 3.5 and 2^31 do not).
std::optional<int32_t> tokenId(const Json& value) {
    // Non-negative integers are reported as unsigned, so this branch takes them before the signed
    // one; in_range refuses 2147483648 and above.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (std::in_range<int32_t>(number)) return static_cast<int32_t>(number);
    } else if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (std::in_range<int32_t>(number)) return static_cast<int32_t>(number);
    } else if (value.is_number_float()) {
        const auto number = value.get<double>();
        // 3.0 passes and becomes 3; NaN and infinities fail isfinite before any compare, and the
        // range test keeps the cast defined.
        if (std::isfinite(number) && number == std::trunc(number) && number >= INT32_MIN && number <= INT32_MAX) {
            return static_cast<int32_t>(number);
        }
    }
    return std::nullopt;
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(std::map<std::string, int32_t> map) : map(std::move(map)) {
    // A key already composed wins over a decomposed spelling of the same character.
    for (const auto& [key, id] : this->map) {
        std::string composedKey = platform::text::nfc(key);
        if (composedKey == key) {
            composed_.insert_or_assign(std::move(composedKey), id);
        } else {
            composed_.emplace(std::move(composedKey), id);
        }
    }
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
    if (!kokoroAne::isPresent(url)) throw KokoroAneError::vocabMissing(url);
    const Json document = platform::foundation::readJson(platform::foundation::readFileContents(url, maxVocabFileBytes));
    if (!document.is_object()) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");
    std::map<std::string, int32_t> map;
    for (const auto& [key, value] : document.items()) {
        const std::optional<int32_t> id = tokenId(value);
        // Keys are counted in grapheme clusters, so a base letter with its combining mark counts
        // as one character and is kept.
        if (id && platform::text::graphemeCount(key) == 1) map[key] = *id;
    }
    return KokoroAneVocab(std::move(map));
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string_view> characters = platform::text::graphemeClusters(phonemes);
    // The limit counts characters, not bytes or ids, and is checked before any lookup; the two
    // framing ids are not counted.
    const auto count = static_cast<int64_t>(characters.size());
    if (count > KokoroAneConstants::maxPhonemeLength) throw KokoroAneError::phonemeSequenceTooLong(count);
    std::vector<int32_t> ids;
    // Room for every character plus the two framing ids.
    ids.reserve(characters.size() + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (const std::string_view character : characters) {
        // Exact spelling wins; only when it misses is the character composed and looked up again.
        // A character in neither table adds no id, so the output can be shorter than the character
        // count plus two.
        if (const auto found = map.find(std::string(character)); found != map.end()) {
            ids.push_back(found->second);
        } else if (const auto equivalent = composed_.find(platform::text::nfc(character));
                   equivalent != composed_.end()) {
            ids.push_back(equivalent->second);
        }
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

}  // namespace tessaro
