// The X11 capture on a private Xvfb: painted rectangles captured, encoded with x265 and decoded
// by ffmpeg land at their places in their colours (whole display and a region); the pointer's
// position through XTest and a pointer shape set on the root window read back as PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/scope_guard.h"
#include "host/picture/cursor.h"
#include "host/picture/duplication.h"
#include "platform/video/hevc_transform.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
#include "protocol/clock_sync.h"
#include "protocol/hevc.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varo::testkit::run_command;
using varo::testkit::TempDir;
using varo::testkit::wait_until;
using varo::testkit::Xvfb;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Rect {
  int x, y, w, h;
  uint8_t r, g, b;
};

// The test's own X client.
struct Painter {
  Display* d = nullptr;
  explicit Painter(const std::string& name) { d = XOpenDisplay(name.c_str()); }
  ~Painter() {
    if (d) XCloseDisplay(d);
  }
  void fill(const Rect& r) {
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, uint64_t(r.r) << 16 | uint64_t(r.g) << 8 | r.b);
    XFillRectangle(d, DefaultRootWindow(d), gc, r.x, r.y, unsigned(r.w), unsigned(r.h));
    XFreeGC(d, gc);
    XSync(d, False);
  }
};

std::unique_ptr<Xvfb> start_x(int w, int h) {
  std::string why;
  auto x = Xvfb::start(w, h, &why);
  if (!x) ADD_FAILURE() << why;
  return x;
}

// BT.709 studio-range Y, Cb, Cr of an RGB colour.
std::array<double, 3> ycc709(const Rect& r) {
  double R = r.r / 255.0, G = r.g / 255.0, B = r.b / 255.0;
  double y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  return {16 + 219 * y, 128 + 224 * (B - y) / 1.8556, 128 + 224 * (R - y) / 1.5748};
}

const Rect kBackground{0, 0, kWidth, kHeight, 60, 60, 60};
const std::vector<Rect> kRects = {{20, 20, 100, 80, 220, 30, 30},
                                  {200, 20, 100, 80, 30, 200, 40},
                                  {20, 140, 100, 80, 40, 40, 210},
                                  {200, 140, 100, 80, 240, 240, 240}};

// Captures the display through the X11 capture into x265 and decodes the last frame with
// ffmpeg into planar 4:2:0 bytes.
std::vector<uint8_t> capture_encode_decode(const std::string& display, std::optional<varoproto::Region> region) {
  TempDir dir;
  struct Frames {
    std::mutex mu;
    std::vector<EncodedFrame> got;
  };
  auto frames = std::make_shared<Frames>();
  EncoderSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.frame_rate = 60;
  settings.bitrate = 8'000'000;
  settings.speed = 0;
  auto encoder = capture::start_encoder_thread(varoplatform::x265_registry(), settings, nullptr,
                                               [frames](EncodedFrame f) {
                                                 std::lock_guard lk(frames->mu);
                                                 frames->got.push_back(std::move(f));
                                               });
  EXPECT_TRUE(encoder.ok()) << encoder.error().text();
  if (!encoder) return {};
  auto open = std::make_shared<std::atomic<bool>>(true);
  auto key = std::make_shared<std::atomic<bool>>(false);

  CaptureStart start;
  start.displays = varoplatform::x11_display_capture(display);
  start.display.id = 1;
  start.region = region;
  start.output = capture::sink_output(PictureSink(open, key, *encoder));
  start.width = kWidth;
  start.height = kHeight;
  start.frame_rate = 60;
  auto started = capture::start_capture_thread(std::move(start));
  EXPECT_TRUE(started.ok()) << started.error().text();
  if (!started) return {};
  EXPECT_FALSE(started->retrying);
  // The desktop stands still: each region change converts the copy again.
  auto count = [&] {
    std::lock_guard lk(frames->mu);
    return frames->got.size();
  };
  EXPECT_TRUE(wait_until([&] {
    capture::set_region(started->thread, region);
    std::this_thread::sleep_for(20ms);
    return count() >= 4;
  }));
  { auto stop = std::move(*started); }
  encoder->reset();
  std::vector<EncodedFrame> got;
  {
    std::lock_guard lk(frames->mu);
    got = frames->got;
  }
  auto file = dir / "capture.hevc";
  {
    std::ofstream f(file, std::ios::binary);
    for (auto& fr : got) {
      auto au = varoproto::hevc::to_annex_b(fr.parameter_sets, fr.data);
      EXPECT_TRUE(au.has_value());
      if (au) f.write(reinterpret_cast<const char*>(au->data()), std::streamsize(au->size()));
    }
  }
  auto raw = dir / "capture.yuv";
  auto r = run_command("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt yuv420p " + raw.string());
  EXPECT_EQ(r.code, 0) << r.output;
  std::string bytes = varo::testkit::read_file(raw);
  size_t frame = size_t(kWidth) * kHeight * 3 / 2;
  EXPECT_GE(bytes.size(), frame);
  if (bytes.size() < frame) return {};
  return std::vector<uint8_t>(bytes.end() - long(frame), bytes.end());
}

