// The run's options: whole words, values after the first occurrence, numbers checked and
// clamped, and the errors the first bad option gives.
#include "host/run/run_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace varopane::host::main {
namespace {

using Words = std::vector<std::string>;

// A refused list fails the test but does not stop it: default options come back, so the remaining
// rows of a table still run. The name and the 64 letters passed here are the fallbacks that the
// defaults test expects to find in the result.
RunOptions build(const Words& words) {
  auto o = build_run_options(words, "Study PC", std::string(64, 'f'));
  EXPECT_TRUE(o) << o.error().text();
  return o ? *o : RunOptions{};
}

TEST(RunOptions, DefaultsAndValues) {
  auto o = build({});
  EXPECT_EQ(o.name, "Study PC");
  EXPECT_EQ(o.fps, 60u);
  EXPECT_EQ(o.max_bitrate, 40'000'000);
  // The flag tells a bitrate that was asked for from the default, which the number alone cannot
  // do.
  EXPECT_FALSE(o.max_bitrate_given);
  EXPECT_EQ(o.source, CaptureSource::display);
  EXPECT_EQ(o.input, InputMode::inject);
  EXPECT_EQ(o.encoder_speed, 50u);
  EXPECT_EQ(o.scroll_speed, 1.5);
  EXPECT_EQ(o.wake_token, std::string(64, 'f'));

  // Numeric values are read as floating point and then fitted to their field: 59.94 becomes 59,
  // 2.5e7 becomes 25'000'000, and 5000000000 stops at 4294967295. Out of range is therefore no
  // error for these options. A speed that is no number falls back to 50, where the same mistake in
  // --fps is refused.
  struct Case {
    Words words;
    std::function<bool(const RunOptions&)> holds;
    const char* what;
  } cases[] = {
      {{"--fps"}, [](auto& o) { return o.fps == 60; }, "a last option is absent"},
      {{"--fps", "0"}, [](auto& o) { return o.fps == 1; }, "fps clamps up"},
      {{"--fps", "1000"}, [](auto& o) { return o.fps == 240; }, "fps clamps down"},
      {{"--fps", "59.94"}, [](auto& o) { return o.fps == 59; }, "fps drops the fraction"},
      {{"--fps", "30", "--fps", "90"}, [](auto& o) { return o.fps == 30; }, "the first occurrence counts"},
      {{"--max-bitrate", "2.5e7"}, [](auto& o) { return o.max_bitrate == 25'000'000 && o.max_bitrate_given; }, "bitrate"},
      {{"--max-bitrate", "1e300"}, [](auto& o) { return o.max_bitrate == INT64_MAX; }, "bitrate saturates"},
      {{"--max-bitrate", "nan"}, [](auto& o) { return o.max_bitrate == 0; }, "NaN gives 0"},
      {{"--display", "-1"}, [](auto& o) { return o.display == 0u; }, "display clamps at 0"},
      {{"--display", "5000000000"}, [](auto& o) { return o.display == 4294967295u; }, "display clamps high"},
      {{"--source", "test-pattern"}, [](auto& o) { return o.source == CaptureSource::test_pattern; }, "source"},
      {{"--encoder-speed", "fast"}, [](auto& o) { return o.encoder_speed == 50u; }, "bad speed is 50"},
      {{"--encoder-speed", "+70"}, [](auto& o) { return o.encoder_speed == 70u; }, "plus sign"},
      {{"--name", "--pair"}, [](auto& o) { return o.name == "--pair"; }, "a value may look like an option"},
      {{"--no-audio", "--no-mic", "--no-clipboard", "--memory-frames"},
       [](auto& o) { return !o.audio && !o.mic && !o.clipboard && o.memory_frames; }, "flags"},
      {{"--rate-control", "cbr", "--input", "dry-run"},
       [](auto& o) { return o.rate_control == RateControl::cbr && o.input == InputMode::dry_run; }, "words"},
      {{"--mic-device", "Cable In"}, [](auto& o) { return o.mic_device == "Cable In"; }, "mic name kept as given"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(build(c.words))) << c.what;
}

// First means the order in which the builder reads the options, not their order on the command
// line: with a bad --source ahead of a bad --fps, the last row still expects the --fps error.
TEST(RunOptions, FirstBadOptionIsTheError) {
  struct Case {
    Words words;
    std::string error;
  } cases[] = {
      {{"--fps", "sixty"}, "--fps takes a number: invalid float literal"},
      {{"--fps", "0x10"}, "--fps takes a number: invalid float literal"},
      {{"--scroll-speed", ""}, "--scroll-speed takes a number: cannot parse float from empty string"},
      {{"--source", "Display"}, "--source is display or test-pattern, not Display"},
      {{"--input", "all"}, "--input is inject, move-only or dry-run, not all"},
      {{"--rate-control", "crf"}, "--rate-control is cbr, vbr or ldvbr, not crf"},
      {{"--source", "x", "--fps", "y"}, "--fps takes a number: invalid float literal"},
  };
  for (const auto& c : cases) {
    auto o = build_run_options(c.words, "PC", "");
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().text(), c.error);
  }
}

// One leading plus is accepted as well, so "+1920" gives 1920. A value one past the 32-bit maximum
// gives nothing instead of being clamped as --display is. Absent and malformed text both give an
// empty result, so a caller cannot tell them apart from it.
TEST(RunOptions, U32ReaderTakesOnlyPlainDigits) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint32_t> value;
  } cases[] = {{"+1920", 1920u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
               {"+", std::nullopt}, {"", std::nullopt},       {" 1", std::nullopt},          {std::nullopt, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_u32_option(c.text), c.value) << c.text.value_or("(none)");
}

// The result has two layers: the outer one holds an error for a bad value, the inner one is empty
// when the option is absent. Fractions of a second are kept, so 2.5 gives 2500 ms.
TEST(RunOptions, ExitAfterMustBeALengthOfTime) {
  auto five = exit_after(Words{"--exit-after", "2.5"});
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, std::chrono::milliseconds(2500));
  auto none = exit_after(Words{"--pair"});
  ASSERT_TRUE(none);
  // Looks at the inner layer: success, but with no time set.
  EXPECT_FALSE(*none);
  // Each of these parses as a number and is refused afterwards as a length of time. 1e300 is an
  // error here, while --max-bitrate saturates on the same text.
  for (const char* bad : {"-1", "inf", "nan", "1e300"}) {
    auto r = exit_after(Words{"--exit-after", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("--exit-after takes a length of time in seconds, not ") + bad);
  }
  // A word that is no number fails earlier, while parsing, and so gets the general number message.
  EXPECT_EQ(exit_after(Words{"--exit-after", "soon"}).error().text(), "--exit-after takes a number: invalid float literal");
}

}  // namespace
}  // namespace varopane::host::main
