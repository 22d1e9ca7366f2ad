// Display list entries in logical pixels, the list's change test, preview bounds and sizes,
// and the virtual display's texts.
#include "protocol/displays.h"

#include <gtest/gtest.h>

namespace varoproto {
namespace {

using displays::PreviewSettings;
using namespace std::chrono_literals;

// The input gives edges in pixels, and the result a position and a size, all divided by the
// display's scale factor.
TEST(Displays, EntriesAreInLogicalPixels) {
  // 150 percent: 2880 by 1620 pixels at left edge 2880.
  const auto wide = displays::describe({7, "DELL", 2880, 0, 5760, 1620, displays::scale_factor(144), false}, false);
  // The width is 5760 - 2880 = 2880 pixels, which at 1.5 makes 1920. The left edge of 2880 shrinks
  // to 1920 as well.
  EXPECT_EQ(wide, (DisplayInfo{7, "DELL", 1920, 0, 1920, 1080, false, false}));
  // A dpi below 48 counts as 48: a factor of one half.
  const auto tiny = displays::describe({1000, "", -100, 50, 100, 150, displays::scale_factor(10), true}, true);
  // Dividing by one half doubles everything: -100 becomes -200 and the width of 200 pixels becomes
  // 400. Negative positions keep their sign.
  EXPECT_EQ(tiny, (DisplayInfo{1000, "", -200, 100, 400, 200, true, true}));
  EXPECT_DOUBLE_EQ(displays::scale_factor(120), 1.25);
}

// Any difference in a field or in the number of displays counts as a change, even a name alone.
TEST(Displays, ListChangeTest) {
  const DisplayList base{{{1, "A", 0, 0, 1920, 1080, true, false}, {2, "B", 1920, 0, 1280, 1024, false, false}}, 1};
  struct Case {
    const char* what;
    void (*change)(DisplayList&);
    bool changed;
  };
  // Rows after the first change one thing each, so a field the comparison forgets fails under its
  // own label. The lambdas capture nothing, which lets them convert to the plain function pointer.
  const Case cases[] = {
      {"the same", [](DisplayList&) {}, false},
      {"only a name", [](DisplayList& l) { l.displays[1].name = "B2"; }, true},
      {"current", [](DisplayList& l) { l.current = 2; }, true},
      {"a display gone", [](DisplayList& l) { l.displays.pop_back(); }, true},
      {"moved", [](DisplayList& l) { l.displays[1].x = 1921; }, true},
      {"resized", [](DisplayList& l) { l.displays[0].height = 1079.5; }, true},
      {"another primary", [](DisplayList& l) { l.displays[0].primary = false; }, true},
      {"made virtual", [](DisplayList& l) { l.displays[1].virtual_ = true; }, true},
      {"another id", [](DisplayList& l) { l.displays[1].id = 3; }, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    DisplayList now = base;
    c.change(now);
    EXPECT_EQ(displays::list_changed(base, now), c.changed) << c.what;
  }
}

TEST(Displays, PreviewBoundsAndSizes) {
  struct Case {
    DisplayPreviewRequest request;
    std::optional<PreviewSettings> settings;
  };
  // Widths are held to 64..640 and intervals to 500..10000 ms, with 320 and 1000 ms standing in
  // for absent values. A disabled request gives no settings, however good its numbers.
  const Case cases[] = {
      {{true, 10, 20}, PreviewSettings{64, 500ms}},
      {{true, 5000, 60000}, PreviewSettings{640, 10000ms}},
      {{true, std::nullopt, std::nullopt}, PreviewSettings{320, 1000ms}},
      {{true, 640, 6000}, PreviewSettings{640, 6000ms}},
      {{false, 320, 1000}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displays::preview_settings(c.request), c.settings)
        << c.request.enabled << " " << c.request.maxWidth.value_or(-1) << " " << c.request.intervalMs.value_or(-1);
  }

  struct Size {
    std::int64_t stored;
    PixelSize display;
    PixelSize picture;
  };
  // The picture keeps the display's proportions and is never enlarged, so 300 by 200 stays as it
  // is under a limit of 640. The height follows from the width: 320 * 1080 / 1920 = 180.
  const Size sizes[] = {
      {320, {1920, 1080}, {320, 180}},
      {640, {300, 200}, {300, 200}},
      {640, {3840, 2160}, {640, 360}},
      {320, {1000, 1}, {320, 1}},  // rounds to 0: at least 1
      {320, {1, 50}, {1, 50}},     // a display below 2 pixels wide counts as 1
      {320, {1366, 768}, {320, 180}},  // 179.9 rounds up
  };
  for (const Size& s : sizes) {
    EXPECT_EQ(displays::preview_size(s.stored, s.display), s.picture) << s.display.width << "x" << s.display.height;
  }
}

// Without a reason, an inactive display reads as an ordinary return to the host's own. A reason
// turns the same state into an explanation of why none was made.
TEST(Displays, VirtualDisplayTexts) {
  EXPECT_EQ(displays::virtual_display_notice({true, std::nullopt}), "The host made a display of this window's size.");
  EXPECT_EQ(displays::virtual_display_notice({false, std::nullopt}), "Back to the host's own displays.");
  EXPECT_EQ(displays::virtual_display_notice({false, std::string(displays::kReasonFailed)}),
            "This PC could not make a display of your window's size.");
  EXPECT_EQ(displays::virtual_display_notice({false, std::string(displays::kReasonNoDriver)}),
            "This PC cannot make a display of your window's size: it needs the Virtual Display Driver, and Varo Pane "
            "running as the service.");
}

}  // namespace
}  // namespace varoproto
