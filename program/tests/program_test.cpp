// The varopane program as people run it: its command lines, exit codes and texts, and a host
// run with real processes on loopback (the signalling service, the host, a client that pairs,
// streams and is told goodbye).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async.h"
#include "base/log.h"
#include "client/book/hosts.h"
#include "client/picture/decoder.h"
#include "client/window/state_store.h"
#include "host/setup/paired.h"
#include "platform/core/paths.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
#include "client/session/client_session.h"
#include "link/roles/client.h"
#include "link/identity/identity.h"
#include "link/roles/pairing.h"

namespace varopane::program {

// The host's parts and commands the program starts, by their own names.
using namespace varopane::host;
using namespace varopane::host::main;
namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using varo::testkit::Child;
using varo::testkit::Device;
using varo::testkit::HostRun;
using varo::testkit::links_released;
using varo::testkit::next_event;
using varo::testkit::program;
using varo::testkit::read_file;
using varo::testkit::SignalService;
using varo::testkit::small_hello;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end with the words, standard output and error apart; one that does
// not end within two minutes is killed (exit code 137).
Outcome run_program(const std::vector<std::string>& words, const TempDir& home) {
  std::string command = "cd " + shell_quote(home.path().string()) + " && XDG_STATE_HOME=" +
                        shell_quote((home / "state").string()) + " timeout -s KILL 120 " + shell_quote(program);
  for (const auto& w : words) command += " " + shell_quote(w);
  command += " </dev/null >" + shell_quote((home / "out").string()) + " 2>" + shell_quote((home / "err").string());
  auto r = varo::testkit::run_command(command + "; echo $?");
  Outcome o;
  o.code = std::atoi(r.output.c_str());
  o.out = read_file(home / "out");
  o.err = read_file(home / "err");
  return o;
}

// The command lines a new user types, each run as the program runs. A command reads what it
// knows and names each word it ignores on standard error; its own errors end it with code 1;
// only a first word that is an option of nothing is the usage code 2, with nothing done.
// Wherever a long word shows in a message, it is cut.
TEST(Program, CommandLinesExitCodesAndTexts) {
  TempDir home;
  auto folder = (home / "D").string();
  const std::string huge(100000, 'A');
  const std::string cut = std::string(60, 'A') + "\u2026";
  const std::vector<std::string> host = {"--state", folder, "--service", "http://127.0.0.1:1", "--source",
                                         "test-pattern", "--allow-loopback"};
  auto run_with = [&](std::vector<std::string> more) {
    std::vector<std::string> words{"run"};
    words.insert(words.end(), host.begin(), host.end());
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  const std::vector<std::string> window = {"--state", folder + "-c"};
  auto window_with = [&](std::vector<std::string> more) {
    std::vector<std::string> words = window;
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out_start;
    std::vector<std::string> err;  // each on standard error, in this order
  } cases[] = {
      {{"-V"}, 0, "Varo Pane 0.1.0 (dev build)\n", {}},
      {{"version", "extra"}, 0, "Varo Pane 0.1.0 (dev build)\n",
       {"varopane version: ignoring extra, which is no option of version\n"}},
      {{"--pair"}, 2, "", {"varopane: --pair is not a command, and not an option of the window.\n\nUsage: varopane"}},
      {{"--host=PC"}, 2, "", {"varopane: --host=PC is not a command, and not an option of the window.\n\n"}},
      {{"-"}, 2, "", {"varopane: - is not a command, and not an option of the window.\n\n"}},
      {{"--background", "run"}, 2, "", {"varopane: --background is not a command"}},
      {{""}, 1, "", {"Error: unknown command \"\"; see the top of program/src/main.cpp\n"}},
      {{"frobnicate", "--help"}, 1, "", {"Error: unknown command \"frobnicate\"; see the top of program/src/main.cpp\n"}},
      {{huge}, 1, "", {"Error: unknown command \"" + std::string(60, 'A') + "\"... (100000 bytes); see the top"}},
      {{"help", "frobnicate"}, 0, "Varo Pane 0.1.0 (dev build)\n\nUsage: varopane",
       {"varopane help: ignoring frobnicate, which is no command\n"}},
      {{"help", "--help"}, 0, "Varo Pane 0.1.0 (dev build)\n\nUsage: varopane", {}},
      // run: what it ignores is named once; numbers are clamped; its own errors are code 1.
      {run_with({"--frobnicate", "--fps", "1000", "--display", "-1", "--encoder-speed", "fast", "--exit-after", "0"}),
       0, "Varo Pane host on", {"varopane run: ignoring --frobnicate, which is no option of run\n"}},
      {run_with({"extra", "--exit-after", "0", "--exit-after", "5", "--fps"}), 0, "Varo Pane host on",
       {"varopane run: ignoring extra, which is no option of run\n",
        "varopane run: ignoring --exit-after 5: only the first --exit-after counts\n",
        "varopane run: ignoring --fps, which has no value after it\n"}},
      // A host that is not the service's reads no --service-pid, not even one that is no number.
      {run_with({"--service-pid", "x", "--exit-after", "0"}), 0, "Varo Pane host on", {"the host has stopped\n"}},
      {run_with({"--fps", "sixty"}), 1, "", {"Error: --fps takes a number\n\nCaused by:\n    invalid float literal\n"}},
      {run_with({"--exit-after", "abc"}), 1, "", {"Error: --exit-after takes a number\n\nCaused by:\n    invalid float literal\n"}},
      {run_with({"--exit-after", "-3"}), 1, "", {"Error: --exit-after takes a length of time in seconds, not -3\n"}},
      {run_with({"--input", "teleport"}), 1, "", {"Error: --input is inject, move-only or dry-run, not teleport\n"}},
      {{"run", "--state", folder, "--source", huge, "--exit-after", "0"}, 1, "",
       {"Error: --source is display or test-pattern, not " + cut + "\n"}},
      {run_with({"--name", "--input", "all"}), 1, "", {"Error: --input is inject, move-only or dry-run, not all\n"}},
      {{"run", "--state", folder, "--service", "ftp://x", "--exit-after", "0"}, 1, "Varo Pane host on",
       {"Error: the host could not start: invalid: the service URL must be https://"}},
      {{"run", "--state", folder, "--source", "test-pattern", "--service", "ftp://" + huge, "--exit-after", "0"}, 1,
       "Varo Pane host on", {"https://host: ftp://" + std::string(54, 'A') + "\u2026\n"}},
      // An empty state folder would be the default one, which the run takes for its own.
      {{"run", "--state", "", "--auto-approve-pairing"}, 1, "", {"Error: --state takes a folder, not an empty text\n"}},
      {{"devices", "--state", ""}, 1, "", {"Error: --state takes a folder, not an empty text\n"}},
      {{"wake-key", "--state", huge}, 1, "", {"Error: could not make the state folder " + cut + "\n"}},
      // The window reads its options before it opens, so no display is needed for these.
      {window_with({"--scale", "--keys"}), 1, "", {"Error: --scale is fit, fill or native, not --keys\n"}},
      {{"connect", "--frobnicate", "--state", folder + "-c", "--keys", huge}, 1, "",
       {"varopane: ignoring --frobnicate, which is no option of the window\n",
        "Error: --keys is position, shortcuts or literal, not " + cut + "\n"}},
      {window_with({"--window", "0,0,99999999x1"}), 1, "",
       {"Error: --window is X,Y,WxH, with a size from 1x1 to 32767x32767, not \"0,0,99999999x1\"\n"}},
      {window_with({"--bitrate", "1e309"}), 1, "", {"Error: a bitrate is megabits a second (0.5 to 100), or auto\n"}},
      // The one-shot commands.
      {{"devices", "--state", folder, "extra"}, 0, "No paired devices. Start the host with --pair to add one.\n",
       {"varopane devices: ignoring extra, which is no option of devices\n"}},
      {{"forget", "--state", folder}, 1, "", {"Error: forget which device? Give its name or id (see `varopane devices`)\n"}},
      {{"forget", "--state", folder, "Laptop", "Phone"}, 1, "",
       {"varopane forget: ignoring Phone, which is more than forget takes (NAME-OR-ID)\n",
        "Error: no paired device is called \"Laptop\"\n"}},
      {{"forget", "--state", folder, huge}, 1, "", {"Error: no paired device is called \"" + std::string(60, 'A') + "\"... (100000 bytes)\n"}},
      {{"privacy", "--state", folder, "--idle"}, 1, "",
       {"varopane privacy: ignoring --idle, which is no option of privacy\n", "Error: no host is running here to ask"}},
      {{"encode-test", "--out"}, 1, "",
       {"varopane encode-test: ignoring --out, which has no value after it\n", "Error: --out FILE is required\n"}},
      {{"check-update", "--channel"}, 0, "This is Varo Pane 0.1.0 (build 0).\n",
       {"varopane check-update: ignoring --channel, which has no value after it\n"}},
      // install reads its key before it changes anything: a key that is missing is its own error.
      {{"install", "--update-key"}, 1, "", {"Error: --update-key takes a key: "}},
      {{"install", "--update-key", "--user"}, 1, "", {"Error: --update-key takes a key: "}},
      {{"update", huge}, 1, "", {"Error: could not read the signature file " + cut + "\n"}},
      {{"tray", "--pipe", huge}, 1, "", {"Error: --pipe takes the name a host gave its tray, not " + cut + "\n"}},
      // --state is one of the tray's options: without --pipe it names the host the tray asks.
      {{"tray", "--state", folder + "-t", "--choose", "Nothing"}, 1, "", {"Error: the menu has no \"Nothing\""}},
      {{"virtual-display", "1920x1080", "60"}, 1, "",
       {"varopane virtual-display: ignoring 60, which is more than virtual-display takes (WIDTHxHEIGHT|off)\n",
        "Error: no Virtual Display Driver"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& w : c.words) shown += "[" + w.substr(0, 40) + "]";
    auto o = run_program(c.words, home);
    EXPECT_EQ(o.code, c.code) << shown << "\n" << o.err.substr(0, 2000);
    EXPECT_THAT(o.out, StartsWith(c.out_start)) << shown;
    // The log may come between them on standard error; each ignored word is named once.
    size_t at = 0;
    for (const auto& part : c.err) {
      size_t found = o.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << shown << ": " << part << "\nin:\n" << o.err.substr(0, 2000);
      if (found != std::string::npos) at = found + part.size();
    }
    size_t notes = 0;
    for (size_t p = o.err.find(": ignoring "); p != std::string::npos; p = o.err.find(": ignoring ", p + 1)) ++notes;
    size_t named = 0;
    for (const auto& part : c.err) named += part.find(": ignoring ") != std::string::npos;
    EXPECT_EQ(notes, named) << shown << "\n" << o.err.substr(0, 2000);
    if (c.err.empty()) EXPECT_EQ(o.err, "") << shown;
    // No message quotes a long word whole.
    EXPECT_LT(o.err.size(), 4000u) << shown << "\n" << o.err.substr(0, 4000);
    // A first word that is an option of nothing does nothing: no identity, no state folder made.
    if (c.code == 2) EXPECT_FALSE(std::filesystem::exists(home / "state" / "varopane")) << shown;
  }

  // A 100 KB name is cut where the banner shows it.
  auto named = run_program(run_with({"--name", huge, "--exit-after", "0"}), home);
  EXPECT_EQ(named.code, 0) << named.err.substr(0, 2000);
  EXPECT_THAT(named.out, StartsWith("Varo Pane host on " + std::string(64, 'A') + "\u2026 ("));
  EXPECT_LT(named.out.size(), 20000u);

  // A check that needs the default state folder, after those that must leave it alone.
  auto auto_approve = run_program({"run", "--auto-approve-pairing"}, home);
  EXPECT_EQ(auto_approve.code, 1);
  EXPECT_THAT(auto_approve.err,
              HasSubstr("Error: --auto-approve-pairing is for tests, with a state folder of their own: give --state DIR\n"));

  // "help" and the general help print the usage text's 34 lines.
  auto help = run_program({"--help"}, home);
  auto usage = help.out.substr(help.out.find("Usage:"));
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 34);
  EXPECT_THAT(usage, EndsWith("...) follow `run`: options alone never start a host.\n"));
}

// --help, or -h, on a command word prints that command's options and does nothing else: no
// identity is written, no state folder made, whatever else stands on the line.
TEST(Program, HelpOnACommandWordStartsNothing) {
  TempDir fresh;
  for (const auto& words : {std::vector<std::string>{"run", "--help"}, std::vector<std::string>{"help", "run"},
                            std::vector<std::string>{"run", "--pair", "--fps", "sixty", "-h"},
                            std::vector<std::string>{"run", "--name", "--help", "--exit-after", "0"}}) {
    auto o = run_program(words, fresh);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("Usage: varopane run [OPTIONS]\n"));
    for (const char* option : {"--pair", "--state DIR", "--service URL", "--source display|test-pattern", "--fps N",
                               "--max-bitrate BPS", "--input", "--display N", "--mic-device NAME", "--exit-after SECONDS",
                               "--allow-loopback", "--auto-approve-pairing", "--log-file PATH", "--no-tray"})
      EXPECT_THAT(o.out, HasSubstr(option));
    EXPECT_EQ(o.err, "");
  }
  // Every command word that is safe to start here (install, uninstall, setup, service and
  // finish-update would change this machine were help to fail).
  for (const char* word : {"forget", "devices", "privacy", "wake-key", "tray", "light", "update", "displays", "encoders",
                           "mic-setup", "hdr-display", "encode-test", "check-update", "capture-test", "preview-test",
                           "sound-devices", "virtual-display"}) {
    auto o = run_program({word, "--state", "X", "-h"}, fresh);
    EXPECT_EQ(o.code, 0) << word << ": " << o.err;
    EXPECT_THAT(o.out, StartsWith("Usage: varopane " + std::string(word))) << word;
    EXPECT_EQ(o.err, "") << word;
  }
  auto window_help = run_program({"connect", "--help"}, fresh);
  EXPECT_EQ(window_help.code, 0);
  for (const char* option : {"--host NAME", "--screenshot FILE", "--screenshot-after SECONDS", "--exit-after SECONDS",
                             "--no-capture-for-games", "--frame-rate N", "--window X,Y,WxH"})
    EXPECT_THAT(window_help.out, HasSubstr(option));
  EXPECT_THAT(run_program({"help", "forget"}, fresh).out, StartsWith("Usage: varopane forget [OPTIONS] NAME-OR-ID\n"));
  EXPECT_FALSE(std::filesystem::exists(fresh / "state" / "varopane")) << "help wrote state";
  EXPECT_FALSE(std::filesystem::exists(fresh / "X")) << "help made a state folder";
}

// The window's own lines reach its standard error with no VARO_LOG set, its toolkit's among them:
// a screenshot says where it went.
TEST(Program, TheWindowSaysWhereItsScreenshotWent) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(800, 600, &why);
  ASSERT_TRUE(x) << why;
  varo::testkit::ScopedEnv display("DISPLAY", x->display());
  varo::testkit::ScopedEnv no_filter("VARO_LOG", std::nullopt);
  varo::testkit::ScopedEnv no_colour("NO_COLOR", "1");
  // The OpenGL driver keeps a few blocks to the exit; they are the driver's, not ours.
  varo::testkit::ScopedEnv no_leak_check("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
  TempDir home;
  const auto shot = home / "shot.png";
  auto o = run_program({"--state", (home / "client").string(), "--screenshot-after", "0.5", "--screenshot",
                        shot.string(), "--exit-after", "1.5"},
                       home);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("screenshot " + shot.string() + ": saved"));
  EXPECT_GT(std::filesystem::file_size(shot), 0u);
}

