/*
 * Runs streaming recognition with end-of-utterance detection. appendAudio converts samples into a
 * buffer shared under mutex_. processBufferedAudio and finish cut chunkSamples-long windows from
 * the buffer's front, turn each into mel features, run the streaming encoder with its carried
 * caches, decode the frames with RnntDecoder and drop shiftSamples from the buffer. Token ids
 * accumulate across chunks and are decoded into partial text, while an end-of-utterance is
 * confirmed only after eouDebounceMs of processed audio. Loading, processing, reset and cleanup
 * each hold an OperationTurns turn, and callbacks run after mutex_ is released.
 */
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/TextFormat.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/RnntDecoder.h"
#include "speech/ASR/Parakeet/Streaming/StreamingBundleCache.h"
#include "speech/ASR/Shared/EncoderCacheManager.h"
#include "speech/ASR/Shared/StreamingAsrUtils.h"
#include "speech/ASR/Shared/Tokenizer.h"
#include "speech/ModelNames.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

namespace tessaro {

namespace fs = std::filesystem;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;

namespace {

constexpr int64_t eouSampleRate = 16000;
constexpr int64_t eouMelBands = 128;
const EncoderCacheManager::CacheConfig eouCacheConfig{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};

}  // namespace

// Models are not loaded here; processChunk throws notInitialized until loadModelsFrom has
// succeeded.
StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::ModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int64_t eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      melProcessor_(std::make_unique<AudioMelSpectrogram>()),
      configuration_(configuration),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& directory,
                                        const std::optional<platform::ml::ModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    // Stored before loading so that loadModelsFrom, which reads configuration(), uses it.
    if (configuration) {
        std::lock_guard lock(mutex_);
        configuration_ = *configuration;
    }
    const fs::path base =
        directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming");
    const std::vector<std::string> entries(ModelNames::ParakeetEOU::requiredModels.begin(),
                                           ModelNames::ParakeetEOU::requiredModels.end());
    // The folder comes from prepareStreamingBundle for this chunk size's repo and the required
    // entries.
    const fs::path modelFolder =
        prepareStreamingBundle(chunkSize_.repo(), base, entries, logger_, "Parakeet EOU", progressHandler);
    loadModelsFrom(modelFolder);
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
    OperationTurns::Turn turn(turns_, "StreamingEouAsrManager::loadModelsFrom()");
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    const platform::ml::ModelConfiguration loadConfiguration = configuration();
    // Models loaded before a failure stay in place.
    const auto loadInto = [&](const char* file, auto&& assign) {
        assign(platform::ml::Model::load(folder / file, loadConfiguration));
    };
    // Starting from the current models lets a failed load fall back to a complete set.
    std::optional<platform::ml::Model> encoder, decoder, joint;
    if (models_) {
        encoder = models_->streamingEncoder;
        decoder = models_->decoder;
        joint = models_->joint;
    }
    // Only a full set is stored. When the decoder fails after a new encoder has loaded, the new
    // encoder is kept with the old decoder and joint; with no earlier models, nothing is stored.
    const auto keepPartial = [&] {
        if (encoder && decoder && joint) models_ = Loaded{*encoder, *decoder, *joint};
    };
    try {
        loadInto(ModelNames::ParakeetEOU::encoderFile, [&](platform::ml::Model m) { encoder = std::move(m); });
        loadInto(ModelNames::ParakeetEOU::decoderFile, [&](platform::ml::Model m) { decoder = std::move(m); });
        loadInto(ModelNames::ParakeetEOU::jointFile, [&](platform::ml::Model m) { joint = std::move(m); });
    } catch (...) {
        keepPartial();
        throw;
    }
    models_ = Loaded{*encoder, *decoder, *joint};
    // Decoder and encoder state start fresh with the new models, and buffered audio and the
    // converter are dropped; accumulated token ids stay.
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
    rnntDecoder_ = std::make_unique<RnntDecoder>(models_->decoder, models_->joint);
    encoderState_ = makeEncoderState();
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = std::move(tokenizer);
        audioBuffer_.clear();
        audioConverter_.reset();
    }
    logger_.info("Models loaded successfully.");
}

StreamingEouAsrManager::EncoderState StreamingEouAsrManager::makeEncoderState() const {
    // A zero pre-cache of 128 mel bands by the chunk size's pre-cache frames, plus caches built
    // from eouCacheConfig.
    MultiArray preCache =
        EncoderCacheManager::createZeroArray({1, eouMelBands, chunkSize_.preCacheSize()}, MultiArrayDataType::float32);
    EncoderCacheManager::Caches caches = EncoderCacheManager::createInitialCaches(eouCacheConfig);
    return {std::move(preCache), std::move(caches.channel), std::move(caches.time), std::move(caches.len)};
}

void StreamingEouAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    // Converted under the lock: buffers from several threads pass the one converter in the order
    // their samples are appended.
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

void StreamingEouAsrManager::processBufferedAudio() {
    OperationTurns::Turn turn(turns_, "StreamingEouAsrManager::processBufferedAudio()");
    runChunkLoop();
}

