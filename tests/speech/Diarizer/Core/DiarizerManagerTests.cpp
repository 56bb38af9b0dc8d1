/*
 * Drives DiarizerManager through models built by the online diarizer test scripts on a synthetic
 * backend. The backend records every segmentation and embedding call, so the tests can count
 * chunks and read their inputs. Scripted sample levels set which local slot and voice speak in
 * which frames. Each test checks what the manager derives from them: chunk bounds and times,
 * rounding and rejection of chunk settings, run filtering, embeddings, quality scores, stable
 * speaker IDs, debug reports and the initialized state. SetUp clears the recorded calls, each
 * models() call writes a fresh bundle folder, and the last two tests cover AudioValidation.
 */
#include "speech/Diarizer/Core/DiarizerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "speech/Diarizer/DiarizerError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/RepeatedSamples.h"
#include "tests/support/diarizer/OnlineDiarizerModels.h"
#include "tests/support/diarizer/SpeakerFixtures.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using testing::SyntheticBackend;
namespace script = testing::diarizer;

// Samples per second at the 16 kHz rate the tests pass, so 160000 samples is one 10 s chunk, the
// default chunk length the first test expects.
constexpr int64_t onlineSecondSamples = 16000;
constexpr int64_t onlineChunkSamples = 160000;

// Copy of the three segment fields the tests compare, filled in result order by
// onlineSegmentViews.
struct OnlineSegmentView {
    std::string speakerId;
    double start;
    double end;
};

std::vector<OnlineSegmentView> onlineSegmentViews(const DiarizationResult& result) {
    std::vector<OnlineSegmentView> views;
    for (const auto& segment : result.segments) {
        views.push_back({segment.speakerId(), segment.startTimeSeconds(), segment.endTimeSeconds()});
    }
    return views;
}

class DiarizerManagerTest : public ::testing::Test {
protected:
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }

    // Each call increments bundles to name a new folder under the temporary home, so no two
    // managers in a test load from the same bundle folder.
    DiarizerModels models(const script::SegmentationModelOptions& segmentation = {}) {
        return script::loadOnlineDiarizerModels(home.root() / std::to_string(++bundles), segmentation);
    }
    // The config is taken by value so a case can pass its own modified copy; the manager is
    // initialized with fresh models before it is returned.
    std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultConfig()) {
        auto made = std::make_unique<DiarizerManager>(config);
        made->initialize(models());
        return made;
    }
    // Counts calls recorded under the segmentation model's name since the last clearRecordedCalls,
    // which the tests read as one per chunk processed.
    static size_t segmentationCalls() { return SyntheticBackend::install().recordedCalls("pyannote_segmentation").size(); }
    // Chunk-relative start time of a frame, from the script's frame step.
    static double frameTime(int64_t frame) { return static_cast<double>(frame) * script::frameStep; }

    testing::TemporaryHome home;
    int bundles = 0;
};

// Three 10 s chunks cover 25 s only if the last one is padded: its 5 s of real audio (80000
// samples) are followed by zeros up to 160000. Speech at frames 100 to 200 of each chunk must come
// back as one segment per chunk under one ID, shifted by 10 s per chunk plus atTime.
TEST_F(DiarizerManagerTest, ChunksCoverTheBufferAndTimesFollowTheChunkAndAtTime) {
    std::vector<float> audio(25 * onlineSecondSamples, 0.0f);
    // Chunk starts are 0, 160000 and 320000 samples.
    for (int64_t chunk = 0; chunk < 3; ++chunk) script::setFrames(audio, chunk * onlineChunkSamples, 100, 200, script::frameLevel(0, 1));
    for (const double atTime : {0.0, 100.0}) {
        // Each atTime pass gets a fresh manager and a cleared call log, so the counts below belong
        // to this pass only.
        SyntheticBackend::install().clearRecordedCalls();
        auto diarizer = manager();
        const auto segments = onlineSegmentViews(diarizer->performCompleteDiarization(audio, 16000, atTime));
        const auto calls = SyntheticBackend::install().recordedCalls("pyannote_segmentation");
        ASSERT_EQ(calls.size(), 3u);
        const auto last = calls[2].inputs.featureValue("audio")->multiArrayValue().value();
        // Sample 79999 of the last chunk is buffer sample 399999, the final real sample; every
        // value from 80000 on is padding.
        EXPECT_EQ(last.value(79999), audio[320000 + 79999]);
        for (int64_t i : {80000, 120000, 159999}) EXPECT_EQ(last.value(i), 0.0) << i;
        ASSERT_EQ(segments.size(), 3u);
        for (size_t chunk = 0; chunk < 3; ++chunk) {
            // The same voice speaks in every chunk, so the ID given in the first chunk is reused.
            EXPECT_EQ(segments[chunk].speakerId, "1");
            EXPECT_NEAR(segments[chunk].start, atTime + 10.0 * chunk + frameTime(100), 1e-4);
            EXPECT_NEAR(segments[chunk].end, atTime + 10.0 * chunk + frameTime(200), 1e-4);
        }
    }
}

