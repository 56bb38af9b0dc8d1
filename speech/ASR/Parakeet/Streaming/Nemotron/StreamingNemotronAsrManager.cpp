/*
 * Runs the Nemotron streaming recognizer: audio from appendAudio is converted into one shared
 * buffer, and the decoding calls cut it into chunks of chunkMelFrames × 160 samples, each passing
 * through the preprocessor, the cache-aware encoder and a greedy prediction/joint loop over every
 * encoder frame. DecodingState carries the encoder caches, the last mel frames, the
 * prediction-network h and c and the last token from chunk to chunk; it is rebuilt on load and
 * reset. A chunk commits only at its end, where the buffer, tokens, counter and partial text
 * change under mutex_, and the partial callback runs after the lock is released. finish pads the
 * remainder and returns the gathered text, then clears the tokens.
 */
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/dsp/VectorMath.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/StreamingBundleCache.h"
#include "speech/ASR/Shared/EncoderCacheManager.h"
#include "speech/ASR/Shared/StreamingAsrUtils.h"
#include "speech/ASR/Shared/Tokenizer.h"
#include "speech/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

// Every entry the load reads; "metadata.json" is optional.
const std::vector<std::string> nemotronLoadedEntries{
    ModelNames::NemotronStreaming::preprocessorFile, ModelNames::NemotronStreaming::encoderInt8File,
    ModelNames::NemotronStreaming::decoderFile, ModelNames::NemotronStreaming::jointFile,
    ModelNames::NemotronStreaming::tokenizer};

