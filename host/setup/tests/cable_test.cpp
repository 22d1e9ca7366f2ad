// `mic-setup` against a real PulseAudio that runs as a user's own sound server: the cable is made
// in it, written into the start-up it reads, and there again after the server restarts, where the
// host's microphone finds it and what plays into it is recorded from its "CABLE Output".
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/setup/cable.h"
#include "host/sound/sound.h"
#include "testkit/env.h"
#include "testkit/pulse_daemon.h"

namespace varopane::host::cable {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Cable, FindsOneSeveralOrNone) {
  using K = CableSearch::Kind;
  struct Case {
    std::vector<std::string> names;
    CableSearch found;
  } cases[] = {
      {{"Speakers", "CABLE Input (VB-Audio Virtual Cable)"}, {K::one, {"CABLE Input (VB-Audio Virtual Cable)"}}},
      {{"Cable 2 input", "Speakers", "Cable 3 input"}, {K::several, {"Cable 2 input", "Cable 3 input"}}},
      {{"Speakers"}, {K::none, {}}},
  };
  for (auto& c : cases) EXPECT_EQ(find_cable_device(c.names), c.found);
  EXPECT_EQ(recording_name("CABLE Input (VB-Audio Virtual Cable)"), "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_EQ(recording_name("CABLE-A Input Input"), "CABLE-A Output Output");
}

std::unique_ptr<varo::testkit::PulseDaemon> users_daemon() {
  std::string why;
  auto d = varo::testkit::PulseDaemon::start_as_user({{"speakers", "Speakers (Host)"}}, &why);
  EXPECT_TRUE(d) << why;
  return d;
}

// The program's mic-setup as the daemon's user runs it: the same server, home and config home.
varo::testkit::CommandResult mic_setup(const varo::testkit::PulseDaemon& d, const std::string& words,
                                       const std::string& answer = "") {
  return varo::testkit::run_command("printf '" + answer + "' | PULSE_SERVER='" + d.server() + "' HOME='" +
                                    d.folder().string() + "' XDG_CONFIG_HOME='" + d.config_home().string() + "' " +
                                    VAROPANE_PROGRAM + " mic-setup " + words + " 2>&1");
}

bool has_line(const std::string& listing, const std::string& name) {
  return ("\n" + listing).find("\t" + name + "\t") != std::string::npos;
}

TEST(MicSetup, MakesTheCableThatTheSoundServerMakesAgainAtEveryStart) {
  auto d = users_daemon();
  ASSERT_TRUE(d);
  const fs::path start = d->config_home() / "pulse" / "default.pa";
  const std::string own = varo::testkit::read_file(start);

  auto ran = mic_setup(*d, "--yes");
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("\"CABLE Input (Varo Pane)\", and programs on this PC choose \"CABLE Output (Varo Pane)\""),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("The virtual audio cable is made: CABLE Input (Varo Pane)\n"
                            "A phone's microphone is played into it. In other programs, choose \"CABLE Output "
                            "(Varo Pane)\" as the microphone.\n"
                            "The sound server makes it again at each start: " +
                            start.string() + "\n"),
            std::string::npos)
      << ran.output;
  EXPECT_TRUE(has_line(d->run("pactl list short sinks").output, kSinkName));
  EXPECT_TRUE(has_line(d->run("pactl list short sources").output, kSourceName));
  // The user's own lines stay first; the cable's follow, once, after .nofail.
  std::string kept = varo::testkit::read_file(start);
  EXPECT_EQ(kept.substr(0, own.size()), own);
  EXPECT_NE(kept.find(".nofail\nload-module module-null-sink sink_name=varopane_cable "), std::string::npos) << kept;

