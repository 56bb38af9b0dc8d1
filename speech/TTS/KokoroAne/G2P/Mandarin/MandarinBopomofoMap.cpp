/*
 * Spells one pinyin syllable in the model's symbols. The base is first rewritten from its y/w
 * spelling into lookup form, then split into the first matching initial and the rest as final. The
 * final is then adjusted for the sibilant "i", for u after j, q and x, and for the short forms ui,
 * un and iu. Each part is looked up in the static tables, and the erhua symbol and a tone digit
 * are appended. The tables are function-local statics built on first call, and callers that
 * validate or pass through punctuation read allowedPunctuation.
 */
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.h"

#include <array>

namespace tessaro {
namespace {

// Two-letter initials first, so "zh" is never read as "z".
constexpr std::array<std::string_view, 21> initialSearchOrder = {
    "zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x", "r", "z", "c", "s",
};

// Spellings with y and w written for a syllable without initial.
std::string normalizePinyinForLookup(std::string_view base) {
    // Only a whole base matches, so "yuan" becomes "van" while "zhong" comes back unchanged.
    static const std::unordered_map<std::string_view, std::string_view> lookupForms = {
        {"yi", "i"}, {"ya", "ia"}, {"ye", "ie"}, {"yao", "iao"}, {"you", "iou"}, {"yan", "ian"},
        {"yin", "in"}, {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"},
        {"wu", "u"}, {"wa", "ua"}, {"wo", "uo"}, {"wai", "uai"}, {"wei", "uei"}, {"wan", "uan"},
        {"wen", "uen"}, {"wang", "uang"}, {"weng", "ueng"},
        {"yu", "v"}, {"yue", "ve"}, {"yuan", "van"}, {"yun", "vn"},
    };
    const auto found = lookupForms.find(base);
    return std::string(found == lookupForms.end() ? base : found->second);
}

// The "i" after the sibilants is a vowel of its own: ㄭ after z, c, s, and 十 after zh, ch, sh, r.
void sibilantIFix(std::string_view initial, std::string& final) {
    // Only a bare "i" final changes: "zhi" splits into "zh" and "i" and becomes "zh" with "iii",
    // while "zhin" keeps its final.
    if (final != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") final = "ii";
    else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
}

}  // namespace

// The keys are the same 21 strings as initialSearchOrder, so the at() call in encode finds every
// initial that the search matched.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
    static const std::unordered_map<std::string, std::string> initials = {
        {"b", "\u3105"}, {"p", "\u3106"}, {"m", "\u3107"}, {"f", "\u3108"}, {"d", "\u3109"},
        {"t", "\u310A"}, {"n", "\u310B"}, {"l", "\u310C"}, {"g", "\u310D"}, {"k", "\u310E"},
        {"h", "\u310F"}, {"j", "\u3110"}, {"q", "\u3111"}, {"x", "\u3112"}, {"zh", "\u3113"},
        {"ch", "\u3114"}, {"sh", "\u3115"}, {"r", "\u3116"}, {"z", "\u3117"}, {"c", "\u3118"},
        {"s", "\u3119"},
    };
    return initials;
}

// The "ii" and "iii" keys are reached only through sibilantIFix, and the keys starting with "v"
// only through normalizePinyinForLookup or the j/q/x rewrite in encode.
const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
    static const std::unordered_map<std::string, std::string> finals = {
        {"a", "\u311A"}, {"o", "\u311B"}, {"e", "\u311C"}, {"ie", "\u311D"}, {"ai", "\u311E"},
        {"ei", "\u311F"}, {"ao", "\u3120"}, {"ou", "\u3121"}, {"an", "\u3122"}, {"en", "\u3123"},
        {"ang", "\u3124"}, {"eng", "\u3125"}, {"er", "\u3126"}, {"i", "\u3127"}, {"u", "\u3128"},
        {"v", "\u3129"}, {"ii", "\u312D"}, {"iii", "十"}, {"ve", "月"},
        {"ia", "压"}, {"ian", "言"}, {"iang", "阳"}, {"iao", "要"}, {"in", "阴"}, {"ing", "应"},
        {"iong", "用"}, {"iou", "又"}, {"ong", "中"}, {"ua", "穵"}, {"uai", "外"}, {"uan", "万"},
        {"uang", "王"}, {"uei", "为"}, {"uen", "文"}, {"ueng", "瓮"}, {"uo", "我"}, {"van", "元"},
        {"vn", "云"},
    };
    return finals;
}

// The set has 15 entries, including the plain space.
const std::unordered_set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::unordered_set<std::string> punctuation = {
        ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " ",
    };
    return punctuation;
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int64_t tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    // For example, "yue" becomes "ve" and "wei" becomes "uei" before the initial is searched.
    const std::string lookup = normalizePinyinForLookup(syllable);

    std::string_view initial;
    // The first prefix in the order wins. A base starting with no listed letter, such as "a" or
    // "er", keeps an empty initial, and the whole base becomes its final.
    for (const std::string_view candidate : initialSearchOrder) {
        if (lookup.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final = lookup.substr(initial.size());
    sibilantIFix(initial, final);
    // Only the first letter changes: "ju" gives "v", "xuan" gives "van" and "que" gives "ve".
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';

    std::string symbols;
    if (!initial.empty()) {
        // These short spellings appear only after an initial: "gui" gives "uei", "dun" gives "uen"
        // and "liu" gives "iou".
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
        symbols += initialMap().at(std::string(initial));
    }
    if (!final.empty()) {
        const auto found = finalMap().find(final);
        // A final missing from the table rejects the whole syllable. For example, "ng" splits into
        // "n" and "g", and "g" has no symbol.
        if (found == finalMap().end()) return std::nullopt;
        symbols += found->second;
    }
    if (erhua) symbols += finalMap().at("er");
    // A tone of 1 to 5 becomes the digits '1' to '5'. A tone of 0 or 6 adds nothing.
    if (tone >= 1 && tone <= 5) symbols += static_cast<char>('0' + tone);
    if (symbols.empty()) return std::nullopt;
    return symbols;
}

}  // namespace tessaro
