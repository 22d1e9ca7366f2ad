// A key's whole road in two processes: the client's translator turns key presses into "key"
// messages and a typed text into a "text" message, its session sends them over a QUIC link on
// loopback, the host process's session hands them to its injector, XTest injects them into a
// private Xvfb, and a window of this test reads them back.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <stdlib.h>

#include <cstdio>

#include "stream_pair.h"
#include "testkit/x11_recorder.h"
#include "testkit/xvfb.h"
#include "client/book/input.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using Kind = varo::testkit::XInputEvent::Kind;
using varo::testkit::X11Recorder;

TEST(InputRoad, KeysAndTextFromTheClientReachTheHostsDesktop) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(1280, 720, &why);
  ASSERT_TRUE(x) << why;
  ::setenv("DISPLAY", x->display().c_str(), 1);  // the host's injector opens $DISPLAY
  test::PairSetup setup;  // before any thread of this process
  RunOptions options = test::pattern_host("input host", InputMode::inject);
  varo::testkit::Forked host([&](int fd) { test::run_host_process(fd, setup, options); });

  auto recorder = X11Recorder::open(x->display(), &why);
  ASSERT_TRUE(recorder) << why;
  test::StreamClient client;
  auto hello = test::stream_hello(320, 180);
  hello.features.push_back("hostKeys");
  ASSERT_TRUE(client.connect(setup, hello));
  EXPECT_EQ(host.line(), "started");
  ASSERT_TRUE(client.wait([](auto& f) { return f.welcome.has_value(); }));

  varopane::client::book::input::InputTranslator translator(varopane::client::book::KeyMapping::Position);
  translator.configure(varopane::client::book::input::HostCaps::from_welcome(*client.figures().welcome));
  auto press = [&](varopane::client::book::input::Usage usage, bool down) {
    for (const auto& e : translator.key_event(usage, down).events)
      client.session().send(varoproto::ControlMessage::make<varoproto::Kind::Key>(e));
  };
  struct Step {
    varopane::client::book::input::Usage usage;
    bool down;
    Kind kind;
    uint64_t keysym;
  } steps[] = {
      {varopane::client::book::input::kLeftShift, true, Kind::key_down, XK_Shift_L},
      {4, true, Kind::key_down, XK_a},  // the first column: the keysym without Shift
      {4, false, Kind::key_up, XK_a},
      {varopane::client::book::input::kLeftShift, false, Kind::key_up, XK_Shift_L},
      {40, true, Kind::key_down, XK_Return},
      {40, false, Kind::key_up, XK_Return},
  };
  for (const Step& s : steps) {
    const auto sent = std::chrono::steady_clock::now();
    press(s.usage, s.down);
    auto got = recorder->take(1, 10s);
    ASSERT_EQ(got.size(), 1u) << "usage " << s.usage;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    std::printf("key usage %u %s: %.2f ms from the client's send to the X client\n", unsigned(s.usage),
                s.down ? "down" : "up", ms);
    EXPECT_EQ(got[0].kind, s.kind) << "usage " << s.usage;
    EXPECT_EQ(got[0].keysym, s.keysym) << "usage " << s.usage;
  }

  const std::string text = "h\xc3\xa9llo\tw\xc3\xb6rld\xf0\x9f\x98\x80\n";
  client.session().send(varoproto::ControlMessage::make<varoproto::Kind::Text>({text}));
  auto typed = recorder->take(2 * 13, 10s);
  EXPECT_EQ(X11Recorder::text_of(typed), text);

  client.session().close();
  ASSERT_TRUE(client.wait([](auto& f) { return f.ended.has_value(); }));
  EXPECT_EQ(host.wait(), 0);
  client.stop();
}

}  // namespace
}  // namespace varopane::host