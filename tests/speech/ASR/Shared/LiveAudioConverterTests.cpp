/*
 * Checks that each recognizer receives the same 16 kHz samples as one AudioConverter pass over the
 * whole input, whatever the buffer size, rate and channel count it is fed, and that
 * LiveAudioConverter holds back, flushes and forgets its tail as a stream needs. The helpers build
 * a tone, cut it into PCMBuffers and read back what the synthetic backend recorded as model
 * inputs. Each check clears those recordings after loading its models, so only the streamed audio
 * is compared. expectOneLiveConversion bounds both the error of each sample and the step between
 * neighbours, so a seam at a buffer edge shows even where the error stays small.
 */
#include "speech/ASR/Shared/LiveAudioConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/streaming/EouBundles.h"
#include "tests/support/streaming/NemotronBundles.h"

namespace tessaro {
namespace {

namespace parakeet = testing::parakeet;
using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using testing::SyntheticBackend;

// How far a stream converted buffer by buffer may stray from one conversion of the whole input:
// the resampler's own rounding, far below the 2.08 a buffer converted on its own jumps by.
constexpr float liveSampleTolerance = 1e-5f;
// A 440 Hz tone of amplitude 0.5 moves by about 2π · 440 / 16000 · 0.5 ≈ 0.086 per 16 kHz sample
// (a little more where it sets in); a buffer converted on its own jumps by up to 2.08.
constexpr float liveLargestToneStep = 0.15f;

// A whole number of 440 Hz periods of a tone: 1.5 s at the rate. The second channel, where there is
// one, carries the tone at half level, so the channels' mean is what reaches the recognizer.
std::vector<std::vector<float>> liveTone(double rate, uint32_t channels) {
    // 1.5 s holds 660 whole periods of 440 Hz at every rate used; at 48 kHz this is 72000 frames,
    // at 8 kHz 12000.
    const auto frames = static_cast<size_t>(1.5 * rate);
    std::vector<std::vector<float>> planes{testing::sineWave(440, rate, frames)};
    // Only a count of 2 adds a second plane; any other channel count yields a single plane.
    if (channels == 2) planes.push_back(testing::sineWave(440, rate, frames, 0.25f));
    return planes;
}

std::vector<PCMBuffer> liveBuffers(const AudioFormat& format, const std::vector<std::vector<float>>& planes,
                                   size_t bufferFrames) {
    // Cuts the planes into consecutive buffers of bufferFrames, the last holding what is left:
    // 72000 frames in 1024-frame buffers give 70 full buffers and one of 320. Every plane is cut
    // at the frame positions of the first, so all planes must be at least as long as it.
    std::vector<PCMBuffer> buffers;
    for (size_t start = 0; start < planes[0].size(); start += bufferFrames) {
        const size_t end = std::min(planes[0].size(), start + bufferFrames);
        std::vector<std::vector<float>> part;
        for (const auto& plane : planes) {
            part.emplace_back(plane.begin() + static_cast<std::ptrdiff_t>(start),
                              plane.begin() + static_cast<std::ptrdiff_t>(end));
        }
        buffers.push_back(testing::makePCMBuffer(format, part));
    }
    return buffers;
}

// `received` holds the stream and then only the zeros its last chunk was padded with.
void expectOneLiveConversion(const std::vector<float>& received, const std::vector<float>& expected) {
    // A non-zero last expected sample gives the zero-tail check below its meaning: were it zero, a
    // stream that lost its last sample and padded a zero in its place would still pass.
    ASSERT_NE(expected.back(), 0.0f);
    ASSERT_GE(received.size(), expected.size());
    float largestError = 0;
    float largestStep = 0;
    // Only the first expected.size() received samples are compared here; the padding past them is
    // checked on its own below.
    for (size_t i = 0; i < expected.size(); ++i) {
        largestError = std::max(largestError, std::abs(received[i] - expected[i]));
        if (i > 0) largestStep = std::max(largestStep, std::abs(received[i] - received[i - 1]));
    }
    EXPECT_LE(largestError, liveSampleTolerance);
    EXPECT_LE(largestStep, liveLargestToneStep);
    EXPECT_TRUE(std::all_of(received.begin() + static_cast<std::ptrdiff_t>(expected.size()), received.end(),
                            [](float s) { return s == 0.0f; }))
        << "more samples than one conversion gives";
}

std::vector<float> liveRecordedSamples(const std::string& model, const std::string& input) {
    std::vector<float> samples;
    // Concatenates the named input of every recorded call to the model, in call order, rebuilding
    // the stream as the model saw it.
    for (const auto& call : SyntheticBackend::install().recordedCalls(model)) {
        const auto array = call.inputs.featureValue(input)->multiArrayValue().value();
        samples.insert(samples.end(), array.data<float>(), array.data<float>() + array.count());
    }
    return samples;
}

class LiveAudioConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both model folders are written per test into the temporary home and loaded by each
        // check's own manager; the Nemotron folder uses the small geometry.
        testing::eou::writeEouModelFolder(home.root() / "eou");
        testing::nemotron::writeNemotronModelFolder(home.root() / "nemotron",
                                                    {.geometry = testing::nemotron::smallGeometry()});
        parakeet::BundleOptions options;
        // Sets "record" on the preprocessor of the v3 int8 Parakeet bundle; checkSlidingWindow
        // reads that model's recorded "audio_signal" inputs.
        options.bundleParameters[AsrModels::fileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8).preprocessor] =
            {{"record", true}};
        parakeetModels.emplace(parakeet::openParakeetModelSet(
            parakeet::writeParakeetModelSet(home.root() / "parakeet", AsrModelVersion::v3,
                                            ParakeetEncoderPrecision::int8, options),
            AsrModelVersion::v3));
    }

    // The 16 kHz samples of each chunk the end-of-utterance recognizer decodes, as its encoder's
    // mel input shows them, against the mel of the same chunks cut from the expected samples.
    void checkEndOfUtterance(const std::vector<PCMBuffer>& buffers, const std::vector<float>& expected) {
        // The chunk size here must match the size used to cut the expected chunks below, or the
        // call count and the mel comparison diverge.
        StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
        manager.loadModelsFrom(home.root() / "eou");
        // Clearing after loading drops any calls made while loading, so what remains comes from
        // the streamed buffers and the final flush.
        SyntheticBackend::install().clearRecordedCalls();
        for (const auto& buffer : buffers) manager.appendAudio(buffer);
        manager.finish();

        const StreamingChunkSize size = StreamingChunkSize::ms160;
        std::vector<std::vector<float>> chunks;
        size_t start = 0;
        // Expected chunks start every shiftSamples and span chunkSamples, so they overlap where
        // the shift is shorter than a chunk; the loop stops at the first start whose full chunk
        // would run past the end.
        for (; start + size.chunkSamples() <= expected.size(); start += size.shiftSamples()) {
            chunks.emplace_back(expected.begin() + static_cast<std::ptrdiff_t>(start),
                                expected.begin() + static_cast<std::ptrdiff_t>(start + size.chunkSamples()));
        }
        // A remainder shorter than a chunk becomes one last chunk padded with zeros to full
        // length; when the chunks end exactly at the expected end, no extra chunk is added.
        if (start < expected.size()) {
            chunks.emplace_back(expected.begin() + static_cast<std::ptrdiff_t>(start), expected.end());
            chunks.back().resize(static_cast<size_t>(size.chunkSamples()), 0.0f);
        }
        const auto calls = SyntheticBackend::install().recordedCalls("streaming_encoder");
        // One encoder call per chunk: a stream cut differently from one conversion changes the
        // count.
        ASSERT_EQ(calls.size(), chunks.size());
        AudioMelSpectrogram mel;
        float largestError = 0;
        for (size_t k = 0; k < chunks.size(); ++k) {
            const auto received = calls[k].inputs.featureValue("audio_signal")->multiArrayValue().value();
            const auto wanted = mel.computeFlat(chunks[k], 0.0f).mel;
            ASSERT_EQ(static_cast<size_t>(received.count()), wanted.size());
            for (size_t i = 0; i < wanted.size(); ++i) {
                largestError = std::max(largestError, std::abs(received.data<float>()[i] - wanted[i]));
            }
        }
        // Log-mel of samples that agree within the resampler's rounding.
        EXPECT_LE(largestError, 1e-2f);
    }

    void checkNemotron(const std::vector<PCMBuffer>& buffers, const std::vector<float>& expected) {
        // The Nemotron preprocessor's "audio" inputs, concatenated, must be one conversion of the
        // whole tone followed only by the zeros of its last chunk.
        StreamingNemotronAsrManager manager({}, std::nullopt);
        manager.loadModelsFrom(home.root() / "nemotron");
        SyntheticBackend::install().clearRecordedCalls();
        for (const auto& buffer : buffers) manager.appendAudio(buffer);
        manager.finish();
        expectOneLiveConversion(liveRecordedSamples("preprocessor", "audio"), expected);
    }

    // Windows of 3 s: the 1.5 s stream is one piece of the final flush.
    void checkSlidingWindow(const std::vector<PCMBuffer>& buffers, const std::vector<float>& expected) {
        auto manager = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::custom(3.0, 0.85));
        manager->loadModels(*parakeetModels);
        manager->startStreaming(AudioSource::microphone);
        SyntheticBackend::install().clearRecordedCalls();
        for (const auto& buffer : buffers) manager->streamAudio(buffer);
        manager->finish();
        // Exactly one preprocessor call makes the concatenation below a single piece rather than
        // several windows joined.
        ASSERT_EQ(SyntheticBackend::install().recordedCalls("Preprocessor").size(), 1u);
        expectOneLiveConversion(liveRecordedSamples("Preprocessor", "audio_signal"), expected);
    }

    testing::TemporaryHome home;
    std::optional<AsrModels> parakeetModels;
};

