/*
 * Turns Mandarin text into the model's phoneme symbols. phonemize normalizes numbers while marking
 * the 一 that keep their tone, folds white space and full-width punctuation, and splits the text
 * into grapheme clusters. segment then walks those clusters: punctuation and ASCII pass through,
 * the custom lexicon is tried first, then the longest dictionary phrase, and the remaining Hanzi
 * runs are cut into words by the optional HMM and read by phrase or single-character readings.
 * Characters with several readings become targets, which a g2pW model, when present, replaces with
 * bopomofo overrides. Syllables are buffered until a verbatim segment arrives, and each buffer
 * then goes through erhua merging, tone sandhi and encoding.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Utf8.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"

namespace tessaro {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

const AppLogger& mandarinG2PLogger() {
    static const AppLogger logger("MandarinG2P");
    return logger;
}

// Full-width punctuation and corner brackets in their ASCII (or curly quote) forms.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> mandarinPunctuationForms = {{
    {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"},
    {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"}, {"\uFF0F", "/"},
    {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
}};

// Returns the cluster's first code point, which is used to classify a whole user-perceived
// character.
char32_t firstScalar(std::string_view character) {
    size_t i = 0;
    return platform::text::nextScalar(character, i);
}

// The text a run of contiguous character views covers.
std::string_view joinedView(std::span<const std::string_view> characters) {
    // The views must lie in order within one buffer, as clusters of the same string do. An empty
    // span returns early so front() is never called on it.
    if (characters.empty()) return {};
    const char* begin = characters.front().data();
    const char* end = characters.back().data() + characters.back().size();
    return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace

MandarinG2P::Segment MandarinG2P::Segment::pinyin(std::vector<std::string> readings, std::vector<std::string> characters,
                                                  std::vector<bool> keepsTone) {
    // The count is the number of characters covered, which can differ from the number of readings.
    const auto count = static_cast<int64_t>(characters.size());
    return {Kind::pinyin, std::move(readings), count, std::move(characters), std::move(keepsTone), {}, {}};
}

MandarinG2P::Segment MandarinG2P::Segment::syllables(std::vector<Syllable> syllables) {
    return {Kind::syllables, {}, 0, {}, {}, std::move(syllables), {}};
}

MandarinG2P::Segment MandarinG2P::Segment::verbatim(Kind kind, std::string text) {
    return {kind, {}, 0, {}, {}, {}, std::move(text)};
}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(jiebaHmm ? std::make_shared<const MandarinJiebaHmm>(std::move(*jiebaHmm)) : nullptr),
      g2pw_(std::move(g2pw)),
      customLexicon_(std::make_shared<const MandarinCustomLexicon>(MandarinCustomLexicon::empty())) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      customLexicon_(std::make_shared<const MandarinCustomLexicon>(std::move(customLexicon))) {}

void MandarinG2P::setCustomLexicon(MandarinCustomLexicon lexicon) {
    customLexicon_ = std::make_shared<const MandarinCustomLexicon>(std::move(lexicon));
}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const char32_t scalar = platform::text::nextScalar(text, i);
        // Only the CJK Unified Ideographs block and Extension A count, and the first hit returns
        // true.
        if ((scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF)) return true;
    }
    return false;
}

MandarinNumberNormalizer::Reading MandarinG2P::normalizeText(const MandarinNumberNormalizer::Reading& numbers) {
    const std::string_view text = numbers.text;
    MandarinNumberNormalizer::Reading result;
    result.text.reserve(text.size());
    // The marks are walked in step with the characters, so they must be in ascending order. A mark
    // is recorded only on a character that is copied as itself.
    auto mark = numbers.keepsToneAt.begin();
    bool isInWhiteSpace = false;
    for (const std::string_view character : platform::text::graphemeClusters(text)) {
        const auto offset = static_cast<size_t>(character.data() - text.data());
        while (mark != numbers.keepsToneAt.end() && *mark < offset) ++mark;
        const bool isMarked = mark != numbers.keepsToneAt.end() && *mark == offset;
        if (platform::text::isWhiteSpace(firstScalar(character))) {
            // Runs of white space collapse to one space, and leading white space is dropped. For
            // example, "  a \t b" gives "a b".
            if (!isInWhiteSpace && !result.text.empty()) result.text += ' ';
            isInWhiteSpace = true;
            continue;
        }
        isInWhiteSpace = false;
        const auto form = std::find_if(mandarinPunctuationForms.begin(), mandarinPunctuationForms.end(),
                                       [&](const auto& entry) { return entry.first == character; });
        // A form from the table is replaced by its partner. Any mark on it is dropped, since only
        // characters copied as themselves carry marks.
        if (form != mandarinPunctuationForms.end()) {
            result.text += form->second;
            continue;
        }
        // The mark takes the character's new byte offset, recorded before the character is
        // appended.
        if (isMarked) result.keepsToneAt.push_back(result.text.size());
        result.text += character;
    }
    // White space is never copied before the first character, so only the end is trimmed, and no
    // mark of a 一 lies there.
    result.text.resize(
        platform::text::trimmed(result.text, platform::text::ScalarSet::whitespacesAndNewlines).size());
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    const auto normalized = normalizeText(MandarinNumberNormalizer::normalizeMarkingTones(text));
    // Input made only of white space normalizes to nothing and is rejected here.
    if (normalized.text.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const std::vector<std::string_view> chars = platform::text::graphemeClusters(normalized.text);
    std::vector<bool> keepsTone(chars.size(), false);
    auto mark = normalized.keepsToneAt.begin();
    // This converts the marks from byte offsets into indices of characters, which is the form
    // segment expects.
    for (size_t i = 0; i < chars.size() && mark != normalized.keepsToneAt.end(); ++i) {
        const auto offset = static_cast<size_t>(chars[i].data() - normalized.text.data());
        while (mark != normalized.keepsToneAt.end() && *mark < offset) ++mark;
        keepsTone[i] = mark != normalized.keepsToneAt.end() && *mark == offset;
    }
    auto [segments, targets] = segment(chars, keepsTone);

    if (g2pw_ && !targets.empty()) {
        std::vector<int64_t> positions;
        positions.reserve(targets.size());
        for (const auto& target : targets) positions.push_back(target.charPos);
        try {
            // The labels are keyed by character position. A target without a label keeps the
            // dictionary's first reading.
            const auto labels = g2pw_->disambiguate(std::vector<std::string>(chars.begin(), chars.end()), positions);
            for (const auto& target : targets) {
                const auto label = labels.find(target.charPos);
                if (label == labels.end()) continue;
                // targetIdx names the one-character pinyin segment that was pushed right after the
                // target was recorded. The override replaces it and is output verbatim.
                segments[static_cast<size_t>(target.segmentIdx)] =
                    Segment::bopomofoOverride(MandarinPolyphoneCatalog::toneDigitForm(label->second));
            }
        } catch (const platform::concurrency::CancellationError&) {
            throw;  // the request ends; the model did not fail
        } catch (const std::exception& error) {
            // Any other model error leaves the dictionary picks in place, and the request carries
            // on.
            mandarinG2PLogger().warning(std::string("g2pW disambiguation failed (") + error.what() + ") \u2014 " +
                                        "falling back to dict pick");
        }
    }

    std::string output;
    std::vector<Syllable> pending;
    // Where each pending syllable came from: an "er" may be merged for erhua only when read from
    // 儿, so 十二 and 然而 keep their "er" (the user's lexicon syllables always may); a 一 read
    // from digits may keep tone 1.
    std::vector<MandarinPinyinNormalizer::SyllableOrigin> pendingOrigins;
    // Erhua is merged before sandhi so that sandhi sees the merged syllables. Both steps keep
    // pendingOrigins one per syllable, and a syllable that can't be encoded is logged and left
    // out.
    const auto flushPending = [&] {
        if (pending.empty()) return;
        MandarinErhua::merge(pending, pendingOrigins);
        MandarinToneSandhi::apply(pending, pendingOrigins);
        for (const auto& syllable : pending) {
            if (const auto symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                output += *symbols;
            } else {
                mandarinG2PLogger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                            std::to_string(syllable.tone) + "'");
            }
        }
        pending.clear();
        pendingOrigins.clear();
    };
    for (const auto& segment : segments) {
        switch (segment.kind) {
        case Segment::Kind::pinyin: {
            // A reading is known to come from its character only when there is one per character.
            const bool isAligned = segment.readings.size() == segment.characters.size();
            for (size_t j = 0; j < segment.readings.size(); ++j) {
                pending.push_back(MandarinPinyinNormalizer::normalize(segment.readings[j]));
                pendingOrigins.push_back({isAligned && segment.characters[j] == "\u513F",
                                          isAligned && j < segment.keepsTone.size() && segment.keepsTone[j]});
            }
            break;
        }
        case Segment::Kind::syllables:
            pending.insert(pending.end(), segment.syllableList.begin(), segment.syllableList.end());
            // Lexicon syllables may always merge for erhua, but none keeps tone 1.
            pendingOrigins.insert(pendingOrigins.end(), segment.syllableList.size(), {true, false});
            break;
        case Segment::Kind::punctuation:
        case Segment::Kind::literal:
        case Segment::Kind::bopomofoOverride:
            // Verbatim text ends the pending run, so erhua and sandhi never reach across it.
            flushPending();
            output += segment.text;
            break;
        }
    }
    flushPending();

    // This is reached when every syllable was dropped and no verbatim text was produced.
    if (output.empty()) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) +
                                                    "'");
    }
    return output;
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string_view>& chars,
                                                const std::vector<bool>& keepsTone) const {
    SegmentResult result;
    auto& segments = result.segments;
    const std::span<const std::string_view> characters(chars);
    const size_t count = characters.size();
    // The window is at least 2, because phrase matches below start at two characters.
    const size_t window = static_cast<size_t>(std::max<int64_t>(dict_->maxPhraseCharCount(), 2));
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();

    std::string literalText;
    size_t runStart = 0;
    size_t runCount = 0;

    // A pinyin segment for the characters from `first` on, with the marks of those that keep
    // their tone (none when no character does).
    const auto appendPinyin = [&](std::vector<std::string> readings, size_t first, size_t length) {
        const auto covered = characters.subspan(first, length);
        std::vector<bool> marks(keepsTone.begin() + static_cast<std::ptrdiff_t>(first),
                                keepsTone.begin() + static_cast<std::ptrdiff_t>(first + length));
        // Marks are left empty unless some covered character keeps its tone. phonemize's bounds
        // check treats empty marks as all false.
        if (std::find(marks.begin(), marks.end(), true) == marks.end()) marks.clear();
        segments.push_back(Segment::pinyin(std::move(readings), std::vector<std::string>(covered.begin(), covered.end()),
                                           std::move(marks)));
    };
    // Each word's length is capped by the characters left in the run, and zero-length words are
    // skipped. For example, HMM words of 2 and 2 characters over a 3-character run give lengths 2
    // and 1. Without an HMM, every character is a word of its own.
    const auto resolveRun = [&] {
        const auto run = characters.subspan(runStart, runCount);
        std::vector<size_t> wordLengths;
        if (jiebaHmm_) {
            size_t left = run.size();
            for (const auto& word : jiebaHmm_->segment(joinedView(run))) {
                const size_t length = std::min(platform::text::graphemeCount(word), left);
                if (length == 0) continue;
                wordLengths.push_back(length);
                left -= length;
            }
            // The words join back to the run; anything left over is read as one more word.
            if (left > 0) wordLengths.push_back(left);
        } else {
            wordLengths.assign(run.size(), 1);
        }
        size_t offset = 0;
        for (const size_t length : wordLengths) {
            const size_t first = runStart + offset;
            const auto word = run.subspan(offset, length);
            // Only words of two or more characters try phrase readings. Otherwise, each character
            // is read alone.
            const auto phraseReadings = length > 1 ? dict_->phraseReadings(joinedView(word)) : std::nullopt;
            if (phraseReadings) {
                appendPinyin(phraseReadings->strings(), first, length);
            } else {
                for (size_t j = 0; j < length; ++j) {
                    const auto readings = dict_->singles().find(firstScalar(word[j]));
                    // A character with no single reading passes through as literal text.
                    if (!readings || readings->empty()) {
                        segments.push_back(Segment::literal(std::string(word[j])));
                        continue;
                    }
                    if (readings->size() > 1) {
                        // The target records the index of the segment about to be pushed, and the
                        // first reading stands until g2pW replaces it.
                        result.targets.push_back({static_cast<int64_t>(segments.size()), static_cast<int64_t>(first + j)});
                    }
                    appendPinyin({std::string(readings->front())}, first + j, 1);
                }
            }
            offset += length;
        }
        runCount = 0;
    };
    const auto closePending = [&] {
        // literalText always comes before the open run, because an ASCII character closes the run
        // before joining literalText. Emitting literalText first therefore keeps the text in
        // order.
        if (!literalText.empty()) {
            segments.push_back(Segment::literal(std::move(literalText)));
            literalText.clear();
        }
        if (runCount > 0) resolveRun();
    };

    size_t i = 0;
    while (i < count) {
        const std::string_view character = characters[i];
        // The space is in the punctuation set, so each space becomes its own punctuation segment
        // and ends a run.
        if (punctuation.contains(std::string(character))) {
            closePending();
            segments.push_back(Segment::punctuation(std::string(character)));
            ++i;
            continue;
        }
        // ASCII characters gather into one literal and close any open Hanzi run first.
        if (firstScalar(character) < 0x80) {
            if (runCount > 0) closePending();
            literalText += character;
            ++i;
            continue;
        }
        // The user's lexicon is tried before dictionary phrases, so its words win at the same
        // position.
        if (auto match = customLexicon_->longestMatch(characters, i)) {
            closePending();
            emitLexiconHit(match->tokens, segments);
            i += static_cast<size_t>(match->length);
            continue;
        }
        if (const auto phrase = dict_->phrases().longestMatch(characters, i, 2, window)) {
            closePending();
            appendPinyin(phrase->readings.strings(), i, phrase->length);
            i += phrase->length;
            continue;
        }
        // A character matched nowhere joins the open run, which resolveRun reads later.
        if (runCount == 0) runStart = i;
        ++runCount;
        ++i;
    }
    closePending();
    return result;
}

// Consecutive tokens of the same kind are grouped while their order is kept. For example, zhong1,
// @X and guo2 give a syllables segment, then a literal segment, then another syllables segment.
// Bopomofo becomes literal text, which phonemize outputs verbatim.
void MandarinG2P::emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens,
                                 std::vector<Segment>& segments) {
    std::vector<Syllable> pendingSyllables;
    std::string pendingText;
    for (const auto& token : tokens) {
        if (token.kind == MandarinCustomLexicon::Token::Kind::bopomofo) {
            if (!pendingSyllables.empty()) segments.push_back(Segment::syllables(std::exchange(pendingSyllables, {})));
            pendingText += token.bopomofoText;
        } else {
            if (!pendingText.empty()) segments.push_back(Segment::literal(std::exchange(pendingText, {})));
            pendingSyllables.push_back(token.syllableValue);
        }
    }
    if (!pendingSyllables.empty()) segments.push_back(Segment::syllables(std::move(pendingSyllables)));
    if (!pendingText.empty()) segments.push_back(Segment::literal(std::move(pendingText)));
}

}  // namespace tessaro
