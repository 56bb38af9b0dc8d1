/*
 * Builds synthetic Qwen3 ASR model sets for tests. It provides an encoder engine whose features
 * carry window and frame numbers, a stateful decoder engine that replays a scripted list of
 * winning tokens, a half-precision embedding table file with optional malformed shapes, and a
 * vocabulary. writeQwen3ModelSet registers both engine kinds, then writes the bundles, the table
 * and vocab.json into a folder. publishQwen3Repository writes a set into staging and serves every
 * file from the fake repository service. The decoder keeps its counters in the state object, so
 * each state from makeState tracks its own sequence of calls.
 */
#include "tests/support/qwen3/Qwen3Bundles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/ml/Float16.h"
#include "platform/ml/ModelBackend.h"
#include "platform/ml/MultiArray.h"
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"
#include "speech/ModelNames.h"
#include "tests/support/Files.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetRepository.h"

namespace tessaro::testing::qwen3 {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::ModelEngine;
using platform::ml::ModelEngineState;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using platform::ml::PredictionOptions;

namespace {

// Bundle base names; writeQwen3ModelSet appends ".mlmodelc" or ".mlpackage".
constexpr const char* qwen3EncoderBundle = "qwen3_asr_audio_encoder_v2";
constexpr const char* qwen3DecoderBundle = "qwen3_asr_decoder_stateful";

class Qwen3SyntheticEncoder final : public ModelEngine {
public:
    // "frames" must be present, since it is read with at; it fixes the frame count of every
    // window.
    explicit Qwen3SyntheticEncoder(const Json& parameters) : frames_(parameters.at("frames").get<int64_t>()) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState*) const override {
        requireArrayInput(input, "mel_input");
        // calls_ counts predictions on this engine across threads, so the nth call's features
        // carry window n, starting at 0.
        const int64_t window = calls_.fetch_add(1);
        const int64_t width = Qwen3AsrConfig::encoderOutputDim;
        MultiArray features({1, frames_, width}, MultiArrayDataType::float32);
        float* data = features.data<float>();
        // Every column of frame i holds the same value, e.g. window 2, frame 3 gives 2 × 100 + 3 +
        // 1 = 204.
        for (int64_t i = 0; i < frames_; ++i) std::fill_n(data + i * width, width, qwen3FeatureValue(window, i));
        return {{"audio_features", features}};
    }

private:
    int64_t frames_;
    mutable std::atomic<int64_t> calls_{0};
};

class Qwen3SyntheticDecoder final : public ModelEngine {
public:
    // Counts the positions covered so far and the predictions made, so separate states replay the
    // script independently.
    struct State final : ModelEngineState {
        int64_t positions = 0;
        size_t calls = 0;
    };

    // "winners" lists the token that wins each successive call; "logitCount" is the width of the
    // logits.
    explicit Qwen3SyntheticDecoder(const Json& parameters)
        : winners_(parameters.at("winners").get<std::vector<int64_t>>()),
          logitCount_(parameters.at("logitCount").get<int64_t>()) {}

    DictionaryFeatureProvider predict(const FeatureProvider& input, const PredictionOptions&,
                                      ModelEngineState* engineState) const override {
        auto* state = dynamic_cast<State*>(engineState);
        // A call without a state created by makeState is rejected.
        if (state == nullptr) throw std::runtime_error("the decoder needs its state");
        const MultiArray hidden = requireArrayInput(input, "hidden_states");
        const MultiArray mask = requireArrayInput(input, "attention_mask");
        requireArrayInput(input, "position_cos");
        requireArrayInput(input, "position_sin");
        // rows is dimension 1 of hidden_states: the positions this call adds.
        const int64_t rows = hidden.shape().at(1);
        // The mask must span every position already held plus the new rows, e.g. a 10-row first
        // call and then a 1-row call need mask widths 10 and 11.
        if (mask.shape().back() != state->positions + rows) {
            throw std::runtime_error("mask covers " + std::to_string(mask.shape().back()) + " positions, state holds " +
                                     std::to_string(state->positions + rows));
        }
        state->positions += rows;
        // Once the list runs out, each further call picks imEndTokenId.
        const int64_t winner =
            state->calls < winners_.size() ? winners_[state->calls] : Qwen3AsrConfig::imEndTokenId;
        ++state->calls;
        MultiArray logits({1, 1, logitCount_}, MultiArrayDataType::float32);
        std::fill_n(logits.data<float>(), logitCount_, 0.0f);
        // The winner gets logit 1 against zeros elsewhere; an id outside [0, logitCount) leaves
        // every logit at 0.
        if (winner >= 0 && winner < logitCount_) logits.setValue(winner, 1.0);
        return {{"logits", logits}};
    }

