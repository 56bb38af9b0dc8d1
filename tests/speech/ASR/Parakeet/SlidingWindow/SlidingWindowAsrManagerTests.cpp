#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PCMBuffer.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/parakeet/ParakeetBundles.h"
#include "tests/support/parakeet/ParakeetRepository.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/vocabulary/CtcSpotterModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
namespace parakeet = testing::parakeet;
using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;
using testing::LogCapture;
using testing::SyntheticBackend;
using Update = SlidingWindowTranscriptionUpdate;

constexpr int rate = 16000;
constexpr int blankId = 8192;  // of the v3 set

// The words of the test vocabulary the sequences below use (ids 5 and 9 attach to a word).
const std::map<int, std::string> wordOf = {{0, "the"},  {1, "quick"}, {2, "brown"}, {3, "fox"},
                                           {4, "jump"}, {6, "over"},  {7, "lazy"},  {8, "dog"},
                                           {10, "hello"}, {11, "world"}};

// Token ids in which no pair of neighbours comes twice, so that deduplication, which matches runs
// of two or more tokens, has exactly one place to cut.
std::vector<int> uniquePairSequence(size_t count) {
    std::vector<int> ids;
    for (const auto& [id, word] : wordOf) ids.push_back(id);
    std::vector<int> sequence = {ids.front()};
    std::set<std::pair<int, int>> used;
    while (sequence.size() < count) {
        const auto at = std::find(ids.begin(), ids.end(), sequence.back()) - ids.begin();
        bool extended = false;
        for (size_t step = 1; step < ids.size() && !extended; ++step) {
            const int next = ids[(static_cast<size_t>(at) + step) % ids.size()];
            if (used.insert({sequence.back(), next}).second) {
                sequence.push_back(next);
                extended = true;
            }
        }
        if (!extended) break;
    }
    return sequence;
}

std::string wordsOf(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) text += (text.empty() ? "" : " ") + wordOf.at(id);
    return text;
}

PCMBuffer monoBuffer(const std::vector<float>& samples, size_t begin, size_t count) {
    const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                  samples.begin() + static_cast<std::ptrdiff_t>(begin + count));
    return testing::makePCMBuffer(*AudioFormat::standard(rate, 1), {part});
}

// Updates published until the stream ended.
std::vector<Update> remainingUpdates(SlidingWindowAsrManager::UpdateStream& updates,
                                     SlidingWindowAsrManager& manager) {
    manager.cancel();  // ends the update stream
    return testing::readAll(updates);
}

class SlidingWindowAsrManagerTest : public ::testing::Test {
protected:
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }

    AsrModels models(const parakeet::BundleOptions& options = {}) {
        const fs::path folder = home.root() / ("models" + std::to_string(++modelSets));
        parakeet::writeParakeetModelSet(folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, options);
        return parakeet::openParakeetModelSet(folder, AsrModelVersion::v3);
    }

    std::shared_ptr<SlidingWindowAsrManager> started(SlidingWindowAsrConfig config,
                                                     const parakeet::BundleOptions& options = {}) {
        auto manager = SlidingWindowAsrManager::create(config);
        manager->loadModels(models(options));
        manager->startStreaming(AudioSource::microphone);
        return manager;
    }

    static parakeet::BundleOptions recordingPreprocessor(platform::foundation::Json extra = {}) {
        parakeet::BundleOptions options;
        platform::foundation::Json parameters = {{"record", true}};
        if (extra.is_object()) parameters.update(extra);
        options.bundleParameters[AsrModels::fileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8).preprocessor] =
            parameters;
        return options;
    }

    // Windows given to the preprocessor: (first sample, "audio_length", samples passed).
    struct DecodedWindow {
        std::vector<float> samples;
        int64_t audioLength = 0;
    };
    static std::vector<DecodedWindow> decodedWindows() {
        std::vector<DecodedWindow> windows;
        for (const auto& call : SyntheticBackend::install().recordedCalls("Preprocessor")) {
            const auto audio = *call.inputs.featureValue("audio_signal")->multiArrayValue();
            const auto length = *call.inputs.featureValue("audio_length")->multiArrayValue();
            DecodedWindow window;
            window.samples.assign(audio.data<float>(), audio.data<float>() + audio.count());
            window.audioLength = static_cast<int64_t>(length.value(0));
            windows.push_back(std::move(window));
        }
        return windows;
    }

    testing::TemporaryHome home;
    int modelSets = 0;
};

// Small windows that keep each window's new tokens apart: the decoder, carrying its state, begins
// 25 frames (2 s, the left context) into every window after the first, so each window decodes its
// own center and right context.
SlidingWindowAsrConfig smallWindows() {
    SlidingWindowAsrConfig config;
    config.chunkSeconds = 2.0;
    config.leftContextSeconds = 2.0;
    config.rightContextSeconds = 0.5;
    return config;
}

