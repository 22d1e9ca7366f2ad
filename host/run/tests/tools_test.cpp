// The display list, the listings, the HDR switch, light, the encode test's pace and the preview
// rules on the simulated platform, where HDR, SDR white levels, cloned paths, refusals and an
// encoder that stands still exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <sstream>
#include <thread>

#include "base/scope_guard.h"
#include "host/desktop/displays.h"
#include "host/run/light.h"
#include "host/run/tool_commands.h"
#include "host/desktop/toplevel.h"
#include "host/system/desktop.h"
#include "platform/system/desktop.h"
#include "platform/x11/sim_display_capture.h"
#include "platform/x11/sim_display_config.h"
#include "platform/video/sim_encoders.h"
#include "platform/core/sim_graphics.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

namespace vp = varoplatform;

vp::DisplayOutput output(uint32_t index, std::string device, std::string name, int32_t left, int32_t top,
                         int32_t width, int32_t height, bool primary = false) {
  vp::DisplayOutput o;
  o.output_index = index;
  o.device = std::move(device);
  o.name = std::move(name);
  o.left = left;
  o.top = top;
  o.right = left + width;
  o.bottom = top + height;
  o.primary = primary;
  o.rotation = 1;
  o.refresh_hz = 60;
  return o;
}

struct SimPlatform {
  SimPlatform() {
    graphics->add_adapter("Sim GPU", vp::Luid{0, 0x1A2B});
    platform.capture = capture;
    platform.graphics = graphics;
    platform.config = config;
    platform.encoders = encoders;
    platform.clock = &clock;
    platform.sleep = [this](varo::Clock::duration d) { clock.advance(d); };
    platform.out = &printed;
  }
  std::string take() {
    std::string s = printed.str();
    printed.str("");
    return s;
  }
  varo::VirtualClock clock;
  std::shared_ptr<vp::SimDisplayCapture> capture = std::make_shared<vp::SimDisplayCapture>(clock);
  std::shared_ptr<vp::SimGraphics> graphics = std::make_shared<vp::SimGraphics>();
  std::shared_ptr<vp::SimDisplayConfig> config = std::make_shared<vp::SimDisplayConfig>();
  std::shared_ptr<vp::SimEncoderRegistry> encoders = std::make_shared<vp::SimEncoderRegistry>();
  std::ostringstream printed;
  tools::ToolPlatform platform;
};

TEST(DisplayList, IdsFromDeviceNames) {
  struct Case {
    const char* device;
    uint32_t position, id;
  } cases[] = {
      {"\\\\.\\DISPLAY12", 0, 12}, {"\\\\.\\DISPLAY1", 5, 1},     {"\\\\.\\DISPLAY", 2, 1002},
      {"\\\\.\\DISPLAY1a", 0, 1000}, {"\\\\.\\DISPLAY99999999999", 3, 1003}, {"", 1, 1001},
  };
  for (auto& c : cases) EXPECT_EQ(displays::id_from_device(c.device, c.position), c.id) << c.device;
}

TEST(DisplayList, RefreshDefaults) {
  EXPECT_EQ(displays::refresh_or_default(0), 60u);
  EXPECT_EQ(displays::refresh_or_default(1), 60u);
  EXPECT_EQ(displays::refresh_or_default(2), 2u);
}

