/*
 * Tests the row-major matrix products gemv and gemm against hand-worked results and a
 * double-precision loop over sizes both small and large, the library's thread count, and
 * copyStrided and maxMagnitude. One check runs in a child test process, because only a fresh
 * process can show that small products never load OpenBLAS and that the first large one does.
 */
#include "platform/dsp/Blas.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/VectorOps.h"
#include "platform/system/Environment.h"
#include "tests/support/ChildTestProcess.h"
#include "tests/support/Waiting.h"

namespace platform::dsp {
namespace {

// gemv(a, 2, 3, x, y) gives 1 - 2 + 6 = 5 and 4 - 5 + 12 = 11; gemm with m 2, n 2, k 3 gives 1 + 6
// = 7, 2 - 3 = -1, 4 + 12 = 16 and 5 - 6 = -1.
TEST(BlasTest, ProductsAreRowMajor) {
    // A = [[1, 2, 3], [4, 5, 6]], B = [[1, 0], [0, 1], [2, -1]]; results worked by hand.
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> x = {1, -1, 2};
    std::vector<float> y(2);
    gemv(a.data(), 2, 3, x.data(), y.data());
    EXPECT_EQ(y, (std::vector<float>{5, 11}));

    const std::vector<float> b = {1, 0, 0, 1, 2, -1};
    std::vector<float> c(4);
    gemm(a.data(), b.data(), c.data(), 2, 2, 3);
    EXPECT_EQ(c, (std::vector<float>{7, -1, 16, -1}));
}

TEST(BlasTest, SmallAndLargeProductsAgreeWithTheDefinition) {
    // Small products run as plain loops, large ones on the library: both against a double loop.
    struct Case {
        size_t m, n, k;
    };
    // The sizes fall on both sides of the point where products move from plain loops to the
    // library.
    for (const auto& c : {Case{3, 5, 7}, Case{40, 64, 16}, Case{130, 300, 70}, Case{300, 2, 250}}) {
        std::vector<float> a(c.m * c.k), b(c.k * c.n), x(c.k);
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 7) % 13) - 6.0f;
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>((i * 5) % 11) * 0.5f - 2.0f;
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 3) % 7) - 3.0f;
        std::vector<float> product(c.m * c.n), vector(c.m);
        gemm(a.data(), b.data(), product.data(), c.m, c.n, c.k);
        gemv(a.data(), c.m, c.k, x.data(), vector.data());
        // Small integers and halves: every sum is exact in single precision.
        for (size_t i = 0; i < c.m; ++i) {
            double dot = 0;
            for (size_t p = 0; p < c.k; ++p) dot += static_cast<double>(a[i * c.k + p]) * x[p];
            ASSERT_EQ(vector[i], static_cast<float>(dot)) << c.m << "x" << c.k << " row " << i;
            for (size_t j = 0; j < c.n; ++j) {
                double sum = 0;
                for (size_t p = 0; p < c.k; ++p) sum += static_cast<double>(a[i * c.k + p]) * b[p * c.n + j];
                ASSERT_EQ(product[i * c.n + j], static_cast<float>(sum)) << c.m << "x" << c.n << "x" << c.k;
            }
        }
    }
}

TEST(BlasTest, LibraryRunsOneThreadUnlessTheUserAsks) {
    const char* asked = std::getenv("OPENBLAS_NUM_THREADS");
    // Zero, a negative value or text that atoi reads as 0 all still expect one thread, so "0"
    // gives 1.
    EXPECT_EQ(blasThreadCount(), asked != nullptr ? std::max(1, std::atoi(asked)) : 1);
}

// Set only for the child process, so the child test skips itself in a normal run.
constexpr const char* blasChildVariable = "TESSARO_TEST_BLAS_CHILD";

bool isOpenblasLoaded() {
    // RTLD_NOLOAD returns a handle only if the library is already loaded and never loads it;
    // dlclose drops the reference that call added.
    void* handle = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

// In a fresh process, as the child of the test below: nothing else has loaded the library yet.
TEST(BlasChildProcess, LoadsTheLibraryWithTheFirstLargeProduct) {
    if (!platform::system::environmentValue(blasChildVariable)) {
        GTEST_SKIP() << "runs only as the child process of another test";
    }
    const std::vector<float> a(64 * 64, 0.5f), b(64 * 16, 2.0f), x(64, 1.0f);
    std::vector<float> c(64 * 16), y(64);
    gemm(a.data(), b.data(), c.data(), 64, 16, 64);
    gemv(a.data(), 64, 64, x.data(), y.data());
    // 64 by 64 and 64 by 16 products stay below the library threshold.
    EXPECT_FALSE(isOpenblasLoaded()) << "small products are plain loops";

    const std::vector<float> large(512 * 512, 0.25f), ones(512, 1.0f);
    std::vector<float> product(512);
    gemv(large.data(), 512, 512, ones.data(), product.data());
    // Each output is 512 entries of 0.25 times 1, so 128 exactly.
    EXPECT_EQ(product[511], 128.0f);
    EXPECT_TRUE(isOpenblasLoaded());
}

// Reruns the child test in a new process with the variable set, passing only if it exits with
// status 0 before the deadline; the child's output is shown on failure.
TEST(BlasTest, SmallProductsLeaveTheLibraryUnloaded) {
    tessaro::testing::ChildTestProcess child("BlasChildProcess.LoadsTheLibraryWithTheFirstLargeProduct",
                                             {{blasChildVariable, "1"}});
    EXPECT_EQ(child.waitForExit(tessaro::testing::eventDeadline), std::optional<int>(0)) << child.output();
}

TEST(BlasTest, CopyStridedGathersAndScatters) {
    const std::vector<float> source = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        ptrdiff_t sourceStride;
        ptrdiff_t destinationStride;
        std::vector<float> expected;
    };
    // copyStrided(count, source, sourceStride, destination, destinationStride) moves four values;
    // with stride -2 the walk begins at the far end, reading offsets 6, 4, 2 and 0.
    const Case cases[] = {
        {2, 1, {0, 2, 4, 6, -9, -9, -9, -9}},   // every second element, packed
        {1, 2, {0, -9, 1, -9, 2, -9, 3, -9}},   // packed into every second slot
        {-2, 1, {6, 4, 2, 0, -9, -9, -9, -9}},  // a negative stride walks backwards
    };
    for (const auto& c : cases) {
        std::vector<float> destination(8, -9.0f);
        copyStrided(4, source.data(), c.sourceStride, destination.data(), c.destinationStride);
        EXPECT_EQ(destination, c.expected) << c.sourceStride << " " << c.destinationStride;
    }
}

TEST(VectorOpsTest, MaxMagnitudeSkipsNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.25f, nan, -0.75f, 0.5f};
    // The NaN is skipped, so the largest magnitude is that of -0.75; with a count of zero the
    // result is 0.
    EXPECT_EQ(maxMagnitude(values.data(), values.size()), 0.75f);
    EXPECT_EQ(maxMagnitude(values.data(), 0), 0.0f);
}

}  // namespace
}  // namespace platform::dsp
