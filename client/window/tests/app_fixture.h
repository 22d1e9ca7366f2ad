// The App on the recording window, and a live session of it against a host end of the link in
// this process: the fixtures of the window's tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "client/window/app.h"
#include "platform/gl/sim_window.h"
#include "session_pair.h"
#include "testkit/testkit.h"

namespace varopane::client::fixture {

using namespace std::chrono_literals;
using varoplatform::SimWindow;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A connect that never answers, for tests of what happens while one is under way.
inline varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> never_connects(
    varopane::client::book::HostEntry, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags) {
  varo::Channel<int> never;
  auto wait = never.receive();
  (void)co_await std::move(wait);
  co_return varolink::LinkError::timed_out();
}

// An App on the recording window, its state in a temporary folder and time on a virtual clock.
class AppOnSim {
 public:
  // `files`: further files of the state folder, by name, there before the App starts;
  // `before_start` may change the state folder once they are written, before the App reads it.
  explicit AppOnSim(std::vector<std::string> args = {}, std::string hosts_json = "", AppWorld world = real_world(),
                    varoplatform::WindowSettings settings = {},
                    std::vector<std::pair<std::string, std::string>> files = {},
                    const std::function<void(const std::filesystem::path&)>& before_start = nullptr)
      : window_(settings) {
    std::filesystem::create_directories(dir_.path());
    if (!hosts_json.empty()) std::ofstream(dir_ / "hosts.json") << hosts_json;
    for (const auto& [name, text] : files) std::ofstream(dir_ / name) << text;
    if (before_start) before_start(dir_.path());
    auto store = open_client_store(dir_.path());
    auto identity = (*store)->identity();
    auto options = parse_window_options(args, "Test laptop");
    EXPECT_TRUE(options) << options.error().text();
    world.clock = &clock;
    // The recording window's handle names no X window for the tablets' reader: a test that wants
    // a pen hands its own.
    if (auto* f = world.open_pen.target<decltype(&varoplatform::open_x11_pen_reader)>();
        f && *f == &varoplatform::open_x11_pen_reader)
      world.open_pen = nullptr;
    world.start_decoder = [](DecoderSink sink) { return decoder::start(std::move(sink), decoder::software_transforms(), PictureForm::planes); };
    parts_.emplace(AppParts{rt_.executor(), std::move(*options), std::move(*identity), std::move(*store)});
    window_.open([&](varoplatform::Frame& f) {
      auto app = std::make_unique<App>(f, std::move(*parts_), std::move(world));
      app_ = app.get();
      return app;
    });
  }
  ~AppOnSim() = default;