// Frame of the stream where window k of smallWindows() has its center, plus an offset.
int centerFrame(int window, int offset) { return 25 * window + offset; }

TEST_F(SlidingWindowAsrManagerTest, WindowScheduleOfBothPresetsWithUnevenBuffers) {
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        std::vector<std::pair<double, double>> windowsSeconds;  // [start, end), decoded once end arrived
    };
    const std::vector<Case> cases = {
        {"default", SlidingWindowAsrConfig::defaultConfig(), {{0, 17}, {5, 32}, {20, 47}}},
        {"streaming", SlidingWindowAsrConfig::streaming(), {{0, 13}, {9, 24}, {20, 35}}},
    };
    const std::vector<size_t> bufferSizes = {1000, 4097, 333, 16000, 12345, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticBackend::install().clearRecordedCalls();
        auto manager = started(c.config, recordingPreprocessor());
        auto updates = manager->transcriptionUpdates();
        // Sample i carries i + 1, exact in 32 bits, so a window shows which stream samples it holds.
        const auto total = static_cast<size_t>(c.windowsSeconds.back().second * rate);
        std::vector<float> ramp(total);
        for (size_t i = 0; i < total; ++i) ramp[i] = static_cast<float>(i + 1);

        size_t fed = 0;
        size_t decoded = 0;
        for (size_t b = 0; fed < total; ++b) {
            const size_t count = std::min(bufferSizes[b % bufferSizes.size()], total - fed);
            manager->streamAudio(monoBuffer(ramp, fed, count));
            fed += count;
            // Each window is published as soon as its last sample has arrived.
            while (decoded < c.windowsSeconds.size() &&
                   fed >= static_cast<size_t>(c.windowsSeconds[decoded].second * rate)) {
                ASSERT_TRUE(testing::nextWithin(updates).has_value()) << "window " << decoded;
                ++decoded;
            }
        }
        manager->cancel();
        // Waits for the recognition thread: its final flush ran after the cancellation and decoded nothing.
        manager->finish();
        const auto windows = decodedWindows();
        ASSERT_EQ(windows.size(), c.windowsSeconds.size());
        for (size_t k = 0; k < windows.size(); ++k) {
            const auto start = static_cast<int64_t>(c.windowsSeconds[k].first * rate);
            const auto end = static_cast<int64_t>(c.windowsSeconds[k].second * rate);
            const auto& samples = windows[k].samples;
            ASSERT_GE(samples.size(), static_cast<size_t>(end - start)) << "window " << k;
            EXPECT_EQ(samples.front(), static_cast<float>(start + 1)) << "window " << k;
            EXPECT_EQ(samples[static_cast<size_t>(end - start - 1)], static_cast<float>(end)) << "window " << k;
            // Zeros only after the window's own samples.
            EXPECT_TRUE(std::all_of(samples.begin() + (end - start), samples.end(), [](float s) { return s == 0.0f; }))
                << "window " << k;
        }
        // Only the very first window, decoded before any token was kept, is padded to whole frames;
        // every window shorter than 15 s reaches the model as 240000 samples.
        EXPECT_EQ(windows[0].audioLength, c.config.chunkSamples() + c.config.rightContextSamples() > 240000
                                              ? c.config.chunkSamples() + c.config.rightContextSamples()
                                              : 208640);
        EXPECT_EQ(windows[0].samples.size(), std::max<size_t>(240000, windows[0].samples.size()));
        EXPECT_EQ(windows[1].audioLength, static_cast<int64_t>((c.windowsSeconds[1].second - c.windowsSeconds[1].first) * rate));
    }
}

TEST_F(SlidingWindowAsrManagerTest, ShortStreamWaitsForFinishThenFlushesPiecesOfOneCenter) {
    // C = 1 s, L = 10 s, R = 2 s: 2.5 s of audio is less than C + R, so no window before finish().
    // "hello" at frame 2; "world" at frame 30 with two frames of duration, whose advance reaches
    // the end of the audio: only a piece flagged as the last chunk emits it.
    auto manager = started(SlidingWindowAsrConfig::custom(1.0, 0.85), recordingPreprocessor());
    auto updates = manager->transcriptionUpdates();
    const auto audio = parakeet::scriptedAudio(40000, {{2, 10, 1}, {30, 11, 2}});
    manager->streamAudio(monoBuffer(audio, 0, 25000));
    manager->streamAudio(monoBuffer(audio, 25000, 15000));
    EXPECT_EQ(manager->finish(), "hello world");

    // Pieces [0, 1 s), [0, 2 s), [0, 2.5 s): at most C new samples each, with left context.
    const auto windows = decodedWindows();
    ASSERT_EQ(windows.size(), 3u);
    const std::vector<int64_t> ends = {16000, 32000, 40000};
    for (size_t k = 0; k < windows.size(); ++k) {
        EXPECT_EQ(windows[k].samples.size(), 240000u);
        EXPECT_EQ(std::find_if(windows[k].samples.begin() + ends[k], windows[k].samples.end(),
                               [](float s) { return s != 0.0f; }),
                  windows[k].samples.end())
            << "piece " << k << " holds samples beyond " << ends[k];
    }
    EXPECT_EQ(remainingUpdates(updates, *manager).size(), 3u);
}

