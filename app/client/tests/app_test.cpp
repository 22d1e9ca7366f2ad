// The App on the recording window: its start from the state folder, the connect numbering,
// the session driver and host events on a real link session, the viewport debounce, the
// newest-picture rule, the HDR choice and closing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/app.h"
#include "client/driver.h"
#include "client/input.h"
#include "client/session_view.h"
#include "platform/sim_window.h"
#include "session_pair.h"
#include "testkit/testkit.h"
#include "varolink/pairing.h"

namespace varopane_client {
namespace {

using namespace std::chrono_literals;
using varoplatform::SimWindow;

// Drives the App frame by frame on a simulated window and checks its pages, window commands and
// outgoing messages. AppOnSim builds an App from command-line arguments and a host list, and a
// test then posts messages or moves the virtual clock and runs a frame to see the effect.
// LiveSession adds a real link over fake UDP, with the test holding the host's end and reading
// what the App sends. The App's own waits follow the virtual clock, while the link and the runtime
// work in real time, so tests poll for those with a limit.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An App on the recording window, its state in a temporary folder and time on a virtual clock.
class AppOnSim {
 public:
  // Takes the world by value, so a test can replace single functions in it first. The clock and
  // the decoder start are overwritten here whatever the caller set.
  explicit AppOnSim(std::vector<std::string> args = {}, std::string hosts_json = "", AppWorld world = real_world())
      : window_(varoplatform::WindowSettings{}) {
    std::filesystem::create_directories(dir_.path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // store below opens the folder.
    if (!hosts_json.empty()) std::ofstream(dir_ / "hosts.json") << hosts_json;
    auto store = open_client_store(dir_.path());
    auto identity = (*store)->identity();
    auto options = parse_window_options(args, "Test laptop");
    EXPECT_TRUE(options) << options.error().text();
    // Due times move only when a test advances this clock, which makes debounce and schedule
    // checks exact.
    world.clock = &clock;
    world.start_decoder = [](DecoderSink sink) { return decoder::start(std::move(sink)); };
    parts_.emplace(AppParts{rt_.executor(), std::move(*options), std::move(*identity), std::move(*store)});
    window_.open([&](varoplatform::Frame& f) {
      // The App is handed over to the window; app_ keeps a plain pointer for the tests and is
      // usable only while window_ lives.
      auto app = std::make_unique<App>(f, std::move(*parts_), std::move(world));
      app_ = app.get();
      return app;
    });
  }
  ~AppOnSim() = default;

  App& app() { return *app_; }
  SimWindow& window() { return window_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Null when another page is showing. The pointer leads into the App's current page, so fetch it
  // again after each frame rather than keeping it.
  const Page::Hosts* hosts_page() { return std::get_if<Page::Hosts>(&app_->page().value); }
  const Page::Connecting* connecting_page() { return std::get_if<Page::Connecting>(&app_->page().value); }
  // Frames until `done` holds (real time for what the runtime does, at most 10 s).
  bool frames_until(const std::function<bool()>& done) {
    // 1000 rounds with a 10 ms sleep. The virtual clock stands still meanwhile, so nothing that
    // waits on it comes due here.
    for (int i = 0; i < 1000; ++i) {
      window_.run_frame();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  varo::VirtualClock clock;

 private:
  // Members are destroyed in reverse order: the window goes first, then the folder, the runtime
  // and last the clock. Keep window_ below the things the App uses.
  varo::Runtime rt_{2, "varopane-link"};
  varo::testkit::TempDir dir_;
  std::optional<AppParts> parts_;
  SimWindow window_;
  App* app_ = nullptr;
};

// The names differ only in case and the ids in their first digits, so a name is ambiguous here
// while the start of an id picks one host.
const char* kTwoBoxes = R"([
  {"host_id": "aa00000000000000000000000000000000000000000000000000000000000000", "name": "Box",
   "service_url": "http://127.0.0.1:9"},
  {"host_id": "bb00000000000000000000000000000000000000000000000000000000000000", "name": "box",
   "service_url": "http://127.0.0.1:9"}
])";

TEST(AppStart, AnUnreadableHostListIsSetAsideWithANotice) {
  AppOnSim a({}, "{ not json");
  ASSERT_TRUE(a.hosts_page());
  EXPECT_EQ(a.hosts_page()->notice,
            "The list of paired hosts could not be read. It is kept as hosts.json.unreadable. Pair the hosts again.");
  EXPECT_TRUE(a.app().hosts().empty());
  // The old text must survive under the new name and the old name must be gone: the file is moved,
  // not copied.
  EXPECT_EQ(read_file(a.dir() / "hosts.json.unreadable"), "{ not json");
  EXPECT_FALSE(std::filesystem::exists(a.dir() / "hosts.json"));
}

// Each block starts a fresh App with other arguments and looks at the page it opens on, before any
// further frame is run.
TEST(AppStart, TheFirstStartUpActionThatApplies) {
  {
    // Two hosts answer to the name: nothing starts.
    AppOnSim a({"--host", "BOX"}, kTwoBoxes);
    ASSERT_TRUE(a.hosts_page());
    EXPECT_EQ(a.hosts_page()->notice, "No paired host, or more than one, is called BOX.");
    // Task number 0 means that no connect was ever started.
    EXPECT_EQ(a.app().current_task(), 0u);
  }
  {
    // With an empty host list there is nothing to connect to, and the App shows the plain host
    // list without a notice.
    AppOnSim a({"--connect"});
    ASSERT_TRUE(a.hosts_page());
    EXPECT_FALSE(a.hosts_page()->notice);
    EXPECT_EQ(a.app().current_task(), 0u);
  }
  {
    // A link with a host: only the pairing starts, and shows the code to compare.
    auto host = varolink::Identity::generate();
    varolink::util::Secret<16> secret(varolink::util::random_bytes<16>());
    std::string link = varolink::pairing::link_text(host.device_id(), secret, "http://127.0.0.1:9", "Desk");
    // The parentheses around the link must not spoil it. Box would be ambiguous in this list and
    // give a notice, so the connecting page also shows that the link came first.
    AppOnSim a({"--link", "(" + link + ")", "--host", "Box"}, kTwoBoxes);
    ASSERT_TRUE(a.connecting_page());
    EXPECT_EQ(a.connecting_page()->message, "Waiting for the host to approve this computer");
    ASSERT_TRUE(a.connecting_page()->code);
    EXPECT_EQ(a.connecting_page()->code->size(), 6u);
    // While pairing the page offers no cancel, unlike the reconnect page further down.
    EXPECT_FALSE(a.connecting_page()->can_cancel);
  }
  {
    // An argument of blanks counts as an empty link: it gets a notice and no pairing starts.
    AppOnSim a({"--link", "  "});
    ASSERT_TRUE(a.hosts_page());
    EXPECT_EQ(a.hosts_page()->notice, "Paste the pairing link the host shows.");
  }
}

// Messages wait until the next frame, so an outcome can already be queued when the user stops. The
// task number it carries tells the App that it is out of date.
TEST(AppStart, AnOutcomePostedJustBeforeStopIsDropped) {
  AppWorld world = real_world();
  // A connect that never answers: the outcome below is the only one.
  world.connect = [](varodesktop::HostEntry, std::vector<uint8_t>, std::string, varoclient::ConnectFlags)
      -> varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> {
    // Nothing is ever sent on this channel, and it lives in the coroutine's own frame, so the
    // receive stays pending as long as the coroutine exists.
    varo::Channel<int> never;
    auto wait = never.receive();
    (void)co_await std::move(wait);
    co_return varolink::LinkError::timed_out();
  };
  // The host is chosen by the first digits of its id, which avoids the ambiguous names: aa0000
  // matches only the first entry, Box.
  AppOnSim a({"--host", "aa0000"}, kTwoBoxes, world);
  ASSERT_TRUE(a.connecting_page());
  EXPECT_EQ(a.connecting_page()->message, "Connecting to Box");
  // Read before stopping, because the message must carry the number of the connect that is about
  // to be given up.
  const uint64_t task = a.app().current_task();
  a.app().poster().post(AppMessage{AppMessage::Connected{task, ConnectOutcome{std::string("too late"), {}}}});
  a.app().stop_connecting();
  // This frame handles the queued outcome. The notice from stopping must still be there
  // afterwards, not replaced by "too late".
  a.window().run_frame();
  ASSERT_TRUE(a.hosts_page());
  EXPECT_EQ(a.hosts_page()->notice, "Stopped connecting.");
  // The same outcome from the current task is shown.
  a.app().poster().post(
      AppMessage{AppMessage::Connected{a.app().current_task(), ConnectOutcome{std::string("no route"), {}}}});
  a.window().run_frame();
  EXPECT_EQ(a.hosts_page()->notice, "Could not connect: no route");
  EXPECT_GE(a.window().repaints(), 2);  // each post asked for a frame
}

// With a screenshot at 1 s and an exit at 2 s, the clock is moved to 0, 1.1 and 2.1 s, so each
// step is seen both before and after it is due.
TEST(AppStart, ScheduledStepsFireOnceWhenDue) {
  // Counts the recorded window commands that satisfy the given test.
  auto count = [](const SimWindow& w, auto pick) {
    return std::count_if(w.commands().begin(), w.commands().end(),
                         [&](const varoplatform::WindowCommand& c) { return pick(c); });
  };
  auto is_shot = [](const varoplatform::WindowCommand& c) {
    return std::holds_alternative<varoplatform::window_command::Screenshot>(c);
  };
  {
    AppOnSim a({"--screenshot-after", "1", "--screenshot", "shot.png", "--exit-after", "2"});
    a.window().run_frame();
    EXPECT_EQ(count(a.window(), is_shot), 0);
    EXPECT_EQ(a.window().last_repaint_after(), 100ms);  // pending steps are looked at again
    // At 1.1 s the screenshot is due and the exit is not. Two frames follow, so a step that fired
    // on every frame after its time would be counted twice.
    a.clock.advance(1100ms);
    a.window().run_frame();
    a.window().run_frame();
    EXPECT_EQ(count(a.window(), is_shot), 1);
    EXPECT_FALSE(a.window().closed());
    a.clock.advance(1000ms);
    a.window().run_frame();
    EXPECT_TRUE(a.window().closed());
  }
  {
    // Without scheduled steps the host list asks for no timed frames.
    AppOnSim a;
    // A timed repaint here would keep an idle window drawing for no reason.
    a.window().run_frame();
    EXPECT_FALSE(a.window().last_repaint_after());
  }
}

// Checks how saved settings and command-line options combine before a session starts.
TEST(SessionSettings, SavedChoicesAreKeptWithinWhatHostsTake) {
  struct Case {
    uint32_t saved;
    uint32_t used;
  };
  // Values go to the nearest step of 5 and stay within 25 to 100: 57 becomes 55, 58 becomes 60, 10
  // is raised to 25 and 250 lowered to 100.
  for (auto [saved, used] : {Case{57, 55}, Case{58, 60}, Case{10, 25}, Case{250, 100}, Case{100, 100}}) {
    Session s;
    varodesktop::HostSettings h;
    h.resolution = saved;
    driver::apply_settings(s, &h, WindowOptions{});
    EXPECT_EQ(s.resolution, used) << saved;
  }
  Session s;
  varodesktop::HostSettings h;
  h.bitrate = 100;
  h.frame_rate = 30;
  h.scale = varodesktop::ScaleMode::Fill;
  WindowOptions o;
  o.frame_rate = 144;
  driver::apply_settings(s, &h, o);
  // The saved 100 is below the least bitrate and is raised to it, not refused.
  EXPECT_EQ(s.bitrate, 500000u);
  EXPECT_EQ(s.frame_rate, 144u);  // the option wins over the saved choice
  EXPECT_EQ(s.scale, varodesktop::ScaleMode::Fill);
  // The clipboard and the key mapping were not set above, so these two are the defaults.
  EXPECT_TRUE(s.clipboard);
  EXPECT_EQ(s.key_mapping, varodesktop::KeyMapping::Position);
}

TEST(SessionView, PictureRectanglesAndTextureCoordinates) {
  const view::Rect area{0, 0, 1000, 1000};
  // The width limits the size: 1000 / 1920 of 1080 is 562.5 high, and the 437.5 left over is split
  // into 218.75 above and below.
  auto fit = view::picture_rect(area, 1920, 1080, varodesktop::ScaleMode::Fit, 1);
  EXPECT_NEAR(fit.x, 0, 1e-3);
  EXPECT_FLOAT_EQ(fit.y, 218.75f);
  EXPECT_FLOAT_EQ(fit.width, 1000);
  EXPECT_FLOAT_EQ(fit.height, 562.5f);
  // Now the height limits it: the picture is about 1777.8 wide in an area of 1000, so x is about
  // -388.9 and both sides are cut off.
  auto fill = view::picture_rect(area, 1920, 1080, varodesktop::ScaleMode::Fill, 1);
  EXPECT_FLOAT_EQ(fill.height, 1000);
  EXPECT_FLOAT_EQ(fill.width, 1920.f * 1000 / 1080);
  EXPECT_FLOAT_EQ(fill.x, 500 - fill.width / 2);
  // At 1.5 pixels to the point, 1920x1080 pixels take 1280x720 points, so one stream pixel falls
  // on one screen pixel.
  auto native = view::picture_rect(area, 1920, 1080, varodesktop::ScaleMode::Native, 1.5f);
  EXPECT_FLOAT_EQ(native.width, 1280);
  EXPECT_FLOAT_EQ(native.height, 720);
  // A picture without width has no aspect ratio to work with; the whole area comes back instead of
  // a division by zero.
  EXPECT_EQ(view::picture_rect(area, 0, 1080, varodesktop::ScaleMode::Fit, 1), area);

  varodesktop::Zoom zoom{2, 0.25, 0.25};
  // Zoom 2 shows half of the picture, here from 0.25 to 0.75 in each direction.
  auto t = view::texture_coords(zoom, std::nullopt);
  EXPECT_DOUBLE_EQ(t.u0, 0.25);
  EXPECT_DOUBLE_EQ(t.u1, 0.75);
  // The texture holds only the lower right quarter and the zoom shows exactly that quarter, so the
  // whole texture is used: (0.5 - 0.5) / 0.5 is 0 and (1 - 0.5) / 0.5 is 1.
  t = view::texture_coords(varodesktop::Zoom{2, 0.5, 0.5}, varoproto::Region{0.5, 0.5, 0.5, 0.5});
  EXPECT_DOUBLE_EQ(t.u0, 0);
  EXPECT_DOUBLE_EQ(t.v1, 1);
}

// The figures are chosen to show the rounding: 59.6 fps becomes 60, 8123.4 kbps becomes 8123 and
// 2500000 bytes become 2.5 MB, counted in millions.
TEST(SessionView, StatusText) {
  view::StatusFigures f;
  f.fps = 59.6;
  f.kbps = 8123.4;
  f.path = "Loopback";
  f.age_ms = 12.4;
  // Exactly halfway between two printed values; it comes out as 3.2, not 3.3.
  f.decode_ms = 3.25;
  f.rtt_ms = 1;
  f.stream = varoproto::StreamDescription{"hevc", 1280, 720, 60, 8000000, "test-pattern"};
  f.host_fps = 60;
  f.host_encode_ms = 4.5;
  f.captured = true;
  f.clipboard = true;
  f.sound = true;
  f.zoom = 1;
  f.bytes_total = 2500000;
  EXPECT_EQ(view::status_text(f),
            "60 fps  8123 kbps  Loopback\nage 12 ms  decode 3.2 ms  rtt 1 ms\n1280x720 test-pattern  host 60 fps, "
            "encode 4.5 ms\nkeys translated here  mouse captured (as a trackpad: the host has no `mouse`)  clipboard "
            "shared\nsound on  microphone off  data saver off  zoom 1.0x  data 2.5 MB");
  // A notice lasts 2600 ms and the end is exclusive: at 2599 ms it still shows, at 2600 ms it is
  // gone.
  EXPECT_TRUE(view::notice_current(varo::Clock::time_point{}, varo::Clock::time_point{} + 2599ms));
  EXPECT_FALSE(view::notice_current(varo::Clock::time_point{}, varo::Clock::time_point{} + 2600ms));
}

TEST(WindowKeys, TheToolkitsKeysAsUsages) {
  using varoplatform::Key;
  EXPECT_EQ(input::toolkit_key_to_usage(varoplatform::key_index(Key::A)), 4);
  EXPECT_EQ(input::toolkit_key_to_usage(varoplatform::key_index(Key::Num0)), 39);
  EXPECT_EQ(input::toolkit_key_to_usage(varoplatform::key_index(Key::F12)), 69);
  EXPECT_EQ(input::toolkit_key_to_usage(varoplatform::key_index(Key::Enter)), 40);
  EXPECT_EQ(input::toolkit_key_to_usage(varoplatform::key_index(Key::Pipe)), 49);
  // A key with no matching usage gives an empty result, so callers must check before sending it.
  EXPECT_FALSE(input::toolkit_key_to_usage(varoplatform::key_index(Key::Copy)));
  EXPECT_FALSE(input::toolkit_key_to_usage(84));
}

// ---- A live session: the App's link end against a host end on loopback -------------------------

using varolink::testing::FakeUdpIo;

// The host's end of the link in this process, speaking raw control texts.
class LiveSession {
 public:
  // Brings up the link first and then gives the App a connect function that returns it at once, so
  // the App passes through its normal start with --host. On return the App has a session, but no
  // welcome has been sent yet.
  LiveSession(std::vector<std::string> args, AppWorld world = real_world()) {
    auto host_io = std::make_shared<FakeUdpIo>();
    auto client_io = std::make_shared<FakeUdpIo>();
    host_.serve(host_io, devices_.host_config());
    // accept waits for the client, so it runs on its own thread while this one connects. The join
    // must come before accepted_ is read.
    std::thread accepting([&] { accepted_ = host_.accept(); });
    bool connected = client_.connect(client_io, host_io->port(), devices_.client_config());
    accepting.join();
    EXPECT_TRUE(connected && accepted_);
    auto link = client_.link;
    world.connect = [link](varodesktop::HostEntry, std::vector<uint8_t>, std::string, varoclient::ConnectFlags) {
      return ready(link);
    };
    // The saved 57 and 100 are values the App has to adjust before sending; the tests on Quality
    // rely on them.
    std::string hosts = R"([{"host_id": "aa00000000000000000000000000000000000000000000000000000000000000",
      "name": "Desk", "service_url": "http://127.0.0.1:9", "settings": {"resolution": 57, "bitrate": 100}}])";
    args.insert(args.end(), {"--host", "Desk"});
    app_.emplace(args, hosts, std::move(world));
    EXPECT_TRUE(app_->frames_until([&] { return app_->app().session() != nullptr; }));
  }
  // The App goes before the two link ends it talks through.
  ~LiveSession() { app_.reset(); }