TEST_F(LiveAudioConversionTest, EveryRecognizerReceivesOneConversionOfTheWholeInput) {
    struct Input {
        double rate;
        uint32_t channels;
    };
    // Three inputs, three buffer sizes and three recognizers give 27 checks; 480 does not divide
    // the 66150 frames at 44.1 kHz, so the last buffer there holds 390 frames, and at 8 kHz 12000
    // frames give two 4096-frame buffers and one of 3808.
    const std::vector<Input> inputs = {{48000, 2}, {44100, 1}, {8000, 1}};
    const std::vector<size_t> bufferSizes = {1024, 480, 4096};
    using Check = std::function<void(const std::vector<PCMBuffer>&, const std::vector<float>&)>;
    const std::vector<std::pair<const char*, Check>> recognizers = {
        {"end of utterance", [this](const auto& buffers, const auto& expected) { checkEndOfUtterance(buffers, expected); }},
        {"Nemotron", [this](const auto& buffers, const auto& expected) { checkNemotron(buffers, expected); }},
        {"sliding window", [this](const auto& buffers, const auto& expected) { checkSlidingWindow(buffers, expected); }},
    };
    for (const Input& input : inputs) {
        const AudioFormat format = *AudioFormat::standard(input.rate, input.channels);
        const auto planes = liveTone(input.rate, input.channels);
        // The reference is computed once per input from the whole tone in a single buffer and is
        // reused for every buffer size and recognizer.
        const std::vector<float> expected = AudioConverter(16000.0).resampleBuffer(testing::makePCMBuffer(format, planes));
        for (const size_t frames : bufferSizes) {
            const auto buffers = liveBuffers(format, planes, frames);
            for (const auto& [name, check] : recognizers) {
                // The trace names recognizer, rate and buffer size, so a failure among the 27
                // checks shows its combination.
                SCOPED_TRACE(std::string(name) + ", " + std::to_string(static_cast<int>(input.rate)) + " Hz in " +
                             std::to_string(frames) + "-frame buffers");
                check(buffers, expected);
            }
        }
    }
}