TEST_F(SlidingWindowAsrManagerTest, StereoAt48kHzAcrossWindowsKeepsEveryTokenOnceAtItsStreamTime) {
    // 40 s said as one token every 12 or 13 frames (about one a second), fed in 0.1 s buffers of
    // 48 kHz stereo that one converter takes in turn. Windows: [0, 17) and [5, 32) regular, then the
    // flush [20, 40).
    const auto ids = uniquePairSequence(40);
    std::vector<parakeet::ScriptedToken> script;
    std::vector<int> frames;
    for (size_t i = 0; i < ids.size(); ++i) {
        int frame = 6 + static_cast<int>(std::lround(static_cast<double>(i) * 12.4));
        while (frame % 5 == 0 || frame % 5 == 2) ++frame;
        frames.push_back(frame);
        script.push_back({frame, ids[i], 1});
    }
    const size_t frames48k = 40 * 48000;
    const auto mono = parakeet::scriptedAudioForHalfFrameStarts(frames48k, script, 48000);
    const auto format = *AudioFormat::standard(48000, 2);

    auto manager = started(SlidingWindowAsrConfig::defaultConfig());
    auto updates = manager->transcriptionUpdates();
    for (size_t at = 0; at < frames48k; at += 4800) {
        const std::vector<float> left(mono.begin() + static_cast<std::ptrdiff_t>(at),
                                      mono.begin() + static_cast<std::ptrdiff_t>(at + 4800));
        manager->streamAudio(testing::makePCMBuffer(format, {left, left}));
    }
    EXPECT_EQ(manager->finish(), wordsOf(ids));
    const auto published = remainingUpdates(updates, *manager);
    ASSERT_EQ(published.size(), 3u);

    // The window [5, 32) starts half-way through frame 62, so the frame that reads a token starts
    // half a frame before the token's own frame; the other two windows start on frame boundaries.
    std::vector<int> keptIds;
    std::vector<double> starts;
    for (const auto& update : published) {
        EXPECT_EQ(update.tokenIds.size(), update.tokenTimings.size());
        for (const auto& timing : update.tokenTimings) {
            keptIds.push_back(static_cast<int>(timing.tokenId));
            starts.push_back(timing.startTime);
        }
    }
    ASSERT_EQ(keptIds, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        const double seconds = frames[i] * 0.08;
        const bool inHalfFrameWindow = seconds >= 17.0 && seconds < 32.0;
        EXPECT_NEAR(starts[i], seconds - (inHalfFrameWindow ? 0.04 : 0.0), 1e-9) << "token " << i;
    }
}

TEST_F(SlidingWindowAsrManagerTest, ConfirmationNeedsContextAndConfidence) {
    // Windows of smallWindows() are decoded at 2.5, 4.5, ... s. Two tokens per window center,
    // confident (bin 4: 0.9) but window 5 (12.5 s, unsure: 0.6) and window 6 (14.5 s, silent).
    const auto ids = uniquePairSequence(16);
    std::vector<parakeet::ScriptedToken> script;
    std::vector<std::string> windowTexts;
    for (int k = 0; k < 8; ++k) {
        if (k == 6) {
            windowTexts.push_back("");
            continue;
        }
        const int bin = k == 5 ? 1 : 4;
        const int first = ids[static_cast<size_t>(2 * k)];
        const int second = ids[static_cast<size_t>(2 * k + 1)];
        script.push_back({centerFrame(k, 6), first, bin});
        script.push_back({centerFrame(k, 14), second, bin});
        windowTexts.push_back(wordsOf({first, second}));
    }
    LogCapture capture;
    auto manager = started(smallWindows());
    auto updates = manager->transcriptionUpdates();
    const auto audio = parakeet::scriptedAudio(16 * rate + 8000, script);

    // Each window's audio arrives only after the window before was decoded: what the stream has
    // delivered, not the window, decides whether there is enough context.
    const std::vector<bool> confirmed = {false, false, false, false, true, false, false, true};
    for (size_t k = 0; k < confirmed.size(); ++k) {
        const size_t from = k == 0 ? 0 : 2 * k * rate + 8000;
        manager->streamAudio(monoBuffer(audio, from, 2 * (k + 1) * rate + 8000 - from));
        const auto update = testing::nextWithin(updates);
        ASSERT_TRUE(update.has_value()) << "window " << k;
        EXPECT_EQ(update->text, windowTexts[k]) << "window " << k;
        EXPECT_EQ(update->isConfirmed, confirmed[k]) << "window " << k;
        if (k == 6) {
            EXPECT_FLOAT_EQ(update->confidence, 0.1f);
            EXPECT_TRUE(update->tokenTimings.empty());
        }
        if (k == 5) {
            EXPECT_FLOAT_EQ(update->confidence, 0.6f);
        }
        if (k == 4) {
            // The promoted text is the volatile text of the window before.
            EXPECT_EQ(manager->confirmedTranscript(), windowTexts[3]);
            EXPECT_EQ(manager->volatileTranscript(), windowTexts[4]);
        }
    }
    EXPECT_EQ(manager->confirmedTranscript(), windowTexts[3]);  // the empty window promoted nothing
    EXPECT_EQ(manager->volatileTranscript(), windowTexts[7]);
    EXPECT_FALSE(capture.entriesContaining("insufficient context (2.5s)").empty());
    EXPECT_FALSE(capture.entriesContaining("insufficient context (8.5s)").empty());
    EXPECT_FALSE(capture.entriesContaining("low confidence").empty());
    // Without vocabulary boosting the final text holds every kept token.
    std::vector<int> spoken(ids.begin(), ids.begin() + 12);
    spoken.insert(spoken.end(), ids.begin() + 14, ids.begin() + 16);
    EXPECT_EQ(manager->finish(), wordsOf(spoken));
}

