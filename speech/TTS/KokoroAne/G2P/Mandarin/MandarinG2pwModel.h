#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "speech/Shared/Error.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"

namespace platform::ml {
class MultiArray;
}

namespace tessaro {

// Chooses among the readings of polyphonic characters with the g2pW classifier: one model call
// per decidable target, over one shared encoding of the whole text. Calls run one at a time.
class MandarinG2pwModel {
public:
    class InferenceError : public Error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(std::string name);
        static InferenceError shapeMismatch(std::string text);
        Kind kind() const noexcept { return kind_; }
        const std::string& text() const noexcept { return text_; }

    private:
        InferenceError(Kind kind, std::string description, std::string text);
        Kind kind_;
        std::string text_;
    };

    MandarinG2pwModel(platform::ml::Model model, MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                      int64_t maxLength);

    // Target position (an index into chars) to the chosen label; targets out of range, cut off
    // by the sequence length or not in the catalog are left out. Throws InferenceError or the
    // model's error on the first failing call, returning nothing then.
    std::map<int64_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                const std::vector<int64_t>& targets);

    const MandarinBertTokenizer& tokenizer() const noexcept { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }
    int64_t maxLength() const noexcept { return maxLength_; }

private:
    std::vector<float> runOne(const std::vector<int32_t>& inputIds, const std::vector<int32_t>& attentionMask,
                              const std::vector<int32_t>& tokenTypeIds, int64_t targetPosition) const;
    static platform::ml::MultiArray makeInt32Array(const std::vector<int32_t>& values, std::vector<int64_t> shape);
    static std::vector<float> flatten(const platform::ml::MultiArray& array);

    platform::ml::Model model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int64_t maxLength_;
    std::mutex mutex_;
};

}  // namespace tessaro
