// The App on the recording window: its start from the state folder, the connect numbering,
// the session driver and host events on a real link session, the viewport debounce, the
// newest-picture rule, the HDR choice and closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <png.h>
#include <turbojpeg.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "client/window/app.h"
#include "client/window/session/devices.h"
#include "client/window/session/driver.h"
#include "client/window/session/input.h"
#include "client/window/session/session_view.h"
#include "platform/gl/sim_window.h"
#include "app_fixture.h"
#include "testkit/testkit.h"
#include "link/roles/pairing.h"
#include "link/identity/random.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/secret.h"

namespace varopane::client {

// What the tests change of the App beyond its pages.
struct AppAccess {
  static varopane::client::book::HostBook& hosts(App& app) { return app.hosts_; }
};

namespace {

using namespace std::chrono_literals;
using varoplatform::SimWindow;
using namespace varopane::client::fixture;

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
  EXPECT_EQ(read_file(a.dir() / "hosts.json.unreadable"), "{ not json");
  EXPECT_FALSE(std::filesystem::exists(a.dir() / "hosts.json"));
}

// A pairing whose host answers at once with the given link.
varo::awaitable<varolink::LinkResult<std::pair<std::shared_ptr<varolink::LinkSession>, PairedHost>>> paired_at_once(
    std::function<varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>>(
        varopane::client::book::HostEntry, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags)>
        connect,
    PairedHost host) {
  auto connecting = connect(varopane::client::book::HostEntry{}, {}, "Test laptop", {});
  auto link = co_await std::move(connecting);
  if (!link) co_return link.error();
  co_return std::pair{std::move(*link), std::move(host)};
}

// A host list the window does not take (others may change it) reads as no list, without a word;
// the first write, after a pairing, keeps it aside rather than replacing it.
TEST(AppStart, AHostListItDoesNotTakeIsKeptWhenTheWindowFirstWritesOne) {
  HostLink host;
  AppWorld world = host.world(real_world());
  const PairedHost desk{"aa00000000000000000000000000000000000000000000000000000000000000", "Desk", "http://127.0.0.1:9"};
  world.pair = [connect = world.connect, desk](std::string, std::vector<uint8_t>, std::string, varopane::client::session::ConnectFlags) {
    return paired_at_once(connect, desk);
  };
  const std::string theirs = R"([{"host_id": "bb", "name": "Theirs", "service_url": "https://example.com"}])";
  varo::log::Capture logs;
  auto link = varolink::pairing::link_text(varolink::Identity::generate().device_id(),
                                           varolink::crypto::Secret<16>(varolink::crypto::random_bytes<16>()),
                                           desk.service_url, "Desk");
  AppOnSim a({"--link", link}, theirs, world, {}, {},
             [](const std::filesystem::path& dir) { ::chmod((dir / "hosts.json").c_str(), 0666); });
  EXPECT_FALSE(logs.contains("hosts.json"));  // read as no list: nothing said
  ASSERT_TRUE(a.frames_until([&] { return a.app().session() != nullptr; }));
  ASSERT_EQ(a.app().hosts().entries().size(), 1u);
  EXPECT_EQ(a.app().hosts().entries()[0].name, "Desk");
  EXPECT_EQ(read_file(a.dir() / "hosts.json.unreadable"), theirs);  // kept, not written over
  EXPECT_THAT(read_file(a.dir() / "hosts.json"), ::testing::HasSubstr("\"Desk\""));
}

// put-away.json is read as the App is made: a corner is remembered, anything else is ignored.
TEST(AppStart, TheRememberedCornerIsReadAtStart) {
  struct Case {
    const char* text;
    std::optional<varopane::client::book::Corner> corner;
  };
  const Case cases[] = {
      {R"({"monitor":"DP-2","right":false,"bottom":true})", varopane::client::book::Corner{"DP-2", false, true}},
      {R"({"monitor":"DP-2","right":"no","bottom":true})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    AppOnSim a({}, "", real_world(), {}, {{"put-away.json", c.text}});
    EXPECT_EQ(a.app().corner(), c.corner) << c.text;
    ASSERT_TRUE(a.hosts_page());
    EXPECT_FALSE(a.hosts_page()->notice) << c.text;
    EXPECT_TRUE(std::filesystem::exists(a.dir() / "put-away.json"));  // nor is it moved aside
  }
}

TEST(AppStart, TheFirstStartUpActionThatApplies) {
  {
    // Two hosts answer to the name: nothing starts.
    AppOnSim a({"--host", "BOX"}, kTwoBoxes);
    ASSERT_TRUE(a.hosts_page());
    EXPECT_EQ(a.hosts_page()->notice, "No paired host, or more than one, is called BOX.");
    EXPECT_EQ(a.app().current_task(), 0u);
  }
  {
    AppOnSim a({"--connect"});
    ASSERT_TRUE(a.hosts_page());
    EXPECT_FALSE(a.hosts_page()->notice);
    EXPECT_EQ(a.app().current_task(), 0u);
  }
  {
    // A link with a host: only the pairing starts, and shows the code to compare.
    auto host = varolink::Identity::generate();
    varolink::crypto::Secret<16> secret(varolink::crypto::random_bytes<16>());
    std::string link = varolink::pairing::link_text(host.device_id(), secret, "http://127.0.0.1:9", "Desk");
    AppOnSim a({"--link", "(" + link + ")", "--host", "Box"}, kTwoBoxes);
    ASSERT_TRUE(a.connecting_page());
    EXPECT_EQ(a.connecting_page()->message, "Waiting for the host to approve this computer");
    ASSERT_TRUE(a.connecting_page()->code);
    EXPECT_EQ(a.connecting_page()->code->size(), 6u);
    EXPECT_FALSE(a.connecting_page()->can_cancel);
  }
  {
    AppOnSim a({"--link", "  "});
    ASSERT_TRUE(a.hosts_page());
    EXPECT_EQ(a.hosts_page()->notice, "Paste the pairing link the host shows.");
  }
}

TEST(AppStart, AnOutcomePostedJustBeforeStopIsDropped) {
  AppWorld world = real_world();
  // A connect that never answers: the outcome below is the only one.
  world.connect = never_connects;
  AppOnSim a({"--host", "aa0000"}, kTwoBoxes, world);
  ASSERT_TRUE(a.connecting_page());
  EXPECT_EQ(a.connecting_page()->message, "Connecting to Box");
  const uint64_t task = a.app().current_task();
  a.app().poster().post(AppMessage{AppMessage::Connected{task, ConnectOutcome{std::string("too late"), {}}}});
  a.app().stop_connecting();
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

TEST(AppStart, ScheduledStepsFireOnceWhenDue) {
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
    // A step that has fired keeps the schedule looked at while it is given.
    AppOnSim a({"--screenshot-after", "0", "--screenshot", "shot.png"});
    a.window().run_frame();
    a.window().run_frame();
    EXPECT_EQ(count(a.window(), is_shot), 1);
    EXPECT_EQ(a.window().last_repaint_after(), 100ms);
  }
  {
    // Without scheduled steps, or with the resize alone, the host list asks for no timed frames.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--resize", "800x600", "--resize-after", "5"}}) {
      AppOnSim a(args);
      a.window().run_frame();
      EXPECT_FALSE(a.window().last_repaint_after()) << args.size();
    }
  }
}

TEST(SessionSettings, SavedChoicesAreKeptWithinWhatHostsTake) {
  struct Case {
    uint32_t saved;
    uint32_t used;
  };
  for (auto [saved, used] : {Case{57, 55}, Case{58, 60}, Case{10, 25}, Case{250, 100}, Case{100, 100}}) {
    Session s;
    varopane::client::book::HostSettings h;
    h.resolution = saved;
    driver::apply_settings(s, &h, WindowOptions{});
    EXPECT_EQ(s.resolution, used) << saved;
  }
  Session s;
  varopane::client::book::HostSettings h;
  h.bitrate = 100;
  h.frame_rate = 30;
  h.scale = varopane::client::book::ScaleMode::Fill;
  WindowOptions o;
  o.frame_rate = 144;
  driver::apply_settings(s, &h, o);
  EXPECT_EQ(s.bitrate, 500000u);
  EXPECT_EQ(s.frame_rate, 144u);  // the option wins over the saved choice
  EXPECT_EQ(s.scale, varopane::client::book::ScaleMode::Fill);
  EXPECT_TRUE(s.clipboard);
  EXPECT_EQ(s.key_mapping, varopane::client::book::KeyMapping::Position);
}

TEST(SessionView, PictureRectanglesAndTextureCoordinates) {
  const view::Rect area{0, 0, 1000, 1000};
  auto fit = view::picture_rect(area, 1920, 1080, varopane::client::book::ScaleMode::Fit, 1);
  EXPECT_NEAR(fit.x, 0, 1e-3);
  EXPECT_FLOAT_EQ(fit.y, 218.75f);
  EXPECT_FLOAT_EQ(fit.width, 1000);
  EXPECT_FLOAT_EQ(fit.height, 562.5f);
  auto fill = view::picture_rect(area, 1920, 1080, varopane::client::book::ScaleMode::Fill, 1);
  EXPECT_FLOAT_EQ(fill.height, 1000);
  EXPECT_FLOAT_EQ(fill.width, 1920.f * 1000 / 1080);
  EXPECT_FLOAT_EQ(fill.x, 500 - fill.width / 2);
  auto native = view::picture_rect(area, 1920, 1080, varopane::client::book::ScaleMode::Native, 1.5f);
  EXPECT_FLOAT_EQ(native.width, 1280);
  EXPECT_FLOAT_EQ(native.height, 720);
  EXPECT_EQ(view::picture_rect(area, 0, 1080, varopane::client::book::ScaleMode::Fit, 1), area);

  varopane::client::book::Zoom zoom{2, 0.25, 0.25};
  auto t = view::texture_coords(zoom, std::nullopt);
  EXPECT_DOUBLE_EQ(t.u0, 0.25);
  EXPECT_DOUBLE_EQ(t.u1, 0.75);
  t = view::texture_coords(varopane::client::book::Zoom{2, 0.5, 0.5}, varoproto::Region{0.5, 0.5, 0.5, 0.5});
  EXPECT_DOUBLE_EQ(t.u0, 0);
  EXPECT_DOUBLE_EQ(t.v1, 1);
}

// The pen's area is the picture inside the interaction area and below the tray's edge.
TEST(SessionView, TheHdrWindowIsGivenOnlyTheVisiblePart) {
  varopane::client::book::Zoom zoom;
  // A picture of 1200x600 filled into a 1000x600 area overhangs 100 points each side.
  auto crop = view::hdr_crop({-100, 0, 1200, 600}, {0, 0, 1000, 600}, 1200, 600, zoom, std::nullopt, 1.5f);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->source, (varoplatform::PixelRect{100, 0, 1100, 600}));
  EXPECT_EQ(crop->destination, (varoplatform::PixelRect{0, 0, 1500, 900}));
  // The host sends the zoomed region: the whole of its picture fills the view.
  zoom.scale = 2, zoom.origin_x = zoom.origin_y = 0.5;
  crop = view::hdr_crop({0, 0, 800, 450}, {0, 0, 800, 450}, 1600, 900, zoom, varoproto::Region{0.5, 0.5, 0.5, 0.5}, 1);
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->source, (varoplatform::PixelRect{0, 0, 1600, 900}));
  // Nothing visible: nothing to present.
  EXPECT_FALSE(view::hdr_crop({2000, 0, 100, 100}, {0, 0, 1000, 600}, 100, 100, {}, std::nullopt, 1));
}