  // Again: it is there, and nothing is added.
  ran = mic_setup(*d, "");
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("There is a virtual audio cable on this PC already: CABLE Input (Varo Pane)"),
            std::string::npos)
      << ran.output;
  EXPECT_EQ(varo::testkit::read_file(start), kept);

  // After a restart of the sound server the cable is there again, and the host's microphone
  // finds it without being told.
  std::string why;
  ASSERT_TRUE(d->restart(&why)) << why;
  EXPECT_TRUE(has_line(d->run("pactl list short sinks").output, "speakers")) << "the user's start-up was not read";
  auto backend = varoplatform::sound::pulse_backend(d->server());
  EXPECT_EQ(sound::find_cable(backend), kCableName) << d->run("pactl list short sinks").output;

  // What plays into the cable is what programs record from "CABLE Output (Varo Pane)".
  EXPECT_NE(d->run("pactl list sources").output.find("Description: CABLE Output (Varo Pane)"), std::string::npos);
  varo::testkit::TempDir dir;
  varo::testkit::write_samples(dir / "tone.raw", varo::testkit::sine_tone(660, 3.0));
  const auto heard = dir / "heard.raw";
  auto recorder = d->spawn({"parec", std::string("--device=") + kSourceName, "--raw", "--format=s16le", "--rate=48000",
                            "--channels=2", heard.string()},
                           dir / "parec.log");
  std::error_code ec;
  ASSERT_TRUE(varo::testkit::wait_until([&] { return fs::file_size(heard, ec) > 0 && !ec; }, 30s))
      << varo::testkit::read_file(dir / "parec.log");
  auto played = d->run(std::string("paplay --device=") + kSinkName + " --raw --format=s16le --rate=48000 --channels=2 " +
                       (dir / "tone.raw").string());
  EXPECT_EQ(played.code, 0) << played.output;
  recorder->stop();
  auto left = varo::testkit::left_channel(varo::testkit::read_samples(heard));
  EXPECT_GT(varo::testkit::peak_tone_strength(left, 660), 0.2);
}

// A sound server of its own with no start-up of the user's yet: the new file reads the system's
// first. Answers other than y, Y and yes make nothing; --check says where and makes nothing.
TEST(MicSetup, AnswersTheCheckAndANewStartUpFile) {
  std::string why;
  auto d = varo::testkit::PulseDaemon::start({{"speakers", "Speakers (Host)"}}, std::nullopt, &why);
  ASSERT_TRUE(d) << why;
  const fs::path start = d->config_home() / "pulse" / "default.pa";
  for (const char* answer : {"YES\\n", "Yes\\n", "n\\n", "\\n", ""}) {
    auto ran = mic_setup(*d, "", answer);
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_NE(ran.output.find("Make the virtual audio cable in this PC's sound server? [y/N] Not made. To do it "
                              "yourself:\n  pactl load-module module-null-sink sink_name=varopane_cable"),
              std::string::npos)
        << answer << ": " << ran.output;
  }
  auto ran = mic_setup(*d, "--check --yes");
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("This PC's sound server is pulseaudio; the cable goes in it, and into " + start.string() +
                            " for its next starts. Nothing was made."),
            std::string::npos)
      << ran.output;
  EXPECT_FALSE(has_line(d->run("pactl list short sinks").output, kSinkName));
  EXPECT_FALSE(fs::exists(start));

  ran = mic_setup(*d, "", "y\\n");
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_TRUE(has_line(d->run("pactl list short sinks").output, kSinkName));
  const std::string made = varo::testkit::read_file(start);
  EXPECT_EQ(made.find(".include /etc/pulse/default.pa\n"), made.find(".include")) << made;
  EXPECT_LT(made.find(".include /etc/pulse/default.pa\n"), made.find("load-module module-null-sink")) << made;
}

// Run as root for a user (sudo), the look for the cable that install makes is that user's: it
// reaches a sound server the user can reach, and not one only root can.
TEST(MicSetup, UnderSudoTheLookForTheCableIsTheInvokingUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look as another user";
  std::string why;
  auto d = varo::testkit::PulseDaemon::start({{"cable", "CABLE Input (Test Cable)"}}, std::nullopt, &why);
  ASSERT_TRUE(d) << why;
  varo::testkit::ScopedEnv server("PULSE_SERVER", d->server());
  varo::testkit::ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
  {
    varo::testkit::ScopedEnv sudo("SUDO_UID", "65534");  // nobody
    fs::permissions(d->folder(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(cable_present(), true);
    fs::permissions(d->folder(), fs::perms::owner_all);
    EXPECT_EQ(cable_present(), std::nullopt) << "the look ran as root";
  }
  varo::testkit::ScopedEnv sudo("SUDO_UID", std::nullopt);
  EXPECT_EQ(cable_present(), true) << "root's own look";
}

// Without a sound server there is nothing to make the cable in: the error says so.
TEST(MicSetup, WithoutASoundServerItFails) {
  varo::testkit::TempDir dir;
  auto ran = varo::testkit::run_command("PULSE_SERVER=unix:" + (dir / "none").string() + " HOME='" +
                                        dir.path().string() + "' " + VAROPANE_PROGRAM + " mic-setup --yes 2>&1");
  EXPECT_EQ(ran.code, 1) << ran.output;
  EXPECT_NE(ran.output.find("Error: no audio on this computer"), std::string::npos) << ran.output;
  EXPECT_FALSE(fs::exists(dir / ".config"));
}

}  // namespace
}  // namespace varopane::host::cable
