// The host session's rules that need no link: stream size, frame rate and bitrate, the cut and
// climb of the bitrate on a virtual clock, the lock watch, the control pipe's record, and the
// wake address read from a network namespace the test makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "fake_neighbours.h"
#include "host/session/session.h"
#include "testkit/fork.h"
#include "testkit/netns.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;

HostDisplay display_of(int32_t w, int32_t h, uint32_t hz = 60) {
  HostDisplay d;
  d.id = 1;
  d.right = w;
  d.bottom = h;
  d.refresh_hz = hz;
  d.primary = true;
  return d;
}

TEST(SessionRules, StreamSize) {
  RunOptions display;
  RunOptions pattern;
  pattern.source = CaptureSource::test_pattern;
  struct Case {
    const RunOptions* options;
    int64_t vw, vh;
    HostDisplay display;
    bool saver;
    std::optional<varoproto::Region> region;
    std::optional<double> scale;
    session::Size want;
  };
  const auto d1080 = display_of(1920, 1080);
  const Case cases[] = {
      {&display, 1920, 1080, display_of(2560, 1440), false, {}, {}, {1920, 1080}},
      {&display, 1920, 1080, display_of(2560, 1440), true, {}, {}, {1280, 720}},
      {&display, 3840, 2160, d1080, false, {}, {}, {1920, 1080}},
      {&display, 2000, 2000, d1080, false, {}, {}, {1920, 1080}},
      {&display, 1000, 1000, d1080, false, {}, {}, {1000, 562}},
      {&display, 100, 50, d1080, false, {}, {}, {100, 64}},
      {&display, 1920, 1080, d1080, false, {}, 0.5, {960, 540}},
      {&display, 1920, 1080, d1080, false, varoproto::Region{0, 0, 0.5, 0.5}, {}, {960, 540}},
      {&display, 1280, 720, d1080, true, {}, {}, {960, 540}},
      {&display, 5120, 2880, display_of(5120, 2880), false, {}, {}, {4046, 2276}},
      {&pattern, 7680, 4320, d1080, false, {}, {}, {4046, 2276}},
      {&pattern, 2560, 1440, d1080, true, {}, {}, {1920, 1080}},
  };
  for (auto& c : cases)
    EXPECT_EQ(session::stream_size(*c.options, c.vw, c.vh, c.display, c.saver, c.region, c.scale), c.want)
        << c.vw << "x" << c.vh << " saver " << c.saver;
}

// Positions are fractions of the picture sent; with a region the injector gets the same point
// as a fraction of the display, and the pointer's area is the region's rectangle.
TEST(SessionRules, RegionMapsPictureFractionsOntoTheDisplay) {
  std::optional<varoproto::Region> quarter = varoproto::Region{0.5, 0.25, 0.5, 0.5};
  struct Case {
    uint16_t x, y;
    std::optional<varoproto::Region> region;
    std::pair<uint16_t, uint16_t> want;
  };
  const Case cases[] = {
      {0, 0, std::nullopt, {0, 0}},
      {65535, 32768, std::nullopt, {65535, 32768}},
      {0, 0, quarter, {32768, 16384}},
      {65535, 65535, quarter, {65535, 49151}},
      {32768, 32768, quarter, {49152, 32768}},
  };
  for (auto& c : cases) EXPECT_EQ(session::picture_to_display(c.x, c.y, c.region), c.want) << c.x << "," << c.y;
  auto d = display_of(1920, 1080);
  d.left = 100;
  d.right = 2020;
  EXPECT_EQ(session::captured_area(d, std::nullopt), (session::Area{100, 0, 2020, 1080, 1.0}));
  EXPECT_EQ(session::captured_area(d, quarter), (session::Area{1060, 270, 2020, 810, 1.0}));
}