TEST(DisplayList, PrimaryFirstThenLeftThenTopKeepingTheSystemsOrderForTies) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "B", -1920, 100, 1920, 1080));
  s.capture->add_output(output(1, "\\\\.\\DISPLAY2", "A", -1920, 0, 1920, 1080));
  s.capture->add_output(output(2, "\\\\.\\DISPLAY3", "Main", 0, 0, 2560, 1440, true));
  // A name as long as the program that set it likes: 64 units of it.
  s.capture->add_output(output(3, "\\\\.\\DISPLAY4", "C" + std::string(100, '4'), -1920, 0, 800, 600));
  s.capture->add_output(output(5, "\\\\.\\DISPLAY6", "", 2560, 0, 800, 600));
  auto list = displays::list(*s.capture, *s.graphics);
  ASSERT_TRUE(list.ok()) << list.error().text();
  std::vector<std::string> names;
  for (auto& d : *list) names.push_back(d.friendly_name);
  // A nameless monitor is named after its device.
  EXPECT_EQ(names, (std::vector<std::string>{"Main", "A", "C" + std::string(63, '4'), "B", "DISPLAY6"}));
  EXPECT_EQ((*list)[4].output_index, 5u);
  EXPECT_EQ((*list)[4].id, 6u);
  EXPECT_EQ((*list)[0].adapter_name, "Sim GPU");
}

TEST(DisplayList, AnAdapterThatCannotBeReadEndsTheList) {
  SimPlatform s;
  auto o = output(0, "\\\\.\\DISPLAY1", "A", 0, 0, 100, 100, true);
  o.adapter_index = 3;
  s.capture->add_output(o);
  EXPECT_FALSE(displays::list(*s.capture, *s.graphics).ok());
}

TEST(Displays, TheListingTellsHdrStateRotationAndScale) {
  SimPlatform s;
  auto main = output(0, "\\\\.\\DISPLAY7", "Studio Display", 0, 0, 3840, 2160, true);
  main.dpi = 144;
  s.capture->add_output(main);
  auto side = output(1, "\\\\.\\DISPLAY2", "Side", 3840, 0, 1080, 1920);
  side.rotation = 2;
  side.refresh_hz = 0;
  s.capture->add_output(side);
  auto third = output(2, "\\\\.\\DISPLAY3", "Third", 4920, 0, 800, 600);
  s.capture->add_output(third);
  s.config->add_path({"\\\\.\\DISPLAY7", {{0, 0x1A2B}, 0, {0, 0x1A2B}, 7}, 1, 1000});
  s.config->add_path({"\\\\.\\DISPLAY2", {{0, 0x1A2B}, 1, {0, 0x1A2B}, 2}, 2, 1000});
  // Supported but force-disabled: no HDR.
  s.config->add_path({"\\\\.\\DISPLAY3", {{0, 0x1A2B}, 2, {0, 0x1A2B}, 3}, 1 | 8, 1000});
  ASSERT_TRUE(tools::list_displays(s.platform).ok());
  EXPECT_EQ(s.take(),
            "  7  Studio Display               3840x2160 px at (0, 0), 150 %, 2560x1440 pt, 60 Hz, primary, HDR off\n"
            "     \\\\.\\DISPLAY7 on Sim GPU (adapter 0, output 0)\n"
            "  2  Side                         1080x1920 px at (3840, 0), 100 %, 1080x1920 pt, 60 Hz, rotated, HDR on\n"
            "     \\\\.\\DISPLAY2 on Sim GPU (adapter 0, output 1)\n"
            "  3  Third                        800x600 px at (4920, 0), 100 %, 800x600 pt, 60 Hz\n"
            "     \\\\.\\DISPLAY3 on Sim GPU (adapter 0, output 2)\n");
}

