/*
 * Opens a safetensors file of text and speech embedding tables and builds the LLM's prefill rows
 * from them. The members initialise in declaration order: file_, then text_, then speech_.
 * checkedRuntimeTables runs inside text_'s initializer, so every table check is done before either
 * EmbeddingTable is built. assembleLmInput allocates a new [1, tPre, embedDim] float array and
 * fills one row per position, in a fixed order.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextEmbeddings.h"

#include <string>

#include "platform/ml/MultiArray.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace {

const std::string textTableName = "text_embedding";
const std::string runtimeSpeechTableName = "speech_embedding";

void requireFloatMatrix(const SafetensorsFile& file, const std::string& name) {
    const auto& tensor = file.info(name);
    if (tensor.dtype != SafetensorsFile::DType::f32 || tensor.shape.size() != 2) {
        // Only the dtype and rank are checked here; the widths are compared after both tables
        // pass.
        throw CosyVoice3Error::invalidShape(name + " expects [vocab, 896] fp32, got shape=" +
                                            describeShape(tensor.shape) + " dtype=" +
                                            std::string(SafetensorsFile::rawValue(tensor.dtype)));
    }
}

// The checks that come before the tables' rows are taken, in their order.
const SafetensorsFile& checkedRuntimeTables(const SafetensorsFile& file) {
    // Presence of both tables is checked first, so a file lacking speech_embedding reports
    // embeddingTableMissing even when text_embedding also has a wrong dtype.
    for (const auto* name : {&textTableName, &runtimeSpeechTableName}) {
        if (!file.tensors().contains(*name)) throw CosyVoice3Error::embeddingTableMissing(*name);
    }
    requireFloatMatrix(file, textTableName);
    requireFloatMatrix(file, runtimeSpeechTableName);
    const int64_t textWidth = file.info(textTableName).shape[1];
    const int64_t speechWidth = file.info(runtimeSpeechTableName).shape[1];
    // The widths are compared to each other before either is compared to the constant, so a
    // mismatched pair reports that first.
    if (textWidth != speechWidth) {
        throw CosyVoice3Error::invalidShape("text_embedding dim=" + std::to_string(textWidth) +
                                            " != speech_embedding dim=" + std::to_string(speechWidth));
    }
    if (textWidth != CosyVoice3Constants::embedDim) {
        throw CosyVoice3Error::invalidShape("embed_dim=" + std::to_string(textWidth) +
                                            " does not match CosyVoice3Constants.embedDim=" +
                                            std::to_string(CosyVoice3Constants::embedDim));
    }
    return file;
}

}  // namespace

// checkedRuntimeTables returns the same file it was given, which lets the checks run inside the
// initializer list.
CosyVoice3TextEmbeddings::CosyVoice3TextEmbeddings(const std::filesystem::path& url)
    : file_(url),
      text_(checkedRuntimeTables(file_), textTableName),
      speech_(file_, runtimeSpeechTableName) {}

std::pair<platform::ml::MultiArray, int64_t> CosyVoice3TextEmbeddings::assembleLmInput(
    const std::vector<int32_t>& textTokenIds, const std::vector<int32_t>& promptSpeechIds, int32_t sos,
    int32_t taskId) const {
    const auto tPre = static_cast<int64_t>(textTokenIds.size() + 2 + promptSpeechIds.size());
    platform::ml::MultiArray embeds({1, tPre, embedDim()}, platform::ml::MultiArrayDataType::float32);
    // Rows are written through the array's strides rather than assuming a packed layout: row r
    // starts at r * strides[1], and element j of it sits j * strides[2] further on.
    const int64_t rowStride = embeds.strides()[1];
    const int64_t elementStride = embeds.strides()[2];
    float* rows = embeds.data<float>();
    int64_t row = 0;
    // row++ advances after each copy, so rows fill in call order. For example, 3 text ids and 4
    // prompt ids give tPre = 9: row 0 is sos, rows 1 to 3 are text, row 4 is taskId and rows 5 to
    // 8 are the prompt.
    const auto copySpeech = [&](int32_t id) { speech_.copyRow(id, "speech", rows + row++ * rowStride, elementStride); };
    copySpeech(sos);
    for (const int32_t id : textTokenIds) text_.copyRow(id, "text", rows + row++ * rowStride, elementStride);
    copySpeech(taskId);
    for (const int32_t id : promptSpeechIds) copySpeech(id);
    return {std::move(embeds), tPre};
}

}  // namespace tessaro