// Only element 0 is written, so callers pass one-element shapes ({1} or {1, 1}); the value is
// narrowed to int32.
MultiArray nemotronIntArray(std::vector<int64_t> shape, int64_t value) {
    MultiArray array(std::move(shape), MultiArrayDataType::int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// A float output of three axes, read only within its own shape: at least one row, minAxis1
// entries along axis 1 and minAxis2 along axis 2; anything else is the model's failure.
MultiArray nemotronThreeAxisOutput(const FeatureProvider& output, const char* name, int64_t minAxis1, int64_t minAxis2,
                                   const char* failure) {
    const auto array = output.multiArray(name);
    if (!array || array->dataType() != MultiArrayDataType::float32 || array->shape().size() != 3 ||
        array->shape()[0] < 1 || array->shape()[1] < minAxis1 || array->shape()[2] < minAxis2) {
        throw ASRError::processingFailed(failure);
    }
    return *array;
}

// Copies frames [fromFrame, fromFrame + frames) of the first `rows` rows of row 0 of a three-axis
// float source, through its strides, into dense rows of rowLength starting at column toFrame.
void copyNemotronFrames(const MultiArray& source, int64_t fromFrame, int64_t rows, int64_t frames, float* destination,
                        int64_t rowLength, int64_t toFrame) {
    // Strides count elements; axis 0 is never stepped, so only its first entry is read.
    const float* data = source.data<float>();
    const int64_t rowStride = source.strides()[1];
    const int64_t frameStride = source.strides()[2];
    for (int64_t i = 0; i < rows; ++i) {
        const float* from = data + i * rowStride + fromFrame * frameStride;
        float* to = destination + i * rowLength + toFrame;
        // Dense frames take a block copy; otherwise each frame is gathered through the frame
        // stride.
        if (frameStride == 1) {
            std::copy_n(from, frames, to);
        } else {
            for (int64_t j = 0; j < frames; ++j) to[j] = from[j * frameStride];
        }
    }
}

// The encoder's "mel" input: the carried frames at 0.., the chunk's frames from preEncodeCache on,
// zeros elsewhere.
MultiArray prependMelCache(const MultiArray& mel, const std::optional<MultiArray>& melCache,
                           const NemotronStreamingConfig& config) {
    const int64_t bins = config.melFeatures;
    const int64_t totalFrames = config.totalMelFrames;
    const int64_t carried = config.preEncodeCache;
    MultiArray input({1, bins, totalFrames}, MultiArrayDataType::float32);
    float* data = input.data<float>();
    // Zeroing first means the first chunk, which has no mel cache, sees zeros in the carried
    // columns, and a chunk with fewer frames leaves zeros at the end.
    std::fill_n(data, input.count(), 0.0f);
    if (melCache) {
        // Frames and rows are clamped to what the cache holds, so a cache of 5 frames fills
        // columns 0–4 and leaves 5–8 zero.
        const int64_t cacheFrames = std::min(melCache->shape()[2], carried);
        copyNemotronFrames(*melCache, 0, std::min(melCache->shape()[1], bins), cacheFrames, data, totalFrames, 0);
    }
    // With the defaults 121 − 9 = 112 columns remain: a mel output of 113 frames is cut to 112,
    // one of 100 fills columns 9–108 and leaves 109–120 zero.
    const int64_t chunkFrames = std::min(totalFrames - carried, mel.shape()[2]);
    // All bins rows can be read because nemotronThreeAxisOutput required at least melFeatures rows
    // in the mel output.
    copyNemotronFrames(mel, 0, bins, chunkFrames, data, totalFrames, carried);
    return input;
}

// The last preEncodeCache frames of the preprocessor's output (fewer when it has fewer).
MultiArray extractMelCache(const MultiArray& mel, const NemotronStreamingConfig& config) {
    const int64_t frames = mel.shape()[2];
    // With 113 frames and preEncodeCache 9 this keeps frames 104–112; a preEncodeCache of 0 gives
    // a [1, bins, 0] cache.
    const int64_t kept = std::min(frames, config.preEncodeCache);
    MultiArray cache({1, config.melFeatures, kept}, MultiArrayDataType::float32);
    copyNemotronFrames(mel, frames - kept, config.melFeatures, kept, cache.data<float>(), kept, 0);
    return cache;
}

// Frame `frame` of a [1, D, T] output as [1, D, 1].
MultiArray nemotronColumn(const MultiArray& source, int64_t frame) {
    // The caller's frame must be below the source's axis-2 size; the loops in processChunk keep
    // that.
    const int64_t rows = source.shape()[1];
    MultiArray column({1, rows, 1}, MultiArrayDataType::float32);
    copyNemotronFrames(source, frame, rows, 1, column.data<float>(), 1, 0);
    return column;
}

// The id with the highest score, the first among equal maxima.
int64_t nemotronWinningId(const MultiArray& logits, std::vector<float>& scratch) {
    const float* scores = logits.data<float>();
    const auto count = static_cast<size_t>(logits.count());
    // A strided array is gathered through storageOffset in element order into scratch, which
    // processChunk reuses for every joint call of the chunk.
    if (!logits.hasDenseStrides()) {
        scratch.resize(count);
        for (size_t i = 0; i < count; ++i) {
            scratch[i] = scores[logits.storageOffset(static_cast<int64_t>(i))];
        }
        scores = scratch.data();
    }
    // The flat element index is taken as the token id, so the scores are read as one per id in
    // element order.
    return static_cast<int64_t>(platform::dsp::maxWithIndex(scores, count).index);
}

}  // namespace

// The requested size only chooses the repository; the geometry stays at the defaults until a
// metadata.json is loaded.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(platform::ml::ModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(std::move(configuration)) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
    std::lock_guard lock(mutex_);
    // Shows 1120 until a loaded metadata.json sets another chunk_ms.
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

platform::ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& directory,
                                             const std::optional<platform::ml::ModelConfiguration>& configuration,
                                             const DownloadUtils::ProgressHandler& progressHandler) {
    // A given configuration replaces the stored one before the load and stays for later loads.
    if (configuration) {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    // Without a requested size the 1120 ms repository is used.
    const Repo repo = requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming1120);
    const fs::path root = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // The encoder alone does not make a bundle.
    const fs::path folder =
        prepareStreamingBundle(repo, root, nemotronLoadedEntries, logger_, "Nemotron", progressHandler);
    loadModelsFrom(folder);
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
    // Runs as an operation turn, like the decoding calls that read models_ and decodingState_.
    OperationTurns::Turn turn(turns_, "StreamingNemotronAsrManager::loadModelsFrom()");
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    NemotronStreamingConfig config = this->config();
    const fs::path metadata = folder / ModelNames::NemotronStreaming::metadata;
    // Without metadata.json the current config_ stays; with it, a read or validation error throws
    // before any model loads, and a valid file replaces config_ even if a model load fails
    // afterwards.
    if (std::error_code error; fs::exists(metadata, error)) {
        config = NemotronStreamingConfig(metadata);
        {
            std::lock_guard lock(mutex_);
            config_ = config;
        }
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    const platform::ml::ModelConfiguration loadConfiguration = mlConfiguration();
    // Each model is kept as soon as it loads.
    models_.preprocessor = platform::ml::Model::load(folder / ModelNames::NemotronStreaming::preprocessorFile, loadConfiguration);
    models_.encoder = platform::ml::Model::load(folder / ModelNames::NemotronStreaming::encoderInt8File, loadConfiguration);
    models_.decoder = platform::ml::Model::load(folder / ModelNames::NemotronStreaming::decoderFile, loadConfiguration);
    models_.joint = platform::ml::Model::load(folder / ModelNames::NemotronStreaming::jointFile, loadConfiguration);
    // Built outside the lock and swapped in under it, so getPartialTranscript never waits for the
    // file to load.
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::NemotronStreaming::tokenizer);
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = std::move(tokenizer);
    }
    // Rebuilt from the configuration of this load, so caches shaped for an earlier bundle never
    // reach the new encoder.
    decodingState_ = makeDecodingState(config);
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

