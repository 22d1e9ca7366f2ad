// The host run looks up --mic-device at start, against the sound server it will play into: a
// name that finds one playback device is told with its full name, one that finds none or several
// with the reason, and the host runs on either way.
#include <gtest/gtest.h>

#include "testkit/pulse_daemon.h"
#include "testkit/testkit.h"

namespace varopane::host::main {
namespace {

struct MicCase {
  const char* given;
  const char* line;  // what the host's log says of it
  const char* more = "";
  int code = 0;
  const char* error = nullptr;  // the run's error, which comes after the line
};

TEST(HostRunMicDevice, TheMicrophonesDeviceIsLookedUpAtStart) {
  std::string why;
  auto d = varo::testkit::PulseDaemon::start(
      {{"speakers", "Speakers (Host)"}, {"phones", "Headphones (Host)"}, {"cable", "CABLE Input (Test Cable)"}},
      std::nullopt, &why);
  ASSERT_TRUE(d) << why;
  const MicCase cases[] = {
      {"headph", "sound: a client's microphone will play into Headphones (Host)"},
      {"Nowhere", "sound: --mic-device \"Nowhere\": no playback device with nowhere in its name (see `varopane "
                  "sound-devices`)"},
      {"host", "sound: --mic-device \"host\": host is in the names of 2 playback devices (Speakers (Host); "
               "Headphones (Host)): give more of the name"},
      // Looked up where it is read: before an option read after it fails the start.
      {"Nowhere", "sound: --mic-device \"Nowhere\": no playback device", " --rate-control crf", 1,
       "Error: --rate-control is cbr, vbr or ldvbr, not crf\n"},
  };
  for (const auto& c : cases) {
    varo::testkit::TempDir dir;
    auto ran = d->run("NO_COLOR=1 " + std::string(VAROPANE_PROGRAM) + " run --state '" + dir.path().string() +
                      "' --service http://127.0.0.1:9 --source test-pattern --mic-device '" + c.given +
                      "' --exit-after 1" + c.more + " 2>&1 </dev/null");
    EXPECT_EQ(ran.code, c.code) << c.given << "\n" << ran.output;
    size_t line = ran.output.find(c.line);
    EXPECT_NE(line, std::string::npos) << c.given << "\n" << ran.output;
    if (c.error) {
      size_t error = ran.output.find(c.error);
      EXPECT_NE(error, std::string::npos) << ran.output;
      EXPECT_GT(error, line) << ran.output;
    }
    EXPECT_EQ(ran.output.find("not built"), std::string::npos) << ran.output;
  }
}

}  // namespace
}  // namespace varopane::host::main