std::array<double, 3> ycc_at(const std::vector<uint8_t>& yuv, int x, int y) {
  size_t luma = size_t(kWidth) * kHeight;
  size_t c = size_t(y / 2) * (kWidth / 2) + size_t(x / 2);
  return {double(yuv[size_t(y) * kWidth + size_t(x)]), double(yuv[luma + c]), double(yuv[luma + luma / 4 + c])};
}

void expect_colour(const std::vector<uint8_t>& yuv, int x, int y, const Rect& colour, const char* what) {
  auto got = ycc_at(yuv, x, y);
  auto want = ycc709(colour);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 8) << what << " component " << i;
}

void paint(const std::string& display) {
  Painter p(display);
  ASSERT_TRUE(p.d);
  p.fill(kBackground);
  for (auto& r : kRects) p.fill(r);
}

TEST(X11Capture, OutputsAndTheirErrors) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  auto displays = varoplatform::x11_display_capture(x->display());
  auto outputs = displays->outputs();
  ASSERT_TRUE(outputs.ok()) << outputs.error().text();
  ASSERT_FALSE(outputs->empty());
  EXPECT_EQ((*outputs)[0].width(), uint32_t(kWidth));
  EXPECT_EQ((*outputs)[0].height(), uint32_t(kHeight));
  EXPECT_EQ(displays->find_output(1, 0).error().text(), "the display's adapter is gone");
  EXPECT_EQ(displays->find_output(0, 9).error().text(), "the display is gone");
  EXPECT_EQ(displays->duplicate((*outputs)[0], true).error().text(), "not available: X11 has no HDR surfaces");
  auto missing = varoplatform::x11_display_capture(":65000")->find_output(0, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "no X display: cannot open the X display :65000");
}

TEST(X11Capture, PaintedRectanglesComeBackFromTheDecoder) {
  ASSERT_TRUE(varo::testkit::have_program("ffmpeg")) << "ffmpeg is missing: scripts/install-deps installs it";
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  paint(x->display());
  auto yuv = capture_encode_decode(x->display(), std::nullopt);
  ASSERT_FALSE(yuv.empty());
  for (auto& r : kRects) expect_colour(yuv, r.x + r.w / 2, r.y + r.h / 2, r, "rectangle");
  expect_colour(yuv, 160, 120, kBackground, "background");
  expect_colour(yuv, 5, 5, kBackground, "corner");
}

TEST(X11Capture, RegionFillsThePicture) {
  ASSERT_TRUE(varo::testkit::have_program("ffmpeg")) << "ffmpeg is missing: scripts/install-deps installs it";
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  paint(x->display());
  // The bottom-right quarter, twice as large: the white rectangle's centre (250, 180) moves to
  // (180, 120); the blue one is outside.
  auto yuv = capture_encode_decode(x->display(), varoproto::Region{0.5, 0.5, 0.5, 0.5});
  ASSERT_FALSE(yuv.empty());
  expect_colour(yuv, 180, 120, kRects[3], "white rectangle");
  expect_colour(yuv, 40, 30, kBackground, "background");
  expect_colour(yuv, 300, 220, kBackground, "background far corner");
}

