/*
 * Byte-level BPE tokenizer. load reads vocab.json and merges.txt from a directory. The constructor
 * ranks merges by their order in the file and compiles an alternation of the special tokens and
 * the pre-tokenizing regex. encode splits the text at special tokens and emits their ids directly.
 * The text between them goes to encodeOrdinary, which pre-tokenizes, maps each byte to its table
 * character, runs bpe and looks each resulting symbol up. bpe starts with one symbol per scalar
 * and lets mergeBytePairs join neighbours by rank.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/RegularExpression.h"
#include "platform/text/TextFile.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/BpeMerges.h"

namespace tessaro {

namespace {

using platform::text::RegularExpression;

// The vocabulary of the model is about 2.7 MB and its merges 1.7 MB; the bound keeps a wrong file
// from being read whole.
constexpr size_t maxTokenizerFileBytes = 64u << 20;
// This is only a capacity hint; a file with more merges still appends them all.
constexpr size_t reservedMergeCount = 140000;

// The published byte-to-unicode table of byte-level BPE: printable bytes stand for themselves,
// the other 68 take U+0100 onward in byte order.
const std::array<std::string, 256>& byteTable() {
    // Built once, on first use; C++ guarantees a function-local static is initialised only once,
    // even across threads.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> characters;
        char32_t next = 0x100;
        for (int byte = 0; byte < 256; ++byte) {
            // This covers 94 + 12 + 82 = 188 printable bytes. The other 68 are numbered in byte
            // order, so byte 0 maps to U+0100 and byte 32 to U+0120.
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            platform::text::appendUtf8(characters[static_cast<size_t>(byte)],
                                       printable ? static_cast<char32_t>(byte) : next++);
        }
        return characters;
    }();
    return table;
}

// A merge rule's key: its two symbols joined by a space, written into `key` so a search can reuse
// one buffer.
void assignMergeKey(std::string& key, std::string_view left, std::string_view right) {
    // Assigning into a caller's buffer keeps its allocation across the many rank lookups in bpe.
    key.assign(left).append(" ").append(right);
}

std::unordered_map<std::string, int32_t> readVocabulary(const std::filesystem::path& path) {
    const auto json = platform::foundation::readJsonFile(path, maxTokenizerFileBytes);
    const auto invalid = [] { return Qwen2BpeTokenizer::Error::invalidJSON("vocab.json is not {String: Int}"); };
    if (!json.is_object()) throw invalid();
    std::unordered_map<std::string, int32_t> vocab;
    vocab.reserve(json.size());
    // Every value must be an integer in int32 range; floats, strings, booleans and nested values
    // all throw invalidJSON.
    for (const auto& [token, value] : json.items()) {
        // Ids must fit the 32-bit ids the model reads; a larger one would silently become another.
        if (value.is_number_unsigned()) {
            // Unsigned values above INT32_MAX are rejected here, so the get<int64_t>() below
            // cannot wrap.
            if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw invalid();
        } else if (value.is_number_integer()) {
            // Negative values down to INT32_MIN pass this check.
            if (!std::in_range<int32_t>(value.get<int64_t>())) throw invalid();
        } else {
            throw invalid();
        }
        vocab.emplace(token, static_cast<int32_t>(value.get<int64_t>()));
    }
    return vocab;
}

std::vector<std::pair<std::string, std::string>> readMerges(const std::filesystem::path& path) {
    const std::string text = platform::text::readUtf8File(path, maxTokenizerFileBytes);
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(reservedMergeCount);
    bool isFirstLine = true;
    size_t start = 0;
    // Using <= lets a final line with no trailing newline be read. After a trailing newline, start
    // equals size and yields an empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // The flag clears on the first non-empty line, so only that line may be skipped as a '#'
        // header; later '#' lines count as merges.
        const bool wasFirstLine = std::exchange(isFirstLine, false);
        if (wasFirstLine && line.front() == '#') continue;
        // Leading spaces are skipped and the left symbol ends at the next space. Everything after
        // that space, including any further spaces, is the right symbol. A line with no space, or
        // with nothing after it, is dropped.
        const size_t leftStart = line.find_first_not_of(' ');
        if (leftStart == std::string_view::npos) continue;
        const size_t space = line.find(' ', leftStart);
        if (space == std::string_view::npos || space + 1 == line.size()) continue;
        merges.emplace_back(line.substr(leftStart, space - leftStart), line.substr(space + 1));
    }
    return merges;
}

}  // namespace

Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::fileNotFound(const std::filesystem::path& url) {
    return {Case::fileNotFound, "file not found: " + url.string()};
}

Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::invalidJSON(std::string detail) {
    return {Case::invalidJSON, "invalid JSON: " + detail};
}

Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::missingField(std::string field) {
    return {Case::missingField, "missing field: " + field};
}

Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::regexCompileFailed() {
    return {Case::regexCompileFailed, "failed to compile pretokenize regex"};
}

Qwen2BpeTokenizer Qwen2BpeTokenizer::load(const std::filesystem::path& directory,
                                          const std::map<std::string, int32_t>& specialTokens) {
    const auto vocabPath = directory / "vocab.json";
    const auto mergesPath = directory / "merges.txt";
    // Both paths are checked before anything is read, so a missing merges file is reported even
    // when vocab.json is malformed.
    if (!std::filesystem::exists(vocabPath)) throw Error::fileNotFound(vocabPath);
    if (!std::filesystem::exists(mergesPath)) throw Error::fileNotFound(mergesPath);
    auto vocab = readVocabulary(vocabPath);
    return Qwen2BpeTokenizer(std::move(vocab), readMerges(mergesPath), specialTokens);
}

Qwen2BpeTokenizer::Qwen2BpeTokenizer(std::unordered_map<std::string, int32_t> vocab,
                                     const std::vector<std::pair<std::string, std::string>>& merges,
                                     std::map<std::string, int32_t> specialTokens)
    : vocab_(std::move(vocab)), specialTokens_(std::move(specialTokens)) {
    mergeRanks_.reserve(merges.size());
    // A lower rank merges earlier. insert_or_assign gives a repeated pair the rank of its later
    // line.
    for (size_t rank = 0; rank < merges.size(); ++rank) {
        std::string key;
        assignMergeKey(key, merges[rank].first, merges[rank].second);
        mergeRanks_.insert_or_assign(std::move(key), static_cast<int64_t>(rank));
    }
    // Removing the empty token keeps an empty alternative, which would match at every position,
    // out of the pattern.
    specialTokens_.erase("");
    if (!specialTokens_.empty()) {
        std::vector<std::string> tokens;
        for (const auto& [token, id] : specialTokens_) tokens.push_back(token);
        // Longest first, so that where two start at one place the alternation takes the longer.
        std::stable_sort(tokens.begin(), tokens.end(), [](const std::string& a, const std::string& b) {
            return platform::text::graphemeCount(a) > platform::text::graphemeCount(b);
        });
        std::string pattern;
        for (const auto& token : tokens) {
            if (!pattern.empty()) pattern += '|';
            // Escaping makes characters such as | in a token match literally.
            pattern += RegularExpression::escapedPattern(token);
        }
        // With no special tokens, specialPattern_ stays null and encode skips the split.
        specialPattern_ = std::make_unique<RegularExpression>(pattern);
    }
    try {
        // Only this regex's failure becomes regexCompileFailed; an exception from the special
        // pattern above passes on unchanged.
        pretokenizeRegex_ = std::make_unique<RegularExpression>(pretokenizePattern);
    } catch (const platform::foundation::PlatformException&) {
        throw Error::regexCompileFailed();
    }
}

Qwen2BpeTokenizer::~Qwen2BpeTokenizer() = default;
// The unique_ptr members make the tokenizer move-only, which matches the deleted copies this
// implies.
Qwen2BpeTokenizer::Qwen2BpeTokenizer(Qwen2BpeTokenizer&&) noexcept = default;
Qwen2BpeTokenizer& Qwen2BpeTokenizer::operator=(Qwen2BpeTokenizer&&) noexcept = default;

const std::string& Qwen2BpeTokenizer::byteToUnicode(uint8_t byte) { return byteTable()[byte]; }

std::vector<int32_t> Qwen2BpeTokenizer::encode(std::string_view text) const {
    std::vector<int32_t> ids;
    // Empty text yields no ids, even with special tokens loaded.
    if (text.empty()) return ids;
    if (!specialPattern_) {
        encodeOrdinary(text, ids);
        return ids;
    }
    size_t cursor = 0;
    for (const auto& match : specialPattern_->matches(text)) {
        const auto range = match.range();
        // Text between two special matches is encoded on its own, so BPE never merges across a
        // special token.
        if (cursor < range.begin) encodeOrdinary(text.substr(cursor, range.begin - cursor), ids);
        const auto special = specialTokens_.find(std::string(text.substr(range.begin, range.size())));
        if (special != specialTokens_.end()) ids.push_back(special->second);
        // For example, "a<|endofprompt|>b" with that token loaded yields encode("a"), the token's
        // id, then encode("b").
        cursor = range.end;
    }
    if (cursor < text.size()) encodeOrdinary(text.substr(cursor), ids);
    return ids;
}

void Qwen2BpeTokenizer::encodeOrdinary(std::string_view text, std::vector<int32_t>& ids) const {
    for (const auto& match : pretokenizeRegex_->matches(text)) {
        // Zero-length regex matches add nothing and are skipped.
        if (match.range().size() == 0) continue;
        std::string word;
        // Bytes, not characters, are mapped, so a 3-byte UTF-8 character becomes three table
        // characters before BPE.
        for (const char byte : match.text(text)) word += byteToUnicode(static_cast<uint8_t>(byte));
        for (const auto& symbol : bpe(word)) {
            // A symbol found in neither the vocabulary nor the special tokens adds no id.
            if (const auto found = vocab_.find(symbol); found != vocab_.end()) {
                ids.push_back(found->second);
            } else if (const auto special = specialTokens_.find(symbol); special != specialTokens_.end()) {
                ids.push_back(special->second);
            }
        }
    }
}

std::vector<std::string> Qwen2BpeTokenizer::bpe(const std::string& word) const {
    // Symbols are byte ranges of the word, one scalar each to begin with.
    struct Symbol {
        size_t start;
        size_t size;
    };
    std::vector<Symbol> symbols;
    // nextScalar moves i past one UTF-8 scalar, so each symbol starts as one scalar's byte offset
    // and length within word.
    for (size_t i = 0; i < word.size();) {
        const size_t start = i;
        platform::text::nextScalar(word, i);
        symbols.push_back({start, i - start});
    }
    std::string key;
    const auto rankOf = [&](size_t left, size_t right) -> std::optional<int64_t> {
        const std::string_view text(word);
        assignMergeKey(key, text.substr(symbols[left].start, symbols[left].size),
                       text.substr(symbols[right].start, symbols[right].size));
        const auto found = mergeRanks_.find(key);
        if (found == mergeRanks_.end()) return std::nullopt;
        return found->second;
    };
    // This widens the left symbol by the right one's bytes, which covers it only when the two are
    // neighbours in word.
    const auto merge = [&](size_t left, size_t right) { symbols[left].size += symbols[right].size; };
    std::vector<std::string> result;
    // Each returned index names a symbol whose byte range is copied out as one token string, in
    // index order.
    for (const size_t i : mergeBytePairs(symbols.size(), rankOf, merge)) {
        result.emplace_back(word, symbols[i].start, symbols[i].size);
    }
    return result;
}

}  // namespace tessaro