// Duration and overlap are rounded to whole seconds before the step, duration minus overlap, is
// formed; a negative step gives no chunks and no error, unlike the zero step rejected in a later
// test.
TEST_F(DiarizerManagerTest, ChunkSettingsAreRoundedToWholeSeconds) {
    std::vector<float> audio(20 * onlineSecondSamples, 0.0f);
    // Speech from 8.4 s to 9.9 s of the first chunk; with a step of 8 s it is also in the second.
    script::setFrames(audio, 0, 498, 587, script::frameLevel(0, 1));
    struct Case {
        const char* name;
        float duration;
        float overlap;
        size_t chunks;
        std::vector<double> starts;
    };
    const double speechStart = frameTime(498);
    // First frame of the chunk starting at 8 s (128000 samples) that lies at or after the speech
    // start, with a frame taken as 270 samples: (134460 - 128000 + 269) / 270 rounds 23.9 up to
    // 24.
    const double secondChunkStart = 8.0 + frameTime((498 * 270 - 128000 + 269) / 270);
    // A 10 s step gives the 20 s buffer two chunks. An 8 s step starts chunks at 0, 8 and 16 s,
    // and the speech shows once in each of the first two. A 12 s overlap makes the step -2, so no
    // chunk is made.
    const std::vector<Case> cases = {
        {"9.6 rounds to 10", 9.6f, 0.0f, 2, {speechStart}},
        {"0.4 rounds to no overlap", 10.0f, 0.4f, 2, {speechStart}},
        {"2.0 overlap repeats the overlapped speech", 10.0f, 2.0f, 3, {speechStart, secondChunkStart}},
        {"negative step", 10.0f, 12.0f, 0, {}},
    };
    for (const auto& c : cases) {
        SyntheticBackend::install().clearRecordedCalls();
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        const auto segments = onlineSegmentViews(manager(config)->performCompleteDiarization(audio));
        EXPECT_EQ(segmentationCalls(), c.chunks) << c.name;
        ASSERT_EQ(segments.size(), c.starts.size()) << c.name;
        for (size_t i = 0; i < segments.size(); ++i) EXPECT_NEAR(segments[i].start, c.starts[i], 0.02) << c.name;
    }

    // A 20 s chunk segments only its first 10 s.
    DiarizerConfig twenty;
    twenty.chunkDuration = 20.0f;
    std::vector<float> late(20 * onlineSecondSamples, 0.0f);
    std::fill(late.begin() + 12 * onlineSecondSamples, late.begin() + 16 * onlineSecondSamples, script::frameLevel(0, 1));
    EXPECT_TRUE(manager(twenty)->performCompleteDiarization(late).segments.empty());
    script::setFrames(late, 0, 100, 300, script::frameLevel(0, 1));
    // The added run lies inside the first 10 s, so the same setting does yield a segment; the
    // empty result above comes from where the speech lies.
    EXPECT_EQ(manager(twenty)->performCompleteDiarization(late).segments.size(), 1u);
}