TEST(HdrDisplay, SwitchesAndReportsTheNewState) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "Panel", 0, 0, 1920, 1080, true));
  // A cloned source: the first path in the configuration's order is the one switched.
  s.config->add_path({"\\\\.\\DISPLAY1", {{0, 0x1A2B}, 0, {0, 0x1A2B}, 4}, 1, 2500});
  s.config->add_path({"\\\\.\\DISPLAY1", {{0, 0x1A2B}, 0, {0, 0x1A2B}, 5}, 0, 1000});
  std::vector<std::string> on = {"1", "on"};
  auto before = s.clock.now();
  ASSERT_TRUE(tools::hdr_display(on, s.platform).ok());
  EXPECT_EQ(s.take(), "1 Panel: HDR on\n");
  EXPECT_GE(s.clock.now() - before, std::chrono::milliseconds(1500));
  std::vector<std::string> off = {"1", "off"};
  ASSERT_TRUE(tools::hdr_display(off, s.platform).ok());
  EXPECT_EQ(s.take(), "1 Panel: HDR off\n");

  s.config->answer_hdr(-5);
  auto refused = tools::hdr_display(on, s.platform);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the system did not switch HDR on on \\\\.\\DISPLAY1 (-5)");

  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"1"}, {"1", "ON"}, {"x", "on"}, {"-1", "on"}}) {
    auto r = tools::hdr_display(bad, s.platform);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "hdr-display ID on|off");
  }
  std::vector<std::string> unknown = {"4", "on"};
  EXPECT_EQ(tools::hdr_display(unknown, s.platform).error().text(), "no display 4");
}

TEST(HdrDisplay, AQueryThatFailsReadsAsUnknown) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "Panel", 0, 0, 1920, 1080, true));
  s.config->add_path({"\\\\.\\DISPLAY1", {{0, 1}, 0, {0, 1}, 0}, std::nullopt, std::nullopt});
  std::vector<std::string> on = {"1", "on"};
  ASSERT_TRUE(tools::hdr_display(on, s.platform).ok());
  // The switch answered yes, but the flags cannot be read back.
  EXPECT_EQ(s.take(), "1 Panel: HDR unknown\n");
  s.config->fail_queries(true);
  EXPECT_EQ(tools::hdr_display(on, s.platform).error().text(), "no display \\\\.\\DISPLAY1");
}

TEST(Encoders, ListsEncodersWithTheirAdapterAndEachAdaptersHardware) {
  SimPlatform s;
  s.encoders->add({.name = "Sim HEVC", .hardware = true, .adapter = vp::Luid{0, 0x1A2B}});
  s.encoders->add({.name = "Soft HEVC"});
  s.config->add_adapter({"Sim GPU", vp::Luid{0, 0x1A2B}});
  s.config->add_adapter({"Basic Render", vp::Luid{1, 0x10}});
  ASSERT_TRUE(tools::list_encoders(s.platform).ok());
  EXPECT_EQ(s.take(),
            "hardware Sim HEVC (adapter 0:00001a2b)\n"
            "software Soft HEVC\n"
            "adapter 0:00001a2b Sim GPU: Sim HEVC\n"
            "adapter 1:00000010 Basic Render: no hardware HEVC encoder\n");
  s.config->fail_adapters("no adapters");
  EXPECT_EQ(tools::list_encoders(s.platform).error().text(), "no adapters");
}

TEST(CaptureTest, EncodeSizes) {
  struct Case {
    int64_t w, h;
    uint32_t wanted;
    tools::EncodeSize size;
  } cases[] = {
      {3840, 2160, 1920, {1920, 1080}}, {3840, 2160, 8000, {4046, 2276}}, {1080, 1920, 1920, {1920, 3412}},
      {1920, 1080, 64, {64, 64}},       {1920, 0, 1920, {960, 4096}},
  };
  for (auto& c : cases)
    EXPECT_EQ(tools::capture_encode_size(c.w, c.h, c.wanted), c.size) << c.w << "x" << c.h << " " << c.wanted;
}

TEST(EncodeTest, WindowBitrates) {
  std::vector<tools::FrameRecord> r(100, tools::FrameRecord{1000, false, 1});
  EXPECT_DOUBLE_EQ(tools::window_kbps(r, 50, 0, 50), 400);
  // Clipped to the records; an empty or reversed window is 0.
  EXPECT_DOUBLE_EQ(tools::window_kbps(r, 50, 50, 1000), 400);
  EXPECT_DOUBLE_EQ(tools::window_kbps(r, 50, 600, 900), 0);
  EXPECT_DOUBLE_EQ(tools::window_kbps(r, 50, 60, 30), 0);
}

