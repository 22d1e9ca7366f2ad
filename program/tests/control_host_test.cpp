// The control pipe of a real host process on loopback: a local program pairs a device, watches
// its session, ends it, changes the privacy settings, forgets the device, and ends or restarts
// the host, each through one command and its reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "host/control/ask_host.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "link/roles/pairing.h"

namespace varopane::program {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using varo::testkit::Device;
using varo::testkit::HostRun;
using varo::testkit::links_released;
using varo::testkit::next_event;
using varo::testkit::read_file;
using varo::testkit::ScopedEnv;
using varo::testkit::SignalService;
using varo::testkit::small_hello;
using varo::testkit::wait_until;

varo::Result<control::Reply> ask(const HostRun& host, const control::Command& command) {
  auto answer = hosting::ask_host(host.pipe_name(), command);
  if (!answer) return std::move(answer).error();
  return std::move(answer->reply);
}

// The first snapshot for which `want` holds, asking every 100 ms.
std::optional<control::Snapshot> state_when(const HostRun& host,
                                            const std::function<bool(const control::Snapshot&)>& want,
                                            std::chrono::milliseconds limit = 20s) {
  std::optional<control::Snapshot> found;
  wait_until(
      [&] {
        auto r = ask(host, control::command::State{});
        if (r && want(r->state)) found = r->state;
        return found.has_value();
      },
      limit);
  return found;
}

// A host process connected to a signalling service of the test's own, and this process's
// VAROPANE_RUN_DIR on the host's, where the control commands find its pipe.
class HostPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    host_.emplace(service_.url(), std::vector<std::string>{});
    run_dir_.emplace("VAROPANE_RUN_DIR", host_->run_dir.string());
    ASSERT_TRUE(host_->logged("status: service connected")) << host_->log();
  }

  SignalService service_{{varo::testkit::signal_service_binary()}};
  std::optional<HostRun> host_;
  std::optional<ScopedEnv> run_dir_;
};