  // The link is a by-value parameter so that the coroutine's frame holds its own share of it, even
  // if the lambda that called it is gone.
  static varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> ready(
      std::shared_ptr<varolink::LinkSession> link) {
    co_return link;
  }

  // The next control message of the kind from the App, others skipped; none after 10 s.
  std::optional<varoproto::ControlMessage> next(varoproto::Kind kind) {
    // Real time, not the virtual clock, because the link delivers its packets in real time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The App acts on its messages and timers in frames, so without one in each round it might
      // never send what is awaited.
      app_->window().run_frame();
      auto item = host_.next(20ms);
      if (!item) continue;
      auto* c = std::get_if<varolink::Inbound::Control>(&item->item);
      if (!c) continue;
      auto m = varoproto::ControlMessage::decode(varolink::testing::text_of(c->bytes));
      if (m && m->kind() == kind) return std::move(*m);
      // Kept so that a test can show that a kind was not sent before the one it waited for. Text
      // that does not decode is dropped without a record.
      if (m) skipped.push_back(m->kind());
    }
    return std::nullopt;
  }
  // A failed ASSERT leaves only this function; the calling test goes on and fails at its next
  // wait.
  void send(const varoproto::ControlMessage& m) { ASSERT_TRUE(host_.send_control(m.encode())); }

