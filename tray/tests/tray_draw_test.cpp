// Pane drawing: text rules, button layout and hit rules, scrolling, and the icon's formula.
#include "tray/tray_draw.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"
#include "test_fonts.h"
#include "tray/tray_render.h"

namespace varopane::tray::draw {
namespace {

using K = PaneAction::Kind;

TEST(PaneTexts, RulesOfTheShownTexts) {
  // The 20-byte id is cut after 16 bytes and the ellipsis goes on the end. The cut counts bytes,
  // which is why a character that straddles byte 16 needs the rule tested below.
  EXPECT_EQ(short_id("0123456789abcdef0123"), "0123456789abcdef…");
  EXPECT_EQ(short_id("0123456789"), "0123456789…");  // shorter: whole, still with "…"
  // Byte 16 inside a character: the whole id.
  EXPECT_EQ(short_id("0123456789abcde\xC3\xA9xyz"), "0123456789abcde\xC3\xA9xyz…");

  // Only six digits are split into threes. Seven digits stay as they are, and so does a six-byte
  // text whose last byte is not a digit, so the length alone does not decide.
  EXPECT_EQ(code_text("482915"), "482 915");
  EXPECT_EQ(code_text("4829150"), "4829150");
  EXPECT_EQ(code_text("48291\xC3"), "48291\xC3");

  // Zero takes the plural; one is the only singular here.
  EXPECT_EQ(sessions_text(0), "· 0 sessions");
  EXPECT_EQ(sessions_text(1), "· 1 session");
  EXPECT_EQ(sessions_text(2), "· 2 sessions");

  // The argument is the greatest view height. 500 leaves a side of 300, 350 already meets the
  // floor of 180, and a tall view or no limit gives the full 544.
  EXPECT_EQ(qr_side(500), 300);
  EXPECT_EQ(qr_side(350), 180);
  EXPECT_EQ(qr_side(std::nullopt), 544);
  EXPECT_EQ(qr_side(2000), 544);

  EXPECT_EQ(service_error_text("forbidden"),
            "The service refused this host. Is this PC's clock right? It tries again every minute.");
  EXPECT_EQ(service_error_text("replaced"),
            "Another host with this PC's identity took its place at the service. This one stays away until it is "
            "started again.");
  // A code without a text of its own is shown as it came, inside a general sentence.
  EXPECT_EQ(service_error_text("banned"), "The service does not take this host: banned.");
}

TEST(PaneTexts, LogLinesLoseTimestampLevelAndOwnTarget) {
  // INFO disappears while the other levels stay in front of the message. A shared prefix is not
  // enough to drop a target: varopane::host::control goes, varopane::host::link stays. A date
  // without a time is no timestamp, so that line is left whole, its INFO included.
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"2026-12-01T03:59:10.252123Z  INFO varopane: stats: 59.0 fps", "stats: 59.0 fps"},
      {"2026-12-01T03:59:10.252123Z ERROR varopane::host::control: pipe closed", "ERROR pipe closed"},
      {"2026-12-01T03:59:10.252123Z  WARN varopane::host::link: slow", "WARN varopane::host::link: slow"},
      {"  INFO other target: kept", "other target: kept"},
      {"DEBUG varo: x", "DEBUG x"},
      {"no level here", "no level here"},
      {"2026-12-01 INFO not a timestamp", "2026-12-01 INFO not a timestamp"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_log_line(c.line), c.shown) << c.line;
  auto sample = sample_log();
  // The size is asserted, not just expected, because the next check indexes the third line.
  ASSERT_EQ(sample.size(), 6u);
  EXPECT_EQ(simplify_log_line(sample[2]),
            "stats: 3392x1908 display, 59.2 fps, 18420 kbps, encode 4.7 ms, dropped 0, rtt 3 ms via DirectLocal");
}

TEST(PaneTexts, LocalTimeOfTheEpochAndOfNonsense) {
  // The expected text holds only in UTC. The setting is for the whole process, and tzset makes the
  // C library take it up before the first conversion.
  setenv("TZ", "UTC", 1);
  tzset();
  // 1796000000 is 3200 seconds past midnight, which is 00:53:20; the seconds are not shown.
  EXPECT_EQ(varo::format_local_time(1796000000), "Nov 30, 2026 00:53");
  EXPECT_EQ(varo::format_local_time(UINT64_MAX), std::nullopt);
}

// A drawing context on a 1 × 1 surface, as layout measures.
struct Measure {
  // The surface must stay declared before the context: members are initialised in declaration
  // order, and cairo_create needs the finished surface.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo_create(surface);
  ~Measure() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  Drawn draw(const PaneView& view, double scale = 1) {
    // Fonts are made for the scale of each call, so one Measure can lay out the same view at
    // several scales.
    Fonts fonts(scale);
    return draw_pane(cr, false, scale, fonts, palette(false), view);
  }
};

// Gives the buttons in their stored order, with disabled ones marked, so that one comparison
// covers order, device ids and enabled state.
std::vector<std::string> actions(const Drawn& d) {
  std::vector<std::string> out;
  for (const auto& b : d.buttons) out.push_back(action_text(b.action) + (b.enabled ? "" : " (off)"));
  return out;
}

TEST(PaneLayout, RequestCardButtonsAndHitRules) {
  PaneView view{PaneKind::Pairing, tray::sample_pairing_snapshot()};
  Measure m;
  Drawn before = m.draw(view);
  std::string id(64, 'x');
  id = view.snapshot->request->device_id;
  ASSERT_EQ(actions(before), (std::vector<std::string>{"Deny(\"" + id + "\")", "Approve(\"" + id + "\") (off)"}));
  const PaneButton& deny = before.buttons[0];
  const PaneButton& approve = before.buttons[1];
  // Right-aligned at the content's right edge (600 - 20), Deny 8 to the left of Approve.
  EXPECT_EQ(approve.right, 600 - 20 - 14);  // inside the card's 14-pixel inset
  EXPECT_EQ(approve.left - deny.right, 8);
  EXPECT_EQ(approve.bottom - approve.top, 30);
  // The centre is taken from the disabled drawing and used again on the armed one, which works
  // only because arming moves nothing.
  int cx = (approve.left + approve.right) / 2, cy = (approve.top + approve.bottom) / 2;
  EXPECT_EQ(hit(before.buttons, cx, cy), nullptr) << "a disabled Approve is never hit";

  view.approve_enabled = true;
  Drawn armed = m.draw(view);
  ASSERT_NE(hit(armed.buttons, cx, cy), nullptr);
  EXPECT_EQ(hit(armed.buttons, cx, cy)->action.kind, K::Approve);
  // Edges: left and top inclusive, right and bottom exclusive.
  const PaneButton& a = armed.buttons[1];
  EXPECT_NE(hit(armed.buttons, a.left, a.top), nullptr);
  EXPECT_EQ(hit(armed.buttons, a.right, cy), nullptr);
  EXPECT_EQ(hit(armed.buttons, cx, a.bottom), nullptr);
  EXPECT_EQ(armed.content_height, before.content_height) << "arming changes no geometry";
}

TEST(PaneLayout, ScrollMovesButtonsButNotTheContentHeight) {
  PaneView view{PaneKind::Status, tray::sample_snapshot()};
  Measure m;
  Drawn top = m.draw(view);
  view.scroll = 120;
  Drawn scrolled = m.draw(view);
  EXPECT_EQ(scrolled.content_height, top.content_height);
  ASSERT_EQ(scrolled.buttons.size(), top.buttons.size());
  for (std::size_t i = 0; i < top.buttons.size(); ++i) EXPECT_EQ(scrolled.buttons[i].top, top.buttons[i].top - 120);
}

TEST(PaneLayout, EightDevicesShowSixRowsAndScaleDoublesTheWidth) {
  auto s = tray::sample_snapshot();
  // The session and the sample's own devices are cleared so that the Remove buttons counted below
  // come from the eight devices made here.
  s.session.reset();
  s.paired.clear();
  // Each id repeats one letter, 'a' to 'h', so an id tells its row: six rows in order must end
  // with 'f'.
  for (int i = 0; i < 8; ++i) s.paired.push_back({std::string(64, char('a' + i)), "Device " + std::to_string(i), {}});
  PaneView view{PaneKind::Status, s};
  Measure m;
  Drawn d = m.draw(view);
  int removes = 0;
  for (const auto& b : d.buttons) removes += b.action.kind == K::Remove;
  EXPECT_EQ(removes, 6);
  EXPECT_EQ(d.buttons.back().action.device_id, std::string(64, 'f'));

  Drawn twice = m.draw(view, 2);
  EXPECT_EQ(pane_width(PaneKind::Status, 2), 1040);
  // Width and right margin double exactly, to 1040 and 40, while the height only has to exceed 1.7
  // times the single one.
  EXPECT_GT(twice.content_height, d.content_height * 17 / 10);
  EXPECT_EQ(twice.buttons.back().right, 1040 - 40);
}

TEST(PaneLayout, PairingPaneStatesHaveTheirButtons) {
  Measure m;
  auto code = tray::sample_pairing_snapshot();
  // A pending request would bring up the Deny and Approve card, so it is removed to reach the
  // state that shows the code.
  code.request.reset();
  auto closed = tray::sample_snapshot();
  auto not_admin = tray::sample_snapshot();
  not_admin.may_manage = false;
  PaneView notice{PaneKind::Pairing, closed};
  // Same snapshot as the plain closed case: the notice alone takes the ShowPairing button away.
  notice.notice = "Paired with Pixel 9.";
  struct Case {
    PaneView view;
    std::vector<std::string> buttons;
  } cases[] = {
      {{PaneKind::Pairing, std::nullopt}, {"Done"}},
      {{PaneKind::Pairing, not_admin}, {"Done"}},
      {{PaneKind::Pairing, code}, {"CopyLink", "ClosePairing"}},
      {notice, {"Done"}},
      {{PaneKind::Pairing, closed}, {"ShowPairing", "Done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(actions(m.draw(c.view)), c.buttons);
}

TEST(PaneLayout, QrBlockFollowsTheMaximumViewHeight) {
  auto code = tray::sample_pairing_snapshot();
  code.request.reset();
  PaneView view{PaneKind::Pairing, code};
  Measure m;
  // Without a height limit the QR side is 544. Nothing else in the pane depends on the limit, so
  // the loss in content height equals the loss in side: 244 at 500 and 364 at 100.
  int free = m.draw(view).content_height;
  view.max_view_height = 500;
  EXPECT_EQ(free - m.draw(view).content_height, 544 - 300);
  view.max_view_height = 100;
  EXPECT_EQ(free - m.draw(view).content_height, 544 - 180);
}

TEST(PaneLayout, PaintedButtonsMatchMeasuredOnes) {
  PaneView view{PaneKind::Status, tray::sample_snapshot()};
  Measure m;
  Drawn measured = m.draw(view);
  auto picture = render_pane(view, 1, false);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->height, measured.content_height);
  ASSERT_EQ(picture->buttons.size(), measured.buttons.size());
  for (std::size_t i = 0; i < measured.buttons.size(); ++i) {
    EXPECT_EQ(picture->buttons[i].left, measured.buttons[i].left);
    EXPECT_EQ(picture->buttons[i].top, measured.buttons[i].top);
  }
  // The Disconnect button's face is painted in the button colour, its label in the text colour.
  const auto& b = picture->buttons[0];
  ASSERT_EQ(b.action.kind, K::Disconnect);
  // The picture has three bytes a pixel, red first, and rows without padding; the result is
  // 0xRRGGBB as in the palette.
  auto at = [&](int x, int y) {
    const std::uint8_t* p = &picture->rgb[(std::size_t(y) * picture->width + x) * 3];
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
  };
  EXPECT_EQ(at(b.left + 3, b.top + 3), palette(false).colour[7]);
  EXPECT_EQ(at(b.left - 300, b.top - 40), palette(false).colour[0]);
}

// ---- icon

double alpha_sum(const std::vector<std::uint8_t>& px, std::uint32_t n, std::uint32_t row, std::uint32_t from,
                 std::uint32_t to) {
  // Adds up alpha as coverage, a fully opaque pixel counting as 1, so the sum over a row is the
  // width of a smoothed band in pixels.
  double sum = 0;
  for (std::uint32_t i = from; i < to; ++i) sum += px[(row * n + i) * 4 + 3] / 255.0;
  return sum;
}

TEST(Icon, OutlineWidthAndFrontPaneColours) {
  for (std::uint32_t n : {16u, 32u}) {
    auto idle = icon_pixels(n, IconKind::Idle, 0xFFFFFF);
    // A row through the back pane's straight left edge, left of the front pane: the outline
    // band covers 0.085 of the width (1.36 pixels at 16, 2.72 at 32).
    std::uint32_t row = n * 5 / 16;
    EXPECT_NEAR(alpha_sum(idle, n, row, 0, n / 4), 0.085 * n, 0.13) << n;
    // The front pane's middle is filled, a corner far from both panes is empty.
    std::size_t mid = (std::size_t(n) * 63 / 100 * n + n * 63 / 100) * 4;
    EXPECT_EQ(idle[mid + 3], 255);
    EXPECT_EQ(idle[(std::size_t(n - 1) * n) * 4 + 3], 0);
    struct Case {
      IconKind kind;
      std::uint32_t front;
    } cases[] = {{IconKind::Idle, 0x202020}, {IconKind::Session, 0x3FB950}, {IconKind::Asking, 0xF0A030}};
    // Idle takes the colour passed in; Session and Asking fill the front pane with their own
    // colours whatever is passed.
    for (auto c : cases) {
      auto px = icon_pixels(n, c.kind, 0x202020);
      std::uint32_t bgr = std::uint32_t(px[mid + 2]) << 16 | std::uint32_t(px[mid + 1]) << 8 | px[mid];
      EXPECT_EQ(bgr, c.front);
    }
  }
}

TEST(Icon, OffIsIdleAt45PercentAlpha) {
  for (std::uint32_t n : {16u, 32u}) {
    auto idle = icon_pixels(n, IconKind::Idle, 0xFFFFFF);
    auto off = icon_pixels(n, IconKind::Off, 0xFFFFFF);
    for (std::size_t i = 0; i < std::size_t(n) * n; ++i) {
      // Alpha is turned back into sixteenths of coverage before it is dimmed, as rounding the
      // stored byte twice can differ: 128 is 8 sixteenths and gives 57, while 128 times 0.45 would
      // round to 58.
      int counted = int(std::lround(idle[i * 4 + 3] * 16 / 255.0));
      EXPECT_EQ(off[i * 4 + 3], std::lround(counted / 16.0 * 0.45 * 255)) << i;
      // Only alpha is dimmed; the colour bytes are not multiplied by it.
      EXPECT_EQ(off[i * 4], idle[i * 4]);
    }
  }
}

TEST(Icon, BlendOverGrey) {
  std::vector<std::uint8_t> px{0x10, 0x20, 0xFF, 0xFF};  // blue, green, red, alpha
  EXPECT_EQ(blend_pixel(px, 0, 1.0, 32), 0xFF2010u);
  EXPECT_EQ(blend_pixel(px, 0, 0.0, 240), 0xF0F0F0u);
  // Half of 0xFF over black is 127.5, which rounds up to 0x80; 0x20 and 0x10 halve exactly.
  EXPECT_EQ(blend_pixel(px, 0, 0.5, 0), 0x801008u);
}

}  // namespace
}  // namespace varopane::tray::draw