// Always returns empty text; transcripts reach the caller through the callbacks,
// getPartialTranscript and finish.
std::string StreamingEouAsrManager::process(const platform::audio::PCMBuffer& audioBuffer) {
    appendAudio(audioBuffer);
    processBufferedAudio();
    return "";
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // Longer silence is no pause in speech but a mistake, and its count would not fit in memory.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > maxInjectedSilenceSeconds) {
        throw ASRError::processingFailed("Silence duration must be finite, not negative and at most " +
                                         platform::foundation::describe(maxInjectedSilenceSeconds) + " s, got " +
                                         platform::foundation::describe(seconds) + " s");
    }
    // Truncated to whole samples at 16 kHz: 0.5 s gives 8000 zeros, while 0.00001 s gives none.
    const auto count = static_cast<size_t>(seconds * static_cast<double>(eouSampleRate));
    std::lock_guard lock(mutex_);
    // The converter's tail is audio from before the silence.
    audioConverter_.flush(audioBuffer_);
    audioBuffer_.resize(audioBuffer_.size() + count, 0.0f);
}

void StreamingEouAsrManager::runChunkLoop() {
    // Each pass decodes chunkSamples but drops only shiftSamples, so successive windows overlap by
    // the difference; the loop runs while copyLeadingChunk hands over a chunk.
    const auto chunkSamples = static_cast<size_t>(chunkSize_.chunkSamples());
    std::vector<float> chunk;
    while (StreamingAsrUtils::copyLeadingChunk(mutex_, audioBuffer_, chunkSamples, chunk)) {
        processChunk(chunk, static_cast<size_t>(chunkSize_.shiftSamples()));
    }
}

void StreamingEouAsrManager::processChunk(std::span<const float> chunk, size_t consumedSamples) {
    // Checked on every chunk because cleanup can release these between calls.
    if (!models_ || !encoderState_ || !rnntDecoder_) throw ASRError::notInitialized();

    const AudioMelSpectrogram::FlatResult mel = melProcessor_->computeFlat(chunk, 0.0f);
    MultiArray audioSignal({1, eouMelBands, mel.numFrames}, MultiArrayDataType::float32);
    std::copy(mel.mel.begin(), mel.mel.end(), audioSignal.data<float>());
    MultiArray audioLength({1}, MultiArrayDataType::int32);
    audioLength.data<int32_t>()[0] = mel.melLength;

    // Read only. encoderState_ is replaced after decoding succeeds, so a failure leaves encoder
    // and decoder state in step.
    const EncoderState& state = *encoderState_;
    const DictionaryFeatureProvider output = models_->streamingEncoder.prediction(
        DictionaryFeatureProvider{{"audio_signal", audioSignal},
                                  {"audio_length", audioLength},
                                  {"pre_cache", state.preCache},
                                  {"cache_last_channel", state.cacheLastChannel},
                                  {"cache_last_time", state.cacheLastTime},
                                  {"cache_last_channel_len", state.cacheLastChannelLen}});
    // The new state is only taken over once the whole chunk has succeeded.
    EncoderState next = state;
    // An output the encoder does not produce leaves the old value in place.
    if (const auto newPreCache = output.multiArray("new_pre_cache")) next.preCache = *newPreCache;
    const EncoderCacheManager::ExtractedCaches caches = EncoderCacheManager::extractCachesFromOutput(
        output, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
    if (caches.channel) next.cacheLastChannel = *caches.channel;
    if (caches.time) next.cacheLastTime = *caches.time;
    if (caches.len) next.cacheLastChannelLen = *caches.len;

    const auto encodedOutput = output.multiArray("encoded_output");
    if (!encodedOutput || encodedOutput->shape().size() != 3) {
        throw ASRError::processingFailed("Missing encoder output");
    }
    // Decodes frames from 0 up to validOutputLen of this chunk; the time offset is not used.
    const RnntDecoder::DecodeResult decoded =
        rnntDecoder_->decodeWithEOU(*encodedOutput, 0, 0, chunkSize_.validOutputLen());
    encoderState_ = std::move(next);

    std::string partialText;
    std::string eouText;
    // Callbacks and their text are taken under the lock and called after it is released, so the
    // callbacks run without mutex_ held.
    TranscriptCallback partialCallback;
    TranscriptCallback eouCallback;
    {
        std::lock_guard lock(mutex_);
        // Drops at most what the buffer holds.
        audioBuffer_.erase(audioBuffer_.begin(),
                           audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(consumedSamples, audioBuffer_.size())));
        if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
        accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
        const bool hasTokens = !decoded.tokenIds.empty();
        // Partial text goes out only for chunks that add tokens, and it covers every token since
        // the last finish or reset.
        if (hasTokens && partialCallback_ && tokenizer_) {
            partialCallback = partialCallback_;
            partialText = tokenizer_->decode(accumulatedTokenIds_);
        }
        // Advances by shiftSamples whatever consumedSamples is.
        totalSamplesProcessed_ += chunkSize_.shiftSamples();
        // Take ms160 (1280 samples a chunk) with a 1280 ms debounce. An end-of-utterance chunk
        // without tokens at 12800 samples starts the timer, and confirmation needs 20480 more
        // samples, which is 16 further such chunks. A chunk with tokens, or one without an
        // end-of-utterance, restarts the timer. A debounce of 0 confirms on the first such chunk.
        if (decoded.eouDetected) {
            if (hasTokens) {
                eouFirstDetectedAt_.reset();
            } else if (!eouFirstDetectedAt_) {
                eouFirstDetectedAt_ = totalSamplesProcessed_;
                logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) +
                              ", starting debounce timer");
            }
            if (eouFirstDetectedAt_) {
                // Integer division truncates: 1000 samples count as 62 ms.
                const int64_t silenceMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / eouSampleRate;
                // eouDetected_ latches, so the callback fires once until reset.
                if (silenceMs >= eouDebounceMs_ && !eouDetected_) {
                    eouDetected_ = true;
                    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                                 std::to_string(silenceMs) + "ms silence");
                    if (eouCallback_ && tokenizer_) {
                        eouCallback = eouCallback_;
                        eouText = tokenizer_->decode(accumulatedTokenIds_);
                    }
                }
            }
        } else {
            eouFirstDetectedAt_.reset();
        }
        ++processedChunks_;
    }
    if (partialCallback) partialCallback(partialText);
    if (eouCallback) eouCallback(eouText);
}