  AppOnSim& a() { return *app_; }
  Session& s() { return *app_->app().session(); }
  std::vector<varoproto::Kind> skipped;

 private:
  // The App is declared last and so is also destroyed first among these members.
  varolink::testing::Devices devices_;
  varolink::testing::SessionEnd host_;
  varoclient::testing::ClientEnd client_;
  bool accepted_ = false;
  std::optional<AppOnSim> app_;
};

// Builds the host's answer to the hello. The feature list decides which requests the App may send
// afterwards.
varoproto::HostWelcome welcome(std::vector<std::string> features, bool hdr = false) {
  varoproto::HostWelcome w;
  // The escape byte lets the first live test see that a name from the network is cleaned before it
  // is shown.
  w.hostName = "Desk\x1b[31m";
  w.stream = varoproto::StreamDescription{"hevc", 1280, 720, 60, 8000000, "test-pattern"};
  w.stream.hdr = hdr;
  w.inputMode = "inject";
  w.features = std::move(features);
  w.platform = "windows";
  return w;
}

TEST(LiveSessionTest, TheHelloTheWelcomesAnswersAndTheBookEntry) {
  LiveSession live({"--frame-rate", "144"});
  auto hello = live.next(varoproto::Kind::Hello);
  ASSERT_TRUE(hello);
  const auto& h = *hello->get<varoproto::Kind::Hello>();
  EXPECT_EQ(h.viewport, (varoproto::Viewport{1280, 720, 1.0, "window"}));
  EXPECT_EQ(h.deviceName, "Test laptop");
  EXPECT_EQ(h.platform, "windows");
  live.send(varoproto::ControlMessage(welcome({"quality", "frameRate"})));
  // next throws away other kinds while it waits, so these two waits must stay in the order in
  // which the App sends the messages.
  auto rate = live.next(varoproto::Kind::FrameRate);
  ASSERT_TRUE(rate);
  // The option of 144 is kept in the session but lowered to 120 on its way to the host.
  EXPECT_EQ(rate->get<varoproto::Kind::FrameRate>()->fps, 120u);
  // The saved resolution of 57 goes as 55, the saved 100 bit/s as the least bitrate.
  auto quality = live.next(varoproto::Kind::Quality);
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->get<varoproto::Kind::Quality>()->bitrate, 500000);
  EXPECT_DOUBLE_EQ(*quality->get<varoproto::Kind::Quality>()->scale, 0.55);
  // The host's name was cleaned before the title; the book knows when it was connected.
  bool titled = false;
  // A later title overwrites the result, so the last one decides. Only the escape byte is removed;
  // the harmless "[31m" after it stays.
  for (const auto& c : live.a().window().commands())
    if (auto* t = std::get_if<varoplatform::window_command::Title>(&c)) titled = t->text == "Varo Pane - Desk[31m";
  EXPECT_TRUE(titled);
  EXPECT_TRUE(live.a().app().hosts().entries()[0].last_connected);
  // Read from disk, which shows that the platform from the welcome was also saved and not just
  // held in memory.
  EXPECT_NE(read_file(live.a().dir() / "hosts.json").find("\"platform\": \"windows\""), std::string::npos);
}

