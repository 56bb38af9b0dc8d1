#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/AsyncStream.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/Assets/MagpieModelStore.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieChunker.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieTokenizer.h"
#include "speech/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.h"

namespace tessaro {

// The code frames of one synthesized chunk.
struct ChunkFrames {
    // numCodebooks rows; codebookRows[c][t] is codebook c of frame t.
    std::vector<std::vector<int32_t>> codebookRows;
    int numFrames = 0;
    // False when the step budget (or the room left in the cache) ran out first.
    bool finishedOnEos = false;
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
};

// Speech from text or phoneme tokens at 22,050 Hz. Each chunk of text is tokenized and turned into
// audio-code frames (the text encoder, the speaker-context prefill, then one decoder step and one
// local-sampler draw per frame until the end code or the step budget); the nanocodec turns a
// chunk's frames into audio on a thread of its own while the next chunk is generated. Every call
// owns its caches, buffers and threads, and leaves no thread behind when it returns or throws.
// Calls may come from any thread and may overlap; they share only the loaded models.
// Hold the synthesizer in a std::shared_ptr: a stream keeps it alive while it runs.
class MagpieSynthesizer : public std::enable_shared_from_this<MagpieSynthesizer> {
public:
    using AudioChunkStream = platform::concurrency::AsyncStream<MagpieAudioChunk>;

    MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer);

    // The text cut into chunks, their audio joined with each chunk's pause and, when the options
    // ask, peak-normalised once. Throws the tokenizer's, the decoding's or the nanocodec's error,
    // MagpieError::notInitialized when the store is not loaded.
    MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                                     const MagpieSynthesisOptions& options);
    // Ready token ids as one chunk; more than the text encoder's 256 positions (the end id
    // included) throws MagpieError::textTooLong.
    MagpieSynthesisResult synthesize(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options);
    // One greedy 16-frame run of "." through every model, its audio discarded.
    void warmup();

    // The chunks' audio as soon as each is decoded, faded at both ends, each but the last followed
    // by its pause; never peak-normalised. Errors end the stream after the chunks before them.
    // Ending it from the consumer's side (dropping it, or a cancelled read) cancels the work, and
    // dropping its last handle returns only once the stream's threads have ended.
    AudioChunkStream synthesizeStream(std::string text, MagpieSpeaker speaker, MagpieLanguage language,
                                      const MagpieSynthesisOptions& options);

    // Throws MagpieError (notInitialized, invalidSpeakerIndex, inferenceFailed) or a model's own
    // prediction error. Constants that do not fit the geometry (a speaker row of another length,
    // fewer embedding tables than codebooks) fail before any model runs. A negative maxSteps
    // counts as 0; the steps are also bounded by the cache positions left after the prefill.
    ChunkFrames synthesizeFrames(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                 const MagpieSynthesisOptions& options);

    // The chunks' audio in order, each but the last followed by its pause (when positive) in
    // zero samples at 22,050 Hz; slots and chunks correspond by index.
    static std::vector<float> joinChunkAudio(const std::vector<std::vector<float>>& slots,
                                             const std::vector<MagpieTextChunk>& chunks);
    // Linear fade over min(count / 2, 5 ms) samples at each end: the end samples become 0.
    static void applyEdgeFade(std::vector<float>& samples, int sampleRate);

private:
    // One tokenized text decoded and turned into audio, without chunking.
    MagpieSynthesisResult synthesize(const MagpieTokenizedText& tokenized, MagpieSpeaker speaker,
                                     const MagpieSynthesisOptions& options);
    // The consumer side of a stream, on the stream's own thread.
    // streamCancellation: the consumer stopped; the producer starts no chunk after it.
    void produceStream(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                       const MagpieSynthesisOptions& options, AudioChunkStream::Continuation& continuation,
                       const std::stop_token& streamCancellation);

    struct DecoderInputs {
        const platform::ml::MultiArray& audioEmbed;
        const platform::ml::MultiArray& encoderOutput;
        const platform::ml::MultiArray& encoderMask;
    };

    std::pair<platform::ml::MultiArray, platform::ml::MultiArray> runTextEncoder(
        const MagpieTokenizedText& tokenized, int maxTextLen, const platform::ml::Model& model) const;
    // One step; the hidden state's first dModel values land in `hidden`.
    void runDecoderStep(const DecoderInputs& inputs, MagpieKvCache& cache, platform::ml::MultiArray& hiddenBacking,
                        int dModel, const platform::ml::Model& model, std::vector<float>& hidden) const;
    // The mean of the codes' rows, one per codebook.
    static void fillAudioEmbed(platform::ml::MultiArray& audioEmbed, std::span<const int32_t> codes,
                               const std::vector<std::vector<float>>& tables, int dModel);

    AppLogger logger_{"MagpieSynthesizer"};
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
};

}  // namespace tessaro