// The 2 s buffer is shorter than every setting here, so each duration must give the same single
// segment as 10 s does.
TEST_F(DiarizerManagerTest, AChunkSettingFarLongerThanTheAudioChangesNothing) {
    std::vector<float> audio(2 * onlineSecondSamples, 0.0f);
    script::setFrames(audio, 0, 10, 110, script::frameLevel(0, 1));
    // A buffer sized by the setting would take 230 MB for 3600 s, and more than memory holds beyond.
    for (const float duration : {10.0f, 3600.0f, 1e8f, 1e12f}) {
        DiarizerConfig config;
        config.chunkDuration = duration;
        const auto segments = onlineSegmentViews(manager(config)->performCompleteDiarization(audio));
        ASSERT_EQ(segments.size(), 1u) << duration;
        EXPECT_EQ(segments[0].speakerId, "1") << duration;
        EXPECT_NEAR(segments[0].start, frameTime(10), 1e-4) << duration;
        EXPECT_NEAR(segments[0].end, frameTime(110), 1e-4) << duration;
    }
}

// Each case breaks one rule; every one must raise processingFailed with its exact detail before
// the segmentation model is called even once.
TEST_F(DiarizerManagerTest, UnsoundChunkSettingsFailBeforeAnyChunk) {
    struct Case {
        const char* name;
        float duration;
        float overlap;
        int64_t sampleRate;
        std::string detail;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Equal duration and overlap give the zero step; 1e30 s times 16000 samples exceeds a 64-bit
    // count; 0.4 s is under one second although its step, 0 minus -1, is positive.
    const std::vector<Case> cases = {
        {"zero step", 10.0f, 10.0f, 16000, "Chunk step must not be zero"},
        {"NaN duration", nan, 0.0f, 16000, "Chunk duration and overlap must be finite"},
        {"infinite overlap", 10.0f, inf, 16000, "Chunk duration and overlap must be finite"},
        {"rate 0", 10.0f, 0.0f, 0, "Sample rate must be positive"},
        {"negative rate", 10.0f, 0.0f, -16000, "Sample rate must be positive"},
        {"chunk beyond 64 bits", 1e30f, 0.0f, 16000, "Chunk size or overlap does not fit 64 bits"},
        {"overlap beyond 64 bits", 10.0f, -1e30f, 16000, "Chunk size or overlap does not fit 64 bits"},
        {"empty chunks with a positive step", 0.4f, -1.0f, 16000, "Chunk duration must be at least one second"},
    };
    // One second at a speech level, so any case that got past the checks would reach segmentation
    // and show in the call count.
    const std::vector<float> audio(onlineSecondSamples, script::frameLevel(0, 1));
    for (const auto& c : cases) {
        SyntheticBackend::install().clearRecordedCalls();
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        auto diarizer = manager(config);
        const auto error = testing::errorThrownBy<DiarizerError>(
            [&] { diarizer->performCompleteDiarization(audio, c.sampleRate); });
        EXPECT_EQ(error.kind(), DiarizerError::Case::processingFailed) << c.name;
        EXPECT_EQ(error.detail(), c.detail) << c.name;
        EXPECT_EQ(segmentationCalls(), 0u) << c.name;
    }
}

// Only frames where slot 1 speaks alone count towards its embedding, and more than 10 are needed
// before one is extracted and the seed updated. Every run is far below the segment minimum, so no
// segment appears and no speaker is added in any case.
TEST_F(DiarizerManagerTest, LoneFramesDecideTheEmbeddingAndTheDatabaseCall) {
    struct Case {
        const char* name;
        int64_t loneFrames;
        int64_t overlapFrames;
        bool updatesSeed;
    };
    const std::vector<Case> cases = {
        {"10 lone frames", 10, 0, false},
        {"11 lone frames", 11, 0, true},
        {"11 frames of which 2 overlap", 9, 2, false},
    };
    for (const auto& c : cases) {
        std::vector<float> audio(onlineChunkSamples, 0.0f);
        script::setFrames(audio, 0, 200, 200 + c.loneFrames, script::frameLevel(1, 4));
        // Class 6 is local speakers 1 and 2 together.
        script::setFrames(audio, 0, 300, 300 + c.overlapFrames, script::classLevel(6));
        auto diarizer = manager();
        // The seed sits on embedding axis 40; its duration passing 1.0 afterwards shows an
        // embedding was added to it.
        diarizer->initializeKnownSpeakers({testing::axisSpeaker("seed", 40, 1.0f)});
        const auto result = diarizer->performCompleteDiarization(audio);
        EXPECT_TRUE(result.segments.empty()) << c.name;
        const float duration = diarizer->speakerManager().getSpeaker("seed")->duration;
        EXPECT_EQ(duration > 1.0f, c.updatesSeed) << c.name << ": " << duration;
        EXPECT_EQ(diarizer->speakerManager().speakerCount(), 1) << c.name;
    }
}

// Runs under 60 frames are dropped: the 120-frame run at 10 to 130 always stays, and the second
// run only at 60 frames, where it spans 1.0125 s.
TEST_F(DiarizerManagerTest, RunsShorterThanTheMinimumAreDroppedAndALastRunEndsWithTheFrames) {
    struct Case {
        const char* name;
        int64_t shortRun;
        size_t segments;
    };
    for (const Case& c : {Case{"59 frames", 59, 1}, Case{"60 frames", 60, 2}}) {
        std::vector<float> audio(onlineChunkSamples, 0.0f);
        script::setFrames(audio, 0, 10, 130, script::frameLevel(0, 1));
        script::setFrames(audio, 0, 200, 200 + c.shortRun, script::frameLevel(0, 1));
        const auto segments = onlineSegmentViews(manager()->performCompleteDiarization(audio));
        ASSERT_EQ(segments.size(), c.segments) << c.name;
        if (c.segments == 2) {
            EXPECT_NEAR(segments[1].end - segments[1].start, 1.0125, 1e-5);
        }
    }

    // A run reaching frame 589, the chunk's last, has no closing frame, yet it still becomes a
    // segment ending at atTime plus 9.939375 s, the end of that last frame.
    std::vector<float> audio(onlineChunkSamples, 0.0f);
    script::setFrames(audio, 0, 400, 589, script::frameLevel(2, 1));
    const auto segments = onlineSegmentViews(manager()->performCompleteDiarization(audio, 16000, 30.0));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].end, 30.0 + 9.939375, 1e-5);
}