TEST(LiveSessionTest, AWelcomeWithoutQualityOrAtFullSizeSendsNoQuality) {
  // The first set of arguments meets a host with "quality" but asks for nothing; the second asks
  // for half size from a host without it. Their lengths, 4 and 2, pick the welcome below.
  for (auto args : {std::vector<std::string>{"--resolution", "100", "--bitrate", "auto"},
                    std::vector<std::string>{"--resolution", "50"}}) {
    LiveSession live(args);
    ASSERT_TRUE(live.next(varoproto::Kind::Hello));
    // Full size and an automatic bitrate ask for nothing; without "quality" nothing is asked.
    live.send(varoproto::ControlMessage(welcome(args.size() == 4 ? std::vector<std::string>{"quality"}
                                                                 : std::vector<std::string>{"frameRate"})));
    ASSERT_TRUE(live.a().frames_until([&] { return live.s().welcomed(); }));
    // Statistics go out once a second: everything queued before them has arrived.
    live.a().clock.advance(1100ms);
    ASSERT_TRUE(live.next(varoproto::Kind::Stats));
    EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), varoproto::Kind::Quality), 0) << args[1];
  }
}

TEST(LiveSessionTest, ThreePicturesInOneFrameMakeOneUpload) {
  LiveSession live({});
  // Builds a 4x2 picture in one shade, so the first byte of an upload tells which picture it was.
  auto picture = [](uint8_t shade) {
    DecodedPicture p;
    p.width = 4;
    p.height = 2;
    p.rgba.assign(4 * 2 * 4, shade);
    p.decode_ms = 2;
    return AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Picture{std::move(p)}}}};
  };
  for (uint8_t shade : {10, 20, 30}) live.a().app().poster().post(picture(shade));
  live.a().window().run_frame();
  // Only the newest picture, shade 30, reaches the texture. The two passed over still count in the
  // statistics: 3 pictures and 3 x 2 ms of decoding.
  ASSERT_EQ(live.a().window().uploads().size(), 1u);
  EXPECT_EQ(live.a().window().uploads()[0].rgba[0], 30);
  EXPECT_EQ(live.s().pictures, 3u);
  EXPECT_DOUBLE_EQ(live.s().decode_ms_total, 6);
  // The next picture goes into the same texture.
  live.a().app().poster().post(picture(40));
  live.a().window().run_frame();
  ASSERT_EQ(live.a().window().uploads().size(), 2u);
  EXPECT_EQ(live.a().window().uploads()[1].texture, live.a().window().uploads()[0].texture);
  EXPECT_EQ(live.a().window().live_textures(), 1u);
}

