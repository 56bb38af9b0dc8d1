/*
 * Holds the engine's fixed tables, each a function-local static built on first call and only read
 * afterwards.
 */
#include "speech/TTS/Kokoro/TtsConstants.h"

#include "platform/text/RegularExpression.h"

namespace tessaro {

const std::vector<std::string>& TtsConstants::availableVoices() {
    // Order matters: a numeric speaker id picks its voice by position in this list.
    static const std::vector<std::string> voices{
        "af_alloy",   "af_aoede",   "af_bella",    "af_heart",      "af_jessica",  "af_kore",     "af_nicole",
        "af_nova",    "af_river",   "af_sarah",    "af_sky",        "am_adam",     "am_echo",     "am_eric",
        "am_fenrir",  "am_liam",    "am_michael",  "am_onyx",       "am_puck",     "am_santa",    "bf_alice",
        "bf_emma",    "bf_isabella", "bf_lily",    "bm_daniel",     "bm_fable",    "bm_george",   "bm_lewis",
        "ef_dora",    "em_alex",    "em_santa",    "ff_siwis",      "hf_alpha",    "hf_beta",     "hm_omega",
        "hm_psi",     "if_sara",    "im_nicola",   "jf_alpha",      "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
        "jm_kumo",    "pf_dora",    "pm_alex",     "pm_santa",      "zf_xiaobei",  "zf_xiaoni",   "zf_xiaoxiao",
        "zf_xiaoyi",  "zm_yunjian", "zm_yunxi",    "zm_yunxia",     "zm_yunyang",
    };
    return voices;
}

const std::set<char32_t>& TtsConstants::delimiterCharacters() {
    // Matched by code point, so each delimiter is one Unicode scalar.
    static const std::set<char32_t> characters{U'(', U')', U'[', U']', U'{', U'}'};
    return characters;
}

const platform::text::RegularExpression& TtsConstants::whitespacePattern() {
    // A set, not the class escape: ICU keeps one backtracking state per repeated \s, and a long
    // run of blanks would exhaust them.
    static const platform::text::RegularExpression pattern("[\\s]+");
    return pattern;
}

}  // namespace tessaro
