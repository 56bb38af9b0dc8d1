/*
 * Builds pinyin lookup tables for single characters, keyed by scalar, and for phrases, keyed by
 * composed text, either from in-memory lists or from two binary files. Each table packs every
 * reading list into one byte store and keeps small entries that point into it, so a lookup yields
 * a Readings view over that store without copying strings. Entries are sorted by key and, of equal
 * keys, the last added wins, which is what the binary searches and the longest-prefix match rely
 * on. The constructor from tables also records the longest phrase key, counted in grapheme
 * clusters.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/foundation/FileContents.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinKeySearch.h"

namespace tessaro {

namespace {

// Far above any real dictionary; a bigger file is refused before it is read.
constexpr size_t maxPinyinDictFileBytes = size_t{512} << 20;

// Read as unsigned, so bytes above 127 give lengths and counts up to 255 rather than negative
// values.
uint8_t pinyinByteAt(std::string_view data, size_t at) { return static_cast<uint8_t>(data[at]); }

// Where the next record starts in a store. Two files under the read cap, their keys composed,
// stay far below 4 GiB; only hand-built contents could reach it.
uint32_t pinyinStoreOffset(const std::vector<char>& store) {
    // Entries hold 32-bit offsets, so a store at or past 2^32 bytes is refused with
    // std::length_error rather than wrapping.
    if (store.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("Mandarin G2P dict over 4 GiB");
    return static_cast<uint32_t>(store.size());
}

uint32_t pinyinCount(size_t count) {
    if (count > std::numeric_limits<uint32_t>::max()) throw std::length_error("Mandarin G2P dict list too long");
    return static_cast<uint32_t>(count);
}

// A reading packed: its byte length, 7 bits a byte with the lowest first and the high bit set
// on every byte but the last, then its bytes. Lengths below 128 take one byte, as in the files.
void packPinyinReading(std::vector<char>& store, std::string_view reading) {
    // Example: a length of 300 packs as 0xAC (300 & 0x7F = 44, with the high bit set) then 0x02.
    // The do-while still writes one zero byte for an empty reading.
    size_t length = reading.size();
    do {
        auto byte = static_cast<uint8_t>(length & 0x7F);
        length >>= 7;
        if (length != 0) byte |= 0x80;
        store.push_back(static_cast<char>(byte));
    } while (length != 0);
    store.insert(store.end(), reading.begin(), reading.end());
}

// N reading fields of a file from q on, checked and packed; q ends past the last. The names are
// the texts of the three failures.
void packPinyinReadings(std::string_view data, size_t& q, size_t count, const std::string& place,
                        std::vector<char>& store) {
    // In both files a reading is one length byte (0 to 255) then its bytes. It is repacked, so
    // lengths from 128 to 255 take two bytes in the store.
    for (size_t i = 0; i < count; ++i) {
        if (q >= data.size()) throw MandarinPinyinDict::LoadError::truncated(place + " pinyin");
        const size_t length = pinyinByteAt(data, q);
        // q is below data.size() here, so the subtraction cannot wrap; the check ensures all
        // length payload bytes follow the length byte.
        if (data.size() - q - 1 < length) throw MandarinPinyinDict::LoadError::truncated(place + " pinyin payload");
        const std::string_view text = data.substr(q + 1, length);
        // Malformed UTF-8 is reported with the truncated case, under a "pinyin utf8" text.
        if (!platform::text::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(place + " pinyin utf8");
        packPinyinReading(store, text);
        q += 1 + length;
    }
}

// Sorts the entries by key and keeps, of entries with equal keys, the one added last.
template <typename Entry, typename KeyOf>
void keepLastOfEachKey(std::vector<Entry>& entries, const KeyOf& keyOf) {
    // The stable sort keeps equal keys in the order they were added, so the last of each run is
    // the last added.
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return keyOf(a) < keyOf(b); });
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // An entry is dropped when the next has an equal key. Example: keys a, b, b keep a and the
        // second b.
        const bool isReplaced = i + 1 < entries.size() && !(keyOf(entries[i]) < keyOf(entries[i + 1]));
        if (!isReplaced) entries[kept++] = entries[i];
    }
    entries.resize(kept);
    entries.shrink_to_fit();
}

}  // namespace

// Example message: "Mandarin G2P dict singles is truncated".
MandarinPinyinDict::LoadError::LoadError(Case kind, std::string text, const std::string& description)
    : Error("Mandarin G2P dict " + text + description), kind_(kind), text_(std::move(text)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(std::string text) {
    return LoadError(Case::truncated, std::move(text), " is truncated");
}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::empty(std::string text) {
    return LoadError(Case::empty, std::move(text), " holds no records");
}

// Decodes the packed length written by packPinyinReading, then returns the bytes that follow it in
// the store.
std::string_view MandarinPinyinDict::Readings::Iterator::operator*() const {
    size_t length = 0;
    const char* at = at_;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<uint8_t>(*at++);
        length |= size_t{byte & 0x7Fu} << shift;
        if ((byte & 0x80) == 0) break;
    }
    return {at, length};
}

// The next reading starts right after this one's bytes. left_ counts the readings still ahead.
MandarinPinyinDict::Readings::Iterator& MandarinPinyinDict::Readings::Iterator::operator++() {
    const std::string_view reading = **this;
    at_ = reading.data() + reading.size();
    --left_;
    return *this;
}

MandarinPinyinDict::Readings::Iterator MandarinPinyinDict::Readings::Iterator::operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
}

// Needs entries_ sorted by scalar with one entry per scalar, as both builders leave it.
std::optional<MandarinPinyinDict::Readings> MandarinPinyinDict::SingleTable::find(uint32_t scalar) const {
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), scalar,
                                        [](const Entry& entry, uint32_t key) { return entry.scalar < key; });
    if (found == entries_.end() || found->scalar != scalar) return std::nullopt;
    return Readings(store_.data() + found->offset, found->count);
}

std::optional<MandarinPinyinDict::Readings> MandarinPinyinDict::PhraseTable::find(std::string_view text) const {
    // Keys are stored composed, so the probe is composed the same way before the search.
    const std::string key = composedMandarinText(text);
    const auto found = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key),
                                        [&](const Entry& entry, std::string_view probe) { return keyOf(entry) < probe; });
    if (found == entries_.end() || keyOf(*found) != key) return std::nullopt;
    return readingsOf(*found);
}

// Delegates the search over the sorted keys to longestMandarinKeyMatch. The match length and the
// readings of the matched entry are returned.
std::optional<MandarinPinyinDict::PhraseTable::Match> MandarinPinyinDict::PhraseTable::longestMatch(
    std::span<const std::string_view> characters, size_t start, size_t minLength, size_t maxLength) const {
    const auto found = longestMandarinKeyMatch(
        entries_.size(), [&](size_t i) { return keyOf(entries_[i]); }, characters, start, minLength, maxLength);
    if (!found) return std::nullopt;
    return Match{found->length, readingsOf(entries_[found->index])};
}

MandarinPinyinDict::MandarinPinyinDict(const Phrases& phrases, const Singles& singles)
    : MandarinPinyinDict(phraseTableOf(phrases), singleTableOf(singles)) {}

// Readings of a scalar that appears twice are packed both times. The bytes of the replaced list
// stay in the store, unreferenced.
MandarinPinyinDict::SingleTable MandarinPinyinDict::singleTableOf(const Singles& singles) {
    SingleTable table;
    for (const auto& [scalar, readings] : singles) {
        const uint32_t offset = pinyinStoreOffset(table.store_);
        for (const auto& reading : readings) packPinyinReading(table.store_, reading);
        table.entries_.push_back({scalar, offset, pinyinCount(readings.size())});
    }
    keepLastOfEachKey(table.entries_, [](const SingleTable::Entry& entry) { return entry.scalar; });
    return table;
}

// A phrase record in the store is its composed key bytes followed by its packed readings. The
// entry keeps the offset, the key's byte length and the reading count.
MandarinPinyinDict::PhraseTable MandarinPinyinDict::phraseTableOf(const Phrases& phrases) {
    PhraseTable table;
    for (const auto& [text, readings] : phrases) {
        const std::string key = composedMandarinText(text);
        const uint32_t offset = pinyinStoreOffset(table.store_);
        table.store_.insert(table.store_.end(), key.begin(), key.end());
        for (const auto& reading : readings) packPinyinReading(table.store_, reading);
        table.entries_.push_back({offset, pinyinCount(key.size()), pinyinCount(readings.size())});
    }
    keepLastOfEachKey(table.entries_, [&](const PhraseTable::Entry& entry) { return table.keyOf(entry); });
    return table;
}

// maxPhraseCharCount_ is the largest grapheme count over all kept keys, a bound on how far a
// phrase match can reach.
MandarinPinyinDict::MandarinPinyinDict(PhraseTable phrases, SingleTable singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    for (const auto& entry : phrases_.entries_) {
        const auto count = static_cast<int64_t>(platform::text::graphemeCount(phrases_.keyOf(entry)));
        maxPhraseCharCount_ = std::max(maxPhraseCharCount_, count);
    }
}

// Each file is capped at maxPinyinDictFileBytes before it is read. Any LoadError or read failure
// propagates, so no dictionary is built from partial data.
MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
    SingleTable singles = parseSingles(platform::foundation::readFileContents(singlesURL, maxPinyinDictFileBytes));
    PhraseTable phrases = parsePhrases(platform::foundation::readFileContents(phrasesURL, maxPinyinDictFileBytes));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

// A singles record is a 4-byte little-endian code point, a 1-byte reading count, then the
// readings.
MandarinPinyinDict::SingleTable MandarinPinyinDict::parseSingles(std::string_view data) {
    if (data.empty()) throw LoadError::empty("singles");
    SingleTable table;
    table.store_.reserve(data.size());
    size_t p = 0;
    while (p < data.size()) {
        // Five bytes are the least a record can have: the code point and a count of zero.
        if (data.size() - p < 5) throw LoadError::truncated("singles");
        const uint32_t codePoint = uint32_t{pinyinByteAt(data, p)} | uint32_t{pinyinByteAt(data, p + 1)} << 8 |
                                   uint32_t{pinyinByteAt(data, p + 2)} << 16 | uint32_t{pinyinByteAt(data, p + 3)} << 24;
        const size_t count = pinyinByteAt(data, p + 4);
        const uint32_t offset = pinyinStoreOffset(table.store_);
        size_t q = p + 5;
        packPinyinReadings(data, q, count, "singles", table.store_);
        table.entries_.push_back({codePoint, offset, pinyinCount(count)});
        p = q;
    }
    keepLastOfEachKey(table.entries_, [](const SingleTable::Entry& entry) { return entry.scalar; });
    return table;
}

// A phrases record is a 2-byte little-endian text length, the text, a 1-byte reading count, then
// the readings.
MandarinPinyinDict::PhraseTable MandarinPinyinDict::parsePhrases(std::string_view data) {
    if (data.empty()) throw LoadError::empty("phrases");
    PhraseTable table;
    table.store_.reserve(data.size());
    size_t p = 0;
    while (p < data.size()) {
        // Three bytes are the least a record can have: the length field and the count byte, with
        // empty text.
        if (data.size() - p < 3) throw LoadError::truncated("phrases");
        const size_t length = size_t{pinyinByteAt(data, p)} | size_t{pinyinByteAt(data, p + 1)} << 8;
        // Ensures that both the text and the count byte after it lie inside the data.
        if (data.size() - p - 3 < length) throw LoadError::truncated("phrases payload");
        const std::string_view text = data.substr(p + 2, length);
        if (!platform::text::isValidUtf8(text)) throw LoadError::truncated("phrases utf8");
        // The stored key is the composed text, whose length can differ from the file's text
        // length.
        const std::string key = composedMandarinText(text);
        const size_t count = pinyinByteAt(data, p + 2 + length);
        const uint32_t offset = pinyinStoreOffset(table.store_);
        table.store_.insert(table.store_.end(), key.begin(), key.end());
        size_t q = p + 3 + length;
        packPinyinReadings(data, q, count, "phrases", table.store_);
        table.entries_.push_back({offset, pinyinCount(key.size()), pinyinCount(count)});
        p = q;
    }
    keepLastOfEachKey(table.entries_, [&](const PhraseTable::Entry& entry) { return table.keyOf(entry); });
    return table;
}

}  // namespace tessaro