TEST(LiveSessionTest, TheViewportGoesOnceTheSizeStoodStill) {
  LiveSession live({});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  auto& w = live.a().window();
  // Sets a size, lets one frame notice it, moves the clock and lets a second frame decide whether
  // the size has stood still long enough.
  auto frame_after = [&](float width, float height, std::chrono::milliseconds wait) {
    w.state().inner_width = width;
    w.state().inner_height = height;
    w.run_frame();
    live.a().clock.advance(wait);
    w.run_frame();
  };
  frame_after(63, 400, 300ms);  // too small: never sent
  frame_after(400, 63, 300ms);
  frame_after(800, 600, 100ms);
  frame_after(801, 600, 200ms);  // still moving
  frame_after(802, 600, 260ms);  // stood still for 260 ms
  // Returns the first Viewport sent, so an earlier one for 63, 800 or 801 would show up here and
  // fail the comparison.
  auto sent = live.next(varoproto::Kind::Viewport);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent->get<varoproto::Kind::Viewport>(), (varoproto::Viewport{802, 600, 1.0, "window"}));
  // Nothing more while the size stays: the next statistics come with no viewport before them.
  live.skipped.clear();
  live.a().clock.advance(1100ms);
  ASSERT_TRUE(live.next(varoproto::Kind::Stats));
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), varoproto::Kind::Viewport), 0);
}

