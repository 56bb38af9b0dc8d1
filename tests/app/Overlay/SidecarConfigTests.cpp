/*
 * Tests the sidecar configuration reader. A static parser pulls the raw overlay-anchor text out of
 * a file's contents. reloadIfChanged reads AppPaths::configurationFile() when forced, or when its
 * modification time differs from the one recorded. It maps the text to an OverlayAnchor and
 * reports whether a reload took place. Each test holds a TemporaryHome while it writes and reads
 * that path, and modification times are set explicitly so rereads do not depend on timing.
 */
#include "app/Overlay/SidecarConfig.h"

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/AppPaths.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"

namespace morvane {
namespace {

// Gives the file a modification time of its own (seconds after 1 700 000 000 since 1970), so a
// rewrite is seen whatever the file system's time grain.
void setConfigModificationTime(const std::filesystem::path& path, int offsetSeconds) {
    // utimensat takes access time then modification time; both get the same value, so an offset of
    // 9 gives 1 700 000 009 s, the number the reload test later reads back as
    // lastModificationTime.
    const timespec times[2] = {{1'700'000'000 + offsetSeconds, 0}, {1'700'000'000 + offsetSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SidecarConfigParsing, FindsTheAnchorValueByTheLineRule) {
    struct Case {
        const char* text;
        const char* value;
    };
    // Each row pins the parser's output. The first matching line wins even over a valid later one.
    // Spaces, tabs and no-break spaces around key and value are trimmed. Double and single quotes
    // are stripped while inner spaces and letter case stay. A trailing # comment stays in the
    // value. Comment-only and empty text give bottom_right. \r, \r\n and U+2028 each end a line.
    // Rows with no value, a second '=' or a longer key pin what the parser returns for them as it
    // stands.
    const Case cases[] = {
        {"overlay_anchor = \"near_caret\"", "near_caret"},
        {"overlay_anchor='near_caret'", "near_caret"},
        {"overlay_anchor=near_caret", "near_caret"},
        {" \t overlay_anchor \t=\t \"near_caret\"  \t", "near_caret"},
        {"\u00A0overlay_anchor = near_caret\u00A0", "near_caret"},
        {"overlay_anchor = \"near_caret\" # comment", "near_caret\" # comment"},
        {"overlay_anchor = \" near_caret \"", " near_caret "},
        {"overlay_anchor = Near_Caret", "Near_Caret"},
        {"overlay_anchor = bottom_left\noverlay_anchor = near_caret", "bottom_left"},
        {"overlay_anchor = nowhere\noverlay_anchor = near_caret", "nowhere"},
        {"# overlay_anchor = near_caret", "bottom_right"},
        {"[overlay]\ncolor = \"red\"\noverlay_anchor = bottom_center", "bottom_center"},
        {"overlay_anchor", "overlay_anchor"},
        {"overlay_anchor =", "overlay_anchor"},
        {"overlay_anchor = a = near_caret", "near_caret"},
        {"overlay_anchors = near_caret", "near_caret"},
        {"other = 1\roverlay_anchor = bottom_left\r", "bottom_left"},
        {"other = 1\r\noverlay_anchor = bottom_left\r\n", "bottom_left"},
        {"other = 1\u2028overlay_anchor = bottom_left", "bottom_left"},
        {"overlay_anchor = \"'bottom_left'\"", "bottom_left"},
        {"", "bottom_right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The parser returns text, not an anchor: unknown words such as nowhere come back
        // unchanged and are only judged when reloading.
        EXPECT_EQ(SidecarConfig::parseOverlayAnchor(c.text), c.value);
    }
}

TEST(SidecarConfigReload, SelectsEachAnchorAndFallsBackForBadValues) {
    tessaro::testing::TemporaryHome home;
    struct Case {
        const char* contents;
        OverlayAnchor anchor;
    };
    // Only the four exact names select an anchor; top_left and a value that still carries its #
    // comment fall back to bottomRight.
    const Case cases[] = {
        {"overlay_anchor = \"bottom_left\"\n", OverlayAnchor::bottomLeft},
        {"overlay_anchor = \"bottom_center\"\n", OverlayAnchor::bottomCenter},
        {"overlay_anchor = \"bottom_right\"\n", OverlayAnchor::bottomRight},
        {"overlay_anchor = \"near_caret\"\n", OverlayAnchor::nearCaret},
        {"overlay_anchor = \"top_left\"\n", OverlayAnchor::bottomRight},
        {"overlay_anchor = \"near_caret\" # here\n", OverlayAnchor::bottomRight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        tessaro::testing::writeFileContents(AppPaths::configurationFile(), c.contents);
        SidecarConfig config;
        // Presets an anchor different from the expected one (nearCaret when bottomLeft is
        // expected, else bottomLeft), so a pass proves the reload wrote the field.
        config.overlayAnchor = OverlayAnchor::bottomLeft == c.anchor ? OverlayAnchor::nearCaret : OverlayAnchor::bottomLeft;
        // Forced reloads report true on every pass even though a fresh config has never seen this
        // file's time.
        EXPECT_TRUE(config.reloadIfChanged(true));
        EXPECT_EQ(config.overlayAnchor, c.anchor);
    }
}

TEST(SidecarConfigReload, MissingFileGivesTheDefaultOnlyWhenForced) {
    tessaro::testing::TemporaryHome home;
    SidecarConfig config;
    // A default-constructed config starts at bottomRight and points at the configuration file
    // under the temporary home.
    EXPECT_EQ(config.defaultPath, AppPaths::configurationFile());
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::bottomRight);
    config.overlayAnchor = OverlayAnchor::nearCaret;
    // With no file, an unforced reload reports false and keeps the preset, while a forced one
    // reports true and resets to the default.
    EXPECT_FALSE(config.reloadIfChanged(false));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::nearCaret);
    EXPECT_TRUE(config.reloadIfChanged(true));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::bottomRight);
}

TEST(SidecarConfigReload, RereadsOnlyWhenTheModificationTimeChanges) {
    tessaro::testing::TemporaryHome home;
    const auto path = AppPaths::configurationFile();
    tessaro::testing::writeFileContents(path, "overlay_anchor = near_caret\n");
    setConfigModificationTime(path, 0);
    SidecarConfig config;
    ASSERT_TRUE(config.reloadIfChanged(true));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::nearCaret);
    // The modification time is kept as seconds since 1970 in a double: offset 0 gives exactly 1
    // 700 000 000.
    EXPECT_EQ(config.lastModificationTime, 1'700'000'000.0);

    // Same time: not read, whatever the contents now say.
    tessaro::testing::writeFileContents(path, "overlay_anchor = bottom_left\n");
    setConfigModificationTime(path, 0);
    // The decision rests on the time alone, so contents rewritten under an unchanged time are not
    // seen.
    EXPECT_FALSE(config.reloadIfChanged(false));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::nearCaret);

    // A new time with the same anchor still counts as a reload.
    tessaro::testing::writeFileContents(path, "overlay_anchor = near_caret\n");
    setConfigModificationTime(path, 5);
    // Returns true because the file was reread, not because the anchor changed.
    EXPECT_TRUE(config.reloadIfChanged(false));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::nearCaret);