// An output file that takes nothing until the test reads it: a FIFO whose buffer is full, so
// the encoder thread, which writes every frame, stands still in its first write.
class StuckOutput {
 public:
  explicit StuckOutput(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int filler = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || filler < 0) return;
    (void)::fcntl(filler, F_SETPIPE_SZ, 4096);
    char byte = 'x';
    while (::write(filler, &byte, 1) == 1) filled_ += 1;
    ::close(filler);
  }
  ~StuckOutput() {
    drain();
    if (drainer_.joinable()) drainer_.join();
    if (reader_ >= 0) ::close(reader_);
  }
  bool ready() const { return reader_ >= 0 && filled_ > 0; }
  // Reads on, to the end (once the writer closed it), on a thread of its own.
  void drain() {
    if (draining_.exchange(true) || reader_ < 0) return;
    (void)::fcntl(reader_, F_SETFL, 0);
    drainer_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(reader_, buffer, sizeof buffer)) > 0;) read_.append(buffer, size_t(n));
    });
  }
  // What the writer wrote, after the test's own filling.
  std::string written() {
    if (drainer_.joinable()) drainer_.join();
    return read_.substr(std::min(read_.size(), filled_));
  }

 private:
  std::filesystem::path path_;
  int reader_ = -1;
  size_t filled_ = 0;
  std::atomic<bool> draining_{false};
  std::thread drainer_;
  std::string read_;
};

// The pictures go in at the asked rate from one start, also while the encoder cannot keep up:
// the feeding never waits for it, and what overtook a picture not yet taken is dropped.
TEST(EncodeTest, PicturesGoInAtTheRateWhileTheEncoderStandsStill) {
  using namespace std::chrono_literals;
  SimPlatform s;
  s.encoders->add({.name = "Soft HEVC"});
  varo::testkit::TempDir dir;
  StuckOutput output(dir / "out.hevc");
  ASSERT_TRUE(output.ready());
  const auto start = s.clock.now();
  std::vector<varo::Clock::duration> paced;  // the feeding's waits, up to the wait after the last
  bool after_last = false;
  s.platform.sleep = [&](varo::Clock::duration d) {
    // The first picture is in the encoder's hands before the second comes: from there on it
    // stands in the write of its frame.
    if (paced.empty()) {
      ASSERT_TRUE(varo::testkit::wait_until([&] {
        auto made = s.encoders->activated();
        return !made.empty() && !made[0]->record().inputs.empty();
      }));
    }
    // The wait after the last picture lets the writer go on; so does a feeding that is still
    // going a long while after its last picture was due (one that waits for the encoder).
    if (d == 500ms) after_last = true;
    if (after_last || s.clock.now() - start > 10s) output.drain();
    if (!after_last) paced.push_back(d);
    s.clock.advance(d);
  };
  const std::vector<std::string> words{"--out", (dir / "out.hevc").string(), "--frames", "20", "--fps", "50",
                                       "--size", "64x64"};
  // A feeding that waited on the stuck writer would never come back: after a minute the writer
  // is let go all the same, so that the test ends and fails.
  std::promise<void> finished;
  std::thread watchdog([&output, ended = finished.get_future()] {
    if (ended.wait_for(60s) == std::future_status::timeout) output.drain();
  });
  auto done = tools::encode_test(words, s.platform);
  finished.set_value();
  watchdog.join();
  output.drain();
  ASSERT_TRUE(done) << done.error().text();

  // Twenty pictures, one every 20 ms: 400 ms from the start to the last one's due time.
  EXPECT_EQ(paced.size(), 20u);
  varo::Clock::duration fed{};
  for (auto d : paced) fed += d;
  const double fed_ms = std::chrono::duration<double, std::milli>(fed).count();
  EXPECT_NEAR(fed_ms, 400.0, 0.001);

  // The encoder took the first picture, stood still in its write while the other nineteen came,
  // and then took the newest: the eighteen between were dropped, and the frames out say so.
  auto activated = s.encoders->activated();
  ASSERT_EQ(activated.size(), 1u);
  auto inputs = activated[0]->record().inputs;
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_TRUE(inputs[0].key_frame);
  EXPECT_FALSE(inputs[1].key_frame);
  std::string printed = s.take();
  EXPECT_NE(printed.find("frames out: 2 of 20; keyframes at [0]\n"), std::string::npos) << printed;
  // Every frame the encoder gave is in the file, each with its one picture unit.
  std::string file = output.written();
  size_t pictures = 0;
  for (size_t at = 0; (at = file.find(std::string("\0\0\0\1", 4), at)) != std::string::npos; at += 4) {
    if (at + 5 < file.size() && (file[at + 4] == 0x26 || file[at + 4] == 0x02) && file[at + 5] == 0x01) pictures += 1;
  }
  EXPECT_EQ(pictures, inputs.size());
}

