#pragma once

namespace platform::drawing {

// A typeface choice: the system design and its serif and monospaced designs (DejaVu Sans, Serif
// and Sans Mono here), a size in points, a weight and a slant.
struct TextStyle {
    enum class Design { system, serif, monospaced };
    enum class Weight { regular, medium, semibold };

    Design design = Design::system;
    double sizePoints = 13;
    Weight weight = Weight::regular;
    bool isItalic = false;
};

}  // namespace platform::drawing