TEST_F(DiarizerManagerTest, SegmentsCarryTheirEmbeddingAndQualityInStartOrder) {
    // Slot 0 (voice 1) speaks 100 then 200 frames; slot 1 (voice 2) 180 frames before both.
    std::vector<float> audio(onlineChunkSamples, 0.0f);
    script::setFrames(audio, 0, 250, 350, script::frameLevel(0, 1));
    script::setFrames(audio, 0, 380, 580, script::frameLevel(0, 1));
    script::setFrames(audio, 0, 20, 200, script::frameLevel(1, 2));
    const auto result = manager()->performCompleteDiarization(audio);
    struct Expected {
        std::string speakerId;
        int64_t first;
        size_t axis;            // the voice's unit axis in the raw embedding
        double activityShare;   // the slot's active frames over the run's frames
    };
    // Slot 0 is assigned first ("1"); the runs come sorted by start, not grouped by slot. Unit
    // embeddings make the norm factor min(1 / 10, 1).
    const std::vector<Expected> expected = {{"2", 20, 20, 180.0 / 180}, {"1", 250, 10, 300.0 / 100}, {"1", 380, 10, 300.0 / 200}};
    ASSERT_EQ(result.segments.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& segment = result.segments[i];
        const auto& e = expected[i];
        EXPECT_EQ(segment.speakerId(), e.speakerId) << i;
        EXPECT_NEAR(segment.startTimeSeconds(), frameTime(e.first), 1e-4) << i;
        // Raw embeddings hold 256 values, with 1.0 on the voice's axis.
        ASSERT_EQ(segment.embedding().size(), 256u) << i;
        EXPECT_NEAR(segment.embedding()[e.axis], 1.0, 1e-4) << i;
        EXPECT_NEAR(segment.qualityScore(), e.activityShare * 0.1, 1e-5) << i;
    }
}