TEST(SessionView, ThePensAreaIsThePictureWithinTheInteractionAreaBelowTheTray) {
  struct Case {
    view::Rect picture, interaction;
    float tray_bottom;
    view::Rect area;
  } cases[] = {
      {{0, 44, 1280, 676}, {6, 50, 1268, 664}, 44, {6, 50, 1268, 664}},     // windowed: the border stays here
      {{0, 44, 1280, 676}, {0, 44, 1280, 676}, 140, {0, 140, 1280, 580}},   // the tray half down
      {{240, 44, 800, 676}, {0, 44, 1280, 676}, 44, {240, 44, 800, 676}},   // a narrower picture
      {{-100, -50, 1500, 900}, {0, 44, 1280, 676}, 0, {0, 44, 1280, 676}},  // a filled picture
      {{0, 44, 1280, 676}, {0, 44, 1280, 676}, 800, {0, 800, 1280, 0}},     // nothing left
  };
  for (const auto& c : cases) EXPECT_EQ(view::pen_area(c.picture, c.interaction, c.tray_bottom), c.area);
}

TEST(SessionView, StatusText) {
  view::StatusFigures f;
  f.fps = 59.6;
  f.kbps = 8123.4;
  f.path = "Loopback";
  f.age_ms = 12.4;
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
  EXPECT_FALSE(input::toolkit_key_to_usage(varoplatform::key_index(Key::Copy)));
  EXPECT_FALSE(input::toolkit_key_to_usage(84));
}

TEST(LiveSessionTest, TheHelloTheWelcomesAnswersAndTheBookEntry) {
  LiveSession live({"--frame-rate", "144"});
  auto hello = live.next(varoproto::Kind::Hello);
  ASSERT_TRUE(hello);
  const auto& h = *hello->get<varoproto::Kind::Hello>();
  EXPECT_EQ(h.viewport, (varoproto::Viewport{1280, 676, 1.0, "window"}));  // the picture under the bar
  EXPECT_EQ(h.deviceName, "Test laptop");
  EXPECT_EQ(h.platform, "linux");
  live.send(varoproto::ControlMessage(welcome({"quality", "frameRate"})));
  auto rate = live.next(varoproto::Kind::FrameRate);
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->get<varoproto::Kind::FrameRate>()->fps, 120u);
  // The saved resolution of 57 goes as 55, the saved 100 bit/s as the least bitrate.
  auto quality = live.next(varoproto::Kind::Quality);
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->get<varoproto::Kind::Quality>()->bitrate, 500000);
  EXPECT_DOUBLE_EQ(*quality->get<varoproto::Kind::Quality>()->scale, 0.55);
  // The host's name was cleaned before the title; the book knows when it was connected.
  bool titled = false;
  for (const auto& c : live.a().window().commands())
    if (auto* t = std::get_if<varoplatform::window_command::Title>(&c)) titled = t->text == "Varo Pane - Desk[31m";
  EXPECT_TRUE(titled);
  EXPECT_TRUE(live.a().app().hosts().entries()[0].last_connected);
  EXPECT_NE(read_file(live.a().dir() / "hosts.json").find("\"platform\": \"windows\""), std::string::npos);
}