    std::unique_ptr<ModelEngineState> makeState() const override { return std::make_unique<State>(); }

private:
    std::vector<int64_t> winners_;
    int64_t logitCount_;
};

void registerQwen3Kinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& backend = SyntheticBackend::install();
        backend.registerKind("qwen3Encoder", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<Qwen3SyntheticEncoder>(request.parameters);
        });
        backend.registerKind("qwen3Decoder", [](const platform::ml::ModelLoadRequest& request) {
            return std::make_unique<Qwen3SyntheticDecoder>(request.parameters);
        });
    });
    SyntheticBackend::install();
}

// Special token ids plus every test vocabulary id. imEndTokenId appears in both lists, which only
// rewrites the same row.
std::vector<int64_t> qwen3TableRows() {
    using C = Qwen3AsrConfig;
    std::vector<int64_t> rows = {C::imStartTokenId, C::imEndTokenId,  C::systemTokenId,     C::userTokenId,
                                 C::assistantTokenId, C::newlineTokenId, C::audioStartTokenId, C::audioEndTokenId,
                                 C::audioTokenId};
    for (const auto& [piece, id] : qwen3TestVocabulary()) rows.push_back(id);
    return rows;
}

void qwen3WriteAt(int descriptor, const void* bytes, size_t count, off_t offset) {
    // A short write counts as a failure, as does an error return.
    if (::pwrite(descriptor, bytes, count, offset) != static_cast<ssize_t>(count)) {
        throw std::runtime_error("cannot write the embedding table");
    }
}

}  // namespace

// Window w, frame f gives w × 100 + f + 1, so values are never 0 and stay distinct while windows
// have under 100 frames.
float qwen3FeatureValue(int64_t window, int64_t frame) { return static_cast<float>(window * 100 + frame + 1); }

// e.g. token 5, column 3 gives 1 + 3/256; rows repeat every four ids.
float qwen3TableValue(int64_t tokenId, int64_t column) {
    // Exact in half precision: below 8, in steps of 1/256.
    return static_cast<float>(tokenId % 4) + static_cast<float>(column) / 256.0f;
}

// Built on first use and kept for the process; the same map feeds vocab.json and the table rows
// written.
const std::map<std::string, int64_t>& qwen3TestVocabulary() {
    static const std::map<std::string, int64_t> vocabulary = {
        {"\xC4\xA0hello", helloId},  // U+0120 stands for the space byte
        {"\xC4\xA0world", worldId},
        {"\xC3\x83", eAcuteLeadId},   // U+00C3 is the byte 0xC3
        {"\xC2\xA9", eAcuteTrailId},  // U+00A9 is the byte 0xA9
        {"<asr_text>", markerId},
        {"<|im_end|>", Qwen3AsrConfig::imEndTokenId},
    };
    return vocabulary;
}

