/*
 * Loads the detection model and runs it one chunk at a time. The constructors either take a model
 * or load one through DownloadUtils and time the load; with skipModelLoading there is no model,
 * and every chunk call then throws notInitialized. processChunk pads a short chunk to 4096
 * samples. processUnifiedModel then fills three pooled arrays (context plus chunk, hidden state,
 * cell state) under predictionMutex_, predicts, and reads the probability and both 128-value
 * states back by name. The returned state carries the chunk's last samples as context for the next
 * call, and processAudioSamples threads it through a whole recording.
 */
#include "speech/VAD/VadManager.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/PCMBuffer.h"
#include "platform/foundation/TextFormat.h"
#include "platform/ml/MultiArrayDataType.h"
#include "platform/system/UserFolders.h"
#include "speech/ModelNames.h"
#include "speech/Repo.h"
#include "speech/VAD/VadError.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// The model's recurrent state: 128 values each for the hidden and the cell state.
constexpr int64_t vadStateLength = 128;
// The model's audio input is the previous chunk's context followed by one chunk, e.g. 64 + 4096 =
// 4160 values.
constexpr int64_t vadAudioInputLength = VadState::contextLength + vadChunkSize;

// Uses the steady clock, so changes to the wall clock do not distort the measured time.
double vadSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Lowercases only A to Z, byte by byte and independent of locale; every other byte, including
// non-ASCII UTF-8 bytes, is left unchanged.
std::string asciiLowercasedName(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// Copies at most `limit` values into a pooled float input, from `offset` on, as far as it reaches.
void copyIntoVadInput(const MultiArray& array, std::span<const float> values, int64_t offset, int64_t limit) {
    // Copies the smallest of three counts: the values given, the room left after offset, and
    // limit. A short state therefore fills only part of the array, e.g. a 100-value hidden state
    // fills 100 of 128 slots, and the rest keeps the zeros written by clearVadInput.
    const auto count = std::min({static_cast<int64_t>(values.size()), array.count() - offset, limit});
    std::copy_n(values.begin(), count, array.data<float>() + offset);
}

// The arrays are fetched by fixed keys and may still hold the previous prediction's inputs, so
// each one is zeroed before its copy.
void clearVadInput(const MultiArray& array) { std::fill_n(array.data<float>(), array.count(), 0.0f); }

// The first count elements read as 32-bit floats; the caller checked that there are that many.
std::vector<float> leadingVadFloats(const MultiArray& array, int64_t count) {
    std::vector<float> values(static_cast<size_t>(count));
    // Only dense float32 data is copied directly; any other type or stride is read element by
    // element through value(i) and converted to float.
    if (array.dataType() == MultiArrayDataType::float32 && array.hasDenseStrides()) {
        std::copy_n(array.data<float>(), count, values.begin());
    } else {
        for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
    }
    return values;
}

std::vector<float> vadStateOutput(const MultiArray& array, const char* what) {
    // The outputs come from the model, so their size is checked before reading: fewer than 128
    // values throws instead of reading past the end, and any extra values are ignored.
    if (array.count() < vadStateLength) {
        throw VadError::modelProcessingFailed(std::string(what) + " output has " + std::to_string(array.count()) +
                                              " values; " + std::to_string(vadStateLength) + " are needed");
    }
    return leadingVadFloats(array, vadStateLength);
}

}  // namespace

VadManager::VadManager(VadConfig config, Model vadModel) : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(VadConfig config, const ProgressHandler& progressHandler)
    : config_(config), vadModel_(loadTimed(std::nullopt, progressHandler)) {}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, const ProgressHandler& progressHandler)
    : config_(config), vadModel_(loadTimed(modelDirectory, progressHandler)) {}

// When skipModelLoading is true, vadModel_ stays empty; otherwise the model loads from the default
// directory with no progress handler.
VadManager::VadManager(bool skipModelLoading, VadConfig config)
    : config_(config),
      vadModel_(skipModelLoading ? std::nullopt : std::optional<Model>(loadTimed(std::nullopt, {}))) {}