// The hello's features: every name in the protocol's order, less "clipboard" and "gamepad" when
// they are off for this connection.
TEST(LiveSessionTest, TheHelloListsItsFeaturesLessThoseSwitchedOff) {
  const std::vector<std::string> all = {"displays", "windowList", "hostKeys", "mouse", "clipboard",
                                        "dataSaver", "region", "audio", "mic", "gamepad", "pen",
                                        "virtualDisplay", "frameRate", "hdr", "quality"};
  auto without = [&](std::vector<std::string> gone) {
    auto out = all;
    std::erase_if(out, [&](const std::string& f) { return std::find(gone.begin(), gone.end(), f) != gone.end(); });
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> features;
  };
  const Case cases[] = {
      {{"--gamepads"}, all},
      {{"--gamepads", "--no-clipboard"}, without({"clipboard"})},
      {{"--no-gamepads"}, without({"gamepad"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    LiveSession live(c.args);
    auto hello = live.next(varoproto::Kind::Hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->get<varoproto::Kind::Hello>()->features, c.features);
  }
}

// The host's answers to a virtual display are said in the window: its own words when it gives
// a reason.
TEST(LiveSessionTest, TheVirtualDisplaysAnswersAreSaid) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"virtualDisplay"})));
  struct Case {
    varoproto::VirtualDisplayState answer;
    std::string notice;
  };
  const Case cases[] = {
      {{true, std::nullopt}, "The host made a display of this window's size."},
      {{false, std::nullopt}, "Back to the host's own displays."},
      {{false, std::string("This PC could not make a display of your window's size.")},
       "This PC could not make a display of your window's size."},
  };
  for (const Case& c : cases) {
    live.send(varoproto::ControlMessage(c.answer));
    EXPECT_TRUE(live.a().frames_until([&] { return live.s().notice == c.notice; }))
        << c.notice;
  }
}

// A host streaming its test pattern, by choice or because its display could not be captured,
// says so only through the stream's source: the window keeps a line over the picture for as long
// as the pattern streams, past a notice's time and in full screen, and drops it when a display's
// stream takes over.
TEST(LiveSessionTest, TheTestPatternIsSaidOverThePictureWhileItStreams) {
  for (const char* first : {"test-pattern", "display"}) {
    SCOPED_TRACE(first);
    LiveSession live({});
    auto w = welcome({"quality"});
    w.stream.source = first;
    w.stream.generation = 1;
    ASSERT_TRUE(live.welcomed_with(w));
    auto line = [&] {
      live.a().window().run_frame();
      const DrawnItem* d = live.a().app().drawn().find("pattern-line");
      return d ? d->text : std::string("(none)");
    };
    const std::string said = "Desk[31m sends its test pattern, not its desktop.";
    EXPECT_EQ(line(), std::string_view(first) == "display" ? "(none)" : said);
    live.a().clock.advance(5s);
    EXPECT_EQ(line(), std::string_view(first) == "display" ? "(none)" : said);

    // The display is lost and the pattern stands in: the line comes; the display back, it goes.
    auto stream = w.stream;
    for (const char* next : {"test-pattern", "display", "test-pattern"}) {
      stream.source = next;
      stream.generation += 1;
      live.send(varoproto::ControlMessage(stream));
      ASSERT_TRUE(live.a().frames_until([&] { return live.s().stream->generation == stream.generation; })) << next;
      EXPECT_EQ(line(), std::string_view(next) == "display" ? "(none)" : said) << next;
    }
    live.a().window().state().fullscreen = true;
    EXPECT_EQ(line(), said);
  }
}

// A PNG of the format the simplified writer names, filled with one grey.
std::vector<uint8_t> png_of(uint32_t width, uint32_t height, uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image), 128);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::vector<uint8_t> jpeg_of(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * height * 3, 90);
  tjhandle handle = tjInitCompress();
  unsigned char* data = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &data, &size, TJSAMP_420, 80, 0), 0);
  std::vector<uint8_t> out(data, data + size);
  tjFree(data);
  tjDestroy(handle);
  return out;
}

// The host's pointer images are 8-bit RGBA PNGs of at most 4096 pixels a side, its previews
// JPEGs as large; anything else is dropped and the session goes on. A display list without a
// display takes its preview away.
TEST(LiveSessionTest, PointerImagesAndPreviewsAreKeptOnlyWithinTheirLimits) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"quality"})));
  struct Cursor {
    uint32_t id;
    std::vector<uint8_t> png;
    bool kept;
  };
  const Cursor cursors[] = {
      {1, png_of(16, 16, PNG_FORMAT_RGBA), true},
      {2, png_of(16, 16, PNG_FORMAT_RGB), false},     // colour type 2
      {3, png_of(16, 16, PNG_FORMAT_GA), false},      // grey with alpha
      {4, png_of(5000, 10, PNG_FORMAT_RGBA), false},  // wider than 4096
      {5, {1, 2, 3, 4}, false},
  };
  auto& poster = live.a().app().poster();
  using E = varopane::client::session::SessionEvent;
  for (const auto& c : cursors)
    poster.post(AppMessage{AppMessage::Session{E{E::Cursor{varoproto::CursorShape{c.id, 16, 16, 2, 3, c.png}}}}});
  poster.post(AppMessage{AppMessage::Session{E{E::Displays{varoproto::DisplayList{
      {{1, "One", 0, 0, 1920, 1080, true, false}, {3, "Three", 1920, 0, 1920, 1080, false, false}}, 1}}}}});
  for (uint32_t id : {1u, 3u})
    poster.post(AppMessage{AppMessage::Session{E{E::DisplayPreview{varoproto::DisplayPreview{id, 64, 36, jpeg_of(64, 36)}}}}});
  poster.post(AppMessage{AppMessage::Session{E{E::DisplayPreview{varoproto::DisplayPreview{4, 5000, 8, jpeg_of(5000, 8)}}}}});
  live.a().window().run_frame();
  for (const auto& c : cursors) EXPECT_EQ(live.s().cursors.count(c.id), c.kept ? 1u : 0u) << c.id;
  EXPECT_EQ(live.s().cursors.at(1).width, 16);
  EXPECT_EQ(live.s().previews.size(), 2u);
  EXPECT_EQ(live.s().previews.count(4), 0u);
  const size_t textures = live.a().window().live_textures();
  // Display 3 leaves the list: its preview and its texture go.
  poster.post(AppMessage{AppMessage::Session{E{E::Displays{varoproto::DisplayList{
      {{1, "One", 0, 0, 1920, 1080, true, false}}, 1}}}}});
  live.a().window().run_frame();
  EXPECT_EQ(live.s().previews.count(3), 0u);
  EXPECT_EQ(live.s().previews.count(1), 1u);
  EXPECT_EQ(live.a().window().live_textures(), textures - 1);
}