// The tray's menu offers the hosts the window paired with, from the window's own state folder.
TEST(Program, TheTrayMenuOffersTheHostsTheWindowKeeps) {
  TempDir home;
  {
    varo::testkit::ScopedEnv state("XDG_STATE_HOME", (home / "state").string());
    auto store = varopane::client::open_client_store(std::nullopt);
    ASSERT_TRUE(store) << store.error().text();
    varopane::client::book::HostBook book;
    book.upsert(std::string(64, 'd'), "Den", "https://s.example");
    ASSERT_TRUE((*store)->write("hosts.json", varopane::client::book::hosts::to_json(book)));
  }
  auto o = run_program({"tray", "--choose", "Connect to Attic"}, home);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("the menu has no \"Connect to Attic\"; it has: \"Open Varo Pane…\", \"Connect to Den\"\n"));
}

TEST(Program, DevicesAndForgetEditTheList) {
  TempDir home;
  auto folder = home / "D";
  std::filesystem::create_directories(folder);
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ASSERT_TRUE(save_paired(folder, {{a, "Laptop", 1}, {b, "Phone", std::nullopt}, {c, "Laptop", 2}}));
  auto listed = run_program({"devices", "--state", folder.string()}, home);
  EXPECT_EQ(listed.out, a + "  Laptop\n" + b + "  Phone\n" + c + "  Laptop\n");

  // Ids are compared whole; a name removes every device so called, with one line.
  EXPECT_EQ(run_program({"forget", "--state", folder.string(), a.substr(0, 8)}, home).code, 1);
  auto forgot = run_program({"forget", "--state", folder.string(), "Laptop"}, home);
  EXPECT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "Forgot Laptop. It can no longer connect: a running host drops it within a few seconds.\n");
  EXPECT_EQ(load_paired(folder), (std::vector<SavedDevice>{{b, "Phone", std::nullopt}}));

  // A file that cannot be read is left alone.
  std::ofstream(folder / "paired.json") << "[{\"device_id\": \"" << b << "\", \"name\": \"Phone\"},";
  auto refused = run_program({"forget", "--state", folder.string(), "Phone"}, home);
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: paired.json cannot be read: "));
  EXPECT_THAT(refused.err, HasSubstr("; nothing was changed\n"));
  EXPECT_EQ(read_file(folder / "paired.json"), "[{\"device_id\": \"" + b + "\", \"name\": \"Phone\"},");
}