TEST(LiveSessionTest, TheHostsByeDecidesTheWordsAndATimeoutReconnects) {
  {
    LiveSession live({});
    auto& poster = live.a().app().poster();
    // Both messages are handled in one frame. A timeout alone would reconnect, but the bye before
    // it shows that the host meant to end the session.
    poster.post(AppMessage{AppMessage::Session{varoclient::SessionEvent{varoclient::SessionEvent::Bye{"maintenance"}}}});
    poster.post(AppMessage{AppMessage::Session{varoclient::SessionEvent{varoclient::SessionEvent::Ended{"timed_out"}}}});
    live.a().window().run_frame();
    ASSERT_TRUE(live.a().hosts_page());
    EXPECT_EQ(live.a().hosts_page()->notice, "The host ended the session: maintenance");
  }
  {
    LiveSession live({});
    const uint64_t before = live.a().app().current_task();
    live.a().app().poster().post(
        AppMessage{AppMessage::Session{varoclient::SessionEvent{varoclient::SessionEvent::Ended{"timed_out"}}}});
    live.a().window().run_frame();
    ASSERT_TRUE(live.a().connecting_page());
    EXPECT_EQ(live.a().connecting_page()->message, "The connection was lost. Connecting to Desk again");
    EXPECT_TRUE(live.a().connecting_page()->can_cancel);
    // The reconnect is a new task, so late outcomes of the earlier connect no longer match the
    // current number.
    EXPECT_GT(live.a().app().current_task(), before);
  }
}