// Before the first picture the area says what it waits for in an 18-point font: the first
// picture, then the decoder's word once it has one. The statistics box is in 12-point lines.
TEST(LiveSessionTest, TheWaitAndTheStatisticsAreSaidInTheirSizes) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"quality"})));
  auto waiting = [&] {
    live.a().window().run_frame();
    const DrawnItem* d = live.a().app().drawn().find("picture-text");
    return d ? std::optional<DrawnItem>(*d) : std::nullopt;
  };
  auto first = waiting();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "Waiting for the first picture");
  EXPECT_FLOAT_EQ(first->height, 18);
  // Centred on the picture's area, below the 44-point bar.
  EXPECT_NEAR(first->y + first->height / 2, 44 + 676 / 2.0, 0.5);
  live.a().app().poster().post(AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Status{"no key frame yet"}}}});
  EXPECT_EQ(waiting()->text, "no key frame yet");
  live.s().statistics = true;
  live.a().clock.advance(1100ms);
  live.a().window().run_frame();
  const DrawnItem* box = live.a().app().drawn().find("statistics");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, live.s().status_text);
  EXPECT_FLOAT_EQ(box->height, 12 * 5);
  EXPECT_FLOAT_EQ(box->x, 10);
  EXPECT_FLOAT_EQ(box->y + box->height, 720 - 10);
}

TEST(LiveSessionTest, AWelcomeWithoutQualityOrAtFullSizeSendsNoQuality) {
  for (auto args : {std::vector<std::string>{"--resolution", "100", "--bitrate", "auto"},
                    std::vector<std::string>{"--resolution", "50"}}) {
    LiveSession live(args);
    // Full size and an automatic bitrate ask for nothing; without "quality" nothing is asked.
    ASSERT_TRUE(live.welcomed_with(welcome(args.size() == 4 ? std::vector<std::string>{"quality"}
                                                            : std::vector<std::string>{"frameRate"})));
    // Statistics go out once a second: everything queued before them has arrived.
    live.a().clock.advance(1100ms);
    ASSERT_TRUE(live.next(varoproto::Kind::Stats));
    EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), varoproto::Kind::Quality), 0) << args[1];
  }
}

TEST(LiveSessionTest, ThreePicturesInOneFrameMakeOneUpload) {
  LiveSession live({});
  // Each picture has its own frame time (the shade's); the host's repeat of a still picture
  // comes with the time of the picture it repeats.
  auto picture = [](uint8_t shade, uint64_t time = 0) {
    DecodedPicture p;
    p.width = 4;
    p.height = 2;
    p.rgba.assign(4 * 2 * 4, shade);
    p.decode_ms = 2;
    p.frame_time = time ? time : shade;
    return AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Picture{std::move(p)}}}};
  };
  for (uint8_t shade : {10, 20, 30}) live.a().app().poster().post(picture(shade));
  live.a().window().run_frame();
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
  // A repeat of picture 40 is no new picture: neither counted nor uploaded.
  live.a().app().poster().post(picture(41, 40));
  live.a().window().run_frame();
  EXPECT_EQ(live.a().window().uploads().size(), 2u);
  EXPECT_EQ(live.s().pictures, 4u);
  EXPECT_DOUBLE_EQ(live.s().decode_ms_total, 8);
}

TEST(LiveSessionTest, ASessionLostToATimeoutLeavesNoTextureBehind) {
  // A reconnect replaces the session: what its picture held must not stay on the window, where a
  // 1080p picture is 8 MiB each time the link drops.
  LiveSession live({});
  DecodedPicture p;
  p.width = 4;
  p.height = 2;
  p.rgba.assign(4 * 2 * 4, 50);
  live.a().app().poster().post(AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Picture{std::move(p)}}}});
  live.a().window().run_frame();
  ASSERT_EQ(live.a().window().live_textures(), 1u);
  live.a().app().poster().post(
      AppMessage{AppMessage::Session{varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Ended{"timed_out"}}}});
  live.a().window().run_frame();
  ASSERT_TRUE(live.a().connecting_page());
  EXPECT_EQ(live.a().window().live_textures(), 0u);
}

// The viewport in pixels: scaled down by one factor to fit the largest stream asked for, each
// side cut to whole pixels, not a number as 0.
TEST(SessionSettings, TheViewportIsWholePixelsWithinTheLargestStream) {
  struct Case {
    double width, height;
    std::pair<int64_t, int64_t> max;
    int64_t out_width, out_height;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {1279.9, 63.9, {4096, 4096}, 1279, 63},
      {2000, 1000, {1000, 1000}, 1000, 500},
      {3000, 1000, {3840, 500}, 1500, 500},
      {nan, 720, {4096, 4096}, 0, 720},
  };
  for (const Case& c : cases) {
    auto v = driver::fit_viewport(c.width, c.height, 1.5, c.max, false);
    EXPECT_EQ(v.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(v.height, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(v.scale, 1.5);
    EXPECT_EQ(v.layout, "window");
  }
  EXPECT_EQ(driver::fit_viewport(800, 600, 1, {4096, 4096}, true).layout, "fullscreen");
}

TEST(LiveSessionTest, TheViewportGoesOnceTheSizeStoodStill) {
  LiveSession live({});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  auto& w = live.a().window();
  // A session's window draws about sixty frames a second, two while minimised.
  w.run_frame();
  EXPECT_EQ(w.last_repaint_after(), 16ms);
  w.state().minimised = true;
  w.run_frame();
  EXPECT_EQ(w.last_repaint_after(), 500ms);
  w.state().minimised = false;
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
  auto sent = live.next(varoproto::Kind::Viewport);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent->get<varoproto::Kind::Viewport>(), (varoproto::Viewport{802, 556, 1.0, "window"}));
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
    poster.post(AppMessage{AppMessage::Session{varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Bye{"maintenance"}}}});
    poster.post(AppMessage{AppMessage::Session{varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Ended{"timed_out"}}}});
    live.a().window().run_frame();
    ASSERT_TRUE(live.a().hosts_page());
    EXPECT_EQ(live.a().hosts_page()->notice, "The host ended the session: maintenance");
  }
  {
    LiveSession live({});
    const uint64_t before = live.a().app().current_task();
    live.a().app().poster().post(
        AppMessage{AppMessage::Session{varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Ended{"timed_out"}}}});
    live.a().window().run_frame();
    ASSERT_TRUE(live.a().connecting_page());
    // The reconnect task may already be counting its first attempt: "… again (1 of 5)".
    EXPECT_THAT(live.a().connecting_page()->message,
                testing::StartsWith("The connection was lost. Connecting to Desk again"));
    EXPECT_TRUE(live.a().connecting_page()->can_cancel);
    EXPECT_GT(live.a().app().current_task(), before);
  }
}