// A name edited into paired.json that would retitle or clear a terminal, or turn the line
// around, is listed as text; a name longer than the host ever stores is cut.
TEST(Program, DevicesAndForgetShowNamesAsText) {
  TempDir home;
  auto folder = home / "D";
  std::filesystem::create_directories(folder);
  const std::string a(64, 'a'), b(64, 'b');
  const std::string sneaky = "ev\x1b]0;pwned\x07\x1b[2Jil\xE2\x80\xAEman";
  ASSERT_TRUE(save_paired(folder, {{a, sneaky, 1}, {b, "Tablet " + std::string(100, 'x'), 2}}));
  auto listed = run_program({"devices", "--state", folder.string()}, home);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, a + "  ev\\x1B]0;pwned\\x07\\x1B[2Jil\\u{202e}man\n" + b + "  Tablet " + std::string(25, 'x') + "\n");
  auto forgot = run_program({"forget", "--state", folder.string(), sneaky}, home);
  EXPECT_EQ(forgot.code, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "Forgot ev\\x1B]0;pwned\\x07\\x1B[2Jil\\u{202e}man. It can no longer connect: a running host "
                        "drops it within a few seconds.\n");
  auto unknown = run_program({"forget", "--state", folder.string(), "x\x1b[2J"}, home);
  EXPECT_EQ(unknown.err, "Error: no paired device is called \"x\\u{1b}[2J\"\n");
}

