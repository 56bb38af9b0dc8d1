/*
 * Loads, holds and re-encodes the start, transition and emission log-probabilities of a four-state
 * word-position model, and cuts a run of characters into words by Viterbi decoding over it. The
 * byte constructor decodes little-endian floats, widening them to double, and keys emission rows
 * by the composed form of each code point. encoded writes the same layout back, narrowing to
 * float. segment walks the text by grapheme cluster and looks up each cluster's row through
 * emission. It keeps the best score and predecessor per state, then traces back from the final
 * state and closes a word after every end or single state.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>

#include "platform/foundation/FileContents.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

// Four bytes of code point followed by four 4-byte floats, in begin, middle, end, single order.
constexpr size_t jiebaEmitRecordBytes = 20;
// Far above any real table; a bigger file is refused before it is read.
constexpr size_t maxJiebaTableFileBytes = size_t{256} << 20;

// Assembles four bytes least significant first, whatever the host byte order; the caller must make
// sure at + 3 is in range.
uint32_t jiebaU32At(std::string_view data, size_t at) {
    return uint32_t{static_cast<uint8_t>(data[at])} | uint32_t{static_cast<uint8_t>(data[at + 1])} << 8 |
           uint32_t{static_cast<uint8_t>(data[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(data[at + 3])} << 24;
}

// The stored float is widened to double, and appendJiebaFloat narrows it back, so a loaded value
// round-trips exactly.
double jiebaFloatAt(std::string_view data, size_t at) { return std::bit_cast<float>(jiebaU32At(data, at)); }

void appendJiebaU32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
}

void appendJiebaFloat(std::string& out, double value) {
    appendJiebaU32(out, std::bit_cast<uint32_t>(static_cast<float>(value)));
}

// The states that may come directly before each state; the first wins a tie.
const std::array<std::array<int, 2>, 4>& jiebaPredecessors() {
    // Row s lists the states allowed before state s: begin follows end or single, middle follows
    // middle or begin, end follows begin or middle, single follows single or end. Transitions not
    // listed are never scored, whatever the trans table holds for them.
    static const std::array<std::array<int, 2>, 4> table = {{{2, 3}, {1, 0}, {0, 1}, {3, 2}}};
    return table;
}

}  // namespace

std::optional<JiebaHmmState> jiebaHmmState(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::LoadError::LoadError(Case kind, std::string description, std::string name, int64_t expected,
                                             int64_t actual)
    : Error(std::move(description)), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string name) {
    std::string description = "Jieba HMM table " + name + " is truncated";
    return LoadError(Case::truncated, std::move(description), std::move(name), 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, int64_t expected,
                                                                             int64_t actual) {
    std::string description = "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                              std::to_string(expected);
    return LoadError(Case::wrongSize, std::move(description), std::move(name), expected, actual);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit)
    : start_(start), trans_(trans) {
    emit_.reserve(emit.size());
    // Keys are composed here as well, so two input keys that compose alike keep only the row met
    // later in iteration.
    for (auto& [character, row] : emit) emit_.insert_or_assign(platform::text::nfc(character), row);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData) {
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, static_cast<int64_t>(startData.size()));
    for (size_t i = 0; i < 4; ++i) start_[i] = jiebaFloatAt(startData, i * 4);
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, static_cast<int64_t>(transData.size()));
    // Row-major: byte offset k * 4 holds trans_[k / 4][k % 4], so value 6 is the transition from
    // middle to end.
    for (size_t k = 0; k < 16; ++k) trans_[k / 4][k % 4] = jiebaFloatAt(transData, k * 4);
    if (emitData.size() % jiebaEmitRecordBytes != 0) {
        throw LoadError::truncated("emit (size not a multiple of " + std::to_string(jiebaEmitRecordBytes) + ")");
    }
    emit_.reserve(emitData.size() / jiebaEmitRecordBytes);
    for (size_t at = 0; at < emitData.size(); at += jiebaEmitRecordBytes) {
        const uint32_t codePoint = jiebaU32At(emitData, at);
        // A value past U+10FFFF or in the surrogate range cannot be written as UTF-8, so it is
        // rejected with its hex form in the error's name.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(codePoint));
            throw LoadError::truncated(std::string("emit codepoint U+") + hex);
        }
        std::string character;
        platform::text::appendUtf8(character, codePoint);
        Row row;
        for (size_t s = 0; s < 4; ++s) row[s] = jiebaFloatAt(emitData, at + 4 + s * 4);
        // A repeated code point, or two code points that compose to the same character, leave the
        // later record's row.
        emit_.insert_or_assign(platform::text::nfc(character), row);
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    using platform::foundation::readFileContents;
    // Files are read in this order, each capped at 256 MiB, and a failure stops before the later
    // ones are read.
    const std::string start = readFileContents(directory / "jieba_hmm_start.bin", maxJiebaTableFileBytes);
    const std::string trans = readFileContents(directory / "jieba_hmm_trans.bin", maxJiebaTableFileBytes);
    const std::string emit = readFileContents(directory / "jieba_hmm_emit.bin", maxJiebaTableFileBytes);
    return MandarinJiebaHmmTables(start, trans, emit);
}

MandarinJiebaHmmTables::Encoded MandarinJiebaHmmTables::encoded() const {
    Encoded out;
    for (double value : start_) appendJiebaFloat(out.start, value);
    for (const Row& row : trans_) {
        for (double value : row) appendJiebaFloat(out.trans, value);
    }
    std::vector<std::pair<char32_t, const Row*>> records;
    records.reserve(emit_.size());
    for (const auto& [character, row] : emit_) {
        // A record holds one code point: a key of any other length (one whose composed form has
        // several scalars) cannot be written, and writing its first scalar would give its row to
        // another character.
        size_t i = 0;
        const char32_t codePoint = character.empty() ? 0 : platform::text::nextScalar(character, i);
        if (character.empty() || i != character.size()) continue;
        records.emplace_back(codePoint, &row);
    }
    // Keys are distinct single scalars, so the sort gives a strict ascending order and the output
    // does not depend on hash-map iteration order.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [codePoint, row] : records) {
        appendJiebaU32(out.emit, static_cast<uint32_t>(codePoint));
        for (double value : *row) appendJiebaFloat(out.emit, value);
    }
    return out;
}

const MandarinJiebaHmmTables::Row* MandarinJiebaHmmTables::emission(std::string_view character) const {
    const auto found = emit_.find(platform::text::nfc(character));
    return found == emit_.end() ? nullptr : &found->second;
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const std::vector<std::string_view> characters = platform::text::graphemeClusters(text);
    const size_t n = characters.size();
    // Empty text gives no words, and a single cluster comes back as one word without consulting
    // the tables.
    if (n == 0) return {};
    if (n == 1) return {std::string(characters[0])};

    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    // A cluster missing from the table emits this very low but finite value in every state. Paths
    // through it therefore still compare by their transitions instead of all collapsing to minus
    // infinity.
    constexpr MandarinJiebaHmmTables::Row unknown = {MandarinJiebaHmmTables::unknownCharLogProb,
                                                     MandarinJiebaHmmTables::unknownCharLogProb,
                                                     MandarinJiebaHmmTables::unknownCharLogProb,
                                                     MandarinJiebaHmmTables::unknownCharLogProb};
    const auto emissionOf = [&](std::string_view character) -> const MandarinJiebaHmmTables::Row& {
        const MandarinJiebaHmmTables::Row* row = tables_.emission(character);
        return row ? *row : unknown;
    };
    std::vector<std::array<double, 4>> scores(n, {minusInfinity, minusInfinity, minusInfinity, minusInfinity});
    std::vector<std::array<int, 4>> back(n, {0, 0, 0, 0});

    const auto& first = emissionOf(characters[0]);
    // Only begin and single may open the text; middle and end stay at minus infinity at t = 0.
    for (int s : {0, 3}) scores[0][s] = tables_.start()[s] + first[s];
    // back[0] is never followed: traceback stops once path[0] has been set from back[1].
    back[0] = {0, 1, 2, 3};
    for (size_t t = 1; t < n; ++t) {
        const auto& emission = emissionOf(characters[t]);
        for (int s = 0; s < 4; ++s) {
            const auto& predecessors = jiebaPredecessors()[s];
            double best = minusInfinity;
            int chosen = predecessors[0];
            for (int p : predecessors) {
                // Strict > keeps the first listed predecessor on a tie. When every sum is minus
                // infinity, the state stays at minus infinity with predecessors[0] as its back
                // pointer.
                const double value = emission[s] + (scores[t - 1][p] + tables_.trans()[p][s]);
                if (value > best) {
                    best = value;
                    chosen = p;
                }
            }
            scores[t][s] = best;
            back[t][s] = chosen;
        }
    }
    std::vector<int> path(n);
    // Only end or single may close the text, and single wins only with a strictly higher score.
    // Example: final scores of -20.0 for both end and single choose end.
    path[n - 1] = scores[n - 1][3] > scores[n - 1][2] ? 3 : 2;
    // With n >= 2 the loop runs from n - 1 down to 1, and stopping at 1 keeps the unsigned index
    // from wrapping below zero.
    for (size_t t = n - 1; t >= 1; --t) path[t - 1] = back[t][path[t]];

    std::vector<std::string> words;
    std::string current;
    for (size_t t = 0; t < n; ++t) {
        current += characters[t];
        // A word closes after each end or single cluster. Example: the path begin, end, single
        // over three clusters gives two words, the first two clusters and then the third.
        if (path[t] == 2 || path[t] == 3) words.push_back(std::move(current)), current.clear();
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace tessaro