// What the converter held back of the stream before reset() is not part of the stream after it.
TEST_F(LiveAudioConversionTest, ResetStartsANewConversion) {
    const AudioFormat format = *AudioFormat::standard(48000, 1);
    // 24000 frames at 48 kHz is 0.5 s before the reset; the 48000 frames after it are 1 s.
    const auto before = testing::sineWave(300, 48000, 24000);
    const auto after = testing::sineWave(440, 48000, 48000);
    StreamingNemotronAsrManager manager({}, std::nullopt);
    manager.loadModelsFrom(home.root() / "nemotron");
    manager.appendAudio(testing::makePCMBuffer(format, {before}));
    // Any sample held back from the 300 Hz stream that leaks past this reset makes the comparison
    // below, against a conversion of "after" alone, fail.
    manager.reset();
    // Calls made before and during the reset are cleared, so only the stream after it is compared.
    SyntheticBackend::install().clearRecordedCalls();
    for (const auto& buffer : liveBuffers(format, {after}, 1024)) manager.appendAudio(buffer);
    manager.finish();
    expectOneLiveConversion(liveRecordedSamples("preprocessor", "audio"),
                            AudioConverter(16000.0).resampleBuffer(testing::makePCMBuffer(format, {after})));
}

TEST(LiveAudioConverterTest, AFormatChangeFlushesTheEarlierTailFirstAndTargetInputPassesUnchanged) {
    const AudioFormat at48k = *AudioFormat::standard(48000, 1);
    const AudioFormat at16k = *AudioFormat::standard(16000, 1);
    // 4800 frames at 48 kHz are 0.1 s, or 1600 samples at 16 kHz, hence the bound below.
    const auto tone = testing::sineWave(440, 48000, 4800);
    const std::vector<float> direct = {0.25f, -0.5f, 0.75f};

    LiveAudioConverter converter;
    std::vector<float> samples;
    // convert appends to samples rather than replacing them, so the vector accumulates across the
    // calls below.
    converter.convert(testing::makePCMBuffer(at48k, {tone}), samples);
    EXPECT_LT(samples.size(), 1600u) << "the filter's delay is held back until the stream ends";
    // A buffer in another format first makes the converter release the tail it held for the 48 kHz
    // stream; input already at 16 kHz mono is then appended as is.
    converter.convert(testing::makePCMBuffer(at16k, {direct}), samples);
    // The tone whole, then the samples that needed no conversion.
    const auto whole = AudioConverter(16000.0).resampleBuffer(testing::makePCMBuffer(at48k, {tone}));
    ASSERT_EQ(samples.size(), whole.size() + direct.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(samples[i], whole[i], liveSampleTolerance) << i;
    // The last three samples must equal the direct values exactly, not merely within tolerance.
    EXPECT_EQ(std::vector<float>(samples.end() - 3, samples.end()), direct);

    // A reset converter forgets its tail; a flushed one gives it once.
    converter.convert(testing::makePCMBuffer(at48k, {tone}), samples);
    const size_t beforeReset = samples.size();
    // reset drops the tail held back from the second tone, so the flush after it adds nothing.
    converter.reset();
    converter.flush(samples);
    EXPECT_EQ(samples.size(), beforeReset);
    std::vector<float> again;
    converter.convert(testing::makePCMBuffer(at48k, {tone}), again);
    converter.flush(again);
    // A second flush adds nothing, so again holds exactly one whole conversion.
    converter.flush(again);
    EXPECT_EQ(again.size(), whole.size());
}

}  // namespace
}  // namespace tessaro