void writeQwen3EmbeddingTable(const fs::path& path, EmbeddingTableShape shape) {
    fs::create_directories(path.parent_path());
    // O_TRUNC drops any earlier contents; the final length is set afterwards with ftruncate.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0) throw std::runtime_error("cannot create " + path.string());
    const int64_t width = Qwen3AsrConfig::hiddenSize;
    // A header of two uint32 values (rows, width), then vocabSize rows of width half-precision
    // values at 2 bytes each; e.g. width 4 would give 8 + vocabSize × 8 bytes.
    const int64_t fullBytes = 8 + Qwen3AsrConfig::vocabSize * width * 2;
    // vocabularyOneBelow lowers only the row count in the header; the body keeps its full size.
    const uint32_t header[2] = {
        static_cast<uint32_t>(Qwen3AsrConfig::vocabSize - (shape == EmbeddingTableShape::vocabularyOneBelow ? 1 : 0)),
        static_cast<uint32_t>(width)};
    off_t length = fullBytes;
    // sevenBytes writes the header minus its last byte and nothing else, leaving a 7-byte file.
    if (shape == EmbeddingTableShape::sevenBytes) {
        qwen3WriteAt(descriptor, header, 7, 0);
        length = 7;
    } else {
        qwen3WriteAt(descriptor, header, sizeof header, 0);
        // With the length one byte short, the size check below skips only a row for the last id,
        // the one row that would end past it.
        if (shape == EmbeddingTableShape::oneByteShort) length = fullBytes - 1;
        std::vector<platform::ml::Float16> row(static_cast<size_t>(width));
        for (const int64_t id : qwen3TableRows()) {
            for (int64_t j = 0; j < width; ++j) row[static_cast<size_t>(j)] = platform::ml::toFloat16(qwen3TableValue(id, j));
            // Row id starts 8 + id × width × 2 bytes in, e.g. id 3 with width 4 starts at byte 32.
            const off_t offset = 8 + id * width * 2;
            if (offset + width * 2 <= length) qwen3WriteAt(descriptor, row.data(), row.size() * 2, offset);
        }
    }
    // ftruncate sets the final length and zero-fills every row never written; the descriptor is
    // closed before any throw.
    const bool truncated = ::ftruncate(descriptor, length) == 0;
    ::close(descriptor);
    if (!truncated) throw std::runtime_error("cannot size " + path.string());
}

fs::path writeQwen3ModelSet(const fs::path& folder, const Qwen3BundleOptions& options) {
    registerQwen3Kinds();
    // asPackages picks both the extension and the matching writer.
    const std::string extension = options.asPackages ? ".mlpackage" : ".mlmodelc";
    const auto write = [&](const std::string& name, SyntheticModelDefinition definition) {
        // Per-bundle parameters are looked up by the full file name, extension included.
        definition.parameters = withBundleParameters(definition.parameters, options.bundleParameters, name + extension);
        if (options.asPackages) {
            writeSyntheticPackage(folder, name + extension, definition);
        } else {
            writeSyntheticBundle(folder, name + extension, definition);
        }
    };
    // The encoder kind comes from options.encoderKind, so a test can choose another registered
    // kind; its only parameter is the frame count per window.
    write(qwen3EncoderBundle, {options.encoderKind, modelDescription({anyShapeArray("mel_input")}, {anyShapeArray("audio_features")}),
                               Json{{"frames", options.encoderFramesPerWindow}}});
    write(qwen3DecoderBundle,
          {"qwen3Decoder",
           modelDescription({anyShapeArray("hidden_states"), anyShapeArray("position_cos"),
                             anyShapeArray("position_sin"), anyShapeArray("attention_mask")},
                            {anyShapeArray("logits")}),
           Json{{"winners", options.decoderWinners}, {"logitCount", options.logitCount}}});
    if (options.writeTable) writeQwen3EmbeddingTable(folder / ModelNames::Qwen3ASR::embeddingsFile, options.table);
    // An empty vocabularyJson writes the test vocabulary as JSON; otherwise the given text is
    // written as is.
    writeFileContents(folder / "vocab.json", options.vocabularyJson.empty()
                                                 ? platform::foundation::writeJson(Json(qwen3TestVocabulary()))
                                                 : options.vocabularyJson);
    return folder;
}

FakeRepository& publishQwen3Repository(FakeRepositoryService& service, const fs::path& staging,
                                       Qwen3AsrVariant variant) {
    const Repo repository = repo(variant);
    Qwen3BundleOptions options;
    // The full table is not generated. A short text file is written at its path instead, so the
    // served set still lists that name.
    options.writeTable = false;
    const fs::path folder = writeQwen3ModelSet(staging / repository.folderName(), options);
    writeFileContents(folder / ModelNames::Qwen3ASR::embeddingsFile, "table stand-in");
    FakeRepository& served = service.repository(repository.remotePath());
    // Files go under the variant's subPath when it has one, and at the repository root otherwise.
    parakeet::addFolderToRepository(served, folder, repository.subPath().value_or(""));
    served.publish();
    return served;
}

}  // namespace tessaro::testing::qwen3