    // Not UTF-8: no change, and the time is taken so the file is not read again until it changes.
    tessaro::testing::writeFileContents(path, "overlay_anchor = bottom_left\n\xff\xfe");
    setConfigModificationTime(path, 9);
    EXPECT_FALSE(config.reloadIfChanged(false));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::nearCaret);
    EXPECT_EQ(config.lastModificationTime, 1'700'000'009.0);
    EXPECT_FALSE(config.reloadIfChanged(false));

    tessaro::testing::writeFileContents(path, "overlay_anchor = bottom_left\n");
    setConfigModificationTime(path, 12);
    EXPECT_TRUE(config.reloadIfChanged(false));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::bottomLeft);

    // Deleted while running: the last value stays.
    std::filesystem::remove(path);
    // Unlike a forced reload of a missing file, an unforced one after deletion keeps the last
    // anchor.
    EXPECT_FALSE(config.reloadIfChanged(false));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::bottomLeft);
}

TEST(SidecarConfigReload, OversizedOrUnreadableFileChangesNothing) {
    tessaro::testing::TemporaryHome home;
    const auto path = AppPaths::configurationFile();
    SidecarConfig config;
    config.overlayAnchor = OverlayAnchor::bottomLeft;
    // The text is 28 bytes longer than maximumFileBytes, and even a forced reload rejects it
    // despite a valid first line.
    tessaro::testing::writeFileContents(path, "overlay_anchor = near_caret\n" +
                                                  std::string(SidecarConfig::maximumFileBytes, '#'));
    EXPECT_FALSE(config.reloadIfChanged(true));
    std::filesystem::remove(path);
    // A directory at the file's path cannot be read as a file; the forced reload reports false and
    // the anchor set at the start survives both failures.
    std::filesystem::create_directories(path);
    EXPECT_FALSE(config.reloadIfChanged(true));
    EXPECT_EQ(config.overlayAnchor, OverlayAnchor::bottomLeft);
}

}  // namespace
}  // namespace morvane
