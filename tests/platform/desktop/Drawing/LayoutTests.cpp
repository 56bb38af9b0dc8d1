/*
 * Tests the declarative drawing layer: views built from fills, text, stacks, frames, padding,
 * spacers, shadows and canvases report sizes through sizeThatFits and idealSize, and renderImage
 * or drawIntoPixels rasterise them at a scale into an ImageSurface or a caller's pixel buffer.
 * Layout is in points, and a rendered image has points times the scale pixels. Sizes are checked
 * against exact numbers, pixels against expected colours within a small tolerance, and drawing
 * into an area is compared with the same pixels of a whole-image render. Bad inputs give an empty
 * optional or an exception, and PNG files round-trip.
 */
#include "platform/desktop/Drawing/Layout.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/Drawing/DrawingContext.h"
#include "platform/desktop/Drawing/ImageSurface.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"

namespace platform::drawing {
namespace {

// An infinite width, used to build a view whose ideal size cannot be rendered.
constexpr double unbounded = std::numeric_limits<double>::infinity();

// A white rectangle fixed at the given size, so the sizes in the cases below add up predictably.
View box(double width, double height) { return fill(Shape::rectangle(), Paint::solid(Color::white())).frame(width, height); }

TextStyle bodyStyle() { return TextStyle{TextStyle::Design::system, 12, TextStyle::Weight::regular, false}; }

// Each channel is compared on its own, so a failure names the channel that is off; a tolerance of
// 0 asks for an exact match.
void expectPixelNear(const ImageSurface& image, int x, int y, Pixel expected, int tolerance = 2) {
    const Pixel p = image.pixel(x, y);
    EXPECT_NEAR(p.red, expected.red, tolerance) << "at " << x << ", " << y;
    EXPECT_NEAR(p.green, expected.green, tolerance) << "at " << x << ", " << y;
    EXPECT_NEAR(p.blue, expected.blue, tolerance) << "at " << x << ", " << y;
    EXPECT_NEAR(p.alpha, expected.alpha, tolerance) << "at " << x << ", " << y;
}

// Spacer cases: offered 196, the row gives the spacer what is left, 196 - 12 - 30 - 2 * 10 = 134,
// while with no offer the spacer takes its minimum 4, making 12 + 4 + 30 + 20 = 66. fixedSize on a
// 30 by 20 box with padding 28 answers 86 by 76 even when offered 1 by 1.
TEST(Layout, SizesFollowTheStackFrameAndPaddingRules) {
    struct Case {
        const char* name;
        View view;
        ProposedSize proposal;
        Size expected;
    };
    // Worked sums: the hstack is 52 + 14 + 260 = 326 wide and as tall as its tallest child, 56;
    // the vstack is 56 + 52 + 52 + 2 * 24 = 208 high and as wide as its widest, 326; padding(10)
    // adds 20 to each axis; padding(12, 6) gives 20 + 24 by 20 + 12.
    const std::vector<Case> cases{
        {"hstack ideal adds spacing", hstack(VerticalAlignment::center, 14, {box(52, 10), box(260, 56)}), {}, {326, 56}},
        {"vstack ideal", vstack(HorizontalAlignment::leading, 24, {box(326, 56), box(240, 52), box(240, 52)}), {},
         {326, 208}},
        {"padding adds to both sides", box(240, 36).padding(10), {}, {260, 56}},
        {"padding by axis", box(20, 20).padding(12, 6), {}, {44, 32}},
        {"fixed frame ignores the offer", box(5, 5).frame(52, std::nullopt), {{100.0}, {100.0}}, {52, 5}},
        {"fill frame takes the offer", box(5, 5).frame(FlexibleFrame::fill()), {{300.0}, {40.0}}, {300, 40}},
        {"fill frame without an offer takes the child", box(5, 7).frame(FlexibleFrame::fill()), {}, {5, 7}},
        {"minimum frame raises a small child", box(7, 9).frame(FlexibleFrame{14, std::nullopt, 14, std::nullopt}),
         {{50.0}, {50.0}}, {14, 14}},
        {"minimum frame keeps a big child", box(20, 9).frame(FlexibleFrame{14, std::nullopt, 14, std::nullopt}), {},
         {20, 14}},
        {"spacer fills the row", hstack(VerticalAlignment::center, 10, {box(12, 12), spacer(4), box(30, 14)}),
         {{196.0}, {20.0}}, {196, 14}},
        {"spacer ideal is its minimum", hstack(VerticalAlignment::center, 10, {box(12, 12), spacer(4), box(30, 14)}), {},
         {66, 14}},
        {"fixed size answers its ideal", box(30, 20).padding(28).fixedSize(), {{1.0}, {1.0}}, {86, 76}},
        {"zstack takes the largest", zstack({}, {box(10, 40), box(30, 5)}), {}, {30, 40}},
        {"shapes take the offer", fill(Shape::circle(), Paint::solid(Color::white())), {{12.0}, {30.0}}, {12, 30}},
        {"background keeps the view's size", box(20, 10).background(box(100, 100)), {}, {20, 10}},
        {"empty stack", hstack(VerticalAlignment::center, 8, {}), {{50.0}, {50.0}}, {0, 0}},
    };
    // Minimum frames lift a 7 by 9 child to 14 by 14 but leave a 20-wide child at 20; the zstack
    // takes the larger of each axis, 30 by 40; a background never changes the size of the view it
    // sits behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Size size = c.view.sizeThatFits(c.proposal);
        EXPECT_DOUBLE_EQ(size.width, c.expected.width);
        EXPECT_DOUBLE_EQ(size.height, c.expected.height);
    }
}

TEST(Layout, TextTakesItsWidthAndIsCutWhenOfferedLess) {
    const View line = text("learned", bodyStyle(), Paint::solid(Color::white()));
    // The ideal size comes from measuring the string; these bounds only pin it to a plausible
    // range for a 12-point line.
    const Size ideal = line.idealSize();
    EXPECT_GT(ideal.width, 30);
    EXPECT_GT(ideal.height, 12);
    EXPECT_LT(ideal.height, 20);
    // Offered more than its ideal, text stays at its ideal width; offered less, it takes the
    // offer.
    EXPECT_DOUBLE_EQ(line.sizeThatFits({{ideal.width + 50}, {}}).width, ideal.width);
    EXPECT_DOUBLE_EQ(line.sizeThatFits({{20.0}, {}}).width, 20);
    // The same at every scale: layout never depends on the image's resolution.
    EXPECT_EQ(DrawingContext::measureText("learned", bodyStyle()).width, ideal.width);
    const Size longer = DrawingContext::measureText("learned learned", bodyStyle());
    EXPECT_GT(longer.width, 2 * ideal.width);

    // In a row with a spacer the text keeps its full width while there is room for it.
    const View row = hstack(VerticalAlignment::center, 8, {box(17, 16), line, spacer(6), box(60, 18)});
    // 17 + text + 6 + 60 plus three gaps of 8 between four views, with 40 left for the spacer, so
    // the row fills the whole offer.
    const double roomy = 17 + ideal.width + 6 + 60 + 3 * 8 + 40;
    EXPECT_DOUBLE_EQ(row.sizeThatFits({{roomy}, {24.0}}).width, roomy);
}

TEST(Layout, CutTextDrawsNoFurtherThanItsFrame) {
    const View line = text("Pneumonoultramicroscopic", TextStyle{TextStyle::Design::serif, 12.5,
                                                                    TextStyle::Weight::medium, true},
                           Paint::solid(Color::white()));
    const double cutWidth = 40;
    // Text cut to 40 points sits at the leading edge of a 100 by 20 frame; at scale 2 its ink must
    // end by pixel 81, one past 80 for edge smoothing, and passing pixel 20 shows it drew at all.
    const View framed = line.frame(cutWidth, std::nullopt, Alignment::leading()).frame(100, 20, Alignment::leading());
    auto image = renderImage(framed, 2);
    ASSERT_TRUE(image.has_value());
    int rightmostInk = -1;
    for (int y = 0; y < image->heightPixels(); ++y) {
        for (int x = 0; x < image->widthPixels(); ++x) {
            if (image->pixel(x, y).alpha > 0) rightmostInk = std::max(rightmostInk, x);
        }
    }
    EXPECT_GT(rightmostInk, 20);
    EXPECT_LE(rightmostInk, static_cast<int>(cutWidth * 2) + 1);
}

TEST(Drawing, FillsPaintSolidColoursAndGradientEnds) {
    const View solid = fill(Shape::rectangle(), Paint::solid(Color::rgb255(176, 82, 76))).frame(10, 10);
    // At scale 3 the 10-point square is 30 pixels a side, and both corners must match exactly.
    auto image = renderImage(solid, 3);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->widthPixels(), 30);
    EXPECT_EQ(image->heightPixels(), 30);
    expectPixelNear(*image, 0, 0, {176, 82, 76, 255}, 0);
    expectPixelNear(*image, 29, 29, {176, 82, 76, 255}, 0);