int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// paired.json that is damaged, open to others or another user's: the commands and the host's
// start say so and why, the file stays as it was, and nothing of it reaches the log.
TEST(Program, AnUntrustedPairedListIsToldAndKept) {
  TempDir home;
  const auto folder = home / "D";
  std::filesystem::create_directories(folder);
  const std::string id(64, 'b');
  const std::string damaged = "[{\"device_id\": \"" + id.substr(0, 40);  // cut inside the id
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> spoil;
    std::string why;
  } cases[] = {
      {"cut short", [&](const std::filesystem::path& f) { std::ofstream(f) << damaged; }, "missing closing quote"},
      {"changeable by others",
       [&](const std::filesystem::path& f) {
         ASSERT_TRUE(save_paired(f.parent_path(), {{id, "Phone", 1}}));
         ::chmod(f.c_str(), 0666);
       },
       "may be changed by other users (mode 0666)"},
      {"another user's",
       [&](const std::filesystem::path& f) {
         ASSERT_TRUE(save_paired(f.parent_path(), {{id, "Phone", 1}}));
         if (::geteuid() == 0) ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "belongs to another user (uid 65534)"},
      // Over a state file's limits: read no further than the limit, refused and kept whole.
      {"ten names of 10 MiB",
       [&](const std::filesystem::path& f) {
         std::ofstream out(f);
         out << "[";
         for (int i = 0; i < 10; ++i)
           out << (i ? "," : "") << "{\"device_id\": \"" << id << "\", \"name\": \"" << std::string(10 << 20, 'n') << "\"}";
         out << "]";
         out.close();
         ::chmod(f.c_str(), 0600);
       },
       "is larger than 4194304 bytes, the most a state file may hold"},
      {"a name over the limit of a text",
       [&](const std::filesystem::path& f) {
         std::ofstream(f) << "[{\"device_id\": \"" << id << "\", \"name\": \"" << std::string(40000, 'n') << "\"}]";
         ::chmod(f.c_str(), 0600);
       },
       "a text of 40000 bytes in `name`, longer than the 32768 a text may have here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's" && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] another user's paired.json: needs root, to give the file away (chown)\n";
      continue;
    }
    const auto file = folder / "paired.json";
    std::filesystem::remove(file);
    c.spoil(file);
    const std::string before = read_file(file);

    auto listed = run_program({"devices", "--state", folder.string()}, home);
    EXPECT_EQ(listed.code, 1);
    EXPECT_THAT(listed.err, HasSubstr("Error: paired.json cannot be read: "));
    EXPECT_THAT(listed.err, HasSubstr(c.why));
    EXPECT_THAT(listed.err, HasSubstr("the host keeps it as paired.json.unreadable when it next writes the list"));

    auto host = run_program({"run", "--state", folder.string(), "--service", "http://127.0.0.1:1", "--source",
                             "test-pattern", "--exit-after", "0"},
                            home);
    EXPECT_EQ(host.code, 0) << host.err;
    EXPECT_THAT(host.err, HasSubstr("paired.json cannot be read, so no device paired before can connect: "));
    EXPECT_THAT(host.err, HasSubstr(c.why));
    EXPECT_THAT(host.out, HasSubstr("paired devices: 0"));
    EXPECT_EQ(host.err.find(id.substr(0, 16)), std::string::npos) << "the file's bytes reached the log";
    EXPECT_LT(listed.err.size() + host.err.size() + host.out.size(), 20000u) << "the file's texts reached the console";
    EXPECT_EQ(read_file(file), before);
    // The pairing picture, the pairing secret, goes with the host.
    EXPECT_FALSE(std::filesystem::exists(folder / "pairing-qr.png"));
  }
}

// Under the usual umask the host's state folder and every file in it are the user's alone.
TEST(Program, TheHostsStateIsOwnerOnlyWhateverTheUmask) {
  TempDir home;
  const auto folder = home / "S";
  mode_t old_mask = ::umask(022);
  std::filesystem::create_directories(folder);  // 0755, as a user's mkdir makes it
  auto host = run_program({"run", "--state", folder.string(), "--service", "http://127.0.0.1:1", "--source",
                           "test-pattern", "--background", "--exit-after", "0"},
                          home);
  ::umask(old_mask);
  EXPECT_EQ(host.code, 0) << host.err;
  EXPECT_EQ(mode_of(folder), 0700);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(folder / "host.log"); }, 10s));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() == "host.lock") continue;  // holds nothing
    EXPECT_EQ(mode_of(entry.path()) & 077, 0) << entry.path();
  }
  EXPECT_EQ(mode_of(folder / "identity.bin"), 0600);
  EXPECT_EQ(mode_of(folder / "host.log"), 0600);
}