// IDs follow the voice, not the local slot: voice 2 in slot 0 of the second call gets "2" again,
// voice 1 in slot 2 gets "1", and no third speaker is made.
TEST_F(DiarizerManagerTest, SpeakerIdsStayAcrossCallsAndLocalSlots) {
    auto diarizer = manager();
    std::vector<float> first(onlineChunkSamples, 0.0f);
    script::setFrames(first, 0, 0, 200, script::frameLevel(0, 1));
    script::setFrames(first, 0, 250, 450, script::frameLevel(1, 2));
    std::vector<float> second(onlineChunkSamples, 0.0f);
    script::setFrames(second, 0, 0, 200, script::frameLevel(0, 2));
    script::setFrames(second, 0, 250, 450, script::frameLevel(2, 1));

    const auto before = onlineSegmentViews(diarizer->performCompleteDiarization(first));
    const auto after = onlineSegmentViews(diarizer->performCompleteDiarization(second));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(before[0].speakerId, "1");
    EXPECT_EQ(before[1].speakerId, "2");
    EXPECT_EQ(after[0].speakerId, "2");
    EXPECT_EQ(after[1].speakerId, "1");
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 2);
}

// Debug mode attaches timings and a copy of the speaker database to every result, even one from
// empty input.
TEST_F(DiarizerManagerTest, DebugModeReportsTheDatabaseAndTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    auto diarizer = std::make_unique<DiarizerManager>(config);
    const DiarizerModels loaded = models();
    diarizer->initialize(loaded);
    diarizer->initializeKnownSpeakers({testing::axisSpeaker("seed", 90, 1.0f)});

    const auto empty = diarizer->performCompleteDiarization(std::vector<float>{});
    ASSERT_TRUE(empty.timings && empty.speakerDatabase);
    // Compilation time is the figure the loaded models carry; empty input runs no segmentation.
    EXPECT_EQ(empty.timings->modelCompilationSeconds(), loaded.compilationDuration);
    EXPECT_EQ(empty.timings->segmentationSeconds(), 0.0);
    EXPECT_EQ(empty.speakerDatabase->size(), 1u);

    std::vector<float> audio(onlineChunkSamples, 0.0f);
    script::setFrames(audio, 0, 0, 200, script::frameLevel(0, 1));
    const auto result = diarizer->performCompleteDiarization(audio);
    ASSERT_TRUE(result.timings && result.speakerDatabase);
    // Samples are passed in directly, so no loading time is counted.
    EXPECT_EQ(result.timings->audioLoadingSeconds(), 0.0);
    EXPECT_GT(result.timings->segmentationSeconds(), 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds(), 0.0);
    // The seed plus the new speaker "1", whose stored embedding has 1.0 on voice 1's axis 10.
    ASSERT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_FLOAT_EQ(result.speakerDatabase->at("1")[10], 1.0f);
    // A manager with the default config reports no timings.
    EXPECT_FALSE(manager()->performCompleteDiarization(audio).timings.has_value());
}

// cleanup drops availability and the segmentation model but leaves an embedding extractor object
// in place; diarization then fails as it did before initialize.
TEST_F(DiarizerManagerTest, WithoutModelsCallsFailAndAfterCleanupAgain) {
    DiarizerManager diarizer;
    const std::vector<float> audio(onlineChunkSamples, script::frameLevel(0, 1));
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(testing::errorThrownBy<DiarizerError>([&] { diarizer.performCompleteDiarization(audio); }).kind(),
              DiarizerError::Case::notInitialized);
    EXPECT_EQ(testing::errorThrownBy<DiarizerError>([&] { diarizer.extractSpeakerEmbedding(audio); }).kind(),
              DiarizerError::Case::notInitialized);

    diarizer.initialize(models());
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.performCompleteDiarization(audio).segments.size(), 1u);
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.segmentationModel().has_value());
    EXPECT_NE(diarizer.embeddingExtractor(), nullptr);
    EXPECT_EQ(testing::errorThrownBy<DiarizerError>([&] { diarizer.performCompleteDiarization(audio); }).kind(),
              DiarizerError::Case::notInitialized);
}