TEST(X11Capture, PaintingAfterTheStartBringsANewPicture) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  Painter p(x->display());
  ASSERT_TRUE(p.d);
  p.fill(kBackground);
  struct Got {
    std::mutex mu;
    std::vector<uint8_t> first_luma;
    std::vector<double> grab_ms;
    std::vector<uint64_t> time_us;
  };
  auto got = std::make_shared<Got>();
  CaptureStart start;
  start.displays = varoplatform::x11_display_capture(x->display());
  start.output = [got](Picture pic) {
    std::lock_guard lk(got->mu);
    got->first_luma.push_back(std::get<std::vector<uint8_t>>(pic.pixels).at(0));
    got->grab_ms.push_back(pic.grab_ms);
    got->time_us.push_back(pic.time_us);
  };
  start.width = kWidth;
  start.height = kHeight;
  start.frame_rate = 60;
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto lumas = [&] {
    std::lock_guard lk(got->mu);
    return got->first_luma;
  };
  ASSERT_TRUE(wait_until([&] { return lumas().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lumas().size(), 1u) << "a still desktop sends nothing more";
  auto painted_us = uint64_t(varoproto::clock::now_micros());
  p.fill(Rect{0, 0, 8, 8, 255, 255, 255});
  ASSERT_TRUE(wait_until([&] { return lumas().size() >= 2; }));
  EXPECT_NEAR(lumas()[0], ycc709(kBackground)[0], 2);
  EXPECT_NEAR(lumas().back(), 235, 2);
  {
    // The change's picture is as old as the X server's notice of it: its time is the change's
    // (within the clocks' step), and the share before its conversion is counted as "grab".
    std::lock_guard lk(got->mu);
    EXPECT_GT(got->grab_ms.back(), 0.0);
    EXPECT_GE(got->time_us.back() + 1000, painted_us);
  }
  auto stats = capture::take_stats(started->thread);
  EXPECT_GE(stats.changes, 2u);
}

TEST(X11Capture, PictureHeldForABusyEncoderWaitsForItWithoutASpin) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  Painter p(x->display());
  ASSERT_TRUE(p.d);
  p.fill(kBackground);
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto busy = std::make_shared<std::atomic<bool>>(true);
  auto pictures = std::make_shared<std::atomic<int>>(0);
  CaptureStart start;
  start.displays = varoplatform::x11_display_capture(x->display());
  start.output = [pictures](Picture) { ++*pictures; };
  start.encoder_free_in = [asked, busy] {
    ++*asked;
    return *busy ? std::chrono::microseconds(50ms) : std::chrono::microseconds(0);
  };
  start.width = kWidth;
  start.height = kHeight;
  start.frame_rate = 60;
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  // The first picture is held while the encoder says it is busy: the capture asks it again a
  // millisecond at a time, so twenty questions take at least about twenty milliseconds (a
  // spin asks them in microseconds).
  ASSERT_TRUE(wait_until([&] { return asked->load() >= 1; }));
  auto t0 = std::chrono::steady_clock::now();
  int a0 = asked->load();
  ASSERT_TRUE(wait_until([&] { return asked->load() >= a0 + 20; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);
  EXPECT_EQ(pictures->load(), 0);
  *busy = false;
  ASSERT_TRUE(wait_until([&] { return pictures->load() == 1; }));
}

TEST(X11Capture, AWakeEndsTheDuplicationsWaitAtOnce) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  auto displays = varoplatform::x11_display_capture(x->display());
  auto outputs = displays->outputs();
  ASSERT_TRUE(outputs.ok() && !outputs->empty());
  auto dup = displays->duplicate(outputs->front(), false);
  ASSERT_TRUE(dup.ok()) << dup.error().text();
  auto first = (*dup)->acquire_next_frame(std::chrono::milliseconds(1000));
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->kind, varoplatform::AcquireKind::frame);
  (*dup)->release_frame();
  // On a still screen a wait of a minute ends only by the wake, from another thread: before
  // the wait began or while it runs, it ends as a timeout.
  for (bool wake_first : {true, false}) {
    std::atomic<int> kind{-1};
    std::atomic<bool> waiting{false};
    if (wake_first) (*dup)->wake();
    std::thread waiter([&] {
      waiting = true;
      auto got = (*dup)->acquire_next_frame(std::chrono::milliseconds(60000));
      kind = got.ok() ? int(got->kind) : -2;
    });
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    if (!wake_first) (*dup)->wake();
    bool ended = wait_until([&] { return kind.load() != -1; });
    waiter.join();
    EXPECT_TRUE(ended) << (wake_first ? "woken before the wait" : "woken during the wait");
    EXPECT_EQ(kind.load(), int(varoplatform::AcquireKind::timeout));
  }
}