// What was chosen during a session is kept for its host when the session ends, also when the
// link is lost and a reconnect follows: the next session starts from it.
TEST(LiveSessionTest, ChoicesMadeDuringTheSessionAreSavedWhenItEnds) {
  for (const char* reason : {"closed", "timed_out"}) {
    LiveSession live({});
    live.s().frame_rate = 30;
    live.s().remembered.frame_rate = 30;
    live.a().app().poster().post(
        AppMessage{AppMessage::Session{varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Ended{reason}}}});
    live.a().window().run_frame();
    EXPECT_FALSE(live.a().app().session()) << reason;
    EXPECT_EQ(live.a().app().hosts().entries().front().settings.frame_rate, 30u) << reason;
    EXPECT_NE(read_file(live.a().dir() / "hosts.json").find("\"frame_rate\": 30"), std::string::npos) << reason;
  }
}

// Without the host's own words an end is said with its reason as the link gave it; a host that
// left the book meanwhile is not connected again, even when the link timed out.
TEST(LiveSessionTest, AnEndIsSaidWithItsReason) {
  struct Case {
    const char* reason;
    bool forget_host;
    const char* notice;
  };
  const Case cases[] = {
      {"not_paired", false, "The session ended (not_paired)."},
      {"timed_out", true, "The session ended (timed_out)."},
  };
  for (const Case& c : cases) {
    LiveSession live({});
    if (c.forget_host) ASSERT_TRUE(AppAccess::hosts(live.a().app()).remove(*live.a().app().current_host()));
    live.a().app().poster().post(
        AppMessage{AppMessage::Session{varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Ended{c.reason}}}});
    live.a().window().run_frame();
    ASSERT_TRUE(live.a().hosts_page()) << c.reason;
    EXPECT_EQ(live.a().hosts_page()->notice, c.notice);
  }
}

// Zoomed, the window asks for the overview of its view, at most every 120 ms and only when the
// last region asked no longer suits the view; zoomed out again, for the whole picture.
TEST(LiveSessionTest, ZoomAsksForItsOverviewAtMostEvery120Ms) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"region"})));
  auto& s = live.s();
  auto& w = live.a().window();
  for (int i = 0; i < 5; ++i) w.run_frame();
  EXPECT_FALSE(s.region_sent);  // the whole picture suits an unzoomed view: nothing asked
  s.zoom.zoom_by(8, 0.5, 0.5, 0.5, 0.5);
  auto region = live.next(varoproto::Kind::Region);
  ASSERT_TRUE(region);
  EXPECT_EQ(*region->get<varoproto::Kind::Region>(), *s.zoom.overview());
  // Panned far at once: the new overview waits for the 120 ms.
  s.zoom.origin_x = 0;
  for (int i = 0; i < 5; ++i) w.run_frame();
  live.a().clock.advance(100ms);
  w.run_frame();
  EXPECT_EQ(s.region_sent->x, region->get<varoproto::Kind::Region>()->x);
  live.a().clock.advance(30ms);
  region = live.next(varoproto::Kind::Region);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->get<varoproto::Kind::Region>()->x, 0);
  // Back to the whole picture.
  s.zoom.reset();
  live.a().clock.advance(130ms);
  region = live.next(varoproto::Kind::Region);
  ASSERT_TRUE(region);
  EXPECT_EQ(*region->get<varoproto::Kind::Region>(), (varoproto::Region{0, 0, 1, 1}));
}

// A link that goes silent: asked at once with a clock ping, and within 2 s the user is told; the
// first word from the host ends the notice.
TEST(LiveSessionTest, ASilentLinkIsProbedAndToldWithinTwoSeconds) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({})));
  // Nothing more comes from the host from here on.
  live.a().clock.advance(800ms);
  std::optional<varoproto::ClockPing> probe;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!probe && std::chrono::steady_clock::now() < deadline)
    if (auto ping = live.next(varoproto::Kind::Ping); ping && (ping->get<varoproto::Kind::Ping>()->id & 0x80000000u))
      probe = *ping->get<varoproto::Kind::Ping>();
  ASSERT_TRUE(probe);
  EXPECT_FALSE(live.s().silent);
  EXPECT_FALSE(live.s().notice);
  live.a().clock.advance(800ms);
  live.a().window().run_frame();
  EXPECT_TRUE(live.s().silent);
  ASSERT_TRUE(live.s().notice);
  EXPECT_EQ(*live.s().notice, "Nothing has come from Desk[31m for 1 second: waiting for the link to come back.");
  live.send(varoproto::ControlMessage(varoproto::StatsReport{}));
  ASSERT_TRUE(live.a().frames_until([&] { return !live.s().silent; }));
  EXPECT_EQ(live.s().notice, "The host answers again.");

  // Put away, the corner says it over the picture, and no longer once the host is heard.
  live.a().app().put_away(live.a().window());
  live.a().clock.advance(1600ms);
  live.a().window().run_frame();
  const auto& corner = live.a().app().put_away_state();
  ASSERT_TRUE(corner && corner->status);
  EXPECT_TRUE(corner->status->starts_with("Nothing has come from Desk[31m for 1 second")) << *corner->status;
  live.send(varoproto::ControlMessage(varoproto::StatsReport{}));
  ASSERT_TRUE(live.a().frames_until([&] { return !live.a().app().put_away_state()->status; }));
}

TEST(LiveSessionTest, AStaleLinkIsClosedAndTheSessionStays) {
  LiveSession live({});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  // A second link, reported by a task that is no longer current.
  varolink::testing::Devices devices;
  varolink::testing::SessionEnd other_host;
  varopane::client::session::testing::ClientEnd other_client;
  auto host_io = std::make_shared<LoopbackUdpIo>();
  other_host.serve(host_io, devices.host_config());
  bool accepted = false;
  std::thread accepting([&] { accepted = other_host.accept(); });
  ASSERT_TRUE(other_client.connect(std::make_shared<LoopbackUdpIo>(), host_io->port(), devices.client_config()));
  accepting.join();
  ASSERT_TRUE(accepted);
  const uint64_t stale = live.a().app().current_task() + 5;
  live.a().app().poster().post(AppMessage{AppMessage::Connected{stale, ConnectOutcome{other_client.link, {}}}});
  live.a().window().run_frame();
  EXPECT_TRUE(live.a().app().session());
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    auto item = other_host.next(50ms);
    ended = item && std::holds_alternative<varolink::Inbound::Ended>(item->item);
  }
  EXPECT_TRUE(ended);
}