TEST(Previews, PictureChangedCountsPixelsBeyondTheThreshold) {
  std::vector<uint8_t> a(300, 100);
  auto b = a;
  EXPECT_FALSE(toplevel::picture_changed(a, b));
  b[4] = 125;  // one pixel off by 25 in 100
  EXPECT_TRUE(toplevel::picture_changed(a, b));
  b[4] = 124;
  EXPECT_FALSE(toplevel::picture_changed(a, b));
  std::vector<uint8_t> big(3000, 0), big2 = big;
  for (int i = 0; i < 3; ++i) big2[i * 3] = 200;
  EXPECT_FALSE(toplevel::picture_changed(big, big2));
  big2[9] = 200;
  EXPECT_TRUE(toplevel::picture_changed(big, big2));
  EXPECT_TRUE(toplevel::picture_changed(a, std::vector<uint8_t>(303, 100)));
}

TEST(Previews, ElapsedIsZeroForAnInstantAhead) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_DOUBLE_EQ(toplevel::elapsed_ms(now + std::chrono::seconds(1), now), 0);
  EXPECT_DOUBLE_EQ(toplevel::elapsed_ms(now - std::chrono::milliseconds(1500), now), 1500);
}

TEST(Previews, EncodeJpegRefusesSizesJpegCannotHold) {
  std::vector<uint8_t> rgb(size_t(70000) * 3);
  auto r = toplevel::encode_jpeg(rgb, 70000, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().front(), "JPEG encoding failed");
}

// A service's host copies the screen the person at the PC sees: the copying thread goes to the
// desktop that takes input (the lock screen here) before it reads the picture.
TEST(Previews, TheDisplayCopyGoesToTheDesktopThatTakesInput) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "Panel", 0, 0, 640, 360, true));
  s.capture->set_desktop(vp::SimImage::solid(640, 360, 10, 20, 30));
  auto desktops = std::make_shared<vp::SimDesktops>();
  desktops->lock();
  desktop::process().follow_desktops(desktops);
  varo::ScopeGuard stop_following([] { desktop::process().follow_desktops(nullptr); });
  std::string attached;
  std::thread copier([&] {
    auto rgb = toplevel::copy_display(*s.capture, {0, 0, 640, 360}, 64, 36);
    EXPECT_TRUE(rgb.ok()) << rgb.error().text();
    attached = desktops->desktop_of(std::this_thread::get_id());
  });
  copier.join();
  EXPECT_EQ(attached, "Winlogon");
}