  App& app() { return *app_; }
  SimWindow& window() { return window_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const Page::Hosts* hosts_page() { return std::get_if<Page::Hosts>(&app_->page().value); }
  const Page::Connecting* connecting_page() { return std::get_if<Page::Connecting>(&app_->page().value); }
  // Frames until `done` holds (real time for what the runtime does, at most 10 s).
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      window_.run_frame();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  varo::VirtualClock clock;

  // A primary click at a window point: the press and the release in two frames.
  void click(float x, float y) {
    window_.push(varoplatform::window_event::PointerMoved{x, y});
    window_.run_frame();
    window_.push(varoplatform::window_event::Button{varoplatform::PointerButton::Primary, true, x, y, {}});
    window_.run_frame();
    window_.push(varoplatform::window_event::Button{varoplatform::PointerButton::Primary, false, x, y, {}});
    window_.run_frame();
  }
  // Clicks the centre of what the last frame drew with that label; false when nothing was.
  bool click(std::string_view label) {
    const DrawnItem* item = app_->drawn().find(label);
    if (!item) return false;
    auto [x, y] = item->centre();
    click(x, y);
    return true;
  }

 private:
  varo::Runtime rt_{2, "varopane-link"};
  varo::testkit::TempDir dir_;
  std::optional<AppParts> parts_;
  SimWindow window_;
  App* app_ = nullptr;
};


// ---- A live session: the App's link end against a host end on loopback -------------------------

using varolink::testing::LoopbackUdpIo;

// The host's end of a link on loopback in this process, speaking raw control texts, and the
// client's end, which the App is handed in place of connecting.
class HostLink {
 public:
  HostLink() {
    auto host_io = std::make_shared<LoopbackUdpIo>();
    auto client_io = std::make_shared<LoopbackUdpIo>();
    host_.serve(host_io, devices_.host_config());
    std::thread accepting([&] { accepted_ = host_.accept(); });
    bool connected = client_.connect(client_io, host_io->port(), devices_.client_config());
    accepting.join();
    EXPECT_TRUE(connected && accepted_);
  }
  // The world with its connect replaced: every connect gets this link.
  AppWorld world(AppWorld world) const {
    auto link = client_.link;
    world.connect = [link](varopane::client::book::HostEntry, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags) {
      return ready(link);
    };
    return world;
  }
  // The host book with the one host the link leads to, "Desk".
  static constexpr const char* kHosts = R"([{"host_id": "aa00000000000000000000000000000000000000000000000000000000000000",
      "name": "Desk", "service_url": "http://127.0.0.1:9", "settings": {"resolution": 57, "bitrate": 100}}])";

  static varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> ready(
      std::shared_ptr<varolink::LinkSession> link) {
    co_return link;
  }
  // The next control message from the App within `wait`, and every datagram met on the way.
  std::optional<varoproto::ControlMessage> next_message(std::chrono::milliseconds wait) {
    auto item = host_.next(wait);
    if (!item) return std::nullopt;
    if (auto* d = std::get_if<varolink::Inbound::Datagram>(&item->item)) datagrams.push_back(d->bytes);
    auto* c = std::get_if<varolink::Inbound::Control>(&item->item);
    if (!c) return std::nullopt;
    auto m = varoproto::ControlMessage::decode(varolink::testing::text_of(c->bytes));
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  void send(const varoproto::ControlMessage& m) { ASSERT_TRUE(host_.send_control(m.encode())); }
  std::vector<varolink::Bytes> datagrams;  // the datagrams met on the way

 private:
  varolink::testing::Devices devices_;
  varolink::testing::SessionEnd host_;
  varopane::client::session::testing::ClientEnd client_;
  bool accepted_ = false;
};

// The App on the recording window in a session over a HostLink.
class LiveSession {
 public:
  LiveSession(std::vector<std::string> args, AppWorld world = real_world()) {
    args.insert(args.end(), {"--host", "Desk"});
    app_.emplace(args, HostLink::kHosts, link_.world(std::move(world)));
    EXPECT_TRUE(app_->frames_until([&] { return app_->app().session() != nullptr; }));
  }
  ~LiveSession() { app_.reset(); }

  // The next control message of the kind from the App, others skipped; none after 10 s.
  std::optional<varoproto::ControlMessage> next(varoproto::Kind kind) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      app_->window().run_frame();
      auto m = link_.next_message(20ms);
      if (!m) continue;
      if (m->kind() == kind) return std::move(*m);
      skipped.push_back(m->kind());
    }
    return std::nullopt;
  }
  void send(const varoproto::ControlMessage& m) { link_.send(m); }
  // Answers the App's hello with `w` and runs frames until the session has taken it; a failure
  // says which of the two did not come.
  ::testing::AssertionResult welcomed_with(const varoproto::HostWelcome& w) {
    if (!next(varoproto::Kind::Hello)) return ::testing::AssertionFailure() << "no hello from the App";
    send(varoproto::ControlMessage(w));
    if (!app_->frames_until([&] { return s().welcomed(); }))
      return ::testing::AssertionFailure() << "the session did not take the welcome";
    return ::testing::AssertionSuccess();
  }
  // Reads on until `seen` holds for the datagrams met so far (a datagram may arrive after control
  // messages sent later); false after 10 s.
  bool datagrams_until(const std::function<bool()>& seen) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seen()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      app_->window().run_frame();
      if (auto m = link_.next_message(20ms)) skipped.push_back(m->kind());
    }
    return true;
  }

  AppOnSim& a() { return *app_; }
  Session& s() { return *app_->app().session(); }
  std::vector<varoproto::Kind> skipped;
  std::vector<varolink::Bytes>& datagrams = link_.datagrams;

 private:
  HostLink link_;
  std::optional<AppOnSim> app_;
};

inline varoproto::HostWelcome welcome(std::vector<std::string> features, bool hdr = false) {
  varoproto::HostWelcome w;
  w.hostName = "Desk\x1b[31m";
  w.stream = varoproto::StreamDescription{"hevc", 1280, 720, 60, 8000000, "test-pattern"};
  w.stream.hdr = hdr;
  w.inputMode = "inject";
  w.features = std::move(features);
  w.platform = "windows";
  return w;
}

}  // namespace varopane::client::fixture