    // A horizontal gradient from red at x 0 to blue at x 1 along the middle row: pixel 0 is nearly
    // pure red, pixel 99 nearly pure blue, pixel 50 about half of each.
    const View ramp = fill(Shape::rectangle(),
                           Paint::linear({{0, Color::rgb255(255, 0, 0)}, {1, Color::rgb255(0, 0, 255)}}, {0, 0.5}, {1, 0.5}))
                          .frame(100, 4);
    image = renderImage(ramp, 1);
    ASSERT_TRUE(image.has_value());
    expectPixelNear(*image, 0, 2, {254, 0, 1, 255}, 2);
    expectPixelNear(*image, 99, 2, {1, 0, 254, 255}, 2);
    expectPixelNear(*image, 50, 2, {127, 0, 128, 255}, 3);

    // A circle fills only its disc; outside stays transparent.
    image = renderImage(fill(Shape::circle(), Paint::solid(Color::white())).frame(20, 20), 2);
    ASSERT_TRUE(image.has_value());
    // At scale 2 the 20-point circle is 40 pixels wide; pixel 20, 20 is its centre and pixel 1, 1
    // lies in the corner outside the disc.
    expectPixelNear(*image, 20, 20, {255, 255, 255, 255}, 0);
    EXPECT_EQ(image->pixel(1, 1).alpha, 0);
}