StreamingNemotronAsrManager::DecodingState StreamingNemotronAsrManager::makeDecodingState(
    const NemotronStreamingConfig& config) {
    EncoderCacheManager::Caches caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // h and c share [decoderLayers, 1, decoderHidden], [2, 1, 640] with the defaults.
    const std::vector<int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    MultiArray h = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    MultiArray c = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    // No mel cache yet, and the last token starts as the blank id, so the first decoder step is
    // fed blankIdx.
    return {std::move(caches.channel), std::move(caches.time), std::move(caches.len), std::nullopt,
            std::move(h),            std::move(c),             static_cast<int32_t>(config.blankIdx)};
}

void StreamingNemotronAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    // Converted under the lock: buffers from several threads pass the one converter in the order
    // their samples are appended.
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    OperationTurns::Turn turn(turns_, "StreamingNemotronAsrManager::processBufferedAudio()");
    // Checked before any chunk is copied; processChunk checks again, including decodingState_.
    if (!models_.isComplete()) throw ASRError::notInitialized();
    runChunkLoop();
}

std::string StreamingNemotronAsrManager::process(const platform::audio::PCMBuffer& audioBuffer) {
    OperationTurns::Turn turn(turns_, "StreamingNemotronAsrManager::process()");
    if (!models_.isComplete()) throw ASRError::notInitialized();
    // appendAudio locks mutex_ on its own, so other threads can keep appending while this turn
    // decodes.
    appendAudio(audioBuffer);
    runChunkLoop();
    // Text reaches callers only through the partial callback, getPartialTranscript or finish.
    return "";
}

void StreamingNemotronAsrManager::runChunkLoop() {
    std::vector<float> chunk;
    while (true) {
        // The configuration is read on every pass.
        const NemotronStreamingConfig config = this->config();
        const auto chunkSamples = static_cast<size_t>(config.chunkSamples());
        // The copied samples stay in audioBuffer_ until processChunk erases them on success, so a
        // chunk that throws is decoded again from the same samples by the next call.
        if (!StreamingAsrUtils::copyLeadingChunk(mutex_, audioBuffer_, chunkSamples, chunk)) return;
        // A whole chunk is consumed: 17,920 samples, 1.12 s at 16 kHz, with the defaults.
        processChunk(chunk, chunkSamples, config);
    }
}