TEST(SessionRules, StartingAndBuildBitrates) {
  EXPECT_EQ(session::starting_bitrate(60, 40'000'000), 4'423'680);
  EXPECT_EQ(session::starting_bitrate(10, 40'000'000), 1'000'000);
  EXPECT_EQ(session::starting_bitrate(240, 40'000'000), 17'694'720);
  EXPECT_EQ(session::starting_bitrate(60, 2'000'000), 2'000'000);

  struct Case {
    uint64_t w, h, fps;
    bool saver;
    std::optional<uint64_t> request;
    int64_t want;
  };
  const Case cases[] = {
      {1920, 1080, 60, false, {}, 9'953'280},
      {3840, 2160, 60, false, {}, 39'813'120},
      {1280, 720, 30, true, {}, 829'440},
      {1920, 1080, 60, false, 150'000'000, 100'000'000},  // held at the ceiling
      {1920, 1080, 60, true, 150'000'000, 3'732'480},      // the data saver ignores requests
  };
  for (auto& c : cases) {
    SessionState st;
    st.bitrate_request = c.request;
    session::apply_build_bitrate(st, c.w, c.h, c.fps, c.saver);
    EXPECT_EQ(st.target, c.want) << c.w << "x" << c.h;
    EXPECT_EQ(st.bitrate, c.want);
  }
  // A cut bitrate keeps its share of the target across a rebuild.
  SessionState st;
  st.target = 10'000'000;
  st.bitrate = 7'000'000;
  session::apply_build_bitrate(st, 1920, 1080, 60, false);
  EXPECT_EQ(st.bitrate, 6'967'296);
  EXPECT_EQ(st.target, 9'953'280);
}

TEST(SessionRules, RefusalsCutAndQuietSecondsRaise) {
  SessionState st;
  st.target = 10'000'000;
  st.bitrate = 10'000'000;
  // Refusals at 100.0, 100.4 and 101.0 s: the second is within 0.5 s of the first.
  EXPECT_TRUE(session::cut_bitrate(st, 100.0));
  EXPECT_EQ(st.bitrate, 7'000'000);
  EXPECT_FALSE(session::cut_bitrate(st, 100.4));
  EXPECT_EQ(st.last_refusal, 100.4);
  EXPECT_TRUE(session::cut_bitrate(st, 101.0));
  EXPECT_EQ(st.bitrate, 4'900'000);

  st.bitrate = 7'000'000;
  st.last_refusal = 100.0;
  EXPECT_FALSE(session::raise_bitrate(st, 103.0)) << "not within 3 s of a refusal";
  std::vector<int64_t> series;
  for (double t = 103.5; t < 112; t += 0.5)
    if (session::raise_bitrate(st, t)) series.push_back(st.bitrate);
  EXPECT_EQ(series, (std::vector<int64_t>{7'560'001, 8'164'802, 8'817'987, 9'523'426, 10'000'000}));

  // The floor and a client's own bitrate bound a cut.
  SessionState low;
  low.bitrate = 1'200'000;
  session::cut_bitrate(low, 50);
  EXPECT_EQ(low.bitrate, 1'000'000);
  low.bitrate = 1'200'000;
  low.client_bitrate = 500'000;
  session::cut_bitrate(low, 60);
  EXPECT_EQ(low.bitrate, 840'000);
  SessionState floor;
  floor.bitrate = 1'000'000;
  EXPECT_FALSE(session::cut_bitrate(floor, 10)) << "a refusal at the floor changes nothing";
}

// A display switch's report: the pointer moves counted while it is timed (a gap counts only
// between moves less than 250 ms apart, from the switch's start at the earliest), the gap still
// open at the report, and times after the report counting as 0.
TEST(SessionRules, DisplaySwitchReport) {
  const varo::Clock::time_point t0{std::chrono::seconds(100)};
  const std::array<double, 8> stages{3, 10, 20, 1, 40, 15, 5, 8};
  auto armed = [&](std::optional<varo::Clock::time_point> last_move) {
    SwitchTiming t;
    t.started = t0;
    t.display = 2;
    t.stage_ms = stages;
    t.first_frame = t0 + 100ms;
    t.last_move = last_move;
    return t;
  };
  const std::string head =
      "session: switch to display 2 took 250 ms (displays 3, old capture 10, old encoder 20, gpu 1, encoder 40, "
      "capture 15 [device 5, duplication 8], first frame 150); ";
  struct Case {
    const char* what;
    std::optional<varo::Clock::duration> last_move;  // from t0, at the start
    std::vector<varo::Clock::duration> moves;        // from t0
    std::string pointer;
  };
  const std::vector<Case> cases{
      {"no moves, the pointer long still", -2s, {}, "no pointer moves meanwhile"},
      {"moves; 250 ms or more apart is no gap, nor is a move stamped after the last", -100ms,
       {50ms, 60ms, 400ms, 240ms},
       "4 pointer moves handled meanwhile, longest gap 50 ms"},
      {"the last move's gap is still open at the report", std::nullopt, {10ms, 60ms},
       "2 pointer moves handled meanwhile, longest gap 190 ms"},
      {"a move as the switch began: an open gap without counted moves", 5ms, {},
       "0 pointer moves handled meanwhile, longest gap 245 ms"},
      {"the first move counts from the switch's start, not the move before it", -200ms, {40ms, 200ms},
       "2 pointer moves handled meanwhile, longest gap 160 ms"},
  };
  for (auto& c : cases) {
    SwitchTiming t = armed(c.last_move ? std::optional(t0 + *c.last_move) : std::nullopt);
    for (auto m : c.moves) session::count_pointer_move(t, t0 + m);
    EXPECT_EQ(session::switch_report(t, t0 + 250ms), head + c.pointer) << c.what;
  }

  // Not timed: a move changes nothing. A first frame after the report's time counts as 0.
  SwitchTiming idle;
  session::count_pointer_move(idle, t0);
  EXPECT_EQ(idle.moves, 0u);
  EXPECT_FALSE(idle.last_move);
  SwitchTiming late = armed(std::nullopt);
  late.first_frame = t0 + 300ms;
  EXPECT_NE(session::switch_report(late, t0 + 250ms).find("first frame 0);"), std::string::npos);

  // The record is reported once, and only once its stream is in place.
  HostSession s;
  session::note_switch_stage(s, SwitchStage::gpu, 7);
  EXPECT_EQ(s.switch_timing.stage_ms[size_t(SwitchStage::gpu)], 0) << "nothing is written while not timed";
  session::start_switch_timing(s, 2, t0, 3);
  session::note_switch_stage(s, SwitchStage::old_capture, 4, true);
  session::note_switch_stage(s, SwitchStage::old_capture, 5, true);
  EXPECT_FALSE(session::take_switch_report(s)) << "no first frame yet";
  s.switch_timing.first_frame = t0 + 100ms;
  auto taken = session::take_switch_report(s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->stage_ms[size_t(SwitchStage::displays)], 3);
  EXPECT_EQ(taken->stage_ms[size_t(SwitchStage::old_capture)], 9);
  EXPECT_FALSE(session::take_switch_report(s));
}

TEST(SessionRules, LockWatchGivesUpForNewerTicketsAndLiveSessions) {
  struct Case {
    bool newer_ticket;
    bool live;
    bool dry_run;
    bool locks;
    std::string line;
  };
  const Case cases[] = {
      {false, false, false, true, ""},
      {true, false, false, false, ""},
      {false, true, false, false, "privacy: a new session began: this PC is not locked until the last session ends"},
      {false, false, true, false,
       "privacy: the session ended; this PC would be locked now (not with --input dry-run)"},
  };
  for (auto& c : cases) {
    varo::log::Capture log;
    test::FakeServices services;
    privacy::Marks marks;
    varo::VirtualClock clock;
    marks.lock_owed = true;
    marks.lock_ticket = 1;
    std::thread watch([&] { privacy::lock_watch(1, c.dry_run, marks, services, clock); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (c.newer_ticket) marks.lock_ticket = 2;
    if (c.live) marks.live_sessions = 1;
    clock.advance(1499ms);
    EXPECT_EQ(services.journal.count("lock pc"), 0u);
    clock.advance(1ms);
    watch.join();
    EXPECT_EQ(services.journal.count("lock pc"), c.locks ? 1u : 0u);
    if (!c.line.empty()) EXPECT_TRUE(log.has(c.line)) << c.line;
    EXPECT_EQ(marks.lock_owed.load(), !(c.locks || c.dry_run));
  }
}

TEST(SessionRules, SessionInfoJson) {
  SessionInfo info;
  info.client_name = "laptop";
  info.path = "loopback";
  info.rtt_ms = 4294967295u;
  EXPECT_EQ(to_json(info), R"({"client_name":"laptop","path":"loopback","paused":false,"rtt_ms":4294967295})");
  info.stream = StreamInfo{1920, 1080, "display", 3, 9953280, 59.5, 8000};
  info.client_fps = 60;
  // Members in the record's order, as the pipe's readers show them.
  EXPECT_EQ(to_json(info),
            R"({"client_name":"laptop","path":"loopback","paused":false,"stream":{"width":1920,"height":1080,)"
            R"("source":"display","display":3,"bitrate":9953280,"fps":59.5,"kbps":8000.0},"rtt_ms":4294967295,)"
            R"("client_fps":60.0})");
}

// Two adapters with a default route each, of the same metric: the first one's address wins; a
// lower metric on the second moves the choice there.
TEST(SessionRules, WakeAddressFromTheDefaultRoute) {
  std::string why;
  ASSERT_TRUE(varo::testkit::NetNamespaces::available(&why)) << why;
  struct Case {
    int metric_a, metric_b;
    std::string mac;
  };
  const Case cases[] = {{25, 25, "02:00:00:00:00:0a"}, {35, 25, "02:00:00:00:00:0b"}};
  for (auto& c : cases) {
    varo::testkit::NetNamespaces ns({"wake", "peer"});
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_TRUE(ns.link(0, "eth0", 1, "p0"));
    ASSERT_TRUE(ns.link(0, "eth1", 1, "p1"));
    ASSERT_TRUE(ns.ip(0, "link set eth0 address 02:00:00:00:00:0a"));
    ASSERT_TRUE(ns.ip(0, "link set eth1 address 02:00:00:00:00:0b"));
    ASSERT_TRUE(ns.ip(0, "addr add 10.1.0.2/24 dev eth0"));
    ASSERT_TRUE(ns.ip(0, "addr add 10.2.0.2/24 dev eth1"));
    ASSERT_TRUE(ns.ip(1, "addr add 10.1.0.1/24 dev p0"));
    ASSERT_TRUE(ns.ip(1, "addr add 10.2.0.1/24 dev p1"));
    ASSERT_TRUE(ns.ip(0, "route add default via 10.1.0.1 dev eth0 metric " + std::to_string(c.metric_a)));
    ASSERT_TRUE(ns.ip(0, "route append default via 10.2.0.1 dev eth1 metric " + std::to_string(c.metric_b))) << ns.error();
    auto name = ns.name(0);
    varo::testkit::Forked child([&](int fd) {
      int nsfd = open(("/var/run/netns/" + name).c_str(), O_RDONLY);
      // The namespace's own /sys view, as `ip netns exec` makes it.
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0 || unshare(CLONE_NEWNS) != 0 ||
          mount("", "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0 || umount2("/sys", MNT_DETACH) != 0 ||
          mount(name.c_str(), "/sys", "sysfs", 0, nullptr) != 0)
        return varo::testkit::say(fd, "no namespace");
      auto info = session::wake_info();
      if (!info) return varo::testkit::say(fd, "none");
      varo::testkit::say(fd, info->mac + " " + info->ipv4.value_or("-"));
    });
    auto line = child.line();
    std::string ip = c.mac.ends_with("a") ? "10.1.0.2" : "10.2.0.2";
    EXPECT_EQ(line, c.mac + " " + ip);
  }
}

}  // namespace
}  // namespace varopane::host