Model VadManager::loadTimed(const std::optional<fs::path>& baseDirectory,
                            const ProgressHandler& progressHandler) const {
    // The time covers the whole load, downloading included; if the load throws, nothing is logged
    // here and the error propagates.
    const auto start = std::chrono::steady_clock::now();
    Model model = loadUnifiedModel(baseDirectory, progressHandler);
    logger_.info("VAD system initialized in " + platform::foundation::formatC("%.2f", vadSecondsSince(start)) + "s");
    return model;
}

Model VadManager::loadUnifiedModel(const std::optional<fs::path>& baseDirectory,
                                   const ProgressHandler& progressHandler) const {
    // For example, a base directory D gives D/Models. All required VAD models are loaded, but only
    // the entry under ModelNames::VAD::sileroVadFile is kept.
    const fs::path modelsDirectory = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const std::vector<std::string> names(ModelNames::VAD::requiredModels.begin(),
                                         ModelNames::VAD::requiredModels.end());
    auto models = DownloadUtils::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                            progressHandler);
    // A missing entry becomes modelLoadingFailed, so construction fails instead of producing a
    // manager without a model.
    auto found = models.find(ModelNames::VAD::sileroVadFile);
    if (found == models.end()) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    logger_.info("VAD model loaded successfully");
    return found->second;
}

fs::path VadManager::getDefaultBaseDirectory() { return platform::system::applicationSupportDirectory() / "Tessaro"; }

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