TEST_F(HostPipe, PairsWatchesDisconnectsSetsForgetsAndQuits) {
  varo::log::Capture client_log;
  HostRun& host = *host_;

  auto first = state_when(host, [](const control::Snapshot& s) { return s.pairing_open; });
  ASSERT_TRUE(first) << host.log();
  EXPECT_EQ(first->device_id, host.host_id());
  EXPECT_EQ(first->source, "test-pattern");
  EXPECT_EQ(first->input, "dry-run");
  EXPECT_TRUE(first->may_manage);
  EXPECT_TRUE(first->service_connected);
  EXPECT_TRUE(first->pairing_link) << "the link the host opened at its start";
  EXPECT_FALSE(first->log.empty());

  // A new pairing window from the pipe: its link is in the reply.
  auto begun = ask(host, control::command::BeginPairing{});
  ASSERT_TRUE(begun) << begun.error().text();
  ASSERT_TRUE(begun->state.pairing_link);
  EXPECT_NE(begun->state.pairing_link, first->pairing_link);
  auto link = varolink::pairing::parse_link(*begun->state.pairing_link);
  ASSERT_TRUE(link) << *begun->state.pairing_link;
  EXPECT_TRUE(host.logged("pairing opened from the tray"));

  // A device asks to pair: the pipe shows its request with the code both sides show.
  Device laptop("Laptop");
  std::shared_ptr<varolink::LinkSession> pairing;
  // Joined however the test ends, so a failed check below reports instead of aborting.
  std::jthread asking([&] { pairing = laptop.connect(varolink::dial::pairing_options(*link, laptop.secret(), "Laptop")); });
  auto code = varolink::dial::pair_code_for_link(*begun->state.pairing_link, laptop.secret());
  ASSERT_TRUE(code);
  std::string laptop_id = laptop.identity.device_id().hex();
  auto asked = state_when(host, [](const control::Snapshot& s) { return s.request.has_value(); });
  ASSERT_TRUE(asked) << host.log();
  EXPECT_EQ(asked->request->device_id, laptop_id);
  EXPECT_EQ(asked->request->name, "Laptop");
  EXPECT_EQ(asked->request->code, *code);
  EXPECT_LE(asked->request->seconds_left, 60u);

  auto approved = ask(host, control::command::Approve{laptop_id});
  ASSERT_TRUE(approved) << approved.error().text() << "\n" << host.log();
  EXPECT_FALSE(approved->error);
  EXPECT_FALSE(approved->state.request);
  asking.join();
  ASSERT_TRUE(pairing) << host.log();
  pairing->close(varolink::CloseCode::ClosedByPeer, "paired");
  auto paired = state_when(host, [](const control::Snapshot& s) { return s.paired.size() == 1; });
  ASSERT_TRUE(paired) << host.log();
  EXPECT_EQ(paired->paired[0].device_id, laptop_id);
  EXPECT_TRUE(paired->paired[0].paired_at);
  EXPECT_EQ(load_paired(host.folder).size(), 1u);

  // A session: the snapshot shows it; disconnect ends it with the host's goodbye.
  auto session = laptop.connect_paired(service_.url(), host.host_id());
  ASSERT_TRUE(session);
  auto started = varopane::client::session::ClientSession::start(laptop.rt.executor(), session, small_hello("Laptop"));
  ASSERT_TRUE(started);
  ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Welcome>(started->events));
  auto watched = state_when(host, [](const control::Snapshot& s) { return s.session.has_value(); });
  ASSERT_TRUE(watched) << host.log();
  EXPECT_EQ(watched->session->client_name, "Laptop");
  EXPECT_EQ(watched->session->path, "loopback");
  auto cut = ask(host, control::command::Disconnect{});
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_FALSE(cut->error);
  auto bye = next_event<varopane::client::session::SessionEvent::Bye>(started->events, nullptr, 10s);
  ASSERT_TRUE(bye) << host.log();
  EXPECT_EQ(bye->reason, "disconnected at the host");
  EXPECT_TRUE(host.logged("disconnected from the tray: Laptop"));

  // The privacy settings are in force and kept in settings.json.
  auto set = ask(host, control::command::ChangeSettings{{true, true, 20}});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_FALSE(set->error) << *set->error;
  EXPECT_EQ(set->state.settings, (control::Settings{true, true, 20}));
  EXPECT_EQ(read_file(host.folder / "settings.json"),
            "{\n  \"cover_screens\": true,\n  \"lock_when_ended\": true,\n  \"idle_minutes\": 20\n}");

  // Forget: gone in this reply, and from paired.json soon after.
  auto forgot = ask(host, control::command::Forget{laptop_id});
  ASSERT_TRUE(forgot) << forgot.error().text();
  EXPECT_TRUE(forgot->state.paired.empty());
  EXPECT_TRUE(wait_until([&] { return load_paired(host.folder).empty(); })) << host.log();
  EXPECT_TRUE(host.logged("forgot a paired device from the tray: 0 now"));

  // Quit: the host ends as it does for Ctrl+C, with success.
  auto quit = ask(host, control::command::Quit{});
  ASSERT_TRUE(quit) << quit.error().text();
  auto status = host.child->wait(20s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
  EXPECT_THAT(host.log(), HasSubstr("asked to end from the tray"));
  auto gone = hosting::ask_host(host.pipe_name(), control::command::State{});
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), testing::StartsWith("the Varo Pane host is not running: "));
  EXPECT_TRUE(links_released(client_log, 2));
}

