// The window as a process of its own against the program's own host over its test pattern:
// Ctrl+C (SIGINT) and SIGTERM end it as its quit does, with a goodbye the host hears at once
// rather than after its idle time-out, and the paired host kept for the next start.
#include <gtest/gtest.h>

#include <csignal>

#include "pattern_host.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace varopane::client {
namespace {

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WindowSignals, CtrlCAndSigtermEndTheWindowWithAGoodbye) {
  testing_host::TestPatternHost host;
  ASSERT_TRUE(host.start()) << host.log();
  std::string why;
  auto x = varo::testkit::Xvfb::start(1000, 700, &why);
  ASSERT_TRUE(x) << why;
  varo::testkit::TempDir dir;
  constexpr const char* kBye = "session: client said bye (\"the client closed the session\")";
  for (int signal : {SIGINT, SIGTERM}) {
    const bool first = signal == SIGINT;
    std::vector<std::string> args = {VAROPANE_PROGRAM, "--state", (dir / "client").string(), "--loopback",
                                     "--window", "0,0,800x500"};
    // The first pairs through the host's link; the second connects to the host it kept.
    if (first) args.insert(args.end(), {"--link", host.link});
    else args.push_back("--connect");
    const auto out = dir / ("client-" + std::to_string(signal) + ".out");
    // The leak check is off for this process: Mesa's driver, unloaded when the window closes,
    // leaves caches that the check can then name by no library to suppress. The window's own
    // code is leak-checked in this program's other tests, which run it in-process.
    varo::testkit::Child client(args, out, {"NO_COLOR=1", "DISPLAY=" + x->display(), "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(varo::testkit::wait_until(
        [&] { return varo::testkit::read_file(out).find("first picture shown") != std::string::npos || !client.running(); },
        std::chrono::seconds(90)))
        << varo::testkit::read_file(out);
    ASSERT_TRUE(client.running()) << varo::testkit::read_file(out);
    const size_t byes = count_of(host.log(), kBye);
    ASSERT_EQ(::kill(client.pid(), signal), 0);
    auto status = client.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running after signal " << signal;
    EXPECT_EQ(*status, 0) << varo::testkit::read_file(out);
    const std::string said = first ? "Ctrl+C (SIGINT): the window ends" : "SIGTERM: the window ends";
    EXPECT_NE(varo::testkit::read_file(out).find(said), std::string::npos) << varo::testkit::read_file(out);
    // The host hears the goodbye; its idle time-out (20 s) would say "timed_out" instead.
    EXPECT_TRUE(varo::testkit::wait_until([&] { return count_of(host.log(), kBye) > byes; }, std::chrono::seconds(10)))
        << host.log();
  }
  EXPECT_EQ(count_of(host.log(), "closed (timed_out)"), 0u) << host.log();
}

}  // namespace
}  // namespace varopane::client
