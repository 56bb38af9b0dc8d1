/*
 * Renders overlay states into PNG files with no window on screen. renderAll expands and creates
 * the folder, then builds three views through SnapshotModels. SnapshotModels gives each overlay a
 * fresh OverlayModel set to its state, and every overlay is drawn at one shared tick. Each view is
 * wrapped in the dark backdrop and written by renderSnapshot at 4 or 3 pixels per point. The
 * models stay in the SnapshotModels vector until renderAll returns, which is after all three
 * renders.
 */
#include "app/Overlay/SnapshotRenderer.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "app/AppLog.h"
#include "app/Overlay/OverlayModel.h"
#include "app/Overlay/OverlayStateSize.h"
#include "app/Overlay/OverlayView.h"
#include "platform/desktop/Drawing/Layout.h"
#include "platform/system/UserFolders.h"

namespace morvane::SnapshotRenderer {

namespace {

namespace drawing = platform::drawing;
using drawing::Color;
using drawing::Paint;
using drawing::View;

// The backdrop's padding around the whole content is 28 points; each overlay gets 10 points of
// padding around its own frame.
constexpr double backdropMargin = 28;
constexpr double overlayMargin = 10;

// Only "~" alone and a leading "~/" are expanded. A form such as "~name/x", or any other path, is
// used as given.
std::filesystem::path expandingTilde(const std::string& folder) {
    if (folder == "~") return platform::system::homeDirectory();
    if (folder.rfind("~/", 0) == 0) return platform::system::homeDirectory() / folder.substr(2);
    return folder;
}

// A linear gradient from {0,0} to {1,1} between two dark grey-blue colours is the base. A faint
// white radial glow of radius 420, centred at {0,0}, is layered over it, and both sit behind the
// padded content.
View backdrop(const View& content) {
    const View gradient = drawing::fill(
        drawing::Shape::rectangle(),
        Paint::linear({{0, Color{0.13, 0.15, 0.18, 1}}, {1, Color{0.05, 0.06, 0.08, 1}}}, {0, 0}, {1, 1}));
    const View glow = drawing::fill(drawing::Shape::rectangle(),
                                    Paint::radial({{0, Color::white(0.06)}, {1, Color::clear()}}, {0, 0}, 0, 420));
    return content.padding(backdropMargin).background(drawing::zstack({}, {gradient, glow})).fixedSize();
}

// Each overlay draws from a model of its own, kept alive until the image is drawn.
struct SnapshotModels {
    std::vector<std::unique_ptr<OverlayModel>> models;
    // Every overlay in every file is drawn at this one instant, so their animated parts agree.
    OverlayModel::Clock::time_point tick = OverlayModel::Clock::now();

    View overlay(const OverlayState& state) {
        // Each model is held through a pointer, so it keeps one address while the vector grows.
        models.push_back(std::make_unique<OverlayModel>());
        OverlayModel& model = *models.back();
        model.setState(state);
        const drawing::Size size = overlayStateSize(state);
        // The frame is the size overlayStateSize gives for the state, and the padding is added
        // outside that frame.
        return OverlayView(model).body(tick).frame(size.width, size.height).padding(overlayMargin);
    }

    View labeled(const std::string& title, const OverlayState& state) {
        const View label =
            drawing::text(title,
                          drawing::TextStyle{drawing::TextStyle::Design::monospaced, 11,
                                             drawing::TextStyle::Weight::medium, false},
                          Paint::solid(Color::white(0.38)))
                .frame(52, std::nullopt, drawing::Alignment::trailing());
        return drawing::hstack(drawing::VerticalAlignment::center, 14, {label, overlay(state)});
    }
};

void renderSnapshot(const View& view, double scale, const std::filesystem::path& file) {
    const std::optional<drawing::ImageSurface> image = drawing::renderImage(view, scale);
    // Only the file's name is logged; nothing is written for that file.
    if (!image) {
        logLine("render failed: " + file.filename().string());
        return;
    }
    image->writePng(file);  // a failed write is left silent, as the command promises
}

}  // namespace

void renderAll(const std::string& toDir) {
    const std::filesystem::path folder = expandingTilde(toDir);
    std::error_code ignored;
    // A folder that cannot be made is not reported; the PNG writes into it then fail silently.
    std::filesystem::create_directories(folder, ignored);

    SnapshotModels models;
    // The single learned chip is drawn at 4 pixels per point; the other two files use 3.
    renderSnapshot(backdrop(models.overlay(OverlayState::learned("Walnut"))), 4, folder / "learned-chip.png");

    const View family = drawing::vstack(drawing::HorizontalAlignment::leading, 24,
                                        {models.labeled("learned", OverlayState::learned("Walnut")),
                                         models.labeled("saved", OverlayState::savedForRecovery(7)),
                                         models.labeled("error", OverlayState::error("nothing transcribed"))});
    renderSnapshot(backdrop(family), 3, folder / "family.png");

    std::vector<View> chips;
    // There are five words of different lengths, one chip each, stacked and centred 18 points
    // apart.
    for (const char* word : {"Kite", "Walnut", "Parakeet", "bussin", "Pneumonoultramicroscopic"}) {
        chips.push_back(models.overlay(OverlayState::learned(word)));
    }
    renderSnapshot(backdrop(drawing::vstack(drawing::HorizontalAlignment::center, 18, std::move(chips))), 3,
                   folder / "learned-words.png");

    logLine("snapshots written to " + folder.string());
}

}  // namespace morvane::SnapshotRenderer