// Whether shmat fails, for the test that shows the capture without its shared segment. The
// executable's definition stands in for the C library's, and passes every other call on.
std::atomic<bool> fail_shmat{false};

}  // namespace
}  // namespace varopane::host
extern "C" void* shmat(int id, const void* at, int flags) noexcept {
  if (varopane::host::fail_shmat) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  using Real = void* (*)(int, const void*, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "shmat"));
  return real(id, at, flags);
}

namespace varopane::host {
namespace {

// The first picture's luma at a few points, from the capture thread on `display`.
std::vector<uint8_t> first_picture_luma(const std::string& display, const std::vector<std::pair<int, int>>& at) {
  struct Got {
    std::mutex mu;
    std::vector<uint8_t> luma;
  };
  auto got = std::make_shared<Got>();
  CaptureStart start;
  start.displays = varoplatform::x11_display_capture(display);
  start.output = [got, at](Picture pic) {
    std::lock_guard lk(got->mu);
    if (!got->luma.empty()) return;
    const auto& y = std::get<std::vector<uint8_t>>(pic.pixels);
    for (auto [px, py] : at) got->luma.push_back(y.at(size_t(py) * kWidth + size_t(px)));
  };
  start.width = kWidth;
  start.height = kHeight;
  start.frame_rate = 60;
  auto started = capture::start_capture_thread(std::move(start));
  EXPECT_TRUE(started.ok()) << started.error().text();
  if (!started) return {};
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lk(got->mu);
    return !got->luma.empty();
  }));
  std::lock_guard lk(got->mu);
  return got->luma;
}

TEST(X11Capture, WithoutASharedSegmentTheImageComesThroughTheConnection) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  paint(x->display());
  fail_shmat = true;
  varo::ScopeGuard restore([] { fail_shmat = false; });
  const Rect& red = kRects[0];
  const Rect& white = kRects[3];
  auto luma = first_picture_luma(x->display(), {{red.x + red.w / 2, red.y + red.h / 2},
                                                {white.x + white.w / 2, white.y + white.h / 2},
                                                {5, 5}});
  ASSERT_EQ(luma.size(), 3u);
  EXPECT_NEAR(luma[0], ycc709(red)[0], 2);
  EXPECT_NEAR(luma[1], ycc709(white)[0], 2);
  EXPECT_NEAR(luma[2], ycc709(kBackground)[0], 2);
}

TEST(X11Capture, ServerThatDiesEndsTheDuplicationAndTheThreadRetries) {
  varo::log::Capture log;
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  paint(x->display());
  std::atomic<int> pictures{0};
  CaptureStart start;
  start.displays = varoplatform::x11_display_capture(x->display());
  start.output = [&pictures](Picture) { ++pictures; };
  start.width = kWidth;
  start.height = kHeight;
  start.frame_rate = 60;
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(wait_until([&] { return pictures >= 1; }));
  // A capture that ran for a second counts its retries from the first again.
  std::this_thread::sleep_for(1200ms);
  // Mid-capture the server goes; Xlib's own handler would end this process here.
  x->kill();
  // Generous limits: on a loaded machine the lost connection and the retry take their time.
  EXPECT_TRUE(wait_until([&] { return log.contains("capture: not available: the X server went away"); }, 60s))
      << "the duplication did not end with the lost connection";
  // The retry finds no server; or another test's Xvfb has taken the freed display number
  // meanwhile, and the retry opens it, or finds it of another size: either way the thread tried
  // again.
  EXPECT_TRUE(wait_until([&] {
    return log.contains("capture: display 0 is not available (attempt 1): ") || log.contains("capture: display 0 is back");
  }, 60s)) << "the capture thread did not try again";
  { auto stop = std::move(*started); }
}

