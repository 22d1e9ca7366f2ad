// Pictures handed to the real window as their planes, on a private Xvfb, read back from the
// screen: at their own size every pixel is the processor's conversion (an even and an odd size,
// an even and an odd stride), scaled the planes are filtered, new planes replace a texture's in
// place, and what the toolkit draws after a picture has its own program and blending back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "imgui.h"
#include "platform/gl/window.h"
#include "platform/core/yuv.h"
#include "testkit/env.h"
#include "testkit/xvfb.h"
// Xlib last: its macros would clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varoplatform {
namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

std::string text(const Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Flat colours either side of a sharp edge at an odd column (inside a chroma pair's reach) in
// the top half, ramps of luma and chroma in the bottom half, a bright dot, and padding bytes
// past each row and between the planes that must not show. `other` swaps the colours round.
YuvPlanes make_planes(uint32_t width, uint32_t height, uint32_t stride, bool other) {
  YuvPlanes p;
  p.width = width;
  p.height = height;
  p.stride = stride;
  p.chroma_offset = uint64_t(stride) * (height + 3);
  p.bytes.assign(p.chroma_offset + uint64_t(stride) * ((height + 1) / 2), 0xEE);
  const uint32_t edge = 41;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t luma = y < height / 2 ? ((x < edge) != other ? 81 : 170) : uint8_t(16 + x * 219 / (width - 1));
      if (x == 5 && y == 5) luma = 235;
      p.bytes[size_t(y) * stride + x] = luma;
    }
  const uint32_t pairs = (width + 1) / 2, rows = (height + 1) / 2;
  for (uint32_t cy = 0; cy < rows; ++cy)
    for (uint32_t cx = 0; cx < pairs; ++cx) {
      uint8_t u, v;
      if (cy < height / 4) {
        const bool left = (2 * cx < edge) != other;
        u = left ? 90 : 166;
        v = left ? 240 : 16;
      } else {
        u = uint8_t(16 + cx * 224 / (pairs - 1));
        v = uint8_t(240 - cy * 224 / (rows - 1));
      }
      uint8_t* at = p.bytes.data() + p.chroma_offset + size_t(cy) * stride + 2 * size_t(cx);
      at[0] = u;
      at[1] = v;
    }
  return p;
}

struct Place {
  float x, y, scale;
};
constexpr Place kEvenAtOwnSize{8, 8, 1}, kOddAtOwnSize{120, 8, 1}, kEvenScaled{8, 90, 2};
constexpr Place kRgbaAtOwnSize{240, 8, 1}, kRgbaScaled{240, 90, 2};
constexpr float kSolidX = 460, kSolidY = 8, kHalfX = 460, kHalfY = 60, kPatch = 40;
constexpr int kWindowWidth = 640, kWindowHeight = 400;

// The window's contents as the X server had them at a read.
struct Pixels {
  std::vector<Rgb> rgb;
  Rgb at(int x, int y) const { return rgb[size_t(y) * kWindowWidth + size_t(x)]; }
};

class Screen {
 public:
  explicit Screen(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool read(Window w) {
    if (!d_) return false;
    XImage* image = XGetImage(d_, w, 0, 0, kWindowWidth, kWindowHeight, AllPlanes, ZPixmap);
    if (!image) return false;
    last.rgb.assign(size_t(kWindowWidth) * kWindowHeight, Rgb{});
    for (int y = 0; y < kWindowHeight; ++y)
      for (int x = 0; x < kWindowWidth; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        last.rgb[size_t(y) * kWindowWidth + size_t(x)] = Rgb{int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
      }
    XDestroyImage(image);
    return true;
  }
  Pixels last;

 private:
  Display* d_;
};

Rgb rgba_at(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
  return Rgb{p[0], p[1], p[2]};
}

// The first pixel of a picture drawn at its own size that differs from the processor's
// conversion, as text; none when all are equal.
std::optional<std::string> first_difference(const Pixels& screen, Place at, const YuvPlanes& planes) {
  const auto want = *yuv_to_rgba(planes);
  for (uint32_t y = 0; y < planes.height; ++y)
    for (uint32_t x = 0; x < planes.width; ++x) {
      const Rgb got = screen.at(int(at.x) + int(x), int(at.y) + int(y)), expected = rgba_at(want, planes.width, x, y);
      if (!(got == expected))
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": " + text(got) + " for " + text(expected);
    }
  return std::nullopt;
}

// What the window showed, kept past the window's end.
struct Seen {
  Pixels last;                      // the last read of the screen
  std::optional<Pixels> first_seen;  // the read that showed the first planes
  YuvPlanes first_planes = make_planes(98, 64, 112, false);
  YuvPlanes swapped_planes;
  std::optional<TextureId> even, replaced;
  bool swapped = false;
  bool done = false;
  bool refused = true;
};

// Draws the pictures each frame; hands the first planes over at the first frame and the swapped
// ones once the first are on the screen, and closes when those are too (or after many frames,
// for the checks to say what was seen).
class PlanesApp final : public WindowApplication {
 public:
  PlanesApp(const std::string& display, Seen& seen) : screen_(display), seen_(seen) {}

  void update(Frame& frame) override {
    if (!even_) {
      even_ = frame.hand_over_yuv(std::nullopt, seen_.first_planes);
      seen_.even = even_;
      odd_ = frame.hand_over_yuv(std::nullopt, make_planes(97, 61, 99, false));
      auto rgba = *yuv_to_rgba(seen_.first_planes);
      rgba_ = frame.hand_over_texture(std::nullopt, std::move(rgba), 98, 64);
      seen_.refused = !frame.hand_over_yuv(std::nullopt, YuvPlanes{std::vector<uint8_t>(100), 98, 64, 112, 0});
    }
    if (!even_ || !odd_ || !rgba_) {
      frame.command(window_command::Close{});
      return;
    }
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    auto image = [&](TextureId id, Place at, float w, float h) {
      list->AddImage(ImTextureID(intptr_t(id)), ImVec2(at.x, at.y), ImVec2(at.x + w * at.scale, at.y + h * at.scale));
    };
    image(*even_, kEvenAtOwnSize, 98, 64);
    image(*odd_, kOddAtOwnSize, 97, 61);
    image(*even_, kEvenScaled, 98, 64);
    image(*rgba_, kRgbaAtOwnSize, 98, 64);
    image(*rgba_, kRgbaScaled, 98, 64);
    list->AddRectFilled(ImVec2(kSolidX, kSolidY), ImVec2(kSolidX + kPatch, kSolidY + kPatch), IM_COL32(10, 200, 30, 255));
    list->AddRectFilled(ImVec2(kHalfX, kHalfY), ImVec2(kHalfX + kPatch, kHalfY + kPatch), IM_COL32(255, 255, 255, 128));
    if (frame.number() >= 2 && screen_.read(Window(frame.native_window()))) {
      seen_.last = screen_.last;
      const auto& showing = seen_.swapped ? seen_.swapped_planes : seen_.first_planes;
      if (!first_difference(seen_.last, kEvenAtOwnSize, showing)) {
        if (seen_.swapped) {
          seen_.done = true;
        } else {
          seen_.first_seen = seen_.last;
          seen_.swapped_planes = make_planes(98, 64, 112, true);
          seen_.replaced = frame.hand_over_yuv(even_, seen_.swapped_planes);
          seen_.swapped = true;
        }
      }
    }
    if (seen_.done || frame.number() >= 1500) frame.command(window_command::Close{});
    frame.repaint_after(std::chrono::milliseconds(10));
  }

 private:
  Screen screen_;
  Seen& seen_;
  std::optional<TextureId> even_, odd_, rgba_;
};

class YuvPictureOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = varo::testkit::Xvfb::start(800, 600, &why);
    ASSERT_TRUE(x_) << why;
    display_.emplace("DISPLAY", x_->display());
  }
  void TearDown() override {
    display_.reset();
  }
  std::unique_ptr<varo::testkit::Xvfb> x_;
  std::optional<varo::testkit::ScopedEnv> display_;  // this process's DISPLAY on the Xvfb
};

// A scaled picture's row across the edge: from the left colour to the right one without a
// step back, and through at least one colour between them (the planes were filtered).
void expect_filtered_edge(const Pixels& s, Place at, const std::vector<uint8_t>& want, uint32_t width) {
  const int y = int(at.y) + 20;  // texel row 10: the flat colours' half
  const Rgb left = rgba_at(want, width, 30, 10), right = rgba_at(want, width, 50, 10);
  ASSERT_NE(left.r, right.r);
  const int edge = int(at.x) + 2 * 41;
  EXPECT_NEAR(s.at(edge - 8, y).r, left.r, 1);
  EXPECT_NEAR(s.at(edge + 8, y).r, right.r, 1);
  int between = 0;
  const int sign = right.r > left.r ? 1 : -1;
  for (int x = edge - 8; x < edge + 8; ++x) {
    EXPECT_GE(sign * (s.at(x + 1, y).r - s.at(x, y).r), -1) << "column " << x;
    const int r = s.at(x, y).r;
    between += sign * (r - left.r) > 1 && sign * (right.r - r) > 1;
  }
  EXPECT_GE(between, 1) << "no filtered colour across the scaled edge";
  // Away from the edge a scaled flat colour is the colour.
  const Rgb flat = s.at(int(at.x) + 40, y), want_flat = rgba_at(want, width, 20, 10);
  EXPECT_NEAR(flat.r, want_flat.r, 1);
  EXPECT_NEAR(flat.g, want_flat.g, 1);
  EXPECT_NEAR(flat.b, want_flat.b, 1);
}

TEST_F(YuvPictureOnX, PlanesShowTheProcessorsColoursAndFilterOnlyWhenScaled) {
  Seen seen;
  WindowSettings settings;
  settings.width = float(kWindowWidth);
  settings.height = float(kWindowHeight);
  settings.position = std::make_pair(0.0f, 0.0f);
  settings.transparent = false;
  auto ran = run_native_window(settings, [&](Frame&) { return std::make_unique<PlanesApp>(x_->display(), seen); });
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_TRUE(seen.refused) << "planes shorter than their size were taken";
  ASSERT_FALSE(seen.last.rgb.empty()) << "the screen was never read";
  ASSERT_TRUE(seen.first_seen) << "the first planes never showed as converted: "
                               << first_difference(seen.last, kEvenAtOwnSize, seen.first_planes).value_or("?");
  const Pixels& s = *seen.first_seen;
  // Odd width and height with an odd stride, exact too.
  EXPECT_EQ(first_difference(s, kOddAtOwnSize, make_planes(97, 61, 99, false)), std::nullopt);
  // The same picture as RGBA, at its own size exact and scaled filtered, as the planes.
  const auto want = *yuv_to_rgba(seen.first_planes);
  EXPECT_EQ(first_difference(s, kRgbaAtOwnSize, seen.first_planes), std::nullopt);
  {
    SCOPED_TRACE("planes scaled");
    expect_filtered_edge(s, kEvenScaled, want, 98);
  }
  {
    SCOPED_TRACE("RGBA scaled");
    expect_filtered_edge(s, kRgbaScaled, want, 98);
  }
  // What the toolkit draws after the pictures: its own program, and blending again.
  EXPECT_EQ(s.at(int(kSolidX) + 20, int(kSolidY) + 20), (Rgb{10, 200, 30}));
  const Rgb half = s.at(int(kHalfX) + 20, int(kHalfY) + 20);
  EXPECT_NEAR(half.r, 128, 2);
  EXPECT_NEAR(half.g, 128, 2);
  // New planes for the same texture replace its contents in place.
  EXPECT_EQ(seen.replaced, seen.even);
  EXPECT_TRUE(seen.done) << "the swapped planes never showed: "
                         << first_difference(seen.last, kEvenAtOwnSize, seen.swapped_planes).value_or("?");
}

}  // namespace
}  // namespace varoplatform
