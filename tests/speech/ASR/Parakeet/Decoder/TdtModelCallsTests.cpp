/*
 * Exercises the TDT decoder's model-call helpers against synthetic models and hand-built
 * multi-arrays. It covers the decoder state (allocation, shared handles, reset, update from
 * outputs) and the encoder frame view, which finds the time axis in either encoder layout and
 * copies frames out or exposes them in place. It also covers normalising the decoder projection
 * into a padded step, extracting optional int32 and float32 outputs, duration bin mapping, and the
 * decoder and joint calls. Errors are compared by their full description, built by
 * processingFailureText. Arrays whose strides or sizes reach 2^31 come from fakeStrided, so range
 * checks must fire before any element is touched.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/FeatureProvider.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.h"
#include "speech/Shared/ANEMemoryUtils.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/parakeet/SyntheticTdtModels.h"

namespace tessaro {
namespace {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::EncoderLayout;
using testing::errorThrownBy;
using testing::makeMultiArray;
using testing::multiArrayValues;

// It serves as a stride, a hidden size or a destination stride, and is the smallest positive value
// that no longer fits a signed 32-bit integer, 2^31 = 2147483648. Multiples such as 4 * bigStride
// keep outer strides larger than inner ones.
constexpr int64_t bigStride = int64_t{1} << 31;  // one past the 32-bit range

// An array over a small real buffer that claims a larger storage, for checks that must fail before
// any element is read.
MultiArray fakeStrided(std::vector<int64_t> shape, std::vector<int64_t> strides) {
    // Static so the buffer outlives every array returned from here. All fake arrays alias these
    // same 16 floats, so the tests using them expect a refusal before any element is read or
    // written.
    static float buffer[16];
    // The last argument claims int64 max / 8 of storage, far beyond strides such as 640 * 2^31
    // (about 1.4e12). The constructor therefore accepts the layout, and only the decoder's own
    // range checks can reject it.
    return MultiArray(buffer, std::move(shape), MultiArrayDataType::float32, std::move(strides), {},
                      std::numeric_limits<int64_t>::max() / 8);
}

// What a processing failure with the given detail describes itself as.
std::string processingFailureText(const std::string& detail) { return "ASR processing failed: " + detail; }

TEST(TdtDecoderState, FreshResetAndUpdate) {
    // make(2) yields two layers of [1, 640] float32 for each state; the alignment check covers the
    // first byte of the hidden state's storage.
    auto state = TdtDecoderState::make(2);
    EXPECT_EQ(state.hiddenState.shape(), (std::vector<int64_t>{2, 1, 640}));
    EXPECT_EQ(state.cellState.shape(), (std::vector<int64_t>{2, 1, 640}));
    EXPECT_EQ(state.hiddenState.dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(state.hiddenState.dataPointer()) % 64, 0u);
    // 2 layers * 1 * 640 = 1280 elements, all expected to be zero before any use.
    EXPECT_EQ(multiArrayValues(state.cellState), std::vector<double>(1280, 0.0));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

    // Copies share the arrays; reset zeroes the same arrays and clears the rest.
    const MultiArray hidden = state.hiddenState;
    // The 3.0 written through the copy lands in storage that state also holds. The later all-zero
    // check on the copy therefore proves reset cleared that same storage rather than swapping in
    // new arrays.
    TdtDecoderState copy = state;
    copy.hiddenState.fill(3.0);
    state.lastToken = 5;
    state.predictorOutput = makeMultiArray({1, 640, 1}, MultiArrayDataType::float32, {1.0});
    state.timeJump = -2;
    // Reset must zero in place. Allocating fresh arrays would fail the identity check below and
    // leave the copy holding 3.0.
    state.reset();
    EXPECT_TRUE(state.hiddenState.isSameObject(hidden));
    EXPECT_EQ(multiArrayValues(copy.hiddenState), std::vector<double>(1280, 0.0));
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

    // Only outputs present as multi-arrays replace a state.
    const MultiArray newHidden = makeMultiArray({2, 1, 640}, MultiArrayDataType::float32, {7.0});
    // c_out is an int64 scalar, not a multi-array, so cellState keeps the array zeroed by reset.
    // hiddenState becomes the very object passed in.
    state.update(DictionaryFeatureProvider{{"h_out", newHidden}, {"c_out", platform::ml::FeatureValue::fromInt64(1)}});
    EXPECT_TRUE(state.hiddenState.isSameObject(newHidden));
    EXPECT_FALSE(state.cellState.isSameObject(newHidden));
    EXPECT_EQ(state.cellState.value(0), 0.0);
}

TEST(TdtDecoderState, UnallocatableLayerCountThrowsInsteadOfStopping) {
    // [layers, 1, 640] floats whose byte size does not fit a 64-bit count.
    const int64_t layers = std::numeric_limits<int64_t>::max() / 1000;
    // layers is about 9.2e15; times 640 floats of 4 bytes that is about 2.4e19 bytes, past int64
    // max (about 9.2e18). make must report allocationFailed through ANEMemoryError rather than end
    // the process.
    testing::expectErrorCase<ANEMemoryUtils::ANEMemoryError>(ANEMemoryUtils::ANEMemoryError::Case::allocationFailed,
                                                             [&] { TdtDecoderState::make(layers); });
}

TEST(EncoderFrameView, LayoutsAndFrameCopies) {
    // Frame t holds t*100 + h, in both layouts and with padded rows.
    struct Case {
        EncoderLayout layout;
        bool padded;
        // The axis the view is expected to pick: 2 for [1, H, T], 1 for [1, T, H].
        int timeAxis;
    };
    const Case cases[] = {{EncoderLayout::hiddenMajor, false, 2}, {EncoderLayout::timeMajor, false, 1},
                          {EncoderLayout::hiddenMajor, true, 2}, {EncoderLayout::timeMajor, true, 1}};
    constexpr int64_t hidden = 5, frames = 7;
    for (const auto& c : cases) {
        const std::vector<int64_t> shape = c.layout == EncoderLayout::hiddenMajor
                                               ? std::vector<int64_t>{1, hidden, frames}
                                               : std::vector<int64_t>{1, frames, hidden};
        // createAlignedArray with padding gives strides larger than the logical sizes, so the view
        // must follow the real strides, not assume packed rows.
        MultiArray output = c.padded ? ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, true)
                                     : MultiArray(shape, MultiArrayDataType::float32);
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t h = 0; h < hidden; ++h) {
                // Each value t * 100 + h encodes its position, so frame 4 must read back as 400 to
                // 404 whatever the layout or padding.
                output.setValue(c.timeAxis == 2 ? std::vector<int64_t>{0, h, t} : std::vector<int64_t>{0, t, h},
                                static_cast<double>(t * 100 + h));
            }
        }
        // A valid length of 6 out of 7 frames gives count 6, leaving frame 6 unreachable.
        const EncoderFrameView view(output, 6, hidden);
        EXPECT_EQ(view.count, 6);
        EXPECT_EQ(view.timeAxis, c.timeAxis);
        // The hidden axis is whichever of axes 1 and 2 is not the time axis.
        EXPECT_EQ(view.hiddenAxis, 3 - c.timeAxis);
        EXPECT_EQ(view.timeStride, output.strides()[static_cast<size_t>(c.timeAxis)]);
        // With destination stride 3, frame 4 lands at indices 0, 3, 6, 9 and 12, and the skipped
        // slot 1 must keep its -1 sentinel.
        for (int64_t destinationStride : {int64_t{1}, int64_t{3}}) {
            std::vector<float> destination(static_cast<size_t>(hidden * destinationStride), -1.0f);
            view.copyFrame(4, destination.data(), destinationStride);
            for (int64_t h = 0; h < hidden; ++h) {
                EXPECT_EQ(destination[static_cast<size_t>(h * destinationStride)], 400.0f + static_cast<float>(h));
            }
            if (destinationStride == 3) {
                EXPECT_EQ(destination[1], -1.0f);
            }
        }
    }
    // When both axes have the hidden size, [1, H, T] wins.
    const EncoderFrameView square(MultiArray({1, 4, 4}, MultiArrayDataType::float32), 10, 4);
    EXPECT_EQ(square.timeAxis, 2);
    // The valid length 10 exceeds the 4 frames present, so count is clamped to 4.
    EXPECT_EQ(square.count, 4);
}

TEST(EncoderFrameView, Errors) {
    struct Case {
        MultiArray output;
        int64_t validLength;
        int64_t expectedHidden;
        std::string message;
    };
    // Each case breaks one rule: rank 2 instead of 3, batch 2, neither axis equal to the expected
    // hidden size 1024, zero valid frames, and float16 data.
    const Case cases[] = {
        {MultiArray({1, 188}, MultiArrayDataType::float32), 188, 1024, "Invalid encoder output shape: [1, 188]"},
        {MultiArray({2, 8, 3}, MultiArrayDataType::float32), 3, 8, "Unsupported batch dimension: 2"},
        {MultiArray({1, 512, 188}, MultiArrayDataType::float32), 188, 1024,
         "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        {MultiArray({1, 8, 3}, MultiArrayDataType::float32), 0, 8, "Encoder output has no frames"},
        {MultiArray({1, 8, 3}, MultiArrayDataType::float16), 3, 8, "Unsupported encoder output type: float16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            errorThrownBy<ASRError>([&] { EncoderFrameView(c.output, c.validLength, c.expectedHidden); }).description(),
            processingFailureText(c.message));
    }

    float destination[8];
    const EncoderFrameView view(MultiArray({1, 8, 3}, MultiArrayDataType::float32), 3, 8);
    // Static so the data outlives the view. For [1, 4, 2] with hidden 4 the hidden axis is 1, and
    // its stride of 0 passes construction but must be refused by copyFrame.
    static float zeros[4] = {};
    const EncoderFrameView zeroStride(MultiArray(zeros, {1, 4, 2}, MultiArrayDataType::float32,
                                                 {8, 0, 1}),
                                      2, 4);
    // A hidden stride of 2^31 on axis 1 is accepted when the view is built, and must be refused
    // once a copy would use it.
    const EncoderFrameView wideStride(fakeStrided({1, 4, 2}, {4 * bigStride, bigStride, 1}), 2, 4);
    struct CopyCase {
        const EncoderFrameView* view;
        int64_t index;
        int64_t destinationStride;
        std::string message;
    };
    // Index 3 equals count 3, so it is the first index out of range. The last case uses a valid
    // frame but a destination stride of 2^31.
    const CopyCase copies[] = {
        {&view, -1, 1, "Encoder frame index out of range: -1"},
        {&view, 3, 1, "Encoder frame index out of range: 3"},
        {&zeroStride, 0, 1, "Invalid hidden stride: 0"},
        {&wideStride, 0, 1, "Hidden stride exceeds supported range"},
        {&view, 0, bigStride, "Destination stride exceeds supported range"},
    };
    for (const auto& c : copies) {
        EXPECT_EQ(errorThrownBy<ASRError>([&] {
                      c.view->copyFrame(c.index, destination, c.destinationStride);
                  }).description(),
                  processingFailureText(c.message));
    }
}

TEST(EncoderFrameView, HiddenSizeBeyondThirtyTwoBitsIsRefusedBeforeCopying) {
    // Both the hidden size and the expected hidden size are 2^31, so the view is built, but
    // copyFrame must refuse before writing into the four-float destination.
    const EncoderFrameView huge(fakeStrided({1, bigStride, 1}, {bigStride, 1, 1}), 1, bigStride);
    float destination[4];
    EXPECT_EQ(errorThrownBy<ASRError>([&] { huge.copyFrame(0, destination, 1); }).description(),
              processingFailureText("Hidden size exceeds supported range"));
}

TEST(TdtModelInference, NormalizesEitherProjectionLayoutIntoThePaddedStep) {
    std::vector<double> values(640);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 0.5;
    // With padding, stride[1] is 16, so consecutive hidden values sit 16 elements apart in
    // storage.
    auto destination = ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::float32, true);
    ASSERT_EQ(destination.strides()[1], 16);  // padded rows: the copy must honour the stride
    // Both the [1, 640, 1] and the [1, 1, 640] layouts must land in the same padded [1, 640, 1]
    // destination, holding 0, 0.5, up to 319.5.
    for (const auto& shape : {std::vector<int64_t>{1, 640, 1}, std::vector<int64_t>{1, 1, 640}}) {
        // Refilling with -1 before each layout keeps the second pass from succeeding on values
        // left by the first.
        destination.fill(-1.0);
        const auto projection = makeMultiArray(shape, MultiArrayDataType::float32, values);
        const MultiArray result = TdtModelInference::normalizeDecoderProjection(projection, destination);
        // With a destination given, the result is that destination object itself, not a new array.
        EXPECT_TRUE(result.isSameObject(destination));
        EXPECT_EQ(multiArrayValues(destination), values);
    }
    // Without a destination, the function allocates its own padded [1, 640, 1] step, again with
    // stride 16.
    const MultiArray made = TdtModelInference::normalizeDecoderProjection(
        makeMultiArray({1, 1, 640}, MultiArrayDataType::float32, values));
    EXPECT_EQ(made.shape(), (std::vector<int64_t>{1, 640, 1}));
    EXPECT_EQ(made.strides()[1], 16);
    EXPECT_EQ(multiArrayValues(made), values);
}

TEST(TdtModelInference, ProjectionErrors) {
    const auto step = [](std::vector<int64_t> shape, MultiArrayDataType type = MultiArrayDataType::float32) {
        return MultiArray(std::move(shape), type);
    };
    struct Case {
        MultiArray projection;
        std::optional<MultiArray> destination;
        std::string message;
    };
    // A [1, 640, 2] destination and an int32 destination are both reported as shape mismatches,
    // and the message lists dimensions only. The fakeStrided arrays put a hidden stride of 2^31 on
    // the source or on the destination.
    const Case cases[] = {
        {step({1, 640}), std::nullopt, "Invalid decoder projection rank: [1, 640]"},
        {step({2, 640, 1}), std::nullopt, "Unsupported decoder batch dimension: 2"},
        {step({1, 640, 1}, MultiArrayDataType::float16), std::nullopt, "Unsupported decoder projection type: float16"},
        {step({1, 512, 1}), std::nullopt, "Decoder projection hidden size mismatch: [1, 512, 1]"},
        {step({1, 640, 640}), std::nullopt, "Decoder projection time axis must be 1: [1, 640, 640]"},
        {step({1, 640, 1}), step({1, 640, 2}), "Prepared decoder step shape mismatch: 1x640x2"},
        {step({1, 640, 1}), step({1, 640, 1}, MultiArrayDataType::int32), "Prepared decoder step shape mismatch: 1x640x1"},
        {fakeStrided({1, 640, 1}, {640 * bigStride, bigStride, 1}), std::nullopt,
         "Decoder projection stride exceeds supported range"},
        {step({1, 640, 1}), fakeStrided({1, 640, 1}, {640 * bigStride, bigStride, 1}),
         "Decoder destination stride exceeds supported range"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorThrownBy<ASRError>([&] {
                      TdtModelInference::normalizeDecoderProjection(c.projection, c.destination);
                  }).description(),
                  processingFailureText(c.message));
    }
}

// Each extractor returns an empty optional for a missing name or a non-array feature. It throws
// when the array holds the other element type.
TEST(TdtModelInference, ExtractsOptionalArrays) {
    const auto ids = makeMultiArray({1, 1, 3}, MultiArrayDataType::int32, {4, 5, 6});
    const auto logits = makeMultiArray({1, 1, 2}, MultiArrayDataType::float32, {0.5, -1.5});
    const DictionaryFeatureProvider output{{"ids", ids}, {"logits", logits}, {"text", platform::ml::FeatureValue::fromString("x")}};
    EXPECT_EQ(TdtModelInference::extractInt32Array(output, "ids"), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(TdtModelInference::extractFloat32Array(output, "logits"), (std::vector<float>{0.5f, -1.5f}));
    EXPECT_FALSE(TdtModelInference::extractInt32Array(output, "absent"));
    EXPECT_FALSE(TdtModelInference::extractFloat32Array(output, "text"));
    EXPECT_EQ(errorThrownBy<ASRError>([&] { TdtModelInference::extractInt32Array(output, "logits"); }).description(),
              processingFailureText("Expected Int32 for logits, got 65568"));
    EXPECT_EQ(errorThrownBy<ASRError>([&] { TdtModelInference::extractFloat32Array(output, "ids"); }).description(),
              processingFailureText("Expected Float32 for ids, got 131104"));

    // A padded array yields its elements, not its padding.
    const auto padded = ANEMemoryUtils::createAlignedArray({2, 3}, MultiArrayDataType::int32, true);
    // writable shares storage with padded, and single-index setValue addresses logical elements 0
    // to 5. Extraction must skip the row padding to yield 1 to 6.
    MultiArray writable = padded;
    for (int64_t i = 0; i < 6; ++i) writable.setValue(i, static_cast<double>(i + 1));
    EXPECT_EQ(TdtModelInference::extractInt32Array(DictionaryFeatureProvider{{"p", padded}}, "p"),
              (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(TdtDurationMapping, MapsBinsAndRejectsOthers) {
    // With the identity table 0 to 4, both ends map to themselves; 5, equal to the table size, and
    // -1 are refused.
    const std::vector<int> bins = {0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, bins), 0);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(errorThrownBy<ASRError>([&] { TdtDurationMapping::mapDurationBin(5, bins); }).description(),
              processingFailureText("Duration bin index out of range: 5"));
    EXPECT_EQ(errorThrownBy<ASRError>([&] { TdtDurationMapping::mapDurationBin(-1, bins); }).description(),
              processingFailureText("Duration bin index out of range: -1"));
}

// The decoder step writes the new states into the very arrays it read.
TEST(TdtModelInference, DecoderStepWritesTheStateInPlace) {
    testing::TemporaryHome home;
    // The synthetic decoder is run with each of its output layouts, so writing in place must not
    // depend on layout.
    for (bool timeMajor : {false, true}) {
        const auto model = testing::loadSyntheticTdtDecoder(home.root(), {.layers = 2, .timeMajorOutput = timeMajor});
        TdtModelInference inference;
        auto state = TdtDecoderState::make(2);
        const MultiArray hidden = state.hiddenState, cell = state.cellState;
        const MultiArray targets({1, 1}, MultiArrayDataType::int32);
        const auto length = makeMultiArray({1}, MultiArrayDataType::int32, {1});
        // The call with token 42 is a warm-up. The call with 43 checks that the state arrays stay
        // the same objects across repeated calls, and that the values come from the latest call.
        inference.runDecoder(42, state, model, targets, length);
        const auto output = inference.runDecoder(43, state, model, targets, length);
        EXPECT_TRUE(state.hiddenState.isSameObject(hidden));
        EXPECT_TRUE(state.cellState.isSameObject(cell));
        // The synthetic decoder gives 2.0 at the last hidden element and 43 at the first cell
        // element; the projection below repeats 43 and 2 in its first two elements.
        EXPECT_EQ(state.hiddenState.value(1279), 2.0);
        EXPECT_EQ(state.cellState.value(0), 43.0);
        // Two output backings stay registered on the inference options after the calls.
        EXPECT_EQ(inference.predictionOptions.outputBackings.size(), 2u);
        const auto projection = output.featureValue("decoder")->multiArrayValue();
        ASSERT_TRUE(projection);
        EXPECT_EQ(projection->value(0), 43.0);
        EXPECT_EQ(projection->value(1), 2.0);
    }
}

TEST(EncoderFrameView, FrameArraysShowTheFramesInPlace) {
    // Frame t: element 0 is t, then t % 2 choices (token 100 + t, bin 1, probability 0.5).
    testing::JointScript script(7);
    // Frames 1, 3 and 5 get tokens 101, 103 and 105, each with bin 1 and probability 0.5.
    for (size_t t = 1; t < script.size(); t += 2) script[t] = {{static_cast<int>(100 + t), 1, 0.5f}};
    for (const auto layout : {EncoderLayout::hiddenMajor, EncoderLayout::timeMajor}) {
        for (const bool padded : {false, true}) {
            const MultiArray output = testing::makeScriptedEncoderOutput(script, 8, layout, padded);
            // Hidden size 8 and a valid length of 6 out of 7 frames make frame 5 the last one
            // reachable.
            const EncoderFrameView view(output, 6, 8);
            const MultiArray frame = view.frameArray(5);
            EXPECT_EQ(frame.shape(), (std::vector<int64_t>{1, 8, 1}));
            // Frame 5 is odd, so its values include its choice 105, bin 1 and 0.5, and zeros fill
            // the rest of the 8 hidden values.
            EXPECT_EQ(multiArrayValues(frame), (std::vector<double>{5, 1, 105, 1, 0.5, 0, 0, 0}));
            EXPECT_EQ(frame.dataPointer(), view.basePointer + 5 * view.timeStride);  // not a copy
            const MultiArray holder = frame;
            // moveFrameArray repoints the existing frame array instead of making a new one. holder
            // shares that object, so it now shows frame 2: its index and no choice.
            view.moveFrameArray(frame, 2);
            EXPECT_EQ(multiArrayValues(holder), (std::vector<double>{2, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
}

TEST(EncoderFrameView, FrameArraysRefuseWhatFrameCopiesRefuse) {
    const EncoderFrameView view(MultiArray({1, 8, 3}, MultiArrayDataType::float32), 3, 8);
    static float zeros[4] = {};
    const EncoderFrameView zeroStride(MultiArray(zeros, {1, 4, 2}, MultiArrayDataType::float32, {8, 0, 1}), 2, 4);
    const EncoderFrameView wideStride(fakeStrided({1, 4, 2}, {4 * bigStride, bigStride, 1}), 2, 4);
    const EncoderFrameView huge(fakeStrided({1, bigStride, 1}, {bigStride, 1, 1}), 1, bigStride);
    struct Case {
        const EncoderFrameView* view;
        int64_t index;
        std::string message;
    };
    // These cases are the copyFrame refusals plus the 2^31 hidden size, so frameArray enforces the
    // same rules without any destination.
    const Case cases[] = {
        {&view, -1, "Encoder frame index out of range: -1"},
        {&view, 3, "Encoder frame index out of range: 3"},
        {&zeroStride, 0, "Invalid hidden stride: 0"},
        {&wideStride, 0, "Hidden stride exceeds supported range"},
        {&huge, 0, "Hidden size exceeds supported range"},
    };
    // This array starts at frame 1 and is the target of the refused moves below.
    const MultiArray frame = view.frameArray(1);
    for (const auto& c : cases) {
        EXPECT_EQ(errorThrownBy<ASRError>([&] { c.view->frameArray(c.index); }).description(),
                  processingFailureText(c.message));
        // Moves are tried only with the plain view's out-of-range indices -1 and 3, since the
        // frame belongs to that view.
        if (c.view == &view) {
            EXPECT_EQ(errorThrownBy<ASRError>([&] { view.moveFrameArray(frame, c.index); }).description(),
                      processingFailureText(c.message));
        }
    }
    // For [1, 8, 3] the time axis is 2 with stride 1, so frame 1 begins one element after the
    // base.
    EXPECT_EQ(frame.dataPointer(), view.basePointer + 1);  // a refused move leaves the view in place
}

// Fixture for the joint tests: a time-major encoder output with hidden size 16 and two frames. The
// first frame is scripted with token 7, bin 2 and probability 0.25; the second is empty. It also
// holds padded encoder and decoder steps and the 1x1x1 backings the joint writes into.
class JointCallTest : public ::testing::Test {
protected:
    testing::TemporaryHome home;
    MultiArray encoder = testing::makeScriptedEncoderOutput({{{7, 2, 0.25f}}, {}}, 16, EncoderLayout::timeMajor);
    EncoderFrameView frames{encoder, 2, 16};
    ReusableJointInputProvider provider{ANEMemoryUtils::createAlignedArray({1, 16, 1}, MultiArrayDataType::float32, true),
                                        ANEMemoryUtils::createAlignedArray({1, 640, 1}, MultiArrayDataType::float32, true)};
    MultiArray tokenId{{1, 1, 1}, MultiArrayDataType::int32};
    MultiArray tokenProb{{1, 1, 1}, MultiArrayDataType::float32};
    MultiArray duration{{1, 1, 1}, MultiArrayDataType::int32};

    // Evaluates frame 0 with runJointPrepared, passing the padded encoder step's pointer and
    // hidden stride so the frame is copied there. probBacking lets a test swap in a differently
    // shaped probability backing.
    TdtJointDecision run(const platform::ml::Model& joint, bool needsTopK, const MultiArray* probBacking = nullptr) {
        TdtModelInference inference;
        const MultiArray& step = provider.encoderStep();
        return inference.runJointPrepared(frames, 0, joint, step.data<float>(), step.strides()[1], provider, tokenId,
                                          probBacking ? *probBacking : tokenProb, duration, needsTopK);
    }
};

TEST_F(JointCallTest, ReadsTheDecisionFromTheBackings) {
    testing::SyntheticTdtJointOptions options;
    // The synthetic joint returns top-K ids 7 and 9 with logits 1.0 and 0.5 when it decides token
    // 7.
    options.topK = platform::foundation::Json{{"7", {{"ids", {7, 9}}, {"logits", {1.0, 0.5}}}}};
    const auto joint = testing::loadSyntheticTdtJoint(home.root(), options);
    // The decision echoes frame 0's script: token 7, probability 0.25, bin 2. Element 2 of the
    // encoder step then holds 7, which shows the frame was copied there, and a run without
    // needsTopK leaves topKIds empty.
    const auto decision = run(joint, true);
    EXPECT_EQ(decision.token, 7);
    EXPECT_FLOAT_EQ(decision.probability, 0.25f);
    EXPECT_EQ(decision.durationBin, 2);
    EXPECT_EQ(tokenId.value(0), 7.0);  // written into the caller's buffer
    EXPECT_EQ(decision.topKIds, (std::vector<int>{7, 9}));
    EXPECT_EQ(decision.topKLogits, (std::vector<float>{1.0f, 0.5f}));
    // The frame went through the padded encoder step.
    EXPECT_EQ(provider.encoderStep().value(2), 7.0);
    // Without needsTopK the outputs are not read.
    EXPECT_FALSE(run(joint, false).topKIds);
}

TEST_F(JointCallTest, EvaluatesFramesThroughAMovedFrameView) {
    const auto joint = testing::loadSyntheticTdtJoint(home.root());
    // This provider's encoder step is a view onto frame 1 of the encoder output itself.
    // runJointOnFrame moves it to each frame instead of copying into the fixture's padded step.
    const ReusableJointInputProvider inPlace(frames.frameArray(1), provider.decoderStep());
    TdtModelInference inference;
    const auto decide = [&](int64_t frame) {
        return inference.runJointOnFrame(frames, frame, joint, inPlace, tokenId, tokenProb, duration, false);
    };
    EXPECT_EQ(decide(0).token, 7);
    // After frame 0 is decided, the step points at the encoder output's base, which is frame 0.
    EXPECT_EQ(inPlace.encoderStep().dataPointer(), encoder.dataPointer());
    EXPECT_EQ(decide(1).token, 8192);  // the empty frame is a blank
    // The view's count is 2, so frame 2 is refused with the same message that frameArray gives.
    EXPECT_EQ(errorThrownBy<ASRError>([&] { decide(2); }).description(),
              processingFailureText("Encoder frame index out of range: 2"));
    EXPECT_EQ(multiArrayValues(provider.encoderStep()), std::vector<double>(16, 0.0));  // no copy was made
}

TEST_F(JointCallTest, Errors) {
    const MultiArray twoProbabilities({1, 1, 2}, MultiArrayDataType::float32);
    using platform::foundation::Json;
    struct Case {
        Json extra;
        bool withTopK;
        const MultiArray* probBacking;
        std::string message;
    };
    // Each case loads a fresh synthetic joint whose top-K for token 7 has five ids and five
    // logits, then breaks one thing through extra. The breakages are a dropped output, a [1, 1, 2]
    // probability backing, only one top-K output, logits one shorter than the ids, or ids typed as
    // float.
    const Case cases[] = {
        {{{"dropOutputs", {"token_id"}}}, false, nullptr, "Joint decision output missing token_id"},
        {{{"dropOutputs", {"token_prob"}}}, false, nullptr, "Joint decision output missing token_prob"},
        {{{"dropOutputs", {"duration"}}}, false, nullptr, "Joint decision output missing duration"},
        {Json::object(), false, &twoProbabilities, "Joint decision returned unexpected tensor shapes"},
        {{{"topKIdsOnly", true}}, true, nullptr,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {{{"topKLogitsOnly", true}}, true, nullptr,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {{{"topKLogitsShort", true}}, true, nullptr, "Joint decision top-K length mismatch: 5 vs 4"},
        {{{"topKIdsAsFloat", true}}, true, nullptr, "Expected Int32 for top_k_ids, got 65568"},
    };
    for (const auto& c : cases) {
        testing::SyntheticTdtJointOptions options;
        options.topK = Json{{"7", {{"ids", {7, 1, 2, 3, 4}}, {"logits", {5, 4, 3, 2, 1}}}}};
        options.extra = c.extra;
        const auto joint = testing::loadSyntheticTdtJoint(home.root(), options);
        // Streaming the extra options into a failure names the case that failed.
        EXPECT_EQ(errorThrownBy<ASRError>([&] { run(joint, c.withTopK, c.probBacking); }).description(),
                  processingFailureText(c.message))
            << c.extra.dump();
    }
}

}  // namespace
}  // namespace tessaro