TEST(Program, WakeKeyAsksTheService) {
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  TempDir home;
  auto folder = (home / "D").string();
  auto o = run_program({"wake-key", "--ask", "--state", folder, "--service", service.url()}, home);
  EXPECT_EQ(o.code, 0) << o.err;
  std::regex shape(
      "A wake key for this PC \\(README.md, \"Wake key\"\\) is set up with:\n  service: " + service.url() +
      "\n  channel: [0-9a-f]{32}\n  listen key: [0-9a-f]{64}\nNo wake key is listening for this PC.\n");
  EXPECT_TRUE(std::regex_match(o.out, shape)) << o.out;
  // The same identity gives the same channel and key; without --ask nothing is asked.
  auto again = run_program({"wake-key", "--state", folder, "--service", service.url()}, home);
  EXPECT_EQ(again.out, o.out.substr(0, o.out.rfind("No wake key")));
  // The listen key is the user's own: nothing of it reaches the host's log or the service's.
  const auto key_at = o.out.find("listen key: ");
  ASSERT_NE(key_at, std::string::npos);
  const std::string key = o.out.substr(key_at + 12, 64);
  EXPECT_EQ(o.err.find(key), std::string::npos);
  EXPECT_EQ(service.output().find(key), std::string::npos);
}

// A wake key set up from what `wake-key` prints, as README.md's "Wake key" tells: it listens on
// the service's "/v1/wake/<channel>/listen" with "VaroWake <listen key>", is admitted, and hears
// the PC's `wake-key --ask`.
TEST(Program, AWakeKeySetUpFromWhatTheProgramPrintsHearsTheAsk) {
  namespace beast = boost::beast;
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  TempDir home;
  auto folder = (home / "D").string();
  auto told = run_program({"wake-key", "--state", folder, "--service", service.url()}, home);
  ASSERT_EQ(told.code, 0) << told.err;
  std::map<std::string, std::string> said;  // "service", "channel", "listen key"
  std::istringstream lines(told.out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (line.starts_with("  ") && colon != std::string::npos) said[line.substr(2, colon - 2)] = line.substr(colon + 2);
  }
  ASSERT_EQ(said.size(), 3u) << told.out;
  ASSERT_TRUE(said["service"].starts_with("http://127.0.0.1:")) << said["service"];
  const std::string port = said["service"].substr(std::string("http://127.0.0.1:").size());

  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> listener(io);
  listener.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(port))});
  const std::string authorization = "VaroWake " + said["listen key"];
  listener.set_option(beast::websocket::stream_base::decorator(
      [authorization](beast::websocket::request_type& r) { r.set(beast::http::field::authorization, authorization); }));
  boost::system::error_code ec;
  listener.handshake("127.0.0.1:" + port, "/v1/wake/" + said["channel"] + "/listen", ec);
  ASSERT_FALSE(ec) << "the wake key was not admitted: " << ec.message();

  auto asked = run_program({"wake-key", "--ask", "--state", folder, "--service", service.url()}, home);
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_THAT(asked.out, EndsWith("Asked: the wake keys listening for this PC were told to wake it.\n"));
  beast::flat_buffer heard;
  bool read = false;
  listener.async_read(heard, [&](boost::system::error_code e, size_t) {
    ec = e;
    read = true;
  });
  io.run_for(20s);  // returns as soon as the read is done
  ASSERT_TRUE(read) << "the wake key heard nothing";
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(beast::buffers_to_string(heard.data()), R"({"t":"wake"})");
}

// Whether a decoded picture shows the pattern's eight colour bars, read below the moving box.
bool shows_colour_bars(const varopane::client::DecodedPicture& picture) {
  const int want[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  uint64_t y = picture.height * 7 / 8;
  for (int bar = 0; bar < 8; ++bar) {
    uint64_t x = (picture.width * (2 * uint64_t(bar) + 1)) / 16;
    const uint8_t* px = picture.rgba.data() + (y * picture.width + x) * 4;
    for (int ch = 0; ch < 3; ++ch) {
      bool high = px[ch] > 150, low = px[ch] < 100;
      if (want[bar][ch] ? !high : !low) return false;
    }
  }
  return true;
}

TEST(HostRun, PairsOnTheConsoleStreamsAndDropsAForgottenDevice) {
  varo::log::Capture client_log;
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  HostRun host(service.url(), {"--pair"});
  ASSERT_TRUE(host.logged("The same code as a picture: ")) << host.log();

  // The link, read off the picture as a phone would.
  auto zbar = varo::testkit::run_command("zbarimg -q --raw " + (host.folder / "pairing-qr.png").string() + " 2>/dev/null");
  ASSERT_EQ(zbar.code, 0) << "zbarimg (zbar-tools) must be installed";
  // zbarimg may say more (a desktop bus it cannot reach): the link is the line it decoded.
  auto start = zbar.output.find("varopane://");
  ASSERT_NE(start, std::string::npos) << zbar.output;
  std::string link_text = zbar.output.substr(start, zbar.output.find('\n', start) - start);
  EXPECT_THAT(host.log(), HasSubstr("Pairing link (10 minutes, one device):\n" + link_text + "\n"));
  auto link = varolink::pairing::parse_link(link_text);
  ASSERT_TRUE(link) << link_text;

  Device laptop("Laptop");
  std::shared_ptr<varolink::LinkSession> pairing;
  std::thread asking([&] { pairing = laptop.connect(varolink::dial::pairing_options(*link, laptop.secret(), "Laptop")); });
  ASSERT_TRUE(host.logged("Laptop wants to pair. It should be showing the code "));
  auto code = varolink::dial::pair_code_for_link(link_text, laptop.secret());
  ASSERT_TRUE(code);
  EXPECT_THAT(host.log(), HasSubstr("It should be showing the code " + *code + ".\nAllow it to control this PC? [y/N] \n"));
  ASSERT_TRUE(host.child->write_stdin(" Yes \n"));
  asking.join();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(host.logged("Paired with Laptop.\n"));
  pairing->close(varolink::CloseCode::ClosedByPeer, "paired");

  // The line is printed first, the file written right after.
  ASSERT_TRUE(wait_until([&] { return !load_paired(host.folder).empty(); }));
  auto lines = read_file(host.folder / "paired.json");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 6) << lines;  // seven lines
  auto paired = load_paired(host.folder);
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].device_id, laptop.identity.device_id().hex());
  EXPECT_EQ(paired[0].name, "Laptop");
  EXPECT_TRUE(paired[0].paired_at);

  // Paired now: a session whose pictures decode to the pattern's colour bars.
  auto session = laptop.connect_paired(service.url(), host.host_id());
  ASSERT_TRUE(session);
  auto started = varopane::client::session::ClientSession::start(laptop.rt.executor(), session, small_hello("Laptop"));
  ASSERT_TRUE(started);
  std::mutex mu;
  std::vector<varopane::client::DecodedPicture> pictures;
  auto decoder = varopane::client::decoder::start([&](varopane::client::DecoderEvent e) {
    if (auto* p = std::get_if<varopane::client::DecoderEvent::Picture>(&e.value)) {
      std::lock_guard lock(mu);
      pictures.push_back(std::move(p->picture));
    }
  });
  for (int frames = 0; frames < 10;) {
    auto frame = next_event<varopane::client::session::SessionEvent::Frame>(started->events);
    ASSERT_TRUE(frame) << host.log();
    decoder->push(std::move(frame->frame));
    ++frames;
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return !pictures.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(shows_colour_bars(pictures.back())) << pictures.back().width << "x" << pictures.back().height;
  }

  // Taken off the list by hand: the host notices within about 2 s and ends the session.
  ASSERT_TRUE(save_paired(host.folder, {}));
  ASSERT_TRUE(host.logged("the list of paired devices changed: 0 now", 30s)) << host.log();
  auto ended = next_event<varopane::client::session::SessionEvent::Ended>(started->events, nullptr, 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "not_paired");
  decoder.reset();
  EXPECT_TRUE(links_released(client_log, 2));
}