TEST(Drawing, ShadowSpreadsBeyondTheShapeInItsColour) {
    // The 10-point square centred in a 60-point frame covers 25 to 35 on each axis, with a green
    // shadow of radius 8 around it.
    const View dot = fill(Shape::rectangle(), Paint::solid(Color::white())).frame(10, 10).shadow(Color::rgb255(0, 255, 0), 8);
    const View scene = dot.frame(60, 60);
    auto image = renderImage(scene, 1);
    ASSERT_TRUE(image.has_value());
    expectPixelNear(*image, 30, 30, {255, 255, 255, 255}, 0);  // the shape itself, on top
    const Pixel near = image->pixel(30, 38);  // centre 3.5 points below the shape's lower edge
    EXPECT_EQ(near.red, 0);
    EXPECT_EQ(near.green, 255);
    EXPECT_GT(near.alpha, 25);  // about 0.16 of full coverage for a deviation of 4
    const Pixel farther = image->pixel(30, 44);
    EXPECT_LT(farther.alpha, near.alpha);
    EXPECT_EQ(image->pixel(2, 2).alpha, 0);  // beyond three deviations
    // Symmetric without an offset; moved with one.
    EXPECT_NEAR(image->pixel(30, 21).alpha, near.alpha, 2);
    // A downward offset of 12 moves the shadow from 25..35 to 37..47: row 42 lies inside it below
    // the square, row 18 lies far above it.
    const View moved = fill(Shape::rectangle(), Paint::solid(Color::white())).frame(10, 10)
                           .shadow(Color::black(), 4, {0, 12}).frame(60, 60);
    image = renderImage(moved, 1);
    ASSERT_TRUE(image.has_value());
    EXPECT_GT(image->pixel(30, 42).alpha, 200);
    EXPECT_EQ(image->pixel(30, 18).alpha, 0);
}

TEST(Drawing, DrawingIntoAnAreaDrawsWhatTheWholeImageHasThereAndNothingElse) {
    // Shadows whose blur and offset cross the area's edges, one of them under a canvas that
    // tells where its ink lies, one inside another's content, and one wide enough to be blurred
    // at a lower resolution.
    const View view = zstack({}, {fill(Shape::roundedRectangle(6), Paint::solid(Color::rgb255(20, 24, 28, 0.9)))
                                      .frame(50, 16)
                                      .shadow(Color::black(0.3), 20, {0, 12}),
                                  fill(Shape::circle(), Paint::solid(Color::rgb255(200, 40, 90)))
                                      .frame(36, 30)
                                      .shadow(Color::black(0.5), 5, {3, 2})
                                      .shadow(Color::rgb255(20, 160, 140, 0.8), 4),
                                  canvas([](DrawingContext& context, Size) {
                                      Path dot;
                                      dot.addEllipse({60, 8, 10, 10});
                                      context.fill(dot, Paint::solid(Color::white()));
                                  },
                                         [](Size) { return Rect{60, 8, 10, 10}; })
                                      .shadow(Color::black(0.6), 5)});
    const Size size{90, 60};
    constexpr double scale = 2;
    const auto whole = renderImage(view, size, scale);
    ASSERT_TRUE(whole.has_value());
    const int width = whole->widthPixels(), height = whole->heightPixels();
    // Every buffer pixel starts at this fill value, so any pixel outside the area that no longer
    // holds it was written.
    const uint32_t untouched = 0xDEADBEEFu;
    // At scale 2 the image is 180 by 120 pixels; the areas are one wholly inside, the whole image,
    // one running to the right edge, and one starting left of the image and running past its
    // bottom.
    const PixelRect areas[] = {{40, 20, 70, 50}, {0, 0, width, height}, {100, 0, 80, 40}, {-10, 90, 50, 100}};
    for (const auto& area : areas) {
        SCOPED_TRACE(::testing::Message() << area.x << ", " << area.y << ", " << area.width << " x " << area.height);
        // A fresh buffer per area, so pixels written for one area cannot count for the next.
        std::vector<uint32_t> pixels(size_t(width) * height, untouched);
        // The row stride is width * 4 bytes: four bytes per pixel and no padding.
        drawIntoPixels(view, size, scale, pixels.data(), width, height, width * 4, area);
        int differences = 0, touchedOutside = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint32_t got = pixels[size_t(y) * width + x];
                const bool inside = x >= area.x && x < area.maxX() && y >= area.y && y < area.maxY();
                if (!inside) {
                    touchedOutside += got != untouched;
                    continue;
                }
                // Reads the whole render's pixel as one 32-bit word so the two can be compared
                // channel by channel.
                const uint32_t expected = *reinterpret_cast<const uint32_t*>(whole->data() + y * whole->strideBytes() + x * 4);
                // The blur sums in another order over a layer cut to the area: a unit of rounding.
                for (int shift = 0; shift < 32; shift += 8)
                    differences += std::abs(int((got >> shift) & 0xFF) - int((expected >> shift) & 0xFF)) > 1;
            }
        }
        EXPECT_EQ(differences, 0);
        EXPECT_EQ(touchedOutside, 0);
    }
}