TEST_F(SlidingWindowAsrManagerTest, FailedWindowResetsTheDecoderAndTheNextIsStillDeduplicated) {
    // Window 2 ([2, 6.5) s) fails: its first frame carries the mark, which every other window reads
    // as silence. Its center says the last two kept tokens again, then a third; window 3 decodes
    // from a fresh state, so from its start: the repeated pair is dropped against the kept tokens
    // and the third token comes through. Carrying the old state, it would begin 2 s later.
    const auto ids = uniquePairSequence(8);
    const std::vector<parakeet::ScriptedToken> script = {
        {centerFrame(0, 6), ids[0], 1},  {centerFrame(0, 14), ids[1], 1}, {centerFrame(1, 6), ids[2], 1},
        {centerFrame(1, 14), ids[3], 1}, {centerFrame(2, 8), ids[2], 1},  {centerFrame(2, 14), ids[3], 1},
        {centerFrame(2, 20), ids[4], 1}, {centerFrame(3, 6), ids[5], 1},  {centerFrame(3, 14), ids[6], 1}};
    auto audio = parakeet::scriptedAudio(8 * rate + 8000, script);
    audio[static_cast<size_t>(centerFrame(1, 0) * 1280 + 640)] = parakeet::scriptValue(blankId, 0);

    LogCapture capture;
    auto manager = started(smallWindows(), recordingPreprocessor({{"failWhenFirstFrameCode", parakeet::scriptCode(blankId, 0)}}));
    auto updates = manager->transcriptionUpdates();
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(testing::nextWithin(updates).has_value());
    const auto afterFailure = testing::nextWithin(updates);
    ASSERT_TRUE(afterFailure.has_value());
    EXPECT_EQ(afterFailure->text, wordsOf({ids[4], ids[5], ids[6]}));

    EXPECT_FALSE(
        capture.entriesContaining("Model processing error: Model processing failed: ").empty());
    EXPECT_FALSE(capture.entriesContaining("Attempting error recovery for: Model processing failed: ").empty());
    EXPECT_FALSE(capture.entriesContaining("Recovering from model processing error - resetting decoder state").empty());
    EXPECT_FALSE(capture.entriesContaining("Successfully reset decoder state during error recovery").empty());
    EXPECT_EQ(manager->finish(), wordsOf({ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6]}));
}