// Flushes the converter's tail, decodes every full chunk, then lets processBufferedRemainder pass
// what is left to processChunk with its own consumed count. Returns the text of all accumulated
// ids and clears them; encoder, decoder and end-of-utterance state stay until reset.
std::string StreamingEouAsrManager::finish() {
    OperationTurns::Turn turn(turns_, "StreamingEouAsrManager::finish()");
    {
        std::lock_guard lock(mutex_);
        audioConverter_.flush(audioBuffer_);
    }
    runChunkLoop();
    StreamingAsrUtils::processBufferedRemainder(
        mutex_, audioBuffer_, static_cast<size_t>(chunkSize_.chunkSamples()),
        static_cast<size_t>(chunkSize_.shiftSamples()),
        [&](std::span<const float> chunk, size_t consumedSamples) { processChunk(chunk, consumedSamples); });
    std::lock_guard lock(mutex_);
    // Without a tokenizer, the ids are kept.
    if (!tokenizer_) return "";
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    return text;
}

// Takes no turn of its own because reset and cleanup call it while holding theirs. Buffers and
// counters are cleared under the lock; the encoder state is rebuilt outside it.
void StreamingEouAsrManager::resetWithinTurn() {
    {
        std::lock_guard lock(mutex_);
        StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
        audioConverter_.reset();
        debugFeatureBuffer_.clear();
        totalSamplesProcessed_ = 0;
        eouDetected_ = false;
        eouFirstDetectedAt_.reset();
    }
    try {
        encoderState_ = makeEncoderState();
    } catch (const std::exception&) {
        // The old tensors stay; the next load makes them again.
    }
    // Zero states and the blank as last token, as at construction.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::reset() {
    OperationTurns::Turn turn(turns_, "StreamingEouAsrManager::reset()");
    resetWithinTurn();
}

void StreamingEouAsrManager::cleanup() {
    OperationTurns::Turn turn(turns_, "StreamingEouAsrManager::cleanup()");
    resetWithinTurn();
    // After cleanup, every chunk throws notInitialized until the models are loaded again.
    models_.reset();
    rnntDecoder_.reset();
    encoderState_.reset();
    {
        std::lock_guard lock(mutex_);
        tokenizer_.reset();
    }
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

// processChunk copies the callback per chunk, so a replacement applies from the next chunk.
void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    eouCallback_ = std::move(callback);
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    std::lock_guard lock(mutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

bool StreamingEouAsrManager::eouDetected() const {
    std::lock_guard lock(mutex_);
    return eouDetected_;
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
    std::lock_guard lock(mutex_);
    return eouDebounceMs_;
}

// Read at each end-of-utterance chunk, so a new value applies from the next one.
void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

platform::ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

size_t StreamingEouAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return audioBuffer_.size();
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
    // Features are concatenated across chunks as computeFlat returned them, and they stay empty
    // unless debugFeatures was set at construction; the snapshot is taken under the lock and
    // written outside it.
    platform::foundation::Json json = platform::foundation::Json::object();
    size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        platform::foundation::Json features = platform::foundation::Json::array();
        for (const float value : debugFeatureBuffer_) features.push_back(platform::foundation::jsonNumber(value));
        count = debugFeatureBuffer_.size();
        json["mel_features"] = std::move(features);
        json["count"] = count;
    }
    const std::string text = platform::foundation::writeJson(json, true);
    platform::foundation::writeFileAtomically(file, text.data(), text.size());
    logger_.info("Dumped " + std::to_string(count) + " features to " + file.string());
}

}  // namespace tessaro
