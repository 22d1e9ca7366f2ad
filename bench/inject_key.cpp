// Key injection on X11: a private Xvfb and a focused window that reads the keys back.
//   figure inject_key_us   median time from InputInjector::key (press, then release) to the
//                          window seeing the release, through "varopane-input" and XTest
//   figure xtest_key_us    the same with bare XTest calls from the bench's own thread: the
//                          reference the injector's queue and sink are measured against
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "host/input/input.h"
#include "testkit/x11_recorder.h"
#include "testkit/xvfb.h"

// Last: Xlib defines Status as a macro, which our headers' varo::Status must not meet.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using varo::testkit::X11Recorder;
using varo::testkit::XInputEvent;
constexpr int kKeys = 300;
constexpr int kWarmUp = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times `send` until the recorder sees the key's release, in microseconds.
template <class Send>
bool time_keys(X11Recorder& recorder, Send send, std::vector<double>& out) {
  for (int i = 0; i < kWarmUp + kKeys; ++i) {
    const auto start = std::chrono::steady_clock::now();
    send();
    bool released = false;
    while (!released) {
      auto got = recorder.take(1, 2s);
      if (got.empty()) return false;
      for (const XInputEvent& e : got) released = released || e.kind == XInputEvent::Kind::key_up;
    }
    if (i >= kWarmUp)
      out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return true;
}

}  // namespace

int main() {
  std::string why;
  auto x = varo::testkit::Xvfb::start(1920, 1080, &why);
  if (!x) {
    std::fprintf(stderr, "bench inject_key: no Xvfb: %s\n", why.c_str());
    return 1;
  }
  auto recorder = X11Recorder::open(x->display(), &why);
  if (!recorder) {
    std::fprintf(stderr, "bench inject_key: %s\n", why.c_str());
    return 1;
  }
  auto sink = varoplatform::open_x11_input(x->display());
  if (!sink) {
    std::fprintf(stderr, "bench inject_key: %s\n", sink.error().text().c_str());
    return 1;
  }
  varopane::host::input::install_sink(std::move(*sink));
  varopane::host::HostDisplay display = varopane::host::placeholder_display();
  varopane::host::InputInjector injector(varopane::host::InputMode::inject, 1.0, display, varo::real_clock());
  injector.set_keyboard_mode(false);

  std::vector<double> injected;
  if (!time_keys(*recorder, [&] {
        injector.key({4, true, 0});
        injector.key({4, false, 0});
      }, injected)) {
    std::fprintf(stderr, "bench inject_key: the window did not see the injector's keys\n");
    return 1;
  }

  Display* d = XOpenDisplay(x->display().c_str());
  if (!d) return 1;
  const KeyCode a = XKeysymToKeycode(d, 'a');
  std::vector<double> bare;
  if (!time_keys(*recorder, [&] {
        XTestFakeKeyEvent(d, a, True, CurrentTime);
        XTestFakeKeyEvent(d, a, False, CurrentTime);
        XFlush(d);
      }, bare)) {
    std::fprintf(stderr, "bench inject_key: the window did not see the bare XTest keys\n");
    return 1;
  }
  XCloseDisplay(d);
  varopane::host::input::install_sink(nullptr);

  std::printf("figure inject_key_us %.1f us\n", median(injected));
  std::printf("figure xtest_key_us %.1f us\n", median(bare));
  return 0;
}
