// The window command's options: every option is a whole word, looked up anywhere among the
// arguments (the first occurrence counts), a value option takes the word right after it, and an
// option that is the last word counts as not given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/error.h"
#include "client/book/hosts.h"

namespace varopane::client {

// A bitrate choice: automatic, or bits a second.
struct Bitrate {
  bool automatic = false;
  uint64_t bits_per_second = 0;
  friend bool operator==(const Bitrate&, const Bitrate&) = default;
};

struct ScriptedPress {
  double after = 0;
  std::vector<uint16_t> keys;  // HID usages
};
struct ScriptedQuality {
  double after = 0;
  Bitrate bitrate;
  uint32_t resolution = 100;
};
struct ScriptedZoom {
  double after = 0;
  double factor = 1;
};
struct ScriptedScreenshot {
  double after = 0;
  std::string path;
};
struct ScriptedResize {
  double after = 0;
  float width = 0, height = 0;
};

// What the window options ask for; an unset choice is left to the host's saved setting or to
// the window's default. Seconds count from the window's start.
struct WindowOptions {
  std::optional<std::string> host;
  bool connect = false;
  std::optional<std::string> link;
  std::optional<bool> fullscreen;
  std::optional<varopane::client::book::ScaleMode> scale;
  std::optional<varopane::client::book::KeyMapping> keys;
  std::optional<bool> system_keys;
  std::optional<bool> clipboard;
  std::optional<bool> capture_for_games;
  std::optional<bool> sound;
  std::optional<bool> data_saver;
  std::optional<bool> hdr;
  std::optional<uint32_t> frame_rate;  // 1 to 120
  std::optional<Bitrate> bitrate;
  std::optional<uint32_t> resolution;  // percent, a multiple of 5 from 25 to 100
  std::optional<bool> virtual_display;
  bool gamepads = true;
  std::string name;
  std::pair<int64_t, int64_t> max_stream{2560, 1440};
  bool loopback = false;
  bool relay = false;
  std::optional<ScriptedPress> press;
  std::optional<double> press_for;
  std::optional<double> capture_after;
  std::optional<double> show_quality_after;
  std::optional<ScriptedQuality> quality;
  std::optional<ScriptedZoom> zoom;
  std::optional<double> mic_after;
  std::optional<double> hdr_off_after;
  std::optional<double> close_after;
  std::optional<double> resume_after;
  std::optional<double> open_tray_after;
  std::optional<double> open_menu_after;
  std::optional<ScriptedScreenshot> screenshot;
  std::optional<ScriptedResize> resize;
  std::optional<double> exit_after;
};

// Where `--window X,Y,WxH` puts the window: the client area's corner and its inner size.
struct WindowPlacement {
  float x = 0, y = 0;
  int64_t width = 0, height = 0;
};

// A decimal floating-point number as the standard form reads it ("inf" and "nan" included);
// nothing for any other text.
std::optional<double> parse_number(std::string_view text);
// "WxH" split at the first lower-case "x", both sides whole decimal numbers with an optional sign.
std::optional<std::pair<int64_t, int64_t>> parse_size(std::string_view text);
// A percent: trailing "%" signs dropped, 25..100 and rounded to a multiple of 5.
varo::Result<uint32_t> parse_resolution(std::string_view text);

// The window options; `name` is the device name when `--name` is not given. The first invalid
// value is the error.
// Every option of the window, with its value and range: the program checks the window's command
// line against it before the window opens, and `varopane connect --help` prints it.
extern const varo::cli::Command window_command_line;

varo::Result<WindowOptions> parse_window_options(std::span<const std::string> args, const std::string& default_name);
// `--window`'s placement, or none when the option is not given; "--window is X,Y,WxH" when bad.
varo::Result<std::optional<WindowPlacement>> parse_window_placement(std::span<const std::string> args);
// The value after an option's first occurrence; none when absent or the last word.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option);
bool has_flag(std::span<const std::string> args, std::string_view flag);

}  // namespace varopane::client
