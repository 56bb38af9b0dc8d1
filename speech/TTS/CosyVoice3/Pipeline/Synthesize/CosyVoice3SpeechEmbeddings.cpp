/*
 * Opens a safetensors file, checks its speech_embedding tensor, then builds an EmbeddingTable over
 * it and copies single float16 rows into float32 arrays. file_ is declared before table_, so the
 * file is open before table_ is built from the checked file. embedding allocates a fresh array and
 * fills it through copyEmbedding, which checks the target array and passes its data pointer and
 * last-axis stride to the table.
 */
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3SpeechEmbeddings.h"

#include <string>

#include "platform/ml/MultiArray.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

namespace tessaro {

namespace {

const std::string speechTableName = "speech_embedding";

// Checks the table's presence, type, rank and width before its rows are taken.
const SafetensorsFile& checkedSpeechTable(const SafetensorsFile& file) {
    // The table name is shared by these checks and the table, so both refer to the same tensor.
    if (!file.tensors().contains(speechTableName)) throw CosyVoice3Error::embeddingTableMissing(speechTableName);
    const auto& tensor = file.info(speechTableName);
    if (tensor.dtype != SafetensorsFile::DType::f16 || tensor.shape.size() != 2) {
        throw CosyVoice3Error::invalidShape(speechTableName + " expects [vocab, 896] fp16, got shape=" +
                                            describeShape(tensor.shape) + " dtype=" +
                                            std::string(SafetensorsFile::rawValue(tensor.dtype)));
    }
    // Only the width is checked against embedDim; the row count is whatever the file holds, and
    // numTokens reports it.
    if (tensor.shape[1] != CosyVoice3Constants::embedDim) {
        throw CosyVoice3Error::invalidShape(speechTableName + " dim=" + std::to_string(tensor.shape[1]) +
                                            " does not match CosyVoice3 embedDim=" +
                                            std::to_string(CosyVoice3Constants::embedDim));
    }
    // Returning the file lets the check run inside table_'s initializer.
    return file;
}

}  // namespace

CosyVoice3SpeechEmbeddings::CosyVoice3SpeechEmbeddings(const std::filesystem::path& url)
    : file_(url), table_(checkedSpeechTable(file_), speechTableName) {}

platform::ml::MultiArray CosyVoice3SpeechEmbeddings::embedding(int32_t tokenId) const {
    platform::ml::MultiArray array({1, 1, embedDim()}, platform::ml::MultiArrayDataType::float32);
    copyEmbedding(tokenId, array);
    return array;
}

void CosyVoice3SpeechEmbeddings::copyEmbedding(int32_t tokenId, platform::ml::MultiArray& into) const {
    if (into.dataType() != platform::ml::MultiArrayDataType::float32) {
        throw CosyVoice3Error::invalidShape(std::string("copyEmbedding expects a float32 array, got ") +
                                            platform::ml::dataTypeName(into.dataType()));
    }
    // Only the last axis is checked; the row is always written from the start of the array's
    // storage.
    if (into.shape().back() < embedDim()) {
        throw CosyVoice3Error::invalidShape("copyEmbedding expects at least " + std::to_string(embedDim()) +
                                            " values on the last axis, got shape=" + describeShape(into.shape()));
    }
    // A rank-0 array has no strides, so the row is written densely. For a dense [1, 1, embedDim]
    // array the last stride is 1, and the row fills elements 0 through embedDim - 1.
    const int64_t stride = into.strides().empty() ? 1 : into.strides().back();
    table_.copyRow(tokenId, "speech", into.data<float>(), stride);
}

}  // namespace tessaro