// An 80000-sample (5 s) clip of voice 5 comes back with 1.0 on axis 50, and the embedding mask is
// 3 by 589, the frame count the segmentation model declares.
TEST_F(DiarizerManagerTest, WholeClipEmbeddingUsesTheDeclaredFrameCount) {
    auto diarizer = manager();
    const std::vector<float> clip(80000, script::frameLevel(0, 5));
    const auto embedding = diarizer->extractSpeakerEmbedding(clip);
    EXPECT_FLOAT_EQ(embedding.at(50), 1.0f);
    const auto mask = SyntheticBackend::install().recordedCalls("wespeaker_v2").back().inputs.featureValue("mask");
    EXPECT_EQ(mask->multiArrayValue()->shape(), (std::vector<int64_t>{3, 589}));

    // More frames than the window has samples is no frame count either (1e8 would take 3 GB).
    for (const auto& options : {script::SegmentationModelOptions{.declareOutputShape = false},
                                script::SegmentationModelOptions{.outputShape = {1, 0, 7}},
                                script::SegmentationModelOptions{.outputShape = {1, 160001, 7}},
                                script::SegmentationModelOptions{.outputShape = {1, 100000000, 7}}}) {
        // A missing, zero, 160001 or 1e8 frame count fails with the same detail; 160000 itself,
        // one frame per window sample, is accepted below.
        DiarizerManager undeclared;
        undeclared.initialize(models(options));
        const auto error = testing::errorThrownBy<DiarizerError>([&] { undeclared.extractSpeakerEmbedding(clip); });
        EXPECT_EQ(error.detail(), "Cannot determine segmentation frame count from model output shape");
    }
    DiarizerManager finest;
    finest.initialize(models({.outputShape = {1, 160000, 7}}));
    EXPECT_FLOAT_EQ(finest.extractSpeakerEmbedding(clip).at(50), 1.0f);
}

// Duration is samples over 16000, issues appear in a fixed order, and in these cases isValid is
// true exactly when no issue is listed.
TEST(AudioValidationTest, AudioAndEmbeddingChecks) {
    struct AudioCase {
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    const std::vector<AudioCase> audioCases = {
        {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
        {{}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
        {std::vector<float>(16000, 0.005f), 1.0f, {"Audio too quiet or silent"}},
        {std::vector<float>(32000, 0.2f), 2.0f, {}},
    };
    for (const auto& c : audioCases) {
        const auto result = AudioValidation::validateAudio(c.samples);
        EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
    // A lone 0.1 component fails while adding a 0.01 component passes; a NaN fails even with both
    // present.
    std::vector<float> tenth(256, 0.0f);
    tenth[0] = 0.1f;
    std::vector<float> above = tenth;
    above[1] = 0.01f;
    std::vector<float> notFinite = above;
    notFinite[2] = std::numeric_limits<float>::quiet_NaN();
    struct EmbeddingCase {
        std::vector<float> embedding;
        bool valid;
    };
    for (const auto& c : {EmbeddingCase{std::vector<float>(256, 0.0f), false}, EmbeddingCase{{}, false},
                          EmbeddingCase{tenth, false}, EmbeddingCase{above, true}, EmbeddingCase{notFinite, false}}) {
        EXPECT_EQ(AudioValidation::validateEmbedding(c.embedding), c.valid);
    }
}

// 57.6 million samples, made by repeating one 16-sample period.
TEST(AudioValidationTest, AnHourOfASteadyToneIsNotSilence) {
    // A 1 kHz square wave of ±0.015, RMS 0.015: a 32-bit sum of its squares stops growing at 4096
    // and would read as RMS 0.008.
    std::vector<float> period(16, 0.015f);
    std::fill(period.begin() + 8, period.end(), -0.015f);
    const testing::RepeatedSamples tone(period, size_t{3600} * 16000);
    const auto result = AudioValidation::validateAudio(tone.samples());
    EXPECT_TRUE(result.isValid);
    EXPECT_EQ(result.issues, std::vector<std::string>{});
    EXPECT_FLOAT_EQ(result.durationSeconds, 3600.0f);
}

}  // namespace
}  // namespace tessaro
