// A host process serving one session on a private X desktop, and a client process end that
// keeps everything the host sends: the host child captures the X server's monitors, injects
// input through XTest, lists and acts on the desktop's windows and (with a sound server named)
// plays and records sound, and reports its log lines through the pipe; the client end runs a
// `ClientSession` whose frames go through the HEVC decoder and keeps the last picture.
#pragma once

#include <fmt/core.h>

#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "host/input/gamepad.h"
#include "host/session/host_services.h"
#include "host/session/session.h"
#include "host/system/system_command.h"
#include "platform/x11/display_capture.h"
#include "platform/input/pad_bus.h"
#include "platform/sound/sound.h"
#include "stream_pair.h"
#include "testkit/fork.h"
#include "testkit/testkit.h"

namespace varopane::host::test {

// Where the host child finds its desktop and sound.
struct DesktopHost {
  std::string x_display;
  std::string pulse_server;  // empty: no sound server
  std::string system_dir;    // the folder of the system tools (the virtual display's); empty: none
  RunOptions options;
  bool simulated_pads = false;  // controllers on a simulated pad bus, its state reported as "pads ..."
};

// The Linux services with the controllers on another bus.
class PadBusServices final : public HostServices {
 public:
  PadBusServices(std::shared_ptr<HostServices> inner, std::shared_ptr<varoplatform::PadBus> bus)
      : inner_(std::move(inner)), bus_(std::move(bus)) {}
  varo::Result<std::vector<HostDisplay>> list_displays() override { return inner_->list_displays(); }
  std::unique_ptr<Injector> make_injector(InputMode mode, const HostDisplay& d, double speed) override {
    return inner_->make_injector(mode, d, speed);
  }
  std::unique_ptr<Gamepads> open_gamepads(InputMode mode) override {
    return PadGamepads::open(mode, *bus_, varo::real_clock());
  }
  std::shared_ptr<VirtualDisplay> find_virtual_display() override { return inner_->find_virtual_display(); }
  std::optional<std::string> microphone_device(const RunOptions& o) override {
    return inner_->microphone_device(o);
  }
  bool start_covers() override { return inner_->start_covers(); }
  void refresh_covers() override { inner_->refresh_covers(); }
  void wake_keep_awake() override { inner_->wake_keep_awake(); }
  bool lock_pc() override { return inner_->lock_pc(); }
  std::unique_ptr<varoplatform::PointerSource> pointer_source() override { return inner_->pointer_source(); }
  std::optional<varoproto::WakeInfo> wake_info() override { return inner_->wake_info(); }
  std::shared_ptr<varoplatform::Clipboard> clipboard() override { return inner_->clipboard(); }
  std::shared_ptr<varoplatform::WindowSystem> open_windows() override { return inner_->open_windows(); }

 private:
  std::shared_ptr<HostServices> inner_;
  std::shared_ptr<varoplatform::PadBus> bus_;
};

// "pads <plugged> <buttons of the first pad's last report, or ->".
inline std::string pad_state(const varoplatform::SimPadBus& bus) {
  auto plugged = bus.plugged();
  std::string buttons = "-";
  if (!plugged.empty())
    if (auto r = bus.last_report(*plugged.begin())) buttons = std::to_string(r->buttons);
  return fmt::format("pads {} {}", plugged.size(), buttons);
}

inline RunOptions desktop_options() {
  RunOptions o;
  o.name = "desktop host";
  o.source = CaptureSource::display;
  o.input = InputMode::inject;
  o.encoder_speed = 100;
  return o;
}

// Every log line of the host child goes to the parent as "log <line>".
class ReportWriter final : public varo::log::Writer {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}
  varo::Status write(std::string_view bytes) override {
    std::string line = "log ";
    for (char c : bytes)
      if (c != '\n') line.push_back(c);
    line.push_back('\n');
    std::lock_guard lk(mu_);
    return varo::log::write_fully(fd_, line);
  }

 private:
  int fd_;
  std::mutex mu_;
};

// The host child's body: serves one session until the client ends it.
inline void run_desktop_host(int report, PairSetup& setup, const DesktopHost& host_end) {
  setenv("DISPLAY", host_end.x_display.c_str(), 1);
  if (!host_end.pulse_server.empty()) setenv("PULSE_SERVER", host_end.pulse_server.c_str(), 1);
  if (!host_end.system_dir.empty()) setenv(main::kSystemDirVariable, host_end.system_dir.c_str(), 1);
  auto filter = varo::log::Filter::parse("varopane=info,varolink=warn");
  varo::log::install(
      std::make_unique<varo::log::Receiver>(*filter, false, std::make_unique<ReportWriter>(report)));
  varo::Runtime rt(2, "varopane-link");
  auto host = accept_host_link(report, rt, setup);
  if (!host) return;
  std::shared_ptr<varoplatform::DisplayCapture> capture =
      varoplatform::x11_display_capture(host_end.x_display);
  SessionNeighbours n;
  n.options = std::make_shared<RunOptions>(host_end.options);
  n.services = linux_host_services(capture, host_end.x_display);
  std::shared_ptr<varoplatform::SimPadBus> pads;
  if (host_end.simulated_pads) {
    pads = std::make_shared<varoplatform::SimPadBus>();
    n.services = std::make_shared<PadBusServices>(n.services, pads);
  }
  n.display_capture = capture;
  if (!host_end.pulse_server.empty()) n.sound = varoplatform::sound::pulse_backend(host_end.pulse_server);
  auto session = session::start(rt.executor(), host->link, n, HandOver{});
  if (!session) return varo::testkit::say(report, "no session");
  varo::testkit::say(report, "started");
  std::string pads_said;
  auto say_pads = [&] {
    if (!pads || pad_state(*pads) == pads_said) return;
    pads_said = pad_state(*pads);
    varo::testkit::say(report, pads_said);
  };
  while (!session->ended.load() || power::process_marks().watching_clients.load() != 0) {
    say_pads();
    std::this_thread::sleep_for(20ms);
  }
  say_pads();
  varo::testkit::say(report, "ended");
  std::this_thread::sleep_for(300ms);  // the closed connection drains
}