void StreamingNemotronAsrManager::processChunk(std::span<const float> chunk, size_t consumedSamples,
                                               const NemotronStreamingConfig& config) {
    // cleanup empties decodingState_, and finish reaches here without the check in
    // processBufferedAudio, so both conditions are tested again.
    if (!models_.isComplete() || !decodingState_) throw ASRError::notInitialized();
    // Array handles: the new state replaces arrays, it never writes into the current ones, so a
    // failure below leaves the current state untouched.
    DecodingState next = *decodingState_;

    const auto sampleCount = static_cast<int64_t>(chunk.size());
    MultiArray audio({1, sampleCount}, MultiArrayDataType::float32);
    std::copy(chunk.begin(), chunk.end(), audio.data<float>());
    const DictionaryFeatureProvider preprocessed = models_.preprocessor->prediction(
        DictionaryFeatureProvider{{"audio", audio}, {"audio_length", nemotronIntArray({1}, sampleCount)}});
    const MultiArray mel = nemotronThreeAxisOutput(preprocessed, "mel", config.melFeatures, 0,
                                                   "Preprocessor failed to produce mel output");

    // mel_length is always totalMelFrames, including any zero columns.
    const DictionaryFeatureProvider encoded = models_.encoder->prediction(
        DictionaryFeatureProvider{{"mel", prependMelCache(mel, next.melCache, config)},
                                  {"mel_length", nemotronIntArray({1}, config.totalMelFrames)},
                                  {"cache_channel", next.cacheChannel},
                                  {"cache_time", next.cacheTime},
                                  {"cache_len", next.cacheLen}});
    // A cache output that is missing keeps the previous cache instead of failing the chunk.
    const EncoderCacheManager::ExtractedCaches caches =
        EncoderCacheManager::extractCachesFromOutput(encoded, "cache_channel_out", "cache_time_out", "cache_len_out");
    if (caches.channel) next.cacheChannel = *caches.channel;
    if (caches.time) next.cacheTime = *caches.time;
    if (caches.len) next.cacheLen = *caches.len;
    // Any frame count is accepted; zero frames emit no tokens but still update caches and the mel
    // cache.
    const MultiArray frames = nemotronThreeAxisOutput(encoded, "encoded", 0, 0, "Encoder failed to produce output");
    // The mel cache comes from this chunk's own mel output, not from the encoder input that
    // already holds carried frames.
    next.melCache = extractMelCache(mel, config);

    std::vector<int64_t> newTokens;
    std::vector<float> scratch;
    const int64_t frameCount = frames.shape()[2];
    for (int64_t t = 0; t < frameCount; ++t) {
        const MultiArray frame = nemotronColumn(frames, t);
        // Greedy decoding: each frame emits tokens until the joint picks blank or
        // maxSymbolsPerFrame tokens are out; symbols grows only on emission, and the last token, h
        // and c carry over to the next frame.
        for (int64_t symbols = 0; symbols < maxSymbolsPerFrame;) {
            const DictionaryFeatureProvider predicted = models_.decoder->prediction(
                DictionaryFeatureProvider{{"token", nemotronIntArray({1, 1}, next.lastToken)},
                                          {"token_length", nemotronIntArray({1}, 1)},
                                          {"h_in", next.hState},
                                          {"c_in", next.cState}});
            // Column 0 of decoder_out is taken below, so at least one entry on axis 2 is required.
            const MultiArray decoderOut = nemotronThreeAxisOutput(predicted, "decoder_out", 0, 1, "Decoder failed");
            const auto h = predicted.multiArray("h_out");
            const auto c = predicted.multiArray("c_out");
            if (!h || !c) {
                throw ASRError::processingFailed("Decoder failed");
            }
            const DictionaryFeatureProvider joined = models_.joint->prediction(
                DictionaryFeatureProvider{{"encoder", frame}, {"decoder", nemotronColumn(decoderOut, 0)}});
            const auto logits = joined.multiArray("logits");
            // An empty score list has no winner.
            if (!logits || logits->dataType() != MultiArrayDataType::float32 || logits->count() == 0) {
                throw ASRError::processingFailed("Joint failed");
            }
            const int64_t id = nemotronWinningId(*logits, scratch);
            // On blank the h and c of this step are dropped, so the next frame runs the decoder
            // again from the same token and state.
            if (id == config.blankIdx) break;
            // The id is stored as an int32 last token, so a larger index fails the chunk instead
            // of being narrowed.
            if (id > std::numeric_limits<int32_t>::max()) throw ASRError::processingFailed("Joint failed");
            newTokens.push_back(id);
            // The state after feeding the emitted token.
            next.lastToken = static_cast<int32_t>(id);
            // The state advances only with an emitted token, keeping h and c in step with
            // lastToken.
            next.hState = *h;
            next.cState = *c;
            ++symbols;
        }
    }

    // The commit point: everything before wrote only to next and local vectors, so an exception
    // above leaves the decoding state, buffer, tokens and counter as they were.
    decodingState_ = std::move(next);
    std::string partialText;
    TranscriptCallback partialCallback;
    {
        std::lock_guard lock(mutex_);
        // The erase is capped at the buffer's size, so it stays in range when consumedSamples
        // exceeds what is buffered.
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min(consumedSamples, audioBuffer_.size())));
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newTokens.begin(), newTokens.end());
        ++processedChunks_;
        // Text is decoded only when this chunk added tokens and a callback is set; the callback is
        // copied so it can run with the text of this commit after the lock is released.
        if (!newTokens.empty() && partialCallback_ && tokenizer_) {
            partialCallback = partialCallback_;
            partialText = tokenizer_->decode(accumulatedTokenIds_);
        }
    }
    // Runs outside mutex_, so the callback can call getPartialTranscript or appendAudio without
    // blocking on the non-recursive lock.
    if (partialCallback) partialCallback(partialText);
}