TEST(HostRun, CtrlCSaysGoodbyeAndEndsInOrder) {
  varo::log::Capture client_log;
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  Device first("First"), second("Second");
  HostRun host(service.url(), {},
               {{first.identity.device_id().hex(), "First", 1}, {second.identity.device_id().hex(), "Second", 2}});
  ASSERT_TRUE(host.logged("status: service connected")) << host.log();
  EXPECT_THAT(host.log(), HasSubstr("paired devices: 2\n"));
  EXPECT_THAT(host.log(), testing::Not(HasSubstr("Pairing link")));

  auto one = first.connect_paired(service.url(), host.host_id());
  ASSERT_TRUE(one);
  auto a = varopane::client::session::ClientSession::start(first.rt.executor(), one, small_hello("First"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Welcome>(a->events));

  // A second device's session replaces the first.
  auto two = second.connect_paired(service.url(), host.host_id());
  ASSERT_TRUE(two);
  auto b = varopane::client::session::ClientSession::start(second.rt.executor(), two, small_hello("Second"));
  ASSERT_TRUE(b);
  ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Welcome>(b->events));
  auto replaced = next_event<varopane::client::session::SessionEvent::Bye>(a->events);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->reason, "replaced by a new session");
  EXPECT_TRUE(host.logged("replacing the session of First"));

  ::kill(host.child->pid(), SIGINT);
  auto bye = next_event<varopane::client::session::SessionEvent::Bye>(b->events, nullptr, 5s);
  ASSERT_TRUE(bye) << host.log();
  EXPECT_EQ(bye->reason, "the host is shutting down");
  auto ended = next_event<varopane::client::session::SessionEvent::Ended>(b->events, nullptr, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "host_shutdown");
  auto status = host.child->wait(60s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
  auto log = host.log();
  auto asked = log.find("asked to stop"), shutting = log.find("the host is shutting down"),
       stopped = log.find("the host has stopped");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(asked, shutting);
  EXPECT_LT(shutting, stopped);
  EXPECT_TRUE(links_released(client_log, 2));
}

// A host whose service does not answer says which address it tried and how to give another.
TEST(HostRun, AServiceItCannotReachIsNamedWithTheWayToAnother) {
  HostRun host("http://127.0.0.1:1", {});
  EXPECT_TRUE(host.logged("could not reach the signalling service at http://127.0.0.1:1/ (")) << host.log();
  EXPECT_TRUE(host.logged("A host takes another service with --service URL")) << host.log();
}

TEST(HostRun, ExitAfterEndsTheHostWithSuccess) {
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  HostRun host(service.url(), {"--exit-after", "2"});
  auto status = host.child->wait(60s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
  EXPECT_THAT(host.log(), HasSubstr("the host has stopped"));
}

// The run as its command line reads: a word that is no option is named once and changes
// nothing, and a frame rate of 1000 is taken (the run holds 240; a stream has at most 120).
// Alone, with --exit-after 2, the host ends by itself; with a client, the session streams at
// 120 frames a second, where the default is 60.
TEST(HostRun, ReadsItsCommandLineAsItIsAndStreamsAtTheHighestRate) {
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  auto notes = [](const std::string& log) {
    size_t n = 0;
    for (size_t p = log.find("varopane run: ignoring"); p != std::string::npos; p = log.find("varopane run: ignoring", p + 1))
      ++n;
    return n;
  };
  const std::string note = "varopane run: ignoring --frobnicate, which is no option of run\n";
  {
    HostRun alone(service.url(), {"--frobnicate", "--fps", "1000", "--exit-after", "2"});
    auto status = alone.child->wait(60s);
    ASSERT_TRUE(status) << alone.log();
    EXPECT_EQ(*status, 0) << alone.log();
    EXPECT_THAT(alone.log(), StartsWith(note));
    EXPECT_THAT(alone.log(), HasSubstr("Varo Pane host on "));
    EXPECT_THAT(alone.log(), HasSubstr("source: TestPattern, input: dry-run, paired devices: 0\n"));
    EXPECT_THAT(alone.log(), HasSubstr("the host has stopped"));
    EXPECT_EQ(notes(alone.log()), 1u) << alone.log();
  }
  varo::log::Capture client_log;
  Device laptop("Laptop");
  HostRun host(service.url(), {"--frobnicate", "--fps", "1000"}, {{laptop.identity.device_id().hex(), "Laptop", 1}});
  ASSERT_TRUE(host.logged("status: service connected")) << host.log();
  auto link = laptop.connect_paired(service.url(), host.host_id());
  ASSERT_TRUE(link) << host.log();
  auto started = varopane::client::session::ClientSession::start(laptop.rt.executor(), link, small_hello("Laptop"));
  ASSERT_TRUE(started);
  auto welcome = next_event<varopane::client::session::SessionEvent::Welcome>(started->events);
  ASSERT_TRUE(welcome) << host.log();
  EXPECT_EQ(welcome->welcome.stream.fps, 120);
  EXPECT_TRUE(host.logged(" px, 120 fps, ")) << host.log();
  ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Frame>(started->events)) << host.log();
  ::kill(host.child->pid(), SIGINT);
  ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Ended>(started->events, nullptr, 10s)) << host.log();
  auto status = host.child->wait(60s);
  ASSERT_TRUE(status) << host.log();
  EXPECT_EQ(*status, 0) << host.log();
  EXPECT_EQ(notes(host.log()), 1u) << host.log();
  EXPECT_TRUE(links_released(client_log, 1));
}