// The host child's report lines, read on a thread of their own.
class HostLog {
 public:
  explicit HostLog(varo::testkit::Forked& child) : child_(child), reader_([this] { read(); }) {}
  ~HostLog() {
    stop_ = true;
    reader_.join();
  }
  // Waits for a line containing `part`.
  bool has(const std::string& part, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_locked(part) > 0; });
  }
  size_t count(const std::string& part) {
    std::lock_guard lk(mu_);
    return count_locked(part);
  }
  // The log lines containing `part`, message only.
  std::vector<std::string> lines(const std::string& part) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string all() {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  size_t count_locked(const std::string& part) const {
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  void read() {
    while (!stop_) {
      auto line = child_.line(200ms);
      if (line.empty()) {
        std::this_thread::sleep_for(20ms);  // a closed pipe answers at once
        continue;
      }
      std::lock_guard lk(mu_);
      lines_.push_back(line.starts_with("log ") ? line.substr(4) : line);
      cv_.notify_all();
    }
  }
  varo::testkit::Forked& child_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// The client process's end: a ClientSession on the link, its frames decoded, every other event
// kept in order.
class DesktopClient final : public LinkedClient {
 public:
  struct Seen {
    std::vector<varopane::client::session::SessionEvent> events;  // all but frames
    uint64_t frames = 0;
    uint64_t decoded = 0;
    std::optional<varopane::client::DecodedPicture> last;
  };

  bool connect(PairSetup& setup, varopane::client::session::HelloParams hello) {
    return LinkedClient::connect(setup, std::move(hello), "desktop host");
  }
  ~DesktopClient() override { stop(); }

  // Sends a control message written as the wire's JSON.
  void send_text(const std::string& json) {
    auto m = varoproto::ControlMessage::decode(json);
    ASSERT_TRUE(m) << json;
    session_->send(std::move(*m));
  }

  // Waits until `done` holds for what was seen, or the limit passes.
  template <class F>
  bool wait(F done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done(seen_); });
  }
  // The events of one kind seen so far.
  template <class T>
  std::vector<T> all() {
    std::lock_guard lk(mu_);
    return all_locked<T>(seen_);
  }
  template <class T>
  static std::vector<T> all_locked(const Seen& seen) {
    std::vector<T> out;
    for (auto& e : seen.events)
      if (auto* x = std::get_if<T>(&e.event)) out.push_back(*x);
    return out;
  }
  // Waits for the `n`th event of a kind (counting from 1); none when it did not come.
  template <class T>
  std::optional<T> nth(size_t n, std::chrono::milliseconds limit = 30s) {
    std::optional<T> out;
    wait(
        [&](const Seen& s) {
          auto got = all_locked<T>(s);
          if (got.size() >= n) out = got[n - 1];
          return out.has_value();
        },
        limit);
    return out;
  }
  template <class T>
  size_t count() {
    return all<T>().size();
  }
  // Waits for a decoded picture for which `test` holds (RGBA, width, height).
  template <class F>
  bool picture_where(F test, std::chrono::milliseconds limit = 30s) {
    return wait([&](const Seen& s) { return s.last && test(*s.last); }, limit);
  }

 private:
  void read_events() override {
    for (;;) {
      auto e = events_->receive_blocking_for(60s);
      if (!e) return;
      std::unique_lock lk(mu_);
      if (auto* f = std::get_if<varopane::client::session::SessionEvent::Frame>(&e->event)) {
        seen_.frames += 1;
        lk.unlock();
        decoder_->push(std::move(f->frame));
        continue;
      }
      bool ended = std::holds_alternative<varopane::client::session::SessionEvent::Ended>(e->event);
      seen_.events.push_back(std::move(*e));
      cv_.notify_all();
      if (ended) return;
    }
  }
  void on_decoded(varopane::client::DecoderEvent e) override {
    std::lock_guard lk(mu_);
    if (auto* p = std::get_if<varopane::client::DecoderEvent::Picture>(&e.value)) {
      seen_.decoded += 1;
      seen_.last = std::move(p->picture);
      cv_.notify_all();
    }
  }

  Seen seen_;
};

// Which of red, green and blue leads in a pixel by a clear margin: 0, 1, 2, or -1 for none.
inline int leading_channel(const uint8_t* rgb) {
  for (int c = 0; c < 3; ++c) {
    bool leads = true;
    for (int o = 0; o < 3; ++o)
      if (o != c && int(rgb[c]) < int(rgb[o]) + 100) leads = false;
    if (leads) return c;
  }
  return -1;
}

// The leading channel at the middle of a decoded picture.
inline int middle_channel(const varopane::client::DecodedPicture& p) {
  if (p.rgba.empty() || p.width == 0 || p.height == 0) return -1;
  size_t i = ((p.height / 2) * p.width + p.width / 2) * 4;
  return leading_channel(&p.rgba[i]);
}

inline varopane::client::session::HelloParams desktop_hello() {
  varopane::client::session::HelloParams h;
  h.device_name = "desktop client";
  h.platform = "linux";
  h.viewport = {320, 180, 1.0, "window"};
  h.features = {"displays", "windowList"};
  return h;
}

}  // namespace varopane::host::test