TEST_F(SlidingWindowAsrManagerTest, ResetRestartsAtStreamIndexZeroWithEmptyHistoryAndAlignment) {
    // 2.5 s windows are 31.25 frames: the first window of a stream is padded to 32 frames.
    const auto ids = uniquePairSequence(4);
    const auto first = parakeet::scriptedAudio(4 * rate + 8000, {{centerFrame(0, 6), ids[0], 1},
                                                                 {centerFrame(0, 14), ids[1], 1},
                                                                 {centerFrame(1, 6), ids[2], 1},
                                                                 {centerFrame(1, 14), ids[3], 1}});
    auto manager = started(smallWindows(), recordingPreprocessor());
    auto updates = manager->transcriptionUpdates();
    manager->streamAudio(monoBuffer(first, 0, first.size()));
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(testing::nextWithin(updates).has_value());

    manager->reset();
    EXPECT_EQ(manager->volatileTranscript(), "");
    EXPECT_EQ(manager->confirmedTranscript(), "");
    // The same two tokens again: kept, since the history is empty, and timed from the new start.
    const auto again = parakeet::scriptedAudio(2 * rate + 8000, {{6, ids[0], 1}, {14, ids[1], 1}});
    manager->streamAudio(monoBuffer(again, 0, again.size()));
    const auto update = testing::nextWithin(updates);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->text, wordsOf({ids[0], ids[1]}));
    ASSERT_EQ(update->tokenTimings.size(), 2u);
    EXPECT_DOUBLE_EQ(update->tokenTimings[0].startTime, 6 * 0.08);
    EXPECT_DOUBLE_EQ(update->tokenTimings[1].startTime, 14 * 0.08);
    EXPECT_EQ(manager->finish(), wordsOf({ids[0], ids[1]}));

    // Before and after the reset, the first window is aligned; the later ones (the flush of
    // finish() last) are not.
    const auto windows = decodedWindows();
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[0].audioLength, 40960);
    EXPECT_EQ(windows[1].audioLength, 72000);
    EXPECT_EQ(windows[2].audioLength, 40960);
    EXPECT_EQ(windows[3].audioLength, 40000);
}

TEST_F(SlidingWindowAsrManagerTest, ResetDiscardsTheWindowDecodingMeanwhile) {
    // Window 2 ([2, 6.5) s) is held in the front end until one more preprocessor call begins: a
    // batch transcription the test runs once reset() has returned. Its first frame's mark reads as
    // silence to window 1.
    const int holdCode = parakeet::scriptCode(blankId, 0);
    const int callsBefore = parakeet::preprocessorCallsStarted();
    const auto ids = uniquePairSequence(8);
    auto audio = parakeet::scriptedAudio(6 * rate + 8000, {{centerFrame(0, 6), ids[0], 1},
                                                           {centerFrame(1, 6), ids[1], 1},
                                                           {centerFrame(2, 6), ids[2], 1},
                                                           {centerFrame(2, 14), ids[3], 1}});
    audio[static_cast<size_t>(centerFrame(1, 1) * 1280 + 640)] = parakeet::scriptValue(blankId, 0);
    const auto modelSet = models(recordingPreprocessor(
        {{"holdWhenFrame1Code", holdCode}, {"holdUntilCallsStarted", callsBefore + 4}}));
    auto manager = SlidingWindowAsrManager::create(smallWindows());
    manager->loadModels(modelSet);
    manager->startStreaming(AudioSource::microphone);
    auto updates = manager->transcriptionUpdates();
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(testing::nextWithin(updates).has_value());
    ASSERT_TRUE(parakeet::waitForPreprocessorCalls(callsBefore + 3, testing::eventDeadline));

    // Answered while the window decodes.
    manager->reset();
    EXPECT_EQ(manager->volatileTranscript(), "");
    auto batch = AsrManager::create(ASRConfig::defaultConfig(), modelSet);
    auto batchState = TdtDecoderState::make(2);
    batch->transcribe(std::vector<float>(rate, 0.0f), batchState);

    // The held window lands on nothing: the next update is the new stream's first window.
    const auto fresh = parakeet::scriptedAudio(2 * rate + 8000, {{6, ids[4], 1}, {14, ids[5], 1}});
    manager->streamAudio(monoBuffer(fresh, 0, fresh.size()));
    const auto update = testing::nextWithin(updates);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->text, wordsOf({ids[4], ids[5]}));
    EXPECT_EQ(manager->finish(), wordsOf({ids[4], ids[5]}));
}

TEST_F(SlidingWindowAsrManagerTest, OnlyTheNewestUpdateStreamReceivesAndAnEarlierOneEndingDoesNotCutItOff) {
    auto manager = started(smallWindows());
    std::optional<SlidingWindowAsrManager::UpdateStream> first = manager->transcriptionUpdates();
    auto second = manager->transcriptionUpdates();
    // The replaced stream has ended (its producer was let go), and now its consumer goes too.
    EXPECT_TRUE(testing::readAll(*first).empty());
    first.reset();

    const auto audio = parakeet::scriptedAudio(2 * rate + 8000, {{6, 10, 1}, {14, 11, 1}});
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    const auto update = testing::nextWithin(second);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->text, "hello world");
    EXPECT_EQ(update->tokens(), (std::vector<std::string>{" hello", " world"}));
}

TEST_F(SlidingWindowAsrManagerTest, FinishWithoutAudioReturnsEmptyTextAndPublishesNothing) {
    LogCapture capture;
    auto manager = started(SlidingWindowAsrConfig::defaultConfig());
    auto updates = manager->transcriptionUpdates();
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(remainingUpdates(updates, *manager).empty());
    EXPECT_FALSE(capture.entriesContaining("Final transcription: 0 characters").empty());
    EXPECT_FALSE(capture.entriesContaining("Recognition task completed").empty());
}

