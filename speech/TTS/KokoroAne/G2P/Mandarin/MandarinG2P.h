#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.h"

namespace tessaro {

class MandarinG2pwModel;

// Mandarin text to the phoneme string of the Kokoro Mandarin model: numbers read out, text
// normalized, cut by the custom lexicon, the phrase dictionary and the HMM, polyphones chosen by
// g2pW, then erhua, tone sandhi and bopomofo spelling. A value: copies share the immutable
// dictionary, HMM and g2pW model, so copying is cheap; one value may be read from any thread.
class MandarinG2P {
public:
    // One element of the segment list.
    struct Segment {
        enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };

        // keepsTone: one flag per character, or none when no character is a 一 read from digits
        // that keeps tone 1.
        static Segment pinyin(std::vector<std::string> readings, std::vector<std::string> characters,
                              std::vector<bool> keepsTone = {});
        static Segment syllables(std::vector<MandarinPinyinNormalizer::Syllable> syllables);
        static Segment punctuation(std::string text) { return verbatim(Kind::punctuation, std::move(text)); }
        static Segment literal(std::string text) { return verbatim(Kind::literal, std::move(text)); }
        static Segment bopomofoOverride(std::string text) { return verbatim(Kind::bopomofoOverride, std::move(text)); }

        Kind kind = Kind::literal;
        // pinyin: one tone-marked reading per character, the number of characters covered and
        // those characters (which tell an "er" read from 儿 from any other), and which of them
        // are a 一 read from digits that keeps tone 1 (empty: none).
        std::vector<std::string> readings;
        int64_t hanziCount = 0;
        std::vector<std::string> characters;
        std::vector<bool> keepsTone;
        // syllables: already parsed (custom lexicon).
        std::vector<MandarinPinyinNormalizer::Syllable> syllableList;
        // punctuation, literal and bopomofoOverride: copied verbatim.
        std::string text;

        bool operator==(const Segment&) const = default;

    private:
        static Segment verbatim(Kind kind, std::string text);
    };

    struct PolyphoneTarget {
        int64_t segmentIdx = 0;  // the one-character pinyin segment holding the character
        int64_t charPos = 0;     // the character's index in the normalized text

        bool operator==(const PolyphoneTarget&) const = default;
    };

    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;  // in text order
    };

    // The custom lexicon starts empty. A null g2pw means the first dictionary reading always.
    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    // No HMM segmenter, no g2pW.
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // The phoneme text of the input. Throws KokoroAneError.inputProcessingFailed when the text is
    // empty after normalization or yields nothing; a failing g2pW call only logs a warning (a
    // cancelled one is thrown). Waits for the g2pW model when it has targets.
    std::string phonemize(std::string_view text) const;

    // True when a scalar lies in U+4E00...U+9FFF or U+3400...U+4DBF.
    static bool looksLikeHanzi(std::string_view text);

    const MandarinPinyinDict& dict() const noexcept { return *dict_; }
    // Null when the pipeline has no HMM segmenter; valid as long as this value or a copy lives.
    const MandarinJiebaHmm* jiebaHmm() const noexcept { return jiebaHmm_.get(); }
    const std::shared_ptr<MandarinG2pwModel>& g2pw() const noexcept { return g2pw_; }
    const MandarinCustomLexicon& customLexicon() const noexcept { return *customLexicon_; }
    // Takes effect for requests that start afterwards on this value.
    void setCustomLexicon(MandarinCustomLexicon lexicon);

private:
    // White space collapsed to one blank and full-width punctuation made ASCII, over the number
    // reading; its marks of a 一 that keeps tone 1 move with the text.
    static MandarinNumberNormalizer::Reading normalizeText(const MandarinNumberNormalizer::Reading& numbers);
    // keepsTone: one flag per character.
    SegmentResult segment(const std::vector<std::string_view>& chars, const std::vector<bool>& keepsTone) const;
    static void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, std::vector<Segment>& segments);

    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    std::shared_ptr<const MandarinCustomLexicon> customLexicon_;
};

}  // namespace tessaro