TEST(X11Pointer, PositionsAreFractionsOfThePicture) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  Painter p(x->display());
  ASSERT_TRUE(p.d);
  auto source = varoplatform::x11_pointer_source(x->display());
  ASSERT_TRUE(source.ok()) << source.error().text();
  auto output = varoplatform::x11_display_capture(x->display())->find_output(0, 0);
  ASSERT_TRUE(output.ok());
  struct Case {
    int x, y;
    uint16_t wx, wy;
  };
  for (auto c : {Case{80, 60, 16384, 16384}, Case{0, 0, 0, 0}, Case{160, 180, 32768, 49151},
                 Case{319, 239, 65330, 65262}}) {
    XTestFakeMotionEvent(p.d, -1, c.x, c.y, 0);
    XSync(p.d, False);
    varoplatform::PointerState state;
    ASSERT_TRUE(wait_until([&] {
      auto s = (*source)->pointer();
      if (s) state = *s;
      return s && s->x == c.x && s->y == c.y;
    }, 5s)) << c.x << "," << c.y;
    auto place = cursor::place_on(*output, state.x, state.y);
    ASSERT_TRUE(place);
    EXPECT_TRUE(place->on_area);
    EXPECT_EQ(place->x, c.wx);
    EXPECT_EQ(place->y, c.wy);
  }
}

TEST(X11Pointer, ShapeSetOnTheRootComesBackAsPng) {
  auto x = start_x(kWidth, kHeight);
  ASSERT_TRUE(x);
  Painter p(x->display());
  ASSERT_TRUE(p.d);
  auto source = varoplatform::x11_pointer_source(x->display());
  ASSERT_TRUE(source.ok());
  auto before = (*source)->pointer();
  ASSERT_TRUE(before.ok());

  // A 16 x 16 pointer: the top half in the foreground colour, the bottom half in the background
  // colour, the right quarter outside the mask.
  Window root = DefaultRootWindow(p.d);
  std::vector<char> src_bits(32, 0), mask_bits(32, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int bit = y * 16 + x;
      if (x < 12) mask_bits[size_t(bit / 8)] |= char(1 << (bit % 8));
      if (y < 8) src_bits[size_t(bit / 8)] |= char(1 << (bit % 8));
    }
  Pixmap src = XCreateBitmapFromData(p.d, root, src_bits.data(), 16, 16);
  Pixmap mask = XCreateBitmapFromData(p.d, root, mask_bits.data(), 16, 16);
  XColor fg{}, bg{};
  fg.red = 0xffff;
  bg.blue = 0xffff;
  fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
  Cursor c = XCreatePixmapCursor(p.d, src, mask, &fg, &bg, 3, 5);
  XDefineCursor(p.d, root, c);
  XSync(p.d, False);

  varoplatform::PointerState now;
  ASSERT_TRUE(wait_until([&] {
    auto s = (*source)->pointer();
    if (s) now = *s;
    return s && s->shape != before->shape;
  }, 5s));
  EXPECT_TRUE(now.showing);
  auto img = cursor::pointer_shape(**source, now.shape);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 16u);
  EXPECT_EQ(img->height, 16u);
  EXPECT_EQ(img->hot_x, 3u);
  EXPECT_EQ(img->hot_y, 5u);

  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&pi, img->png.data(), img->png.size()));
  pi.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(pi));
  ASSERT_TRUE(png_image_finish_read(&pi, nullptr, rgba.data(), 0, nullptr));
  auto at = [&](int x, int y) {
    size_t i = size_t(y * 16 + x) * 4;
    return std::array<uint8_t, 4>{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  };
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      std::array<uint8_t, 4> want = x >= 12 ? std::array<uint8_t, 4>{0, 0, 0, 0}
                                    : y < 8 ? std::array<uint8_t, 4>{255, 0, 0, 255}
                                            : std::array<uint8_t, 4>{0, 0, 255, 255};
      ASSERT_EQ(at(x, y), want) << x << "," << y;
    }
  // A shape that is no longer current cannot be read.
  EXPECT_FALSE(cursor::pointer_shape(**source, before->shape));
  XUndefineCursor(p.d, root);
  XFreeCursor(p.d, c);
  XFreePixmap(p.d, src);
  XFreePixmap(p.d, mask);
}

}  // namespace
}  // namespace varopane::host