TEST_F(SlidingWindowAsrManagerTest, CancelStopsAWindowInFlightAndPublishesNothingMore) {
    parakeet::BundleOptions options = recordingPreprocessor({{"waitForCancellation", true}});
    auto manager = started(smallWindows(), options);
    auto updates = manager->transcriptionUpdates();
    const int callsBefore = parakeet::preprocessorCallsStarted();
    const auto audio = parakeet::scriptedAudio(6 * rate, {{6, 10, 1}});
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    ASSERT_TRUE(parakeet::waitForPreprocessorCalls(callsBefore + 1, testing::eventDeadline));
    manager->cancel();
    EXPECT_TRUE(testing::readAll(updates).empty());
    auto later = manager->transcriptionUpdates();
    EXPECT_EQ(manager->finish(), "");
    manager->cancel();
    EXPECT_TRUE(testing::readAll(later).empty());
    EXPECT_EQ(manager->volatileTranscript(), "");
}

TEST_F(SlidingWindowAsrManagerTest, AWindowHeldInTheJointWhileCancelRunsIsNeitherPublishedNorFollowedByTheFlush) {
    auto manager = started(smallWindows(), recordingPreprocessor());
    auto updates = manager->transcriptionUpdates();
    testing::Gate joint;
    const testing::ScopedPredictionHook holdJoint(
        fs::path(AsrModels::fileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8).joint).stem().string(),
        [&](const platform::ml::FeatureProvider&) { EXPECT_TRUE(joint.pass()); });
    // Window 0 ([0, 2.5) s) and a further second the final flush would decode.
    const auto audio = parakeet::scriptedAudio(3 * rate + 8000, {{6, 10, 1}, {30, 11, 1}});
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    ASSERT_TRUE(joint.waitForArrivals(1));
    manager->cancel();
    joint.open();

    EXPECT_TRUE(testing::readAll(updates).empty());
    EXPECT_EQ(manager->finish(), "");  // waits for the recognition thread
    EXPECT_EQ(decodedWindows().size(), 1u);
    EXPECT_EQ(manager->volatileTranscript(), "");
}

TEST_F(SlidingWindowAsrManagerTest, StartingTwiceWhileATaskTakesBuffersFailsAndAfterFinishStartsAgain) {
    auto unloaded = SlidingWindowAsrManager::create();
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { unloaded->startStreaming(AudioSource::system); }).kind(),
              ASRError::Case::notInitialized);

    auto manager = started(smallWindows());
    const auto error =
        testing::errorThrownBy<SlidingWindowAsrError>([&] { manager->startStreaming(AudioSource::system); });
    EXPECT_EQ(error.kind(), SlidingWindowAsrError::Case::streamAlreadyExists);
    EXPECT_STREQ(error.what(), "A stream already exists for source: system");
    EXPECT_EQ(manager->source(), AudioSource::microphone);

    // The first task still works; once it has ended, a new one starts, finds the input closed and
    // ends too.
    const auto audio = parakeet::scriptedAudio(2 * rate, {{6, 10, 1}, {14, 11, 1}});
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    EXPECT_EQ(manager->finish(), "hello world");
    manager->startStreaming(AudioSource::system);
    EXPECT_EQ(manager->source(), AudioSource::system);
    EXPECT_EQ(manager->finish(), "hello world");
}

TEST_F(SlidingWindowAsrManagerTest, ReleasingTheLastHolderStopsTheRecognitionThread) {
    auto updates = [&] {
        auto manager = started(smallWindows());
        return manager->transcriptionUpdates();
    }();
    // The manager is gone: its update stream ends rather than waiting for ever.
    EXPECT_TRUE(testing::readAll(updates).empty());
}

// Six windows of smallWindows() with two confident tokens each; window 4 (decoded at 10.5 s, the
// first with enough context, [6, 10.5) s) says "cot" where the CTC audio says "cat", 2.7 s into
// the window. Window 5 confirms too, with nothing to replace.
struct BoostingStream {
    std::vector<float> audio;
    std::vector<std::string> windowTexts;  // as recognized, before rescoring
};

BoostingStream boostingStream() {
    constexpr int cotId = 12;
    const auto ids = uniquePairSequence(12);
    std::vector<parakeet::ScriptedToken> script;
    BoostingStream stream;
    for (int k = 0; k < 6; ++k) {
        const int first = k == 4 ? cotId : ids[static_cast<size_t>(2 * k)];
        const int second = ids[static_cast<size_t>(2 * k + 1)];
        script.push_back({centerFrame(k, 6), first, 4});
        script.push_back({centerFrame(k, 14), second, 4});
        stream.windowTexts.push_back((first == cotId ? "cot" : wordOf.at(first)) + " " + wordOf.at(second));
    }
    stream.audio = parakeet::scriptedAudio(12 * rate + 8000, script);
    // The CTC models read a token id + 1 at the first sample of each 1600-sample frame; frame 87
    // of the stream (window 4's frame 27) lies clear of every frame middle the recognizer reads.
    const auto said = testing::vocabulary::ctcSpotAudio(stream.audio.size(), {{87, 1}});
    stream.audio[87 * 1600] = said[87 * 1600];
    return stream;
}

