// Capture speed on X11: a 1920x1080 Xvfb whose desktop a painter changes before each frame;
// we time the duplication's wait for the change, the copy of the desktop and the conversion
// into an NV12 picture in memory (no encoding).
//   figure capture_fps_1080p      pictures a second that capture and conversion alone allow
//   figure capture_ms_per_frame   milliseconds of capture and conversion per picture
//   figure capture_acquire_ms / capture_copy_ms / capture_convert_ms   its three steps: the wait
//     for the image and its transfer into the shared segment, the desktop copy, the conversion
#include <chrono>
#include <cstdio>

#include "host/picture/duplication.h"
#include "testkit/xvfb.h"

#include <X11/Xlib.h>

namespace {

using namespace varopane::host;
using namespace std::chrono_literals;
constexpr int kFrames = 240;

}  // namespace

int main() {
  std::string why;
  auto x = varo::testkit::Xvfb::start(1920, 1080, &why);
  if (!x) {
    std::fprintf(stderr, "bench capture: no Xvfb: %s\n", why.c_str());
    return 1;
  }
  Display* painter = XOpenDisplay(x->display().c_str());
  if (!painter) {
    std::fprintf(stderr, "bench capture: cannot open %s\n", x->display().c_str());
    return 1;
  }
  Window root = DefaultRootWindow(painter);
  GC gc = XCreateGC(painter, root, 0, nullptr);

  auto displays = varoplatform::x11_display_capture(x->display());
  auto state = capture::open_duplication(*displays, varo::real_clock(), CaptureDisplay{}, 1920, 1080, 60, nullptr,
                                         nullptr, false);
  if (!state) {
    std::fprintf(stderr, "bench capture: %s\n", state.error().text().c_str());
    return 1;
  }
  std::chrono::steady_clock::duration spent{0}, acquiring{0}, copying{0}, converting{0};
  int done = 0;
  for (int i = -10; i < kFrames; ++i) {  // the first ten warm up
    XSetForeground(painter, gc, (i & 1) ? 0xff8040 : 0x2060c0);
    XFillRectangle(painter, root, gc, ((i + 10) * 37) % 1800, ((i + 10) * 23) % 1000, 120, 80);
    XSync(painter, False);
    auto t = std::chrono::steady_clock::now();
    varo::Result<varoplatform::Acquired> got;
    do {
      got = state->duplication->acquire_next_frame(1000ms);
    } while (got && got->kind == varoplatform::AcquireKind::frame && !got->frame.image);
    if (!got || got->kind != varoplatform::AcquireKind::frame) {
      std::fprintf(stderr, "bench capture: no desktop image at %d: %s\n", i,
                   !got ? got.error().text().c_str()
                        : got->kind == varoplatform::AcquireKind::timeout ? "time-out" : "access lost");
      return 1;
    }
    auto& img = *got->frame.image;
    auto acquired = std::chrono::steady_clock::now();
    auto ok = capture::prepare_conversion(*state, img.width, img.height, img.format);
    if (ok) ok = capture::copy_desktop(*state, img);
    state->duplication->release_frame();
    auto copied = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "bench capture: %s\n", ok.error().text().c_str());
      return 1;
    }
    auto picture = capture::convert_copy(*state, std::nullopt);
    if (!picture || !std::holds_alternative<capture::Converted>(*picture)) {
      std::fprintf(stderr, "bench capture: conversion failed\n");
      return 1;
    }
    if (i >= 0) {
      auto end = std::chrono::steady_clock::now();
      spent += end - t;
      acquiring += acquired - t;
      copying += copied - acquired;
      converting += end - copied;
      ++done;
    }
  }
  double ms = std::chrono::duration<double, std::milli>(spent).count() / done;
  std::printf("figure capture_fps_1080p %.1f fps\n", 1000.0 / ms);
  std::printf("figure capture_ms_per_frame %.2f ms\n", ms);
  auto each = [&](auto d) { return std::chrono::duration<double, std::milli>(d).count() / done; };
  std::printf("figure capture_acquire_ms %.2f ms\n", each(acquiring));
  std::printf("figure capture_copy_ms %.2f ms\n", each(copying));
  std::printf("figure capture_convert_ms %.2f ms\n", each(converting));
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  return 0;
}
