// The client window against a host on loopback, through the signalling service: how long the
// window takes from the start of its connect to its first picture shown, and how long a key
// pressed in the window (XTest, on a private Xvfb) takes to reach the host session's injector,
// each beside the link's own figure of the same run.
//
//   bench_window                       figures
//   bench_window --host SERVICE_URL    the demo's host: serves the test pattern, prints
//                                      "link varopane://..." and runs until it is stopped
#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_host.h"
#include "client/window/app.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
#include "client/session/client_session.h"
// Xlib last: its macros (Status, ...) would clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace {

using namespace std::chrono_literals;

const std::string kVaropane = VARO_BINARY_DIR "/program/varopane";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number in the window's log line "<what> N ms after the connect began".
std::optional<double> logged_ms(const std::string& log, const std::string& what) {
  std::smatch m;
  std::regex re(what + " ([0-9.]+) ms after the connect began");
  if (!std::regex_search(log, m, re)) return std::nullopt;
  return std::stod(m[1]);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The host's next line that starts with `prefix`, others skipped; empty when none came.
std::string next_line(varo::testkit::Forked& host, const std::string& prefix, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string line = host.line(std::max(left, 1ms));
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

// Milliseconds from `sent_us` to the host's stamp of the next key it was handed.
std::optional<double> key_delay(varo::testkit::Forked& host, int64_t sent_us) {
  std::string stamp = next_line(host, "key ", 3s);
  if (stamp.empty()) return std::nullopt;
  return double(std::stoll(stamp) - sent_us) / 1000.0;
}

int bench() {
  varo::testkit::SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}});
  if (!svc.started()) {
    fmt::print(stderr, "the signalling service did not start\n{}", svc.output());
    return 1;
  }
  // The host process before any thread of this one.
  varo::testkit::Forked host([&](int report) {
    varopane::client::test::ServiceHostConfig config;
    config.service_url = svc.url();
    varopane::client::test::run_service_host(report, config);
  });
  std::string link = next_line(host, "link ", 30s);
  std::string why;
  auto x = varo::testkit::Xvfb::start(1280, 720, &why);
  if (link.empty() || !x) {
    fmt::print(stderr, "no host link or no Xvfb: {}\n", why);
    return 1;
  }
  varo::testkit::TempDir dir;
  const std::string state = (dir / "client").string();
  const std::vector<std::string> env = {"DISPLAY=" + x->display(), std::string("VARO_LOG=") + (std::getenv("VARO_BENCH_WINDOW_LOG_FILTER") ? std::getenv("VARO_BENCH_WINDOW_LOG_FILTER") : "varopane::client=info")};

  // Pairing first, so that the measured run connects to a host it knows.
  {
    varo::testkit::Child pairing({kVaropane, "--state", state, "--link", link, "--loopback", "--exit-after", "6"},
                                 dir / "pairing.log", env);
    if (!pairing.wait(30s) || next_line(host, "paired ").empty()) {
      fmt::print(stderr, "the window did not pair:\n{}", read_text(dir / "pairing.log"));
      return 1;
    }
  }
  std::string bench_link = next_line(host, "link ");

  std::vector<double> key_ms;
  {
    varo::testkit::Child window({kVaropane, "--state", state, "--connect", "--loopback", "--window", "0,0,1280x720",
                                 "--exit-after", "12"},
                                dir / "window.log", env);
    for (int i = 0; i < 100 && !logged_ms(read_text(dir / "window.log"), "first picture shown"); ++i)
      std::this_thread::sleep_for(100ms);
    Display* d = XOpenDisplay(x->display().c_str());
    if (d) {
      // No window manager here: the window is given the focus by hand.
      Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, target = 0;
      unsigned count = 0;
      if (XQueryTree(d, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
          char* name = nullptr;
          if (XFetchName(d, children[i], &name) && name) {
            if (std::string(name).starts_with("Varo Pane")) target = children[i];
            XFree(name);
          }
        }
        if (children) XFree(children);
      }
      XSetInputFocus(d, target ? target : PointerRoot, RevertToPointerRoot, CurrentTime);
      XTestFakeMotionEvent(d, 0, 640, 360, CurrentTime);
      XSync(d, False);
      std::this_thread::sleep_for(300ms);
      const KeyCode a = XKeysymToKeycode(d, XStringToKeysym("a"));
      for (int i = 0; i < 20; ++i) {
        for (bool down : {true, false}) {
          int64_t sent = varoproto::clock::now_micros();
          XTestFakeKeyEvent(d, a, down ? True : False, CurrentTime);
          XFlush(d);
          if (auto ms = key_delay(host, sent)) key_ms.push_back(*ms);
        }
        std::this_thread::sleep_for(50ms);
      }
      XCloseDisplay(d);
    }
    (void)window.wait(20s);
  }
  const std::string log = read_text(dir / "window.log");
  // VARO_BENCH_WINDOW_LOG=FILE keeps the whole window log for a closer look.
  if (const char* keep = std::getenv("VARO_BENCH_WINDOW_LOG")) std::ofstream(keep) << log;
  // The window's own steps, so that a slow first picture shows where its time went.
  {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find("after the connect began") != std::string::npos) fmt::print(stderr, "window: {}\n", line);
  }
  auto first_picture = logged_ms(log, "first picture shown");
  auto connected = logged_ms(log, "connected");
  if (!first_picture || !connected) {
    fmt::print(stderr, "the window showed no picture:\n{}", log);
    return 1;
  }

  // The same key through ClientSession::send, from a client of this process.
  std::vector<double> link_ms;
  {
    varo::Runtime rt(2, "varopane-link");
    auto secret = varolink::crypto::random_bytes<32>();
    auto pairing = varopane::client::real_world().pair(bench_link, std::vector<uint8_t>(secret.begin(), secret.end()),
                                                      "Bench client", varopane::client::session::ConnectFlags{true, false});
    auto paired = rt.block_on(std::move(pairing));
    if (!paired) {
      fmt::print(stderr, "the bench's client did not pair: {}\n", paired.error().text());
      return 1;
    }
    varopane::client::session::HelloParams hello;
    hello.device_name = "Bench client";
    hello.viewport = {1280, 720, 1.0, "window"};
    auto started = varopane::client::session::ClientSession::start(rt.executor(), paired->first, std::move(hello));
    if (!started) return 1;
    for (;;) {
      auto e = started->events.receive_blocking_for(10s);
      if (!e) return 1;
      if (std::holds_alternative<varopane::client::session::SessionEvent::Welcome>(e->event)) break;
    }
    for (int i = 0; i < 20; ++i) {
      for (bool down : {true, false}) {
        int64_t sent = varoproto::clock::now_micros();
        started->session->send(varoproto::ControlMessage(varoproto::KeyEvent{4, down, 0}));
        if (auto ms = key_delay(host, sent)) link_ms.push_back(*ms);
      }
      std::this_thread::sleep_for(50ms);
    }
    started->session->close();
    std::this_thread::sleep_for(300ms);
  }

  fmt::print(stderr, "window keys stamped: {} of 40; link keys stamped: {} of 40\n", key_ms.size(), link_ms.size());
  fmt::print("figure connect_to_first_picture_ms {:.1f} ms\n", *first_picture);
  fmt::print("figure link_connect_ms {:.1f} ms\n", *connected);
  fmt::print("figure key_to_host_ms {:.2f} ms\n", median(key_ms));
  fmt::print("figure key_link_ms {:.2f} ms\n", median(link_ms));
  return key_ms.empty() || link_ms.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--host") {
    varopane::client::test::ServiceHostConfig config;
    config.service_url = argv[2];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    varopane::client::test::run_service_host(1, config);
  }
  return bench();
}