std::string StreamingNemotronAsrManager::finish() {
    OperationTurns::Turn turn(turns_, "StreamingNemotronAsrManager::finish()");
    {
        std::lock_guard lock(mutex_);
        if (!tokenizer_ || !models_.isComplete()) throw ASRError::notInitialized();
    }
    {
        std::lock_guard lock(mutex_);
        // flush writes into audioBuffer_ what the converter still holds, so the end of the stream
        // is decoded too.
        audioConverter_.flush(audioBuffer_);
    }
    // Every whole chunk first, so that only a remainder shorter than a chunk is padded.
    runChunkLoop();
    const NemotronStreamingConfig config = this->config();
    const auto chunkSamples = static_cast<size_t>(config.chunkSamples());
    // The lambda forwards the helper's consumedSamples, so processChunk erases what the helper
    // counts as consumed rather than a whole chunk.
    StreamingAsrUtils::processBufferedRemainder(
        mutex_, audioBuffer_, chunkSamples, chunkSamples,
        [&](std::span<const float> chunk, size_t consumedSamples) { processChunk(chunk, consumedSamples, config); });
    std::lock_guard lock(mutex_);
    // Only the tokens are cleared; caches, decoder state and processedChunks_ carry on, so the
    // next finish returns only text decoded after this one.
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingNemotronAsrManager::resetWithinTurn() {
    NemotronStreamingConfig config;
    {
        std::lock_guard lock(mutex_);
        // Buffer, tokens, counter and converter are reset under one lock, so no reader sees them
        // half reset.
        StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
        audioConverter_.reset();
        // The configuration of the last metadata load is kept.
        config = config_;
    }
    // A failure is logged, not thrown; the assignment never happens, so the previous decoding
    // state stays in place.
    try {
        decodingState_ = makeDecodingState(config);
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::reset() {
    OperationTurns::Turn turn(turns_, "StreamingNemotronAsrManager::reset()");
    resetWithinTurn();
}

void StreamingNemotronAsrManager::cleanup() {
    OperationTurns::Turn turn(turns_, "StreamingNemotronAsrManager::cleanup()");
    resetWithinTurn();
    models_ = {};
    // With no decoding state, every later decoding call throws notInitialized until models are
    // loaded again.
    decodingState_.reset();
    {
        std::lock_guard lock(mutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    // Empty before the tokenizer loads and after cleanup; otherwise every call decodes the whole
    // token list since the last finish or reset.
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

// Counts chunks committed since the last reset, including padded remainders; finish does not clear
// it.
int64_t StreamingNemotronAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

}  // namespace tessaro