TEST(LiveSessionTest, AStaleLinkIsClosedAndTheSessionStays) {
  LiveSession live({});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  // A second link, reported by a task that is no longer current.
  varolink::testing::Devices devices;
  varolink::testing::SessionEnd other_host;
  varoclient::testing::ClientEnd other_client;
  auto host_io = std::make_shared<FakeUdpIo>();
  other_host.serve(host_io, devices.host_config());
  bool accepted = false;
  std::thread accepting([&] { accepted = other_host.accept(); });
  ASSERT_TRUE(other_client.connect(std::make_shared<FakeUdpIo>(), host_io->port(), devices.client_config()));
  accepting.join();
  ASSERT_TRUE(accepted);
  // Any number other than the current one will do. This one is larger, so the check cannot be just
  // for older tasks.
  const uint64_t stale = live.a().app().current_task() + 5;
  live.a().app().poster().post(AppMessage{AppMessage::Connected{stale, ConnectOutcome{other_client.link, {}}}});
  live.a().window().run_frame();
  EXPECT_TRUE(live.a().app().session());
  // The far end must see the link end. Dropping the message while leaving the link open would keep
  // the other host in a session nobody uses.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    auto item = other_host.next(50ms);
    ended = item && std::holds_alternative<varolink::Inbound::Ended>(item->item);
  }
  EXPECT_TRUE(ended);
}