TEST(LiveSessionTest, AnHdrStreamOnAnHdrScreenGoesToThePictureWindow) {
  AppWorld world = real_world();
  std::atomic<bool> screen_hdr{true};
  world.monitor_hdr = [&](uint64_t) { return screen_hdr.load(); };
  varoplatform::SimHdrSurface* surface = nullptr;  // the view's, while it lives
  world.hdr_surface = [&](uint64_t) {
    auto made = std::make_unique<varoplatform::SimHdrSurface>(1280, 720);
    surface = made.get();
    return made;
  };
  LiveSession live({}, world);
  live.a().window().native = 42;
  varo::log::Capture log;
  live.send(varoproto::ControlMessage(welcome({}, true)));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().hdr_view != nullptr; }));
  EXPECT_TRUE(log.has("HDR: shown as HDR, on a screen in HDR"));

  // An HDR picture is presented each frame: the whole picture into the picture's place below
  // the title bar, then, zoomed in twice about the middle, its middle half.
  DecodedPicture picture;
  picture.width = 64, picture.height = 36, picture.hdr = true;
  picture.p010 = P010Picture{std::vector<uint8_t>(128 * 36 * 3 / 2, 0x40), 128, 64, 36, false};
  live.a().app().poster().post(AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Picture{picture}}}});
  ASSERT_TRUE(live.a().frames_until([&] { return !surface->record().blits.empty(); }));
  const auto presents = surface->record().presents;
  live.a().window().run_frame();
  EXPECT_GT(surface->record().presents, presents);
  auto [source, destination] = surface->record().blits.back();
  EXPECT_EQ(source, (varoplatform::PixelRect{0, 0, 64, 36}));
  EXPECT_EQ(destination.top, 44);
  EXPECT_EQ(destination.bottom, 720);
  EXPECT_NEAR(destination.right - destination.left, 676.0 * 64 / 36, 1);
  live.s().zoom.scale = 2;
  live.s().zoom.origin_x = live.s().zoom.origin_y = 0.25;
  live.a().window().run_frame();
  EXPECT_EQ(surface->record().blits.back().first, (varoplatform::PixelRect{16, 9, 48, 27}));
  screen_hdr = false;
  live.a().clock.advance(1100ms);
  live.a().window().run_frame();
  EXPECT_FALSE(live.s().hdr_view);
  EXPECT_TRUE(log.has("HDR: tone-mapped (the stream or the screen is not HDR)"));
}

// Window operations that record what they were asked, over monitors and a pointer the test sets.
class RecordedWindowOps final : public varoplatform::WindowOps {
 public:
  void move_window(uint64_t, const varoplatform::ScreenRect& r) override {
    at = r;
    ++moves;
  }
  std::optional<varoplatform::WindowRestore> enter_corner(uint64_t, const varoplatform::ScreenRect& r) override {
    at = r;
    entered.push_back(r);
    return varoplatform::WindowRestore{varoplatform::ScreenRect{10, 10, 1280, 720}};
  }
  void bring_to_front(uint64_t, const varoplatform::WindowRestore&) override { ++brought; }
  varoplatform::ScreenRect window_rect(uint64_t) override { return at; }
  std::pair<double, double> cursor_pos() override { return cursor; }
  bool pointer_buttons_down() override { return held; }
  std::vector<varoplatform::MonitorInfo> monitors() override { return screens; }

  std::vector<varoplatform::MonitorInfo> screens;
  varoplatform::ScreenRect at{10, 10, 1280, 720};
  std::vector<varoplatform::ScreenRect> entered;
  std::pair<double, double> cursor{0, 0};
  bool held = false;
  int moves = 0, brought = 0;
};

// Two monitors side by side, 3840x1080, the left one at scale 1.5 as at 144 dpi.
std::vector<varoplatform::MonitorInfo> two_monitors() {
  varoplatform::MonitorInfo left{"DP-1", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.5};
  varoplatform::MonitorInfo right{"DP-2", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1.5};
  return {left, right};
}

class PutAwaySession {
 public:
  PutAwaySession() : ops(std::make_shared<RecordedWindowOps>()) {
    ops->screens = two_monitors();
    AppWorld world = real_world();
    world.window_ops = ops;
    live.emplace(std::vector<std::string>{}, world);
    live->a().window().native = 42;
    EXPECT_TRUE(live->next(varoproto::Kind::Hello));
    live->send(varoproto::ControlMessage(welcome({"displays"})));
    EXPECT_TRUE(live->a().frames_until([&] { return live->s().welcomed(); }));
  }
  SimWindow& window() { return live->a().window(); }
  App& app() { return live->a().app(); }
  // Closes the window in full screen and lets the corner move happen.
  void put_away_from_full_screen() {
    window().state().fullscreen = true;
    window().push(varoplatform::window_event::CloseRequested{});
    window().run_frame();
    live->a().clock.advance(200ms);
    window().run_frame();
  }
  void press(bool down) {
    window().push(varoplatform::window_event::Button{varoplatform::PointerButton::Primary, down, 100, 100, {}});
    ops->held = down;
    window().run_frame();
  }

  std::shared_ptr<RecordedWindowOps> ops;
  std::optional<LiveSession> live;
};

TEST(PutAwayTest, ClosingPutsAwayIntoTheCornerAndAClickTakesItUp) {
  PutAwaySession p;
  p.window().state().fullscreen = true;
  p.window().push(varoplatform::window_event::CloseRequested{});
  p.window().run_frame();
  EXPECT_FALSE(p.window().closed());
  ASSERT_TRUE(p.app().put_away_state());
  EXPECT_TRUE(p.app().put_away_state()->was_fullscreen);
  EXPECT_FALSE(p.window().state().fullscreen);
  // The host pauses the stream and sends previews.
  auto paused = p.live->next(varoproto::Kind::VideoPaused);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->get<varoproto::Kind::VideoPaused>()->paused);
  auto previews = p.live->next(varoproto::Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_EQ(*previews->get<varoproto::Kind::DisplayPreviews>(), (varoproto::DisplayPreviewRequest{true, 640, 1000}));
  // Putting away twice does nothing more; a close while the move is pending is refused.
  p.app().put_away(p.window());
  p.window().push(varoplatform::window_event::CloseRequested{});
  p.window().run_frame();
  EXPECT_FALSE(p.window().closed());
  EXPECT_TRUE(p.ops->entered.empty());
  p.live->a().clock.advance(130ms);
  p.window().run_frame();
  // 480x270 at scale 1.5, 30 pixels inside the bottom right of the monitor the window was on.
  ASSERT_EQ(p.ops->entered.size(), 1u);
  EXPECT_EQ(p.ops->entered[0], (varoplatform::ScreenRect{1920 - 510, 1080 - 300, 480, 270}));
  EXPECT_EQ(p.app().drawn().labels(), (std::vector<std::string>{"Put away", "Desk[31m"}));

  // A press and release in place: taken up, back to full screen, the stream resumes.
  p.press(true);
  p.press(false);
  EXPECT_FALSE(p.app().put_away_state());
  EXPECT_EQ(p.ops->brought, 1);
  EXPECT_TRUE(p.window().state().fullscreen);
  auto resumed = p.live->next(varoproto::Kind::VideoPaused);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->get<varoproto::Kind::VideoPaused>()->paused);
  EXPECT_FALSE(std::filesystem::exists(p.live->a().dir() / "put-away.json"));
}

