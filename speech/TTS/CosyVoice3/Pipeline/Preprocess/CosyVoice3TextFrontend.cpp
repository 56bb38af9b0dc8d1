/*
 * Links the tokenizer to the embedding tables. assemble encodes both texts and requires the
 * end-of-prompt id in one of them. It then concatenates the ids, has the embeddings build the
 * prefill rows and checks that the row count fits the prefill length.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextFrontend.h"

#include <algorithm>
#include <string>

#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

CosyVoice3TextFrontend::CosyVoice3TextFrontend(Qwen2BpeTokenizer tokenizer, CosyVoice3TextEmbeddings embeddings)
    : tokenizer_(std::move(tokenizer)), embeddings_(std::move(embeddings)) {}

CosyVoice3TextFrontend::Assembled CosyVoice3TextFrontend::assemble(std::string_view promptText,
                                                                   std::string_view ttsText,
                                                                   const std::vector<int32_t>& promptSpeechIds) const {
    // Each text is encoded on its own, so a special token is recognised in either.
    std::vector<int32_t> textTokenIds = tokenizer_.encode(promptText);
    const std::vector<int32_t> ttsIds = tokenizer_.encode(ttsText);
    const auto holdsEndOfPrompt = [](const std::vector<int32_t>& ids) {
        return std::find(ids.begin(), ids.end(), endOfPromptTokenId) != ids.end();
    };
    // The marker is looked for among ids, not characters, so it counts only when the tokenizer
    // matched it as a special token.
    if (!holdsEndOfPrompt(textTokenIds) && !holdsEndOfPrompt(ttsIds)) {
        throw CosyVoice3Error::invalidShape("<|endofprompt|> (id 151646) not present in promptText or ttsText");
    }
    textTokenIds.insert(textTokenIds.end(), ttsIds.begin(), ttsIds.end());
    auto [embeds, tPre] = embeddings_.assembleLmInput(textTokenIds, promptSpeechIds, CosyVoice3Constants::sosId,
                                                      CosyVoice3Constants::taskId);
    // The length check follows assembly, so an id outside its table is reported before an overlong
    // prefill.
    if (tPre > CosyVoice3Constants::prefillLength) {
        throw CosyVoice3Error::invalidShape("assembled T_pre=" + std::to_string(tPre) + " exceeds LLM-Prefill length " +
                                            std::to_string(CosyVoice3Constants::prefillLength));
    }
    // The returned ids hold only the text tokens, prompt first; the sos and task rows are not
    // among them.
    return {std::move(embeds), tPre, std::move(textTokenIds)};
}

}  // namespace tessaro