std::vector<VadResult> VadManager::process(const fs::path& audioFile) {
    return processAudioSamples(audioConverter_.resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const platform::audio::PCMBuffer& buffer) {
    return processAudioSamples(audioConverter_.resampleBuffer(buffer));
}

// Starts from VadState::initial(), as for the first chunk of a recording or stream.
VadResult VadManager::processChunk(std::span<const float> chunk) { return processChunk(chunk, VadState::initial()); }

VadResult VadManager::processChunk(std::span<const float> chunk, const VadState& inputState) {
    // Checked before any work, so a manager built without a model throws on every chunk.
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = std::chrono::steady_clock::now();

    // A chunk longer than chunkSize is cut to its first chunkSize samples; the rest is dropped and
    // not carried into the next call.
    std::span<const float> whole = chunk.first(std::min<size_t>(chunk.size(), chunkSize));
    std::vector<float> extended;
    if (chunk.size() < chunkSize) {
        // Only a stream's last, short chunk pays for a copy.
        extended.assign(chunk.begin(), chunk.end());
        // For example, 1000 samples ending in 0.2 become those 1000 samples plus 3096 copies of
        // 0.2.
        extended.resize(chunkSize, chunk.empty() ? 0.0f : chunk.back());
        whole = extended;
    }
    // The last contextLength samples of the padded chunk become the next call's context, so after
    // a short chunk the context may be mostly the repeated last sample.
    std::vector<float> context(whole.end() - VadState::contextLength, whole.end());

    UnifiedModelOutput output = processUnifiedModel(whole, inputState, *vadModel_);
    // The flag compares the probability with config_.defaultThreshold (e.g. 0.85 >= 0.85 counts as
    // voice). The elapsed time includes padding, any wait for predictionMutex_, and the prediction
    // itself.
    return VadResult{output.probability, output.probability >= config_.defaultThreshold, vadSecondsSince(start),
                     VadState{std::move(output.hiddenState), std::move(output.cellState), std::move(context)}};
}

VadManager::UnifiedModelOutput VadManager::processUnifiedModel(std::span<const float> chunk,
                                                               const VadState& inputState, const Model& model) {
    try {
        // Every call of this manager gets the same three arrays by these keys, which is why they
        // are written only under the lock below.
        const MultiArray audio =
            memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, vadAudioInputLength}, MultiArrayDataType::float32);
        const MultiArray hidden =
            memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, vadStateLength}, MultiArrayDataType::float32);
        const MultiArray cell =
            memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, vadStateLength}, MultiArrayDataType::float32);

        // The lock spans filling, predicting and reading the outputs. Releasing it earlier would
        // let another thread overwrite the inputs during a prediction.
        std::lock_guard lock(predictionMutex_);
        clearVadInput(audio);
        // Context fills the first contextLength positions and the chunk follows; an empty context
        // in the state leaves those positions at zero.
        copyIntoVadInput(audio, inputState.context, 0, VadState::contextLength);
        copyIntoVadInput(audio, chunk, VadState::contextLength, chunkSize);
        clearVadInput(hidden);
        copyIntoVadInput(hidden, inputState.hiddenState, 0, vadStateLength);
        clearVadInput(cell);
        copyIntoVadInput(cell, inputState.cellState, 0, vadStateLength);

        const platform::ml::DictionaryFeatureProvider input{
            {"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}};
        // Each output is looked up through featureValue, so an output whose name differs only in
        // case or by extra text still matches.
        const platform::ml::DictionaryFeatureProvider outputs = model.prediction(input);

        static const std::vector<std::string> probabilityOutputNames{"vad_output"};
        static const std::vector<std::string> hiddenStateOutputNames{"new_hidden_state"};
        static const std::vector<std::string> cellStateOutputNames{"new_cell_state"};

        const auto probability = featureValue(outputs, probabilityOutputNames);
        if (!probability) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto newHidden = featureValue(outputs, hiddenStateOutputNames);
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto newCell = featureValue(outputs, cellStateOutputNames);
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // The outputs are outside input: nothing is read past their ends.
        if (probability->count() < 1) throw VadError::modelProcessingFailed("VAD output has no elements");
        // Only the first probability value is used. Both states are copied into vectors here,
        // before the lock is released at return.
        return {static_cast<float>(probability->value(0)), vadStateOutput(*newHidden, "New hidden state"),
                vadStateOutput(*newCell, "New cell state")};
    } catch (const std::exception& error) {
        // The description is both logged and kept as the error's detail, so the caller's message
        // reads "Model processing failed: " followed by it.
        logger_.error("Model processing failed: " + describeError(error));
        throw VadError::modelProcessingFailed(describeError(error));
    }
}

std::optional<MultiArray> VadManager::featureValue(const FeatureProvider& provider,
                                                   const std::vector<std::string>& matchingSubstrings) {
    // Exact names are tried first, in the given order, before any substring search.
    for (const auto& candidate : matchingSubstrings) {
        if (auto array = provider.multiArray(candidate)) return array;
    }
    const std::vector<std::string> names = provider.featureNames();
    for (const auto& candidate : matchingSubstrings) {
        // The match is case-insensitive for ASCII, e.g. "vad_output" matches an output named
        // "VAD_Output_0".
        const std::string wanted = asciiLowercasedName(candidate);
        const auto match = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
            return asciiLowercasedName(name).find(wanted) != std::string::npos;
        });
        if (match == names.end()) continue;
        // The first name that contains the candidate decides, multi-array or not.
        if (auto array = provider.multiArray(*match)) return array;
    }
    // With nothing found, processUnifiedModel turns this empty result into modelProcessingFailed.
    return std::nullopt;
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Ceiling division, e.g. 10000 samples give 3 results, the last from a 1808-sample chunk.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    for (size_t start = 0; start < samples.size(); start += chunkSize) {
        const auto chunk = samples.subspan(start, std::min<size_t>(chunkSize, samples.size() - start));
        // Each chunk after the first starts from the previous result's output state, so the order
        // matters, and a throw discards every result gathered so far.
        results.push_back(results.empty() ? processChunk(chunk) : processChunk(chunk, results.back().outputState));
    }
    return results;
}

}  // namespace tessaro