// Before the host's welcome there is nothing to put away: closing the window closes it and ends
// the session, and the put-away button of the bar leaves the session.
TEST(PutAwayTest, BeforeTheWelcomeClosingClosesAndPuttingAwayLeaves) {
  for (bool close_button : {true, false}) {
    LiveSession live({});
    ASSERT_TRUE(live.next(varoproto::Kind::Hello));
    if (close_button) live.a().window().push(varoplatform::window_event::CloseRequested{});
    else live.s().put_away_requested = true;
    live.a().window().run_frame();
    EXPECT_FALSE(live.a().app().put_away_state()) << close_button;
    EXPECT_EQ(live.a().window().closed(), close_button);
    // Putting away before the welcome ends the session there and then, back on the host list.
    if (!close_button) {
      ASSERT_TRUE(live.a().hosts_page());
      EXPECT_FALSE(live.a().hosts_page()->notice);
    }
    auto bye = live.next(varoproto::Kind::Bye);
    ASSERT_TRUE(bye) << close_button;
    EXPECT_EQ(bye->get<varoproto::Kind::Bye>()->reason, "the client closed the session");
    for (auto kind : {varoproto::Kind::VideoPaused, varoproto::Kind::DisplayPreviews})
      EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), kind), 0) << close_button;
  }
}

TEST(PutAwayTest, AThrowLandsOnTheOtherMonitorAndIsRemembered) {
  PutAwaySession p;
  p.put_away_from_full_screen();
  ASSERT_EQ(p.ops->entered.size(), 1u);
  const auto start = p.ops->at;
  // Pressed, dragged up and right within 60 ms, let go: thrown towards the other monitor.
  p.ops->cursor = {start.x + 100, start.y + 100};
  p.press(true);
  for (int i = 1; i <= 4; ++i) {
    p.live->a().clock.advance(15ms);
    p.ops->cursor = {start.x + 100 + 30.0 * i, start.y + 100 - 30.0 * i};
    p.window().run_frame();
  }
  EXPECT_EQ(p.ops->at.x, start.x + 120);
  p.press(false);
  // It glides to the other monitor's top left and the corner is written.
  p.live->a().clock.advance(400ms);
  p.window().run_frame();
  EXPECT_EQ(p.ops->at, (varoplatform::ScreenRect{1950, 30, 480, 270}));
  EXPECT_EQ(read_file(p.live->a().dir() / "put-away.json"), R"({"monitor":"DP-2","right":false,"bottom":false})");
  // Let go again in the same corner: nothing is written.
  std::filesystem::remove(p.live->a().dir() / "put-away.json");
  p.ops->cursor = {2000, 100};
  p.press(true);
  p.ops->cursor = {2010, 110};
  p.live->a().clock.advance(100ms);
  p.window().run_frame();
  p.press(false);
  EXPECT_FALSE(std::filesystem::exists(p.live->a().dir() / "put-away.json"));
  EXPECT_EQ(p.app().corner(), (varopane::client::book::Corner{"DP-2", false, false}));

  // The monitor it sits on goes away: within about a second it moves to the one left.
  p.ops->screens.pop_back();
  p.live->a().clock.advance(1100ms);
  p.window().run_frame();
  p.live->a().clock.advance(400ms);
  p.window().run_frame();
  EXPECT_EQ(p.ops->at, (varoplatform::ScreenRect{30, 30, 480, 270}));
}

// The corner shows the shown display's preview once previews come, else the live picture.
TEST(PutAwayTest, TheCornerShowsTheShownDisplaysPreview) {
  PutAwaySession p;
  using E = varopane::client::session::SessionEvent;
  DecodedPicture picture;
  picture.width = 4, picture.height = 2;
  picture.rgba.assign(4 * 2 * 4, 200);
  picture.frame_time = 1;
  p.app().poster().post(AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Picture{picture}}}});
  p.app().poster().post(AppMessage{AppMessage::Session{E{E::Displays{varoproto::DisplayList{
      {{7, "One", 0, 0, 1920, 1080, true, false}, {8, "Two", 1920, 0, 1920, 1080, false, false}}, 7}}}}});
  p.app().poster().post(AppMessage{AppMessage::Session{E{E::DisplayPreview{varoproto::DisplayPreview{8, 64, 36, jpeg_of(64, 36)}}}}});
  p.window().run_frame();
  // A preview of another display: the live picture.
  EXPECT_EQ(devices::corner_picture(p.live->s()), p.live->s().texture);
  p.app().poster().post(AppMessage{AppMessage::Session{E{E::DisplayPreview{varoproto::DisplayPreview{7, 64, 36, jpeg_of(64, 36)}}}}});
  p.window().run_frame();
  p.put_away_from_full_screen();
  ASSERT_TRUE(p.app().put_away_state());
  EXPECT_EQ(p.app().put_away_state()->picture, p.live->s().previews.at(7));
}

// The corner's small button ends the session at once; the window stays in its corner with the
// session's last picture, which it lets go of when it is taken up.
TEST(PutAwayTest, TheSmallButtonEndsTheSessionAndTheWindowStaysPutAwayWithItsLastPicture) {
  PutAwaySession p;
  DecodedPicture picture;
  picture.width = 4, picture.height = 2;
  picture.rgba.assign(4 * 2 * 4, 200);
  picture.frame_time = 1;
  p.app().poster().post(AppMessage{AppMessage::Decoded{DecoderEvent{DecoderEvent::Picture{picture}}}});
  p.window().run_frame();
  const auto texture = p.live->s().texture;
  ASSERT_TRUE(texture);
  p.put_away_from_full_screen();
  p.window().push(varoplatform::window_event::Button{varoplatform::PointerButton::Primary, true, 12, 12, {}});
  p.window().run_frame();
  p.window().push(varoplatform::window_event::Button{varoplatform::PointerButton::Primary, false, 12, 12, {}});
  p.window().run_frame();
  EXPECT_FALSE(p.app().session());
  ASSERT_TRUE(p.live->a().hosts_page());
  EXPECT_FALSE(p.live->a().hosts_page()->notice);
  auto bye = p.live->next(varoproto::Kind::Bye);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->get<varoproto::Kind::Bye>()->reason, "the client closed the session");
  // The link's end that follows changes nothing more; the corner still shows the picture.
  for (int i = 0; i < 20; ++i) p.window().run_frame();
  ASSERT_TRUE(p.app().put_away_state());
  EXPECT_EQ(p.app().put_away_state()->picture, texture);
  EXPECT_FALSE(p.app().put_away_state()->status);
  EXPECT_TRUE(p.app().drawn().has("corner-picture"));
  EXPECT_EQ(p.window().live_textures(), 1u);
  EXPECT_FALSE(p.window().closed());
  // A click takes it up, and the picture goes with the corner.
  p.press(true);
  p.press(false);
  EXPECT_FALSE(p.app().put_away_state());
  EXPECT_EQ(p.window().live_textures(), 0u);
}

