/*
 * Loads the BPE model of a tokenizer.json into three tables: vocabulary ids, merge ranks and added
 * tokens. Every piece key goes through StringUtils::canonicalForm so that equivalent pieces look
 * up alike. Encoding first prepares the text: lower case, NFKC, each space turned into the
 * boundary mark, and one mark in front. It then splits the text with
 * StringUtils::comparableCharacters and hands the symbols to mergeBytePairs, with callbacks that
 * look up a pair's rank and store a merged piece. Finally idOf maps each surviving piece to an id.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BpeTokenizer.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <system_error>

#include "platform/foundation/Json.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/Normalization.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/StringUtils.h"
#include "speech/Shared/BpeMerges.h"

namespace tessaro {

using platform::foundation::Json;

namespace {

constexpr std::string_view bpeWordBoundaryMark = "\xE2\x96\x81";  // U+2581
constexpr const char* bpeUnknownPiece = "<unk>";

// Canonically equivalent pieces share one key.
std::string bpePieceKey(std::string_view piece) { return StringUtils::canonicalForm(piece); }

// Only integers that fit in int are accepted. The unsigned branch checks INT_MAX before any signed
// read, and the signed branch checks both ends, so 3000000000, 2.0 or "7" all give no id.
std::optional<int> tokenIdFromJson(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto id = value.get<uint64_t>();
        if (id > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
        return static_cast<int>(id);
    }
    if (value.is_number_integer()) {
        const auto id = value.get<int64_t>();
        if (id < INT_MIN || id > INT_MAX) return std::nullopt;
        return static_cast<int>(id);
    }
    return std::nullopt;
}

// "left right": leading spaces skipped, the first piece ends at the next space and the rest,
// further spaces included, is the second. Anything else yields no rule.
std::optional<std::pair<std::string, std::string>> parseBpeMergeRule(std::string_view rule) {
    // Example: " ab  c" gives ("ab", " c"), while "ab" and "ab " give none because no second piece
    // follows the space.
    const size_t start = rule.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rule.remove_prefix(start);
    const size_t space = rule.find(' ');
    if (space == std::string_view::npos || space + 1 == rule.size()) return std::nullopt;
    return std::make_pair(std::string(rule.substr(0, space)), std::string(rule.substr(space + 1)));
}

// Scanning bytes works because the space byte never occurs inside a multi-byte UTF-8 sequence.
// Only U+0020 is marked, so tabs stay as they are. Example: "Hi there" becomes "▁hi▁there", and
// empty text becomes a lone mark.
std::string bpeEncodingInput(std::string_view text) {
    const std::string normalized = platform::text::nfkc(platform::text::lowercased(text));
    std::string marked(bpeWordBoundaryMark);
    for (char c : normalized) {
        if (c == ' ') {
            marked += bpeWordBoundaryMark;
        } else {
            marked += c;
        }
    }
    return marked;
}

}  // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& file) {
    return {Case::fileNotFound, "tokenizer.json not found at " + file.string()};
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& detail) {
    return {Case::invalidJSON, "Invalid JSON: " + detail};
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& field) {
    return {Case::missingField, "Missing required field: " + field};
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
    return {Case::unsupportedTokenizerType, "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
}

size_t BpeTokenizer::PieceHash::operator()(const std::pair<std::string, std::string>& pair) const noexcept {
    const size_t first = std::hash<std::string>{}(pair.first);
    // The second hash is mixed with shifted copies of the first, so swapping the two pieces
    // generally changes the result.
    return first ^ (std::hash<std::string>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
}

BpeTokenizer BpeTokenizer::load(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / "tokenizer.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw Error::fileNotFound(file);
    const Json root = platform::foundation::readJsonFile(file);
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");

    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw Error::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
    if (type->get_ref<const std::string&>() != "BPE") {
        throw Error::unsupportedTokenizerType(type->get_ref<const std::string&>());
    }

    BpeTokenizer tokenizer;
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
    // A later piece with the same canonical form replaces an earlier one's id. An id that is not
    // an integer in int range rejects the whole file.
    for (const auto& [piece, value] : vocab->items()) {
        const std::optional<int> id = tokenIdFromJson(value);
        if (!id) throw Error::missingField("model.vocab");
        tokenizer.vocab_.insert_or_assign(bpePieceKey(piece), *id);
    }

    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
    // Every entry must be a string before any rule is ranked; one non-string entry rejects the
    // file.
    for (const Json& rule : *merges) {
        if (!rule.is_string()) throw Error::missingField("model.merges");
    }
    // Only parsed rules are counted, so an unparseable rule leaves no gap: for ["a b", "ab", "c
    // d"] the ranks are 0 and 1. emplace keeps the first rank when two rules canonicalize to the
    // same pair.
    size_t rank = 0;
    for (const Json& rule : *merges) {
        const auto pair = parseBpeMergeRule(rule.get_ref<const std::string&>());
        if (!pair) continue;
        tokenizer.mergeRanks_.emplace(std::make_pair(bpePieceKey(pair->first), bpePieceKey(pair->second)), rank++);
    }

    // Added tokens are optional: anything but an array of objects gives none.
    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const Json& entry) { return entry.is_object(); })) {
        // Entries lacking a string content or an id that fits int are skipped one by one. A single
        // non-object entry drops the whole list.
        for (const Json& entry : *added) {
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
            if (const std::optional<int> value = tokenIdFromJson(*id)) {
                tokenizer.addedTokens_.insert_or_assign(bpePieceKey(content->get_ref<const std::string&>()), *value);
            }
        }
    }
    return tokenizer;
}

// Added tokens win over the vocabulary, both for the piece and again for "<unk>".
int BpeTokenizer::idOf(const std::string& piece) const {
    if (auto it = addedTokens_.find(piece); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(piece); it != vocab_.end()) return it->second;
    if (auto it = addedTokens_.find(bpeUnknownPiece); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(bpeUnknownPiece); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/) const {
    std::vector<std::string> symbols = StringUtils::comparableCharacters(bpeEncodingInput(text));
    std::pair<std::string, std::string> probe;
    // probe is reused for every lookup, so each query assigns into existing strings instead of
    // building a new pair.
    const auto rankOf = [&](size_t left, size_t right) -> std::optional<int64_t> {
        probe.first = symbols[left];
        probe.second = symbols[right];
        const auto rule = mergeRanks_.find(probe);
        if (rule == mergeRanks_.end()) return std::nullopt;
        return static_cast<int64_t>(rule->second);
    };
    // The joined piece is canonicalized so it matches the canonical keys of later merge rules and
    // of the tables idOf reads.
    const auto merge = [&](size_t left, size_t right) { symbols[left] = bpePieceKey(symbols[left] + symbols[right]); };
    const std::vector<size_t> kept = mergeBytePairs(symbols.size(), rankOf, merge);
    std::vector<int> ids;
    ids.reserve(kept.size());
    // Only the indices mergeBytePairs reports as kept are mapped, in the order it returns them.
    for (const size_t i : kept) ids.push_back(idOf(symbols[i]));
    return ids;
}

}  // namespace tessaro