// A host over the test pattern on a PC with an X display lists that display and sends its
// previews, as a host over the display does; its clients still see the pattern.
TEST(HostRun, ATestPatternHostListsItsDisplaysAndSendsTheirPreviews) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(640, 480, &why);
  if (!x) GTEST_SKIP() << why;
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  varo::log::Capture client_log;
  Device laptop("Laptop");
  HostRun host(service.url(), {}, {{laptop.identity.device_id().hex(), "Laptop", 1}}, {"DISPLAY=" + x->display()});
  ASSERT_TRUE(host.logged("status: service connected")) << host.log();
  auto link = laptop.connect_paired(service.url(), host.host_id());
  ASSERT_TRUE(link) << host.log();
  auto hello = small_hello("Laptop");
  hello.features = {"displays"};
  auto started = varopane::client::session::ClientSession::start(laptop.rt.executor(), link, hello);
  ASSERT_TRUE(started);
  auto welcome = next_event<varopane::client::session::SessionEvent::Welcome>(started->events);
  ASSERT_TRUE(welcome) << host.log();
  EXPECT_EQ(welcome->welcome.stream.source, "test-pattern");
  auto listed = next_event<varopane::client::session::SessionEvent::Displays>(started->events);
  ASSERT_TRUE(listed) << host.log();
  ASSERT_EQ(listed->displays.displays.size(), 1u);
  const auto& shown = listed->displays.displays[0];
  EXPECT_NE(shown.name, "No display");
  EXPECT_EQ(shown.width, 640);
  EXPECT_EQ(shown.height, 480);
  EXPECT_NE(shown.id, 0u);
  EXPECT_EQ(listed->displays.current, shown.id);
  EXPECT_TRUE(host.logged("(display " + std::to_string(shown.id) + " ")) << host.log();

  varoproto::DisplayPreviewRequest previews;
  previews.enabled = true;
  previews.maxWidth = 320;
  started->session->send(varoproto::ControlMessage::make<varoproto::Kind::DisplayPreviews>(previews));
  auto preview = next_event<varopane::client::session::SessionEvent::DisplayPreview>(started->events);
  ASSERT_TRUE(preview) << host.log();
  EXPECT_EQ(preview->preview.id, shown.id);
  EXPECT_EQ(preview->preview.width, 320);
  EXPECT_EQ(preview->preview.height, 240);
  EXPECT_FALSE(preview->preview.jpeg.empty());
  ::kill(host.child->pid(), SIGINT);
  ASSERT_TRUE(next_event<varopane::client::session::SessionEvent::Ended>(started->events, nullptr, 10s)) << host.log();
  ASSERT_TRUE(host.child->wait(60s)) << host.log();
  EXPECT_TRUE(links_released(client_log, 1));
}

// The service account's branches, with the simulated answer of the test's own program.
TEST(HostRun, ServiceHostWatchesItsServiceAndHoldsTheLock) {
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  TempDir state;
  // The service's host keeps its state in the machine's folder, below this program folder.
  std::vector<std::string> env{"XDG_STATE_HOME=" + state.path().string(),
                               "VAROPANE_PROGRAM_DIR=" + (state / "program").string(), "VARO_LOG=varopane=info"};
  auto run = [&](std::vector<std::string> extra, const std::filesystem::path& log) {
    std::vector<std::string> argv{VAROPANE_AS_SYSTEM, "run", "--service", service.url(), "--source", "test-pattern",
                                  "--input", "dry-run"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, log, env);
  };

  // The program as built answers from the system alone: no variable of its environment makes a
  // service's host of it, so it reads no --service-pid.
  {
    std::vector<std::string> with_variable = env;
    with_variable.push_back("VAROPANE_SIM_LOCAL_SYSTEM=1");
    Child plain({program, "run", "--service", service.url(), "--source", "test-pattern", "--input", "dry-run",
                 "--service-pid", "x", "--exit-after", "0"},
                state / "plain.log", with_variable);
    auto plain_status = plain.wait(60s);
    ASSERT_TRUE(plain_status);
    EXPECT_EQ(*plain_status, 0) << read_file(state / "plain.log");
    EXPECT_THAT(read_file(state / "plain.log"), HasSubstr("the host has stopped"));
  }

  // A value that is no process id is refused with the number reader's reason.
  const std::pair<std::string, std::string> refused[] = {{"x", "invalid digit found in string"},
                                                          {"99999999999", "number too large to fit in target type"}};
  for (const auto& [value, reason] : refused) {
    auto bad = run({"--service-pid", value}, state / "bad.log");
    auto bad_status = bad->wait(60s);
    ASSERT_TRUE(bad_status);
    EXPECT_EQ(*bad_status, 1);
    EXPECT_THAT(read_file(state / "bad.log"), HasSubstr("Error: --service-pid takes a process id\n\nCaused by:\n    " + reason + "\n"));
  }

  // A service that has gone already: the start fails.
  Child gone({"true"});
  ASSERT_TRUE(gone.wait(5s));
  auto dead = run({"--service-pid", std::to_string(gone.pid())}, state / "dead.log");
  auto dead_status = dead->wait(60s);
  ASSERT_TRUE(dead_status);
  EXPECT_EQ(*dead_status, 1);
  EXPECT_THAT(read_file(state / "dead.log"), HasSubstr("Error: the service that started this host is gone\n\nCaused by:\n    No such process"));

  Child service_process({"sleep", "60"});
  auto first = run({"--service-pid", std::to_string(service_process.pid())}, state / "first.log");
  ASSERT_TRUE(wait_until([&] { return read_file(state / "first.log").find("no paired devices: pair one from the tray icon") !=
                                      std::string::npos; }));

  // As the system account it lets services raise Ctrl+Alt+Del; the simulated machine's values
  // cannot be written, and it says so.
  EXPECT_THAT(read_file(state / "first.log"),
              HasSubstr("input: could not set SoftwareSASGeneration to 1 ("));
  EXPECT_THAT(read_file(state / "first.log"), testing::Not(HasSubstr("not built yet")));

  // A second host on the same folder finds the lock taken, and the process that holds it.
  auto second = run({}, state / "second.log");
  auto second_status = second->wait(60s);
  ASSERT_TRUE(second_status);
  EXPECT_EQ(*second_status, 1);
  EXPECT_THAT(read_file(state / "second.log"),
              HasSubstr("Error: another Varo Pane host (process " + std::to_string(first->pid()) +
                        ") is running on this PC's identity already (the service's, or one an administrator "
                        "started)\n\nCaused by:\n    Resource temporarily unavailable"));

  service_process.kill_now();
  auto first_status = first->wait(30s);
  ASSERT_TRUE(first_status) << read_file(state / "first.log");
  EXPECT_EQ(*first_status, 1);
  EXPECT_THAT(read_file(state / "first.log"), HasSubstr("the service that started this host is gone: ending"));
}

