// The host's sound on a private PulseAudio daemon: the capture follows `pactl
// set-default-sink` without a warning, an unloaded sink costs one warning, and `varopane
// sound-devices` lists the sinks as people read them.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/sound/sound.h"
#include "testkit/pulse_daemon.h"

namespace varopane::host::sound {
namespace {

using namespace std::chrono_literals;
using varo::testkit::PulseDaemon;
using varo::testkit::wait_until;

std::unique_ptr<PulseDaemon> host_daemon() {
  std::string why;
  auto d = PulseDaemon::start({{"speakers", "Speakers (Host)"}, {"phones", "Headphones (Host)"},
                               {"cable", "CABLE Input (Test Cable)"}},
                              std::nullopt, &why);
  EXPECT_TRUE(d) << why;
  return d;
}

using Streams = std::vector<std::string>;

TEST(HostSoundOnPulse, CaptureFollowsTheDefaultSinkAndSurvivesAnUnloadedOne) {
  varo::log::Capture log;
  auto d = host_daemon();
  ASSERT_TRUE(d);
  auto capture = start_capture(std::nullopt, kSoundBitrate, [](std::span<const uint8_t>) {},
                               varoplatform::sound::pulse_backend(d->server()));
  ASSERT_TRUE(wait_until([&] { return d->recording_from() == Streams{"speakers.monitor"}; }));

  auto moved = std::chrono::steady_clock::now();
  ASSERT_EQ(d->run("pactl set-default-sink phones").code, 0);
  ASSERT_TRUE(wait_until([&] { return d->recording_from() == Streams{"phones.monitor"}; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - moved, 3s) << "checked every 2 s";
  EXPECT_EQ(log.count("sound: cannot capture"), 0u);

  // The sink goes while it is recorded: one warning, then the server's new default.
  ASSERT_TRUE(d->unload_sink("phones"));
  ASSERT_TRUE(wait_until([&] { return log.count("sound: cannot capture") == 1; }, 5s));
  EXPECT_TRUE(log.has("sound: cannot capture what the computer plays: Entity killed")) << log.events().back().message;
  ASSERT_TRUE(wait_until([&] { return d->recording_from().size() == 1; }, 5s));
  EXPECT_EQ(log.count("sound: cannot capture"), 1u);
}

TEST(HostSoundOnPulse, TheSoundDevicesCommandListsTheSinks) {
  auto d = host_daemon();
  ASSERT_TRUE(d);
  auto listed = d->run(std::string(VAROPANE_PROGRAM) + " sound-devices");
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.output,
            "Playback devices (for --mic-device, any part of a name will do):\n"
            "  Speakers (Host)\n"
            "  Headphones (Host)\n"
            "  CABLE Input (Test Cable)\n");

  auto nowhere = varo::testkit::run_command("PULSE_SERVER=unix:/nonexistent/native " + std::string(VAROPANE_PROGRAM) +
                                            " sound-devices 2>&1");
  // The heading comes first, then the one error report of every command.
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.output.rfind("Playback devices (for --mic-device, any part of a name will do):\nError: no audio on "
                                 "this computer",
                                 0),
            0u)
      << nowhere.output;
  EXPECT_NE(nowhere.output.find("Connection refused"), std::string::npos) << nowhere.output;
}

}  // namespace
}  // namespace varopane::host::sound