CustomVocabularyContext catVocabulary(int termCount, float minSimilarity) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("cat", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1});
    // Terms without token ids never match; they only make the vocabulary larger.
    for (int i = 1; i < termCount; ++i) vocabulary.terms.emplace_back("filler" + std::to_string(i));
    vocabulary.minSimilarity = minSimilarity;
    return vocabulary;
}

TEST_F(SlidingWindowAsrManagerTest, VocabularyBoostingRescoresConfirmingWindowsAndKeepsEveryWindowInTheFinalText) {
    struct Case {
        const char* name;
        int termCount;
        float minSimilarity;  // the vocabulary's own
        const char* configuredLine;
        bool replaces;  // "cot" is 0.67 similar to "cat"
    };
    const std::vector<Case> cases = {
        {"ten terms: similarity 0.5", 10, 0.3f, "Vocabulary boosting configured with 10 terms (isLargeVocab: false)", true},
        {"eleven terms: similarity 0.6", 11, 0.3f, "Vocabulary boosting configured with 11 terms (isLargeVocab: true)", true},
        {"the vocabulary's own 0.7 wins", 10, 0.7f, "Vocabulary boosting configured with 10 terms (isLargeVocab: false)", false},
    };
    const auto ctcFolder =
        testing::vocabulary::writeCtcSpotModelFolder(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    const auto stream = boostingStream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        auto manager = started(smallWindows());
        manager->configureVocabularyBoosting(catVocabulary(c.termCount, c.minSimilarity),
                                             testing::vocabulary::openCtcSpotModels(ctcFolder));
        EXPECT_FALSE(capture.entriesContaining(c.configuredLine).empty());
        auto updates = manager->transcriptionUpdates();
        for (int k = 0; k < 6; ++k) {
            const size_t from = k == 0 ? 0 : static_cast<size_t>(2 * k * rate + 8000);
            manager->streamAudio(monoBuffer(stream.audio, from, static_cast<size_t>(2 * (k + 1) * rate + 8000) - from));
            const auto update = testing::nextWithin(updates);
            ASSERT_TRUE(update.has_value()) << "window " << k;
            EXPECT_EQ(update->isConfirmed, k >= 4) << "window " << k;
            const std::string expected = k == 4 && c.replaces ? "cat " + wordOf.at(uniquePairSequence(12)[9])
                                                              : stream.windowTexts[static_cast<size_t>(k)];
            EXPECT_EQ(update->text, expected) << "window " << k;
        }
        EXPECT_EQ(capture.entriesContaining("Vocabulary rescoring applied 1 replacement(s) in streaming chunk").size(),
                  c.replaces ? 1u : 0u);
        EXPECT_EQ(capture.entriesContaining("  'cot' \xE2\x86\x92 'cat'").size(), c.replaces ? 1u : 0u);

        // Every window's text, also of those replaced while volatile, rescored where it was.
        std::string all;
        for (size_t k = 0; k < stream.windowTexts.size(); ++k) {
            const std::string text = k == 4 && c.replaces ? "cat " + wordOf.at(uniquePairSequence(12)[9])
                                                          : stream.windowTexts[k];
            all += (all.empty() ? "" : " ") + text;
        }
        EXPECT_EQ(manager->finish(), all);
        // Window 4 promoted window 3's text, window 5 window 4's rescored one.
        EXPECT_EQ(manager->confirmedTranscript(),
                  stream.windowTexts[3] + " " +
                      (c.replaces ? "cat " + wordOf.at(uniquePairSequence(12)[9]) : stream.windowTexts[4]));
    }
}

TEST_F(SlidingWindowAsrManagerTest, VocabularyBoostingWithoutATokenizerFailsAndWindowsConfirmUnrescored) {
    testing::vocabulary::CtcSpotModelOptions options;
    options.writeTokenizer = false;
    const auto ctcFolder = testing::vocabulary::writeCtcSpotModelFolder(
        CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), options);
    const auto stream = boostingStream();
    auto manager = started(smallWindows());
    testing::errorThrownBy<CtcTokenizer::Error>([&] {
        manager->configureVocabularyBoosting(catVocabulary(10, 0.3f), testing::vocabulary::openCtcSpotModels(ctcFolder));
    });
    auto updates = manager->transcriptionUpdates();
    manager->streamAudio(monoBuffer(stream.audio, 0, stream.audio.size()));
    // Everything arrived at once, so every window has the context to confirm.
    std::vector<std::string> texts;
    for (int k = 0; k < 6; ++k) {
        const auto update = testing::nextWithin(updates);
        ASSERT_TRUE(update.has_value()) << "window " << k;
        EXPECT_TRUE(update->isConfirmed);
        texts.push_back(update->text);
    }
    EXPECT_EQ(texts, stream.windowTexts);
    // Without a rescorer the final text is that of the kept tokens.
    std::string all;
    for (const auto& text : stream.windowTexts) all += (all.empty() ? "" : " ") + text;
    EXPECT_EQ(manager->finish(), all);
}