TEST(SessionPopupsTest, TheMenuSendsCtrlAltDelAndTheQualityPageSendsOnceSettled) {
  LiveSession live({"--open-menu-after", "0", "--show-quality-after", "0", "--quality", "6,50", "--quality-after", "0"});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"quality", "frameRate"})));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().welcomed() && live.s().menu_open; }));
  // The host's saved choices go with the welcome; the scripted one waits 250 ms while the
  // quality page is open, then goes once.
  auto saved = live.next(varoproto::Kind::Quality);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->get<varoproto::Kind::Quality>()->bitrate, 500000);
  EXPECT_TRUE(live.s().quality_open);
  EXPECT_TRUE(live.s().quality_changed_at);
  live.a().window().run_frame();
  EXPECT_TRUE(live.a().app().drawn().has(
      "Now 1280 × 720, 60 frames a second, aiming for 8 Mbit/s.\nArrived in the last second: 0.0 Mbit/s, 0 frames."));
  live.a().clock.advance(300ms);
  auto quality = live.next(varoproto::Kind::Quality);
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->get<varoproto::Kind::Quality>()->bitrate, 6000000);
  EXPECT_DOUBLE_EQ(*quality->get<varoproto::Kind::Quality>()->scale, 0.5);
  EXPECT_FALSE(live.s().quality_changed_at);
  // "Done" closes the page (and the menu, pressed outside it); the menu opens again.
  ASSERT_TRUE(live.a().click("Done"));
  EXPECT_FALSE(live.s().quality_open);
  live.s().menu_open = true;
  live.a().window().run_frame();
  live.a().window().run_frame();
  // The menu shows what a PC host offers; its row sends the six keys and closes it.
  EXPECT_TRUE(live.a().app().drawn().has("Picture Quality…"));
  EXPECT_FALSE(live.a().app().drawn().has("Data Saver"));
  ASSERT_TRUE(live.a().click("Send Ctrl+Alt+Del"));
  EXPECT_FALSE(live.s().menu_open);
  std::vector<std::pair<int64_t, uint32_t>> keys;
  for (int i = 0; i < 6; ++i) {
    auto key = live.next(varoproto::Kind::Key);
    ASSERT_TRUE(key) << i;
    keys.emplace_back(key->get<varoproto::Kind::Key>()->usage, key->get<varoproto::Kind::Key>()->modifiers);
  }
  EXPECT_EQ(keys, (std::vector<std::pair<int64_t, uint32_t>>{{0xE0, 2}, {0xE2, 6}, {0x4C, 6}, {0x4C, 6}, {0xE2, 2}, {0xE0, 0}}));
  EXPECT_EQ(live.s().notice, "Ctrl+Alt+Del sent.");
  // Escape closes a menu without an action.
  live.s().menu_open = true;
  live.a().window().push(varoplatform::window_event::KeyPress{varoplatform::Key::Escape, varoplatform::Key::Escape, -1, 0, true});
  live.a().window().run_frame();
  EXPECT_FALSE(live.s().menu_open);
}

TEST(SessionPopupsTest, TheQualityGridFollowsTheDataSaverAndTheFrameRateGoesAtOnce) {
  LiveSession live({"--show-quality-after", "0", "--bitrate", "7"});
  ASSERT_TRUE(live.next(varoproto::Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"quality", "frameRate", "dataSaver"})));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().welcomed() && live.s().quality_open; }));
  live.a().window().run_frame();
  const PageRecord& drawn = live.a().app().drawn();
  using Kind = DrawnItem::Kind;
  // A chosen bitrate: the unlabelled step row sits between Bitrate and Resolution.
  EXPECT_EQ(drawn.labels(Kind::Slider), (std::vector<std::string>{"bitrate", "resolution"}));
  EXPECT_TRUE(drawn.find("Chosen")->on);
  EXPECT_TRUE(drawn.find("Chosen")->enabled);
  EXPECT_TRUE(drawn.has("Frame rate"));
  EXPECT_TRUE(drawn.has("The host aims for the bitrate, and still sends less when the link does not keep up."));
  // The data saver on: the three controls are disabled, the frame rates still answer.
  live.s().data_saver = true;
  live.a().window().run_frame();
  EXPECT_FALSE(live.a().app().drawn().find("Chosen")->enabled);
  EXPECT_FALSE(live.a().app().drawn().find("resolution")->enabled);
  EXPECT_TRUE(live.a().app().drawn().has("The data saver is on: the host chooses the bitrate and the resolution."));
  ASSERT_TRUE(live.a().click("90"));
  auto rate = live.next(varoproto::Kind::FrameRate);
  while (rate && rate->get<varoproto::Kind::FrameRate>()->fps != 90) rate = live.next(varoproto::Kind::FrameRate);
  ASSERT_TRUE(rate);
  EXPECT_EQ(live.s().frame_rate, 90u);
  EXPECT_TRUE(live.a().app().drawn().find("90")->on);
}

TEST(SessionPopupsTest, TheWindowPickerAsksListsAndChoosesByKeyboard) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"windowList"})));
  live.s().menu_open = true;
  live.a().window().run_frame();
  live.a().window().run_frame();  // a pop-up takes its size on its first frame
  ASSERT_TRUE(live.a().click("Windows…"));
  ASSERT_TRUE(live.next(varoproto::Kind::ListWindows));
  EXPECT_TRUE(live.s().windows_open);
  live.a().window().run_frame();
  EXPECT_TRUE(live.a().app().drawn().has("Asking the host…"));
  live.send(varoproto::ControlMessage(varoproto::WindowList{}));
  ASSERT_TRUE(live.a().frames_until([&] { return live.a().app().drawn().has("The host has no windows to show."); }));
  varoproto::WindowList list;
  list.windows = {{1, "Notes", "notes", std::nullopt, false, true}, {2, "", "terminal", std::nullopt, true, false},
                  {3, "Mail", "mail", std::nullopt, false, false}};
  ASSERT_TRUE(live.a().click("Refresh"));
  ASSERT_TRUE(live.next(varoproto::Kind::ListWindows));
  live.send(varoproto::ControlMessage(list));
  ASSERT_TRUE(live.a().frames_until([&] { return live.a().app().drawn().has("terminal"); }));
  EXPECT_EQ(live.a().app().drawn().labels(DrawnItem::Kind::Selectable), (std::vector<std::string>{"Notes", "terminal", "Mail"}));
  // Enter without moving chooses the window that has the keyboard; the picker closes.
  live.a().window().push(varoplatform::window_event::KeyPress{varoplatform::Key::Enter, varoplatform::Key::Enter, -1, 0, true});
  auto chosen = live.next(varoproto::Kind::SelectWindow);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->get<varoproto::Kind::SelectWindow>()->id, 2u);
  EXPECT_FALSE(live.s().windows_open);
}

}  // namespace
}  // namespace varopane::client
