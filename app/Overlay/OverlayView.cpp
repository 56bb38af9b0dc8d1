/*
 * Builds the overlay's view tree from the model's current state. Hidden gives an empty view that
 * fills the offered space; the orb kinds give the wave orb drawn at the given tick;
 * saved-for-recovery, error and learned give a dark rounded capsule around a horizontal strip of
 * bubble or gem, caption and key caps. The small builders share the theme palette and one
 * text-style helper. The strips' accent glow is faint for saved and error and stronger for a
 * learned word.
 */
#include "app/Overlay/OverlayView.h"

#include <functional>
#include <utility>
#include <vector>

#include "app/Overlay/LearnedWord.h"
#include "app/Overlay/OverlayTheme.h"
#include "app/Overlay/WaveOrb.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/Graphemes.h"

namespace morvane {

namespace {

namespace drawing = platform::drawing;
using drawing::Color;
using drawing::FlexibleFrame;
using drawing::Paint;
using drawing::Shape;
using drawing::TextStyle;
using drawing::VerticalAlignment;
using drawing::View;

constexpr double capsuleCornerRadius = 14;
constexpr double keyCapCornerRadius = 3;
// The frosted material under the capsule's tint, drawn as the dark translucent fill it shows
// over a dark desktop.
const Color capsuleMaterialTint = Color::rgb255(40, 42, 46, 0.6);

TextStyle overlayTextStyle(TextStyle::Design design, double size, TextStyle::Weight weight, bool italic) {
    return TextStyle{design, size, weight, italic};
}

// A small monospaced symbol on a faint white rounded fill with a one-point border of the same
// rounding.
View keyCap(const std::string& symbol) {
    const Shape rounded = Shape::roundedRectangle(keyCapCornerRadius);
    return drawing::text(symbol, overlayTextStyle(TextStyle::Design::monospaced, 9, TextStyle::Weight::medium, false),
                         Paint::solid(OverlayTheme::foreground().withOpacity(0.62)))
        .frame(FlexibleFrame{14, std::nullopt, 14, std::nullopt})
        .padding(2, 0)
        .background(drawing::fill(rounded, Paint::solid(Color::white(0.04))))
        .overlay(drawing::strokeBorder(rounded, Paint::solid(Color::white(0.14)), 1));
}

// Two fixed modifier symbols followed by the given letter, spaced 3 points apart, as a shortcut
// hint.
View keyCaps(const std::string& letter) {
    return drawing::hstack(VerticalAlignment::center, 3, {keyCap("\u2303"), keyCap("\u2325"), keyCap(letter)});
}

// A 12-point circle whose radial gradient runs from translucent white near its upper left to the
// given colour, with a glow of that colour around it.
View miniBubble(Color color) {
    return drawing::fill(Shape::circle(),
                         Paint::radial({{0, Color::white(0.7)}, {1, color}}, {0.38, 0.34}, 0, 7))
        .frame(12, 12)
        .shadow(color.withOpacity(0.55), 3);
}

View sparkleGem() {
    return drawing::symbol("sparkles", overlayTextStyle(TextStyle::Design::system, 13, TextStyle::Weight::semibold, false),
                           Paint::linear({{0, OverlayTheme::tealBright()}, {1, OverlayTheme::teal()}}, {0, 0}, {1, 1}))
        .shadow(OverlayTheme::tealBright().withOpacity(0.65), 4)
        .shadow(OverlayTheme::tealBright().withOpacity(0.35), 8);
}

// Layers from back to front: the material tint, the theme background, the padded content, a
// one-point border, and a one-point highlight along the top that fades from borderStrong to clear
// across the width, clipped to the rounded shape; a soft drop shadow and then the accent glow
// surround it all.
View capsuleShell(Color accentGlow, const View& content) {
    const Shape rounded = Shape::roundedRectangle(capsuleCornerRadius);
    const View highlight =
        drawing::fill(Shape::rectangle(),
                      Paint::linear({{0, OverlayTheme::borderStrong()}, {1, Color::clear()}}, {0, 0.5}, {1, 0.5}))
            .frame(std::nullopt, 1)
            .frame(FlexibleFrame::fill(), drawing::Alignment::top())
            .clipped(rounded);
    return content.padding(12, 0)
        .padding(0, 6)
        .frame(FlexibleFrame::fill())
        .background(drawing::fill(rounded, Paint::solid(OverlayTheme::background()))
                        .background(drawing::fill(rounded, Paint::solid(capsuleMaterialTint))))
        .overlay(drawing::strokeBorder(rounded, Paint::solid(OverlayTheme::border()), 1))
        .overlay(highlight, drawing::Alignment::top())
        .shadow(Color::black(0.3), 20, {0, 12})
        .shadow(accentGlow, 12);
}

View savedRecoveryStrip() {
    // The amber bubble marks the saved state, and the trailing key caps show the letter V.
    return drawing::hstack(VerticalAlignment::center, 10,
                           {miniBubble(OverlayTheme::amber()), marginalLabel("saved"), drawing::spacer(4), keyCaps("V")});
}

View errorStrip(const std::string& message) {
    return drawing::hstack(VerticalAlignment::center, 10,
                           {miniBubble(OverlayTheme::rose()), marginalLabel(message), drawing::spacer(0)});
}

// The "learned" caption, a separator dot and the word in a larger medium italic serif, after the
// gem and before the Z key caps.
View learnedChip(const std::string& word) {
    const View words = drawing::hstack(
        VerticalAlignment::center, 5,
        {drawing::text("learned", overlayTextStyle(TextStyle::Design::serif, 11, TextStyle::Weight::regular, true),
                       Paint::solid(OverlayTheme::foreground().withOpacity(0.58))),
         drawing::text("\u00B7", overlayTextStyle(TextStyle::Design::system, 11, TextStyle::Weight::regular, false),
                       Paint::solid(OverlayTheme::foregroundMuted())),
         drawing::text(word, overlayTextStyle(TextStyle::Design::serif, 12.5, TextStyle::Weight::medium, true),
                       Paint::solid(OverlayTheme::foreground().withOpacity(0.96)))});
    return drawing::hstack(VerticalAlignment::center, 8, {sparkleGem(), words, drawing::spacer(6), keyCaps("Z")});
}

}  // namespace

// Inserted keeps the orb, so a successful insertion shows on the orb itself rather than as a
// strip.
bool overlayShowsWaveOrb(const OverlayState& state) {
    switch (state.kind()) {
        case OverlayState::Kind::inserted:
        case OverlayState::Kind::idle:
        case OverlayState::Kind::listening:
        case OverlayState::Kind::finalizing: return true;
        default: return false;
    }
}

// Lower-casing comes before counting, and counting is by grapheme clusters, so a combined
// character counts once. A 28-character message is kept whole; a 30-character one becomes its
// first 26 characters plus the ellipsis, 27 in all.
std::string errorStripText(const std::string& message) {
    const std::string lowered = platform::text::lowercased(message);
    const std::vector<std::string_view> characters = platform::text::graphemeClusters(lowered);
    if (characters.size() <= 28) return lowered;
    std::string cut;
    for (size_t i = 0; i < 26; ++i) cut += characters[i];
    return cut + "\u2026";
}

View marginalLabel(const std::string& text) {
    return drawing::text(text, overlayTextStyle(TextStyle::Design::serif, 11, TextStyle::Weight::regular, true),
                         Paint::solid(OverlayTheme::foreground().withOpacity(0.82)));
}

View OverlayView::body(OverlayModel::Clock::time_point tick) const {
    const OverlayState& state = model_.state();
    // Returned before the switch, so the default case below only meets the four orb kinds.
    if (state.kind() == OverlayState::Kind::hidden) return drawing::emptyView().frame(FlexibleFrame::fill());
    View shell = drawing::emptyView();
    switch (state.kind()) {
        case OverlayState::Kind::savedForRecovery:
            shell = capsuleShell(OverlayTheme::tealGlow().withOpacity(0.08), savedRecoveryStrip());
            break;
        case OverlayState::Kind::error:
            shell = capsuleShell(OverlayTheme::tealGlow().withOpacity(0.08), errorStrip(errorStripText(state.message())));
            break;
        case OverlayState::Kind::learned:
            shell = capsuleShell(OverlayTheme::tealBright().withOpacity(0.22),
                                 learnedChip(LearnedWord::shown(state.word())));
            break;
        // The orb is built afresh from the model each time, so it reflects the state at this call.
        default: shell = WaveOrb(model_).body(tick).frame(FlexibleFrame::fill()); break;
    }
    return drawing::zstack({}, {shell}).frame(FlexibleFrame::fill());
}

}  // namespace morvane