TEST(SlidingWindowAsrLoadingTest, FetchesAndLoadsTheModelsOrPassesTheFailureOn) {
    testing::FakeRepositoryService service;
    const fs::path target = service.modelsDirectory() / AsrModels::repo(AsrModelVersion::v3).folderName();
    auto manager = SlidingWindowAsrManager::create(smallWindows());
    // Nothing is served yet: the failure reaches the caller and nothing is installed.
    EXPECT_ANY_THROW(manager->loadModels(target, {}));
    EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { manager->startStreaming(AudioSource::microphone); }).kind(),
              ASRError::Case::notInitialized);

    parakeet::publishParakeetRepository(service, service.home().root() / "staging", AsrModelVersion::v3);
    std::mutex progressMutex;
    int progressReports = 0;
    manager->loadModels(target, [&](const DownloadUtils::DownloadProgress&) {
        std::lock_guard lock(progressMutex);
        ++progressReports;
    });
    EXPECT_GT(progressReports, 0);
    manager->startStreaming(AudioSource::microphone);
    const auto audio = parakeet::scriptedAudio(2 * rate, {{6, 10, 1}, {14, 11, 1}});
    manager->streamAudio(monoBuffer(audio, 0, audio.size()));
    EXPECT_EQ(manager->finish(), "hello world");
}

TEST(SlidingWindowAsrConfigTest, PresetsAndSampleCounts) {
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        int64_t chunk, left, right;
        double threshold;
    };
    const std::vector<Case> cases = {
        {"default", SlidingWindowAsrConfig::defaultConfig(), 240000, 160000, 32000, 0.85},
        {"streaming", SlidingWindowAsrConfig::streaming(), 176000, 32000, 32000, 0.8},
        {"custom", SlidingWindowAsrConfig::custom(4.0, 0.7), 64000, 160000, 32000, 0.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.chunkSamples(), c.chunk);
        EXPECT_EQ(c.config.leftContextSamples(), c.left);
        EXPECT_EQ(c.config.rightContextSamples(), c.right);
        EXPECT_EQ(c.config.confirmationThreshold, c.threshold);
        EXPECT_EQ(c.config.minContextForConfirmation, 10.0);
    }
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.7).hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.0, 0.7).hypothesisChunkSeconds, 0.5);
}

TEST(SlidingWindowAsrConfigTest, WindowsThatCannotMoveOnAreRefused) {
    struct Case {
        const char* name;
        double chunk, left, right;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty chunk", 0.0, 10.0, 2.0, "Invalid configuration: chunkSeconds must hold at least one sample, got 0.0"},
        {"chunk not a number", std::nan(""), 10.0, 2.0,
         "Invalid configuration: chunkSeconds must lie between 0 and 86400.0 seconds, got nan"},
        {"negative left", 15.0, -1.0, 2.0,
         "Invalid configuration: leftContextSeconds must lie between 0 and 86400.0 seconds, got -1.0"},
        {"endless right", 15.0, 10.0, INFINITY,
         "Invalid configuration: rightContextSeconds must lie between 0 and 86400.0 seconds, got inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlidingWindowAsrConfig config;
        config.chunkSeconds = c.chunk;
        config.leftContextSeconds = c.left;
        config.rightContextSeconds = c.right;
        const auto error = testing::errorThrownBy<SlidingWindowAsrError>([&] { SlidingWindowAsrManager::create(config); });
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Case::invalidConfiguration);
        EXPECT_STREQ(error.what(), c.message);
    }
}

TEST(SlidingWindowAsrErrorTest, Descriptions) {
    const auto underlying = std::make_exception_ptr(ASRError::processingFailed("boom"));
    const std::vector<std::pair<SlidingWindowAsrError, std::string>> cases = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(underlying),
         "Audio buffer processing failed: ASR processing failed: boom"},
        {SlidingWindowAsrError::audioConversionFailed(underlying), "Audio conversion failed: ASR processing failed: boom"},
        {SlidingWindowAsrError::modelProcessingFailed(underlying), "Model processing failed: ASR processing failed: boom"},
        {SlidingWindowAsrError::invalidConfiguration("x"), "Invalid configuration: x"},
        {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(error.what(), description);
}

}  // namespace
}  // namespace tessaro
