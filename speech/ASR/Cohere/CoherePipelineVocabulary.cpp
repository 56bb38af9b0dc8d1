/*
 * Loads the id-to-piece vocabulary, adjusts one decoding step's scores in place with the
 * repetition penalty and the n-gram ban, and turns generated ids into text. The score functions
 * change only entries whose id indexes the score vector, so ids outside it are ignored rather than
 * written out of bounds. Text conversion gathers runs of byte pieces and decodes each run at once,
 * so a character whose UTF-8 bytes span several tokens comes out whole.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_set>

#include "platform/foundation/Json.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "speech/ASR/Cohere/CoherePipeline.h"
#include "speech/Shared/AppLogger.h"

// The pipeline's operations on ids, scores and pieces: the vocabulary file, the two score
// penalties and the text of generated ids.
namespace tessaro {

namespace {

constexpr float cohereBannedScore = -1e9f;
constexpr std::string_view cohereWordMark = "\xE2\x96\x81";  // U+2581

// An optional sign, then decimal digits only, within the 64-bit range.
std::optional<int64_t> parseCohereTokenKey(std::string_view key) {
    // The sign is checked by hand because from_chars refuses a leading '+'; a '+' is dropped below
    // while a '-' is left for from_chars, so "+12" gives 12, "-3" gives -3 and "1e3" or "" gives
    // nothing.
    const bool isSigned = !key.empty() && (key.front() == '+' || key.front() == '-');
    const std::string_view digits = isSigned ? key.substr(1) : key;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // key is not empty here, since digits is not empty.
    if (key.front() == '+') key.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // A key beyond the 64-bit range, such as twenty nines, yields result_out_of_range and is
    // skipped.
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

std::optional<uint8_t> cohereHexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

bool isCohereScoreIndex(int64_t id, const std::vector<float>& scores) {
    return id >= 0 && id < static_cast<int64_t>(scores.size());
}

}  // namespace

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
    const platform::foundation::Json json = platform::foundation::readJsonFile(vocabDir / "vocab.json");
    // One non-string value refuses the whole file, while a bad key only drops its own entry.
    const bool isObjectOfTexts =
        json.is_object() && std::all_of(json.begin(), json.end(), [](const auto& value) { return value.is_string(); });
    if (!isObjectOfTexts) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    Vocabulary vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [key, value] : json.items()) {
        // Keys naming the same integer, such as "7" and "+7", land on one id; the one visited last
        // wins.
        if (const auto id = parseCohereTokenKey(key)) vocabulary[*id] = value.template get<std::string>();
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int32_t>& history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    std::unordered_set<int32_t> seen;
    for (const int32_t id : history) {
        // The set makes a repeated id count once: with penalty 2 and history {5, 5}, a score of 4
        // becomes 2, not 1, and -3 becomes -6.
        if (!isCohereScoreIndex(id, scores) || !seen.insert(id).second) continue;
        float& score = scores[static_cast<size_t>(id)];
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int32_t>& history, int64_t n) {
    const auto length = static_cast<int64_t>(history.size());
    // A history shorter than n - 1 has no full prefix to match, so nothing is banned.
    if (n < 1 || length < n - 1) return;
    const auto ban = [&](int32_t id) {
        if (isCohereScoreIndex(id, scores)) scores[static_cast<size_t>(id)] = cohereBannedScore;
    };
    if (n == 1) {
        // With n of 1 the prefix is empty, so every id already generated is banned.
        for (const int32_t id : history) ban(id);
        return;
    }
    const auto prefixLength = static_cast<size_t>(n - 1);
    const auto prefix = history.end() - static_cast<std::ptrdiff_t>(prefixLength);
    // Each earlier window whose first n - 1 ids equal the history's tail bans the id after them;
    // for {1, 2, 3, 1, 2} and n 3 the tail {1, 2} matches at 0, so 3 is banned.
    for (int64_t i = 0; i + n <= length; ++i) {
        const auto start = history.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::equal(start, start + static_cast<std::ptrdiff_t>(prefixLength), prefix)) {
            ban(history[static_cast<size_t>(i + n - 1)]);
        }
    }
}

std::optional<uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Exactly six characters, "<0x", two hex digits and ">"; "<0x41>" gives 4 * 16 + 1 = 65.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    const auto high = cohereHexDigit(piece[3]);
    const auto low = cohereHexDigit(piece[4]);
    if (!high || !low) return std::nullopt;
    return static_cast<uint8_t>(*high * 16 + *low);
}

std::string CoherePipeline::convertTokensToText(const std::vector<int32_t>& ids, const Vocabulary& vocabulary) {
    std::string text;
    std::string pendingBytes;
    const auto flush = [&] {
        if (pendingBytes.empty()) return;
        text += platform::text::decodeUtf8Lossy(pendingBytes);
        pendingBytes.clear();
    };
    for (const int32_t id : ids) {
        // Ids at or below startToken, negative ones included, never reach the lookup.
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end() || found->second.empty()) continue;
        const std::string& piece = found->second;
        if (piece.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(piece)) {
            pendingBytes.push_back(static_cast<char>(*byte));
            continue;
        }
        // Buffered bytes are decoded before the next ordinary piece so the text keeps the ids'
        // order.
        flush();
        text += piece;
    }
    // Bytes left at the end would otherwise be lost.
    flush();
    std::string spaced;
    spaced.reserve(text.size());
    // Runs after decoding, so a word mark rebuilt from three byte pieces also becomes a blank.
    for (size_t i = 0; i < text.size();) {
        if (std::string_view(text).substr(i, cohereWordMark.size()) == cohereWordMark) {
            spaced.push_back(' ');
            i += cohereWordMark.size();
        } else {
            spaced.push_back(text[i++]);
        }
    }
    // Trimming removes the blank that the first word's mark leaves at the start.
    return std::string(platform::text::trimmed(spaced, platform::text::ScalarSet::whitespaces));
}

}  // namespace tessaro