TEST(LiveSessionTest, AnHdrStreamOnAnHdrScreenGoesToThePictureWindow) {
  AppWorld world = real_world();
  // Declared before the session because the lambda below holds a reference to it and the App may
  // ask until it is destroyed.
  std::atomic<bool> screen_hdr{true};
  world.monitor_hdr = [&](uint64_t) { return screen_hdr.load(); };
  world.hdr_surface = [](uint64_t) { return std::make_unique<varoplatform::SimHdrSurface>(1280, 720); };
  LiveSession live({}, world);
  // The native window handle must be there before the welcome arrives, since the HDR choice is
  // made from then on.
  live.a().window().native = 42;
  varo::log::Capture log;
  live.send(varoproto::ControlMessage(welcome({}, true)));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().hdr_view != nullptr; }));
  EXPECT_TRUE(log.has("HDR: shown as HDR, on a screen in HDR"));
  screen_hdr = false;
  // The screen is looked at again as time passes, so a change during the session takes effect
  // without a new welcome.
  live.a().clock.advance(1100ms);
  live.a().window().run_frame();
  EXPECT_FALSE(live.s().hdr_view);
  EXPECT_TRUE(log.has("HDR: tone-mapped (the stream or the screen is not HDR)"));
}

TEST(LiveSessionTest, ClosingTheWindowSaysGoodbye) {
  LiveSession live({});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  live.a().window().push(varoplatform::window_event::CloseRequested{});
  live.a().window().run_frame();
  EXPECT_TRUE(live.a().window().closed());
  // The window is already closed here; the goodbye must still get through to the host, with its
  // reason.
  auto bye = live.next(varoproto::Kind::Bye);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->get<varoproto::Kind::Bye>()->reason, "the client closed the session");
}

}  // namespace
}  // namespace varopane_client