TEST(Drawing, RenderingAtAGivenSizeOffersThatSizeAndCentres) {
    const View filler = fill(Shape::rectangle(), Paint::solid(Color::white())).frame(FlexibleFrame::fill());
    // A fill frame offered 40 by 20 fills it, so both corner pixels of the 80 by 40 image are
    // opaque.
    auto image = renderImage(filler, Size{40, 20}, 2);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->widthPixels(), 80);
    EXPECT_EQ(image->heightPixels(), 40);
    EXPECT_EQ(image->pixel(0, 0).alpha, 255);
    EXPECT_EQ(image->pixel(79, 39).alpha, 255);

    // A 10-point box centred in a 30-point image covers 10 to 20: pixel 15 is inside, 9 and 20
    // outside.
    image = renderImage(box(10, 10), Size{30, 30}, 1);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->pixel(15, 15).alpha, 255);
    EXPECT_EQ(image->pixel(9, 15).alpha, 0);
    EXPECT_EQ(image->pixel(20, 15).alpha, 0);
}

TEST(Drawing, RenderRefusesEmptyImagesAndSurfacesCheckTheirSize) {
    // No image for a view with no size, for a zero width, or for an infinite ideal width under
    // fixedSize.
    EXPECT_FALSE(renderImage(emptyView(), 3).has_value());
    EXPECT_FALSE(renderImage(box(0, 10), 3).has_value());
    EXPECT_FALSE(renderImage(box(unbounded, 10).fixedSize(), 1).has_value());
    EXPECT_THROW(ImageSurface(0, 10), std::invalid_argument);
    EXPECT_THROW(ImageSurface(10, 20000), std::invalid_argument);
    // A 4 by 4 surface has pixel columns 0 to 3 only.
    ImageSurface image(4, 4);
    EXPECT_THROW(image.pixel(4, 0), std::out_of_range);
    EXPECT_THROW(symbol("comet", bodyStyle(), Paint::solid(Color::white())), std::invalid_argument);
}

TEST(Drawing, PngFilesRoundTripAndBadFilesAreRefused) {
    tessaro::testing::TemporaryHome home;
    // At scale 2 the 8 by 6 points become 16 by 12 pixels, and alpha 0.5 reads back as about 128.
    auto image = renderImage(fill(Shape::rectangle(), Paint::solid(Color::rgb255(198, 139, 31, 0.5))).frame(8, 6), 2);
    ASSERT_TRUE(image.has_value());
    const auto path = home.root() / "bubble.png";
    ASSERT_TRUE(image->writePng(path));
    const auto read = ImageSurface::readPng(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->widthPixels(), 16);
    EXPECT_EQ(read->heightPixels(), 12);
    expectPixelNear(*read, 5, 5, {198, 139, 31, 128}, 2);

    // Writing fails into a directory that does not exist; reading fails for a missing file and for
    // one that is not a PNG.
    EXPECT_FALSE(image->writePng(home.root() / "absent" / "x.png"));
    EXPECT_FALSE(ImageSurface::readPng(home.root() / "absent.png").has_value());
    tessaro::testing::writeFileContents(home.root() / "bad.png", "not a png");
    EXPECT_FALSE(ImageSurface::readPng(home.root() / "bad.png").has_value());
}

}  // namespace
}  // namespace platform::drawing
