// The window options: defaults, the value forms of each option and their errors.
#include <gtest/gtest.h>

#include <cmath>

#include "client/window/window_command.h"
#include "client/window/common/window_options.h"

namespace varopane::client {
namespace {

using varopane::client::book::KeyMapping;
using varopane::client::book::ScaleMode;

// The second argument is the name the options carry when the arguments give none.
varo::Result<WindowOptions> parse(std::vector<std::string> args) { return parse_window_options(args, "this-pc"); }

TEST(WindowOptions, NoArgumentsLeaveEveryChoiceUnset) {
  auto o = parse({});
  ASSERT_TRUE(o.ok());
  // An optional counts here by whether it holds a value, not by the value: a stored bitrate of
  // zero bits would fail this too.
  EXPECT_FALSE(o->host || o->link || o->fullscreen || o->scale || o->keys || o->system_keys || o->clipboard ||
               o->capture_for_games || o->sound || o->data_saver || o->hdr || o->frame_rate || o->bitrate ||
               o->resolution || o->virtual_display || o->press || o->screenshot || o->exit_after);
  EXPECT_FALSE(o->connect);
  EXPECT_TRUE(o->gamepads);
  EXPECT_EQ(o->name, "this-pc");
  EXPECT_EQ(o->max_stream, (std::pair<int64_t, int64_t>{2560, 1440}));
}

TEST(WindowOptions, BitrateAndResolutionValues) {
  // Readable values out of range are clamped: 0.1 becomes 0.5 megabits (500000 bits) and 250
  // becomes 100. Zero, negative, infinite and NaN bitrates are errors instead. Percentages go to
  // the nearest step of five within 25 to 100, so 97 gives 95 and 98 gives 100. 4294967296 is one
  // past uint32 and is refused, not clamped to 100 as 150 is.
  struct Case {
    std::string option, value;
    std::optional<uint64_t> bits;  // for --bitrate
    std::optional<uint32_t> percent;
    bool error = false;
  } cases[] = {
      {"--bitrate", "0.1", 500000, {}},      {"--bitrate", "250", 100000000, {}},
      {"--bitrate", "12.5", 12500000, {}},   {"--bitrate", "0", {}, {}, true},
      {"--bitrate", "-1", {}, {}, true},     {"--bitrate", "fast", {}, {}, true},
      {"--bitrate", "inf", {}, {}, true},    {"--bitrate", "NaN", {}, {}, true},
      {"--resolution", "80%", {}, 80},       {"--resolution", "80%%", {}, 80},
      {"--resolution", "+80", {}, 80},       {"--resolution", "10", {}, 25},
      {"--resolution", "97", {}, 95},        {"--resolution", "98", {}, 100},
      {"--resolution", "150", {}, 100},      {"--resolution", "-5", {}, {}, true},
      {"--resolution", "", {}, {}, true},    {"--resolution", "4294967296", {}, {}, true},
  };
  for (const auto& c : cases) {
    auto o = parse({c.option, c.value});
    SCOPED_TRACE(c.option + " " + c.value);
    if (c.error) {
      ASSERT_FALSE(o.ok());
      // Each option has one message for all its bad values, whatever was wrong with them.
      EXPECT_EQ(o.error().text(), c.option == "--bitrate"
                                      ? "a bitrate is megabits a second (0.5 to 100), or auto"
                                      : "a resolution is hundredths of the window's pixels each way, 25 to 100");
      // A failed result holds no options, so the checks below must not look into it.
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().text();
    if (c.bits) {
      EXPECT_EQ(o->bitrate, (Bitrate{false, *c.bits}));
    }
    if (c.percent) {
      EXPECT_EQ(o->resolution, c.percent);
    }
  }
  auto automatic = parse({"--bitrate", "auto"});
  ASSERT_TRUE(automatic.ok());
  // With auto the flag is set and the bit count stays 0.
  EXPECT_EQ(automatic->bitrate, (Bitrate{true, 0}));
}

TEST(WindowOptions, FrameRateIsClampedAndAnUnreadableOneIgnored) {
  EXPECT_EQ(parse({"--frame-rate", "0"})->frame_rate, 1u);
  EXPECT_EQ(parse({"--frame-rate", "500"})->frame_rate, 120u);
  EXPECT_EQ(parse({"--frame-rate", "+60"})->frame_rate, 60u);
  // Unlike a bad bitrate, a bad frame rate does not fail the whole command line; the choice is
  // left unset.
  auto o = parse({"--frame-rate", "60fps"});
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->frame_rate);
}

TEST(WindowOptions, FlagsThatDecideTogether) {
  // Loopback turns sound and gamepads off only as defaults: naming either one explicitly, as in
  // the next case, turns it on again.
  auto loopback = parse({"--loopback"});
  EXPECT_EQ(loopback->sound, false);
  EXPECT_FALSE(loopback->gamepads);
  EXPECT_TRUE(loopback->loopback);
  auto both = parse({"--loopback", "--sound", "--gamepads"});
  EXPECT_EQ(both->sound, true);
  EXPECT_TRUE(both->gamepads);
  EXPECT_EQ(parse({"--capture-with-cursor"})->capture_for_games, true);
  // The negative flag wins in this pair, while in the virtual display pair below the positive one
  // wins although it comes first. So there is no general rule that the last flag counts.
  EXPECT_EQ(parse({"--capture-with-cursor", "--no-capture-for-games"})->capture_for_games, false);
  EXPECT_EQ(parse({"--no-virtual-display"})->virtual_display, false);
  EXPECT_EQ(parse({"--virtual-display", "--no-virtual-display"})->virtual_display, true);
  EXPECT_EQ(parse({"--no-clipboard"})->clipboard, false);
}

TEST(WindowOptions, ValueOptionsTakeTheWordAfterTheirFirstOccurrence) {
  // The word after an option is its value even when it looks like another option, so --scale takes
  // --keys here and the error names it.
  auto scale = parse({"--scale", "--keys", "literal"});
  ASSERT_FALSE(scale.ok());
  EXPECT_EQ(scale.error().text(), "--scale is fit, fill or native, not --keys");
  auto keys = parse({"--keys", "qwerty"});
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().text(), "--keys is position, shortcuts or literal, not qwerty");
  // An option at the very end, with no word after it, counts as not given and is no error.
  EXPECT_FALSE(parse({"--host"})->host);
  EXPECT_EQ(parse({"--host", "a", "--host", "b"})->host, "a");
  // --connect takes no value, so the --link that follows it is still read as an option.
  auto o = parse({"--scale", "native", "--keys", "position", "--connect", "--link", "varopane://pair?v=1"});
  EXPECT_EQ(o->scale, ScaleMode::Native);
  EXPECT_EQ(o->keys, KeyMapping::Position);
  EXPECT_TRUE(o->connect);
  EXPECT_EQ(o->link, "varopane://pair?v=1");
}

TEST(WindowOptions, ScriptedStepsNeedTheirTime) {
  // Without its time the step is dropped before its value is judged: the same 5 is an error once
  // --quality-after is there.
  auto quality_alone = parse({"--quality", "5"});
  ASSERT_TRUE(quality_alone.ok());
  EXPECT_FALSE(quality_alone->quality);
  auto quality_bad = parse({"--quality", "5", "--quality-after", "3"});
  ASSERT_FALSE(quality_bad.ok());
  EXPECT_EQ(quality_bad.error().text(), "--quality is MBPS,PERCENT");
  // The percentage is rounded here as for --resolution, so 52 gives 50.
  auto quality = parse({"--quality", "auto,52", "--quality-after", "3"});
  ASSERT_TRUE(quality.ok());
  ASSERT_TRUE(quality->quality);
  EXPECT_EQ(quality->quality->bitrate, (Bitrate{true, 0}));
  EXPECT_EQ(quality->quality->resolution, 50u);

  // Key codes are hexadecimal and joined by plus signs, with or without 0x and in either case. A
  // part that cannot be read is skipped, so e0+zz+06 still gives two keys.
  for (std::string keys : {"e0+06", "0xE0+0x06", "e0+zz+06"}) {
    auto o = parse({"--press", keys, "--press-after", "2"});
    ASSERT_TRUE(o->press) << keys;
    EXPECT_EQ(o->press->keys, (std::vector<uint16_t>{0xE0, 0x06})) << keys;
    EXPECT_EQ(o->press->after, 2.0);
  }
  EXPECT_FALSE(parse({"--press", "e0"})->press);
  // With a time but no readable key the step still exists, with an empty key list, so whoever runs
  // it must cope with that.
  EXPECT_TRUE(parse({"--press", "zz", "--press-after", "1"})->press->keys.empty());

  auto shot = parse({"--screenshot", "/tmp/a.png", "--screenshot-after", "1.5e0"});
  ASSERT_TRUE(shot->screenshot);
  EXPECT_EQ(shot->screenshot->path, "/tmp/a.png");
  EXPECT_EQ(shot->screenshot->after, 1.5);
  // An unreadable time drops the step just as a missing one does, without an error.
  EXPECT_FALSE(parse({"--screenshot", "/tmp/a.png", "--screenshot-after", "soon"})->screenshot);
  auto resize = parse({"--resize", "640x480", "--resize-after", "1"});
  ASSERT_TRUE(resize->resize);
  EXPECT_EQ(resize->resize->width, 640.f);
  EXPECT_FALSE(parse({"--resize", "640X480", "--resize-after", "1"})->resize);
  EXPECT_EQ(parse({"--max-stream", "1920x1080"})->max_stream, (std::pair<int64_t, int64_t>{1920, 1080}));
  // An unreadable size leaves the default in place.
  EXPECT_EQ(parse({"--max-stream", "big"})->max_stream, (std::pair<int64_t, int64_t>{2560, 1440}));
}

TEST(WindowOptions, NumbersAndSizes) {
  EXPECT_EQ(parse_number("1.5"), 1.5);
  EXPECT_EQ(parse_number("+2e3"), 2000.0);
  EXPECT_EQ(parse_number("-.5"), -0.5);
  // Infinity and NaN count as numbers here, as does 1e400, which overflows to infinity. Callers
  // that need a finite value have to check for it, as the bitrate cases expect.
  EXPECT_TRUE(std::isinf(*parse_number("inf")));
  EXPECT_TRUE(std::isinf(*parse_number("1e400")));
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
  // The whole text has to be one decimal number: spaces around it, hexadecimal, a decimal comma or
  // a second sign make it unreadable.
  for (std::string bad : {"", " 1", "1 ", "0x10", "nan(1)", "+-1", "1,5", "e3"}) EXPECT_FALSE(parse_number(bad)) << bad;

  EXPECT_EQ(parse_size("800x600"), (std::pair<int64_t, int64_t>{800, 600}));
  // Signs are accepted, so a negative width comes through and is left for the caller to judge.
  EXPECT_EQ(parse_size("-1x+2"), (std::pair<int64_t, int64_t>{-1, 2}));
  // Only a small x separates the two numbers, and a number too large for int64 is refused, where
  // parse_number would go on with a float.
  for (std::string bad : {"x600", "800x", "800X600", "800 x600", "1x2x3", "99999999999999999999x1"})
    EXPECT_FALSE(parse_size(bad)) << bad;
}

TEST(WindowOptions, WindowPlacement) {
  auto p = parse_window_placement(std::vector<std::string>{"--window", "10,20,800x600"});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->x, 10.f);
  EXPECT_EQ((*p)->y, 20.f);
  EXPECT_EQ((*p)->width, 800);
  EXPECT_EQ((*p)->height, 600);
  // The star opens the result, which has to be a success; the optional inside it is what must be
  // empty when no placement is given.
  EXPECT_FALSE(*parse_window_placement(std::vector<std::string>{}));
  // A missing size, a word for a number and a size without its height all give the same message.
  for (std::string bad : {"10,20", "a,20,800x600", "10,20,800"}) {
    auto r = parse_window_placement(std::vector<std::string>{"--window", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "--window is X,Y,WxH");
  }
}

// After an update the window starts again on its state folder alone: a pairing link or a
// scripted end would pair again with a used link, or close the new window.
TEST(WindowOptions, AnUpdatedWindowStartsAgainWithItsStateFolderOnly) {
  using Args = std::vector<std::string>;
  // The value goes together with its dropped option: neither L nor 13 may stay behind as a stray
  // word.
  EXPECT_EQ(restart_arguments(Args{"--link", "L", "--exit-after", "13", "--state", "/home/a/state"}),
            (Args{"--state", "/home/a/state"}));
  // Even harmless choices such as the host and full screen are not carried over.
  EXPECT_EQ(restart_arguments(Args{"--host", "Desk", "--fullscreen"}), Args{});
  EXPECT_EQ(restart_arguments(Args{"--connect", "--state"}), Args{});  // no value: as if not given
}

}  // namespace
}  // namespace varopane::client
