// The service's host shows a client the console session's screen: under the test's own systemd
// (the test runs inside it), two X servers of different sizes are the screens of sessions 1 and
// 2; a paired client connected to the service's host sees the first, and after the console
// passes to session 2, the second.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "client/session/client_session.h"
#include "host/setup/paired.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "testkit/systemd.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace varopane::program {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;
namespace {

namespace fs = std::filesystem;
namespace service = varoplatform::service;
using namespace std::chrono_literals;
using varo::testkit::Device;
using varo::testkit::next_event;
using varo::testkit::read_file;
using varo::testkit::ScopedEnv;
using varo::testkit::small_hello;
using varo::testkit::wait_until;

TEST(ServiceHost, ShowsAClientTheConsoleSessionsScreen) {
  std::unique_ptr<varo::testkit::Xvfb> first, second;
  if (!varo::testkit::inside_systemd()) {
    std::string why;
    first = varo::testkit::Xvfb::start(640, 480, &why);
    second = first ? varo::testkit::Xvfb::start(800, 600, &why) : nullptr;
    if (!second) GTEST_SKIP() << "no X server: " << why;
  }
  VARO_TEST_INSIDE_SYSTEMD({}, {"VARO_TEST_SCREENS=" + first->display() + " " + second->display()});
  std::istringstream screens(std::getenv("VARO_TEST_SCREENS"));
  std::string a, b;
  screens >> a >> b;

  varo::testkit::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directories(dir / "machine");
  ScopedEnv machine_env("VAROPANE_MACHINE_DIR", (dir / "machine").string());
  ScopedEnv program_env("VAROPANE_PROGRAM_DIR", (dir / "program").string());
  ScopedEnv run_env("VAROPANE_RUN_DIR", (dir / "run").string());
  auto set_console = [&](int session) {
    std::ofstream(dir / "machine" / "sessions.json")
        << "{\"console\": " << session << ", \"signed_in\": [{\"session\": 1, \"uid\": 65534, \"logon\": 7, "
        << "\"display\": \"" << a << "\"}, {\"session\": 2, \"uid\": 65534, \"logon\": 8, \"display\": \"" << b
        << "\"}]}";
  };
  set_console(1);
  ASSERT_EQ(varo::testkit::run_command("systemctl set-environment VAROPANE_MACHINE_DIR=" + (dir / "machine").string() +
                                       " VAROPANE_PROGRAM_DIR=" + (dir / "program").string() +
                                       " VAROPANE_RUN_DIR=" + (dir / "run").string() + " VARO_LOG=varopane=info")
                .code,
            0);
  varo::testkit::SignalService signal({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(signal.started());

  // The service's identity made beforehand, with the laptop paired to it.
  auto state = varoplatform::paths::machine_state_dir("host");
  ASSERT_TRUE(state) << state.error().text();
  auto identity = varoplatform::paths::load_identity(*state);
  ASSERT_TRUE(identity) << identity.error().text();
  const std::string host_id = identity->device_id().hex();
  Device laptop("Laptop");
  ASSERT_TRUE(save_paired(state->path, {{laptop.identity.device_id().hex(), "Laptop", 1}}));
  ASSERT_TRUE(service::install(service::command_line(VAROPANE_PROGRAM, {"service", "--service", signal.url(), "--source",
                                                                         "display", "--input", "dry-run", "--no-tray"}))
                  .ok());
  auto log = [&] { return read_file(state->path / "host.log"); };
  varo::log::Capture client_log;

  // What a new session streams: its source and the size of the desktop it shows.
  auto screen_size = [&](std::vector<std::shared_ptr<varopane::client::session::ClientSession>>& keep) -> std::string {
    auto link = laptop.connect_paired(signal.url(), host_id);
    if (!link) return "no link";
    auto started = varopane::client::session::ClientSession::start(laptop.rt.executor(), link, small_hello("Laptop"));
    if (!started) return "no session";
    // The welcome describes the stream the session starts with.
    auto welcome = next_event<varopane::client::session::SessionEvent::Welcome>(started->events);
    // A picture of it too: the host captures that screen.
    auto frame = next_event<varopane::client::session::SessionEvent::Frame>(started->events);
    keep.push_back(started->session);
    if (!welcome) return "no welcome";
    if (!frame) return "no picture";
    const auto& d = welcome->welcome.stream;
    return d.source + " " + std::to_string(int(d.desktopWidth)) + "x" + std::to_string(int(d.desktopHeight));
  };
  std::vector<std::shared_ptr<varopane::client::session::ClientSession>> sessions;
  // The host started for that session has its room at the signalling service.
  auto online = [&](int session) {
    const std::string started = "service: started the host in session " + std::to_string(session);
    return wait_until([&] {
      const std::string text = log();
      const auto at = text.find(started);
      return at != std::string::npos && text.find("status: service connected", at) != std::string::npos;
    }, 90s);
  };
  ASSERT_TRUE(online(1)) << log();
  EXPECT_EQ(screen_size(sessions), "display 640x480") << log();

  // The console passes to session 2: the host there has the second screen.
  set_console(2);
  ASSERT_TRUE(wait_until([&] { return log().find("service: started the host in session 2") != std::string::npos; }, 30s))
      << log();
  ASSERT_TRUE(online(2)) << log();
  EXPECT_EQ(screen_size(sessions), "display 800x600") << log();

  // The client ends its sessions (the first one's host is gone already), then the service goes.
  for (auto& session : sessions) session->close();
  EXPECT_TRUE(varo::testkit::links_released(client_log, 2));
  sessions.clear();
  EXPECT_TRUE(service::remove().ok());
}

}  // namespace
}  // namespace varopane::program
