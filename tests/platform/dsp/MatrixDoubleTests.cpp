/*
 * Tests gemm and gemv on a 2 x 3 matrix and a 3 x 2 matrix, both stored row by row, with every
 * transpose combination checked against products worked by hand. It then checks that a zero inner
 * extent zeroes the output even with null inputs, and that an extent of 2^31 throws length_error.
 * The last test covers the VectorOpsDouble routines on three-element vectors.
 */
#include "platform/dsp/MatrixDouble.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/VectorOpsDouble.h"

namespace platform::dsp {
namespace {

TEST(MatrixDoubleTest, ProductsHonourTheTransposeFlags) {
    // A = [[1, 2, 3], [4, 5, 6]] (2 x 3), B = [[1, 0], [0, 1], [2, -1]] (3 x 2); results by hand.
    const std::vector<double> a = {1, 2, 3, 4, 5, 6};
    const std::vector<double> b = {1, 0, 0, 1, 2, -1};
    const std::vector<double> bTransposed = {1, 0, 2, 0, 1, -1};  // Bᵀ stored 2 x 3
    struct Case {
        const char* what;
        const std::vector<double>* left;
        Transpose transposeLeft;
        const std::vector<double>* right;
        Transpose transposeRight;
        // m and n are the product's rows and columns and k is the inner extent; for "A B", 2 x 3
        // times 3 x 2 gives m = 2, n = 2, k = 3.
        size_t m, n, k;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"A B", &a, Transpose::none, &b, Transpose::none, 2, 2, 3, {7, -1, 16, -1}},
        {"A (Bᵀ)ᵀ", &a, Transpose::none, &bTransposed, Transpose::transposed, 2, 2, 3, {7, -1, 16, -1}},
        // Aᵀ A is 3 x 3: [[17, 22, 27], [22, 29, 36], [27, 36, 45]].
        {"Aᵀ A", &a, Transpose::transposed, &a, Transpose::none, 3, 3, 2, {17, 22, 27, 22, 29, 36, 27, 36, 45}},
        // A Aᵀ is 2 x 2: [[14, 32], [32, 77]].
        {"A Aᵀ", &a, Transpose::none, &a, Transpose::transposed, 2, 2, 3, {14, 32, 32, 77}},
    };
    for (const auto& c : cases) {
        // The output is filled with -1 so that any entry gemm leaves unwritten cannot pass by
        // being zero. The first entry of A B is 1*1 + 2*0 + 3*2 = 7.
        std::vector<double> product(c.m * c.n, -1.0);
        gemm(c.left->data(), c.transposeLeft, c.right->data(), c.transposeRight, product.data(), c.m, c.n, c.k);
        EXPECT_EQ(product, c.expected) << c.what;
    }

    std::vector<double> y(2), yTransposed(3);
    const std::vector<double> x3 = {1, -1, 2}, x2 = {1, 1};
    // gemv with 2 rows and 3 columns gives A x3 = [1 - 2 + 6, 4 - 5 + 12] = [5, 11].
    gemv(a.data(), 2, 3, Transpose::none, x3.data(), y.data());
    EXPECT_EQ(y, (std::vector<double>{5, 11}));
    gemv(a.data(), 2, 3, Transpose::transposed, x2.data(), yTransposed.data());  // column sums
    EXPECT_EQ(yTransposed, (std::vector<double>{5, 7, 9}));
}

TEST(MatrixDoubleTest, EmptyInnerExtentGivesZerosAndOversizedExtentsThrow) {
    std::vector<double> product(4, -1.0);
    // With k = 0 each sum is over nothing, so every -1 must become 0 without the null inputs being
    // read.
    gemm(nullptr, Transpose::none, nullptr, Transpose::none, product.data(), 2, 2, 0);
    EXPECT_EQ(product, std::vector<double>(4, 0.0));
    std::vector<double> y(3, -1.0);
    // With zero rows, the transposed product yields three zeros.
    gemv(nullptr, 0, 3, Transpose::transposed, nullptr, y.data());
    EXPECT_EQ(y, std::vector<double>(3, 0.0));

    // The inputs are null, so the length_error must be thrown before any input is touched.
    const size_t tooLarge = size_t{1} << 31;
    EXPECT_THROW(gemm(nullptr, Transpose::none, nullptr, Transpose::none, product.data(), tooLarge, 1, 1),
                 std::length_error);
    EXPECT_THROW(gemv(nullptr, 1, tooLarge, Transpose::none, nullptr, y.data()), std::length_error);
}

TEST(VectorOpsDoubleTest, RoutinesOnSmallVectors) {
    const std::vector<double> a = {1, 2, 3}, b = {4, -5, 6};
    // 4 - 10 + 18 = 12; the sum of squares of b is 16 + 25 + 36 = 77.
    EXPECT_EQ(dot(a.data(), b.data(), 3), 12.0);
    EXPECT_EQ(sumOfSquares(b.data(), 3), 77.0);
    EXPECT_EQ(distanceSquared(a.data(), b.data(), 3), 9.0 + 49.0 + 9.0);
    std::vector<double> out(3);
    add(a.data(), b.data(), out.data(), 3);
    EXPECT_EQ(out, (std::vector<double>{5, -3, 9}));
    // The output is also the input here, so the scaling must work in place.
    multiplyScalar(out.data(), 0.5, out.data(), 3);
    EXPECT_EQ(out, (std::vector<double>{2.5, -1.5, 4.5}));
    const std::vector<float> narrow = {0.1f, -2.5f};
    std::vector<double> wide(2);
    convert(narrow.data(), wide.data(), 2);
    // The expected value is the float 0.1 widened, because the conversion widens the stored float
    // exactly rather than giving the double nearest 0.1.
    EXPECT_EQ(wide, (std::vector<double>{static_cast<double>(0.1f), -2.5}));
}

}  // namespace
}  // namespace platform::dsp