TEST(Light, Arguments) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "Panel", 0, 0, 64, 64, true));
  s.capture->set_desktop(vp::SimImage::solid(64, 64, 255, 255, 255));
  for (const auto& bad :
       std::vector<std::vector<std::string>>{{}, {"a"}, {"-1"}, {"1", "10"}, {"1", "10,x"}, {"1", ",10"}}) {
    auto r = light::run(bad, s.platform);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "light DISPLAY [X,Y ...]");
  }
  EXPECT_EQ(light::run(std::vector<std::string>{"2"}, s.platform).error().text(), "no display 2");
  ASSERT_TRUE(light::run(std::vector<std::string>{"+1", " 63 , 63 ", "64,0", "0,-1"}, s.platform).ok());
  EXPECT_EQ(s.take(),
            "1 Panel: HDR off, SDR white unknown\n"
            "desktop image: 64x64, 8-bit (SDR)\n"
            "(63, 63): 80 nits (red 80, green 80, blue 80)\n"
            "(64, 0): not on this display\n"
            "(0, -1): not on this display\n"
            "brightest: 80 nits at (0, 0)\n");
}

TEST(Light, AnHdrDisplayReadsScRgbAndItsWhiteLevel) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "HDR Panel", 100, 50, 64, 32, true));
  s.capture->allow_hdr(true);
  auto image = vp::SimImage::solid_hdr(64, 32, 1.0f, 1.0f, 1.0f);
  // One bright pixel of 12.5 (1000 nits) at (9, 5): the grid of every fourth pixel misses it,
  // so a second one sits on the grid at (8, 4).
  auto put = [&](uint32_t x, uint32_t y, uint16_t half) {
    for (int c = 0; c < 3; ++c) {
      image->bytes[(size_t(y) * 64 + x) * 8 + c * 2] = uint8_t(half & 0xff);
      image->bytes[(size_t(y) * 64 + x) * 8 + c * 2 + 1] = uint8_t(half >> 8);
    }
  };
  put(9, 5, 0x4A40);  // 12.5
  put(8, 4, 0x4A40);
  s.capture->set_desktop(image);
  s.config->add_path({"\\\\.\\DISPLAY1", {{0, 1}, 0, {0, 1}, 0}, 3, 2500});
  ASSERT_TRUE(light::run(std::vector<std::string>{"1", "109,55", "100,50"}, s.platform).ok());
  EXPECT_EQ(s.take(),
            "1 HDR Panel: HDR on, SDR white 200 nits\n"
            "desktop image: 64x32, FP16 (scRGB)\n"
            "(109, 55): 1000 nits (red 1000, green 1000, blue 1000)\n"
            "(100, 50): 80 nits (red 80, green 80, blue 80)\n"
            "brightest: 1000 nits at (108, 54)\n");
}

TEST(Light, HalfPrecisionDecoding) {
  struct Case {
    uint16_t half;
    float value;
  } cases[] = {{0x3C00, 1.0f}, {0x4A40, 12.5f}, {0x0001, 5.9604645e-8f}, {0x8000, -0.0f}, {0xC000, -2.0f},
               {0x7C00, INFINITY}, {0x7E00, INFINITY}, {0xFC01, -INFINITY}};
  for (auto& c : cases) EXPECT_FLOAT_EQ(light::half_to_float(c.half), c.value) << std::hex << c.half;
}

TEST(Light, NoDesktopImageWithinFiveSecondsOfTheClock) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "Panel", 0, 0, 64, 64, true));
  auto began = s.clock.now();
  auto r = light::run(std::vector<std::string>{"1"}, s.platform);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("no desktop image (nothing on the display changed in 5 s?): "))
      << r.error().text();
  auto waited = s.clock.now() - began;
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::milliseconds(5600));
}

TEST(Light, AllBlackReportsZeroAtTheTopLeft) {
  SimPlatform s;
  s.capture->add_output(output(0, "\\\\.\\DISPLAY1", "Panel", -64, 0, 64, 64, true));
  s.capture->set_desktop(vp::SimImage::solid(64, 64, 0, 0, 0));
  ASSERT_TRUE(light::run(std::vector<std::string>{"1"}, s.platform).ok());
  EXPECT_NE(s.take().find("brightest: 0 nits at (-64, 0)\n"), std::string::npos);
}

}  // namespace
}  // namespace varopane::host