// One host an identity, whatever its state folder: a second host on a folder in use refuses
// before it reaches the signalling service, and names the process that holds the folder.
TEST(HostRun, ASecondHostOnTheSameFolderRefusesAndNamesTheFirst) {
  SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  HostRun first(service.url(), {});
  ASSERT_TRUE(wait_until([&] { return first.log().find("status: service connected") != std::string::npos; }, 60s))
      << first.log();
  size_t connected_at = first.log().find("status: service connected");

  TempDir home;
  Child second({program, "run", "--state", first.folder.string(), "--service", service.url(), "--source",
                "test-pattern", "--input", "dry-run"},
               home / "log", {"VARO_LOG=varopane=info,varolink=info"});
  auto status = second.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto log = read_file(home / "log");
  EXPECT_THAT(log, HasSubstr("Error: another Varo Pane host (process " + std::to_string(first.child->pid()) +
                             ") is running on the identity in " + first.folder.string() +
                             " already: end it first, or give this one a state folder of its own (--state DIR)"))
      << log;
  EXPECT_THAT(log, testing::Not(HasSubstr("status: service"))) << "the second host never reached the service";
  EXPECT_TRUE(first.child->running());
  EXPECT_EQ(first.log().find("status: service disconnected", connected_at), std::string::npos)
      << "the first host kept its room";
}

// An earlier host's virtual display goes at start, before the options are read (a service
// address or an option the host refuses fails the start after it), and only when the earlier
// host's mark says it left one on.
TEST(HostRun, AnEarlierHostsVirtualDisplayGoesBeforeTheOptions) {
  if (::geteuid() != 0) GTEST_SKIP() << "the driver is changed as root only";
  TempDir dir;
  namespace fs = std::filesystem;
  auto system = dir / "system";
  auto driver = dir / "VDD";
  fs::create_directories(system);
  fs::create_directories(driver);
  fs::copy_file(fs::path(VARO_SOURCE_DIR) / "host/desktop/tests/data/vdd_settings.xml", driver / "vdd_settings.xml");
  std::ofstream(system / "virtual-display-driver.conf")
      << "instance=ROOT\\DISPLAY\\0000\nfolder=" << driver.string() << "\nmonitor=VDDMonitor\n";
  fs::create_symlink(fs::path(VARO_BINARY_DIR) / "system" / "reg", system / "reg");
  // A pnputil that lists the driver and notes every call.
  std::ofstream(system / "pnputil") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << (dir / "calls").string()
                                    << "\nif [ \"$1\" = /enum-devices ]; then printf 'Instance ID: "
                                       "ROOT\\\\DISPLAY\\\\0000\\nDevice Description: Virtual Display "
                                       "Driver\\n'; fi\nexit 0\n";
  fs::permissions(system / "pnputil", fs::perms::owner_all);
  auto run = [&](const std::string& log, std::vector<std::string> words) {
    std::vector<std::string> argv{program, "run", "--state", (dir / "D").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    Child host(argv, dir / log, {"VAROPANE_SYSTEM_DIR=" + system.string()});
    return host.wait(60s);
  };
  const std::vector<std::string> refused_address{"--service", "ftp://127.0.0.1:9"};

  auto status = run("unmarked.log", refused_address);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(read_file(dir / "unmarked.log"), HasSubstr("the service URL must be https://host"));
  EXPECT_THAT(read_file(dir / "calls"), testing::Not(HasSubstr("/disable-device"))) << "no mark, nothing taken away";

  // An option the run refuses comes after the clean-up: the display an earlier host left goes.
  std::ofstream(driver / "varo-pane-display-on") << "";
  status = run("marked.log", {"--fps", "sixty"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(read_file(dir / "marked.log"), HasSubstr("Error: --fps takes a number"));
  EXPECT_THAT(read_file(dir / "calls"), HasSubstr("/disable-device ROOT\\DISPLAY\\0000"));
  EXPECT_FALSE(fs::exists(driver / "varo-pane-display-on"));
  EXPECT_THAT(read_file(dir / "marked.log"), HasSubstr("virtual display: the one an earlier host left is gone"));
}

}  // namespace
}  // namespace varopane::program
