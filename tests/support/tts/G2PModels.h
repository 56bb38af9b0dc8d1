#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Json.h"

// Synthetic grapheme-to-phoneme model pairs that copy their input, as the G2P loaders read them.
// Both load only with the CPU-only compute units, so every use shows how they were loaded.
//
// English pair ("G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"):
//  encoder  "input_ids" [1, L] -> "encoder_hidden_states": the same ids
//  decoder  at step T (T decoder ids) emits the script's phoneme id for the word's T-th grapheme
//           (the ids between the first and the last one the encoder saw; an id without a script
//           entry is emitted as it is), then the end token. It fails unless "position_ids" is
//           i + 2 at position i and "causal_mask" is -10000 above the diagonal and 0 elsewhere.
//           "logits" [1, T, width]: 1 at the winner in row T - 1, 0 elsewhere.
// Multilingual pair ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"):
//  encoder  "input_ids", "attention_mask" [1, n] (all 1) -> "last_hidden_state": the ids
//  decoder  echoes the ids after the language tag's ">: " (each a byte + 3), then 1.
//           "logits" [1, T, 259].
namespace tessaro::testing::tts {

enum class G2PEnding {
    afterWord,  // the end token once the word is spelled out
    first,      // the end token at the first step
    never,      // the filler id for ever after the word
};

struct EnglishG2PModelOptions {
    // Written as "g2p_vocab.json"; null writes no vocabulary file.
    platform::foundation::Json vocabulary = defaultVocabulary();
    std::map<int32_t, int32_t> script = defaultScript();  // grapheme id -> phoneme id
    int32_t eosTokenId = 2;
    G2PEnding ending = G2PEnding::afterWord;
    int32_t fillerId = 20;
    int64_t logitWidth = 40;
    // Rows of "logits" regardless of T: a shape that does not hold row T - 1 for longer prefixes.
    std::optional<int64_t> logitRows;
    bool writeModels = true;
    // Extra synthetic-backend parameters per bundle file name ("failPrediction", "record", ...).
    std::map<std::string, platform::foundation::Json> bundleParameters;

    // Graphemes a 10, b 11, c 12, h 13, s 15, z 16 and the two-character key "ch" 14; phonemes
    // 20 "æ", 21 "b", 22 "k", 23 "h", "+7" "ʃ", "x8" "z" (ignored), 24 "ɪ"; no special ids.
    static platform::foundation::Json defaultVocabulary();
    // a -> 20, b -> 21, c -> 22, h -> 23, s -> 7, z -> 8 (8 has no phoneme).
    static std::map<int32_t, int32_t> defaultScript();
};

struct MultilingualG2PModelOptions {
    G2PEnding ending = G2PEnding::afterWord;
    uint8_t fillerByte = 'a';
    // Bytes the decoder emits (each + 3) instead of echoing the word.
    std::optional<std::vector<uint8_t>> outputBytes;
    std::map<std::string, platform::foundation::Json> bundleParameters;
};

// What the word-scripted English pair does for one word: pronounce it with the tokens, give
// nothing, or fail its prediction.
struct G2PWordScript {
    enum class Outcome { tokens, nothing, failure };
    Outcome outcome = Outcome::tokens;
    std::vector<std::string> tokens;

    static G2PWordScript pronounced(std::vector<std::string> tokens) { return {Outcome::tokens, std::move(tokens)}; }
    static G2PWordScript nothing() { return {Outcome::nothing, {}}; }
    static G2PWordScript failure() { return {Outcome::failure, {}}; }
};

// The English pair with a vocabulary of the scripted words' characters and tokens; a word that is
// not scripted decodes to nothing. The decoder's failure message is "scripted failure".
void writeScriptedEnglishG2PModels(const std::filesystem::path& folder,
                                   const std::map<std::string, G2PWordScript>& words);

// Write the pair (and for English the vocabulary) into the folder, replacing what is there.
void writeEnglishG2PModels(const std::filesystem::path& folder, const EnglishG2PModelOptions& options = {});
void writeMultilingualG2PModels(const std::filesystem::path& folder, const MultilingualG2PModelOptions& options = {});

}  // namespace tessaro::testing::tts