// `privacy` as people type it, against a host of theirs that runs: the choices in one column,
// "never" for no idle limit, bad values refused before anything is sent, and the note that this
// system cannot leave a window out of the picture when covers are on.
TEST_F(HostPipe, ThePrivacyCommandShowsAndChangesTheHostsChoices) {
  HostRun& host = *host_;
  auto privacy = [&](const std::string& words) {
    return varo::testkit::run_command("VAROPANE_RUN_DIR=" + host.run_dir.string() + " ASAN_OPTIONS=detect_leaks=0 " +
                                      varo::testkit::program + " privacy --state " + host.folder.string() + " " + words);
  };
  const std::string cover = "Cover the screens while a client is connected: ";
  const std::string lock = "Lock this PC when a session ends:              ";
  const std::string idle = "End a session after idle minutes:              ";
  const std::string note = "(This system cannot leave a window out of the picture, so the screens are not covered.)\n";
  struct Case {
    std::string words;
    int code;
    std::string output;
  } cases[] = {
      {"", 0, cover + "off\n" + lock + "off\n" + idle + "never\n"},
      // An option that is the last word is no change: the choices as they are.
      {"--cover-screens", 0,
       "varopane privacy: ignoring --cover-screens, which has no value after it\n" + cover + "off\n" + lock + "off\n" +
           idle + "never\n"},
      {"--cover-screens yes", 1, "Error: --cover-screens is on or off, not yes\n"},
      {"--lock-when-ended On", 1, "Error: --lock-when-ended is on or off, not On\n"},
      {"--idle-minutes 1441", 1, "Error: --idle-minutes is at most 1440 (a day)\n"},
      {"--idle-minutes soon", 1,
       "Error: --idle-minutes is a number of minutes (0: never), not soon\n\nCaused by:\n    invalid digit found in "
       "string\n"},
      // Nothing of the refused lines reached the host.
      {"", 0, cover + "off\n" + lock + "off\n" + idle + "never\n"},
      {"--idle-minutes 1440 --lock-when-ended on", 0, cover + "off\n" + lock + "on\n" + idle + "1440\n"},
      {"--cover-screens on --idle-minutes 0", 0, note + cover + "on\n" + lock + "on\n" + idle + "never\n"},
      {"", 0, cover + "on\n" + lock + "on\n" + idle + "never\n"},
  };
  for (const auto& c : cases) {
    auto r = privacy(c.words);
    EXPECT_EQ(r.code, c.code) << c.words << "\n" << r.output;
    EXPECT_EQ(r.output, c.output) << c.words;
  }
  EXPECT_EQ(read_file(host.folder / "settings.json"),
            "{\n  \"cover_screens\": true,\n  \"lock_when_ended\": true,\n  \"idle_minutes\": 0\n}");

  ASSERT_TRUE(ask(host, control::command::Quit{}));
  ASSERT_TRUE(host.child->wait(20s)) << host.log();
  auto gone = privacy("");
  EXPECT_EQ(gone.code, 1);
  EXPECT_THAT(gone.output, testing::StartsWith("Error: no host is running here to ask (start it first)\n\nCaused by:\n"));
}

TEST_F(HostPipe, RestartThroughTheQueue) {
  HostRun& host = *host_;
  auto before = ask(host, control::command::State{});
  ASSERT_TRUE(before) << before.error().text();

  auto restart = ask(host, control::command::Restart{});
  ASSERT_TRUE(restart) << restart.error().text();
  EXPECT_FALSE(restart->error);
  auto status = host.child->wait(20s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(host.log(), HasSubstr("asked to start again from the tray, after an update"));

  // The program started again with the same words: the same host answers on the same pipe.
  auto again = state_when(host, [](const control::Snapshot&) { return true; }, 30s);
  ASSERT_TRUE(again) << host.log();
  EXPECT_EQ(again->device_id, before->state.device_id);
  EXPECT_EQ(again->host_name, before->state.host_name);
  // It ends through the pipe too.
  auto quit = ask(host, control::command::Quit{});
  ASSERT_TRUE(quit) << quit.error().text();
  EXPECT_FALSE(quit->error) << *quit->error;
  EXPECT_TRUE(
      wait_until([&] { return !hosting::ask_host(host.pipe_name(), control::command::State{}); }, 20s))
      << host.log();
}

}  // namespace
}  // namespace varopane::program
