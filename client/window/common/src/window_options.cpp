// Reading the window command's options.
#include "client/window/common/window_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace varopane::client {
namespace {

using varo::cli::flag;
using varo::cli::text;

// This table describes the options but does not read them: parse_window_options looks each one up
// by its own literal, so a new option needs an entry here and a lookup there. --window is read by
// parse_window_placement, and --state by the code that opens the client store and builds the
// restart arguments.
constexpr varo::cli::Option window_options[] = {
    text("--host", "NAME", "connect to this paired computer at once"),
    flag("--connect", "connect to the computer used last, at once"),
    text("--link", "LINK", "pair with the host a varopane://pair link came from"),
    text("--state", "DIR", "where its state is kept (default: ~/.local/state/varopane/client)"),
    text("--name", "NAME", "this computer's name as hosts see it"),
    flag("--loopback", "connect over loopback only (tests on one computer)"),
    flag("--relay", "connect through the service's relay only"),
    text("--window", "X,Y,WxH", "where the window opens and its size"),
    flag("--fullscreen", "open full screen"),
    text("--scale", "fit|fill|native", "how the picture fits the window"),
    text("--keys", "position|shortcuts|literal", "how keys are sent"),
    flag("--system-keys", "send the system's own key combinations too"),
    flag("--no-clipboard", "keep no clipboard in step"),
    flag("--no-capture-for-games", "never take the mouse when the host hides its pointer"),
    flag("--capture-for-games", "take the mouse when the host hides its pointer"),
    flag("--capture-with-cursor", "as --capture-for-games"),
    flag("--no-sound", "play no sound from the host"),
    flag("--sound", "play the host's sound (also with --loopback)"),
    flag("--data-saver", "ask for a smaller stream"),
    flag("--hdr", "ask for HDR where the host has it"),
    text("--frame-rate", "N", "frames a second asked for, 1 to 120"),
    text("--bitrate", "MBPS", "megabits a second, 0.5 to 100, or auto"),
    text("--resolution", "PERCENT", "hundredths of the window's pixels each way, 25 to 100"),
    text("--max-stream", "WxH", "the largest stream asked for"),
    flag("--virtual-display", "ask the host for a display of this window's size"),
    flag("--no-virtual-display", "never ask for one"),
    flag("--gamepads", "send gamepads (also with --loopback)"),
    flag("--no-gamepads", "send no gamepads"),
    text("--exit-after", "SECONDS", "close after this long (scripts and tests)"),
    text("--screenshot-after", "SECONDS", "with --screenshot: when to take it"),
    text("--screenshot", "FILE", "write a picture of the window to FILE (PNG)"),
    text("--open-tray-after", "SECONDS", "open the displays tray after this long"),
    text("--open-menu-after", "SECONDS", "open the session menu after this long"),
    text("--show-quality-after", "SECONDS", "open the quality page after this long"),
    text("--quality-after", "SECONDS", "with --quality: when to choose it"),
    text("--quality", "MBPS,PERCENT", "a bitrate and resolution chosen as if on the quality page"),
    text("--resize-after", "SECONDS", "with --resize: when to resize"),
    text("--resize", "WxH", "resize the window"),
    text("--press-after", "SECONDS", "with --press: when to press"),
    text("--press", "KEYS", "HID usages in hexadecimal joined by +, pressed together"),
    text("--press-for", "SECONDS", "how long the keys are held"),
    text("--capture-after", "SECONDS", "take the mouse after this long"),
    text("--zoom-after", "SECONDS", "with --zoom: when to zoom"),
    text("--zoom", "FACTOR", "zoom the picture by this factor"),
    text("--mic-after", "SECONDS", "send the microphone after this long"),
    text("--hdr-off-after", "SECONDS", "switch HDR off after this long"),
    text("--close-after", "SECONDS", "put the window away after this long"),
    text("--resume-after", "SECONDS", "take it up again after this long"),
};

constexpr const char* kBitrateError = "a bitrate is megabits a second (0.5 to 100), or auto";
constexpr const char* kResolutionError = "a resolution is hundredths of the window's pixels each way, 25 to 100";

// A whole decimal number: an optional sign ("-" only when signed), then digits and nothing else.
template <class I>
std::optional<I> parse_integer(std::string_view text, int base = 10) {
  // from_chars does not take a leading "+", so it is removed here. The two tests after it keep the
  // sign single: "+5" reads as 5, while "++5", "+-5" and a lone "-" give nothing.
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (text.front() == '-' && (plus || !std::is_signed_v<I> || text.size() == 1)) return std::nullopt;
  I value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it cannot use, so the end has to be checked too: "12a"
  // is refused rather than read as 12. A number too large for the type is refused as well.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Used for double seconds, rates and factors and for the float window position. The result can be
// infinite or not a number, so a caller that needs a finite value has to test for it, as
// parse_bitrate and parse_window_placement do.
template <class F>
std::optional<F> parse_float(std::string_view text) {
  // The standard form takes one optional sign; from_chars takes only "-", and also "nan(...)".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  F value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Checked before the range error, so that an out-of-range number with other text behind it, such
  // as "1e999x", gives nothing instead of infinity.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinity and too small is zero, as the standard form reads them.
    bool negative = text.front() == '-';
    bool tiny = text.find_first_of("123456789") == std::string_view::npos ||
                text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    if (tiny) return negative ? -F(0) : F(0);
    return negative ? -INFINITY : INFINITY;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Serves both --bitrate and the first half of --quality. A positive number outside the range is
// moved to its nearest end instead of refused: "2.5" gives 2,500,000 bits a second, "0.1" gives
// 500,000 and "200" gives 100,000,000.
varo::Result<Bitrate> parse_bitrate(std::string_view text) {
  if (text == "auto") return Bitrate{true, 0};
  auto mbps = parse_number(text);
  // Written as !(x > 0) rather than x <= 0 because each ordered comparison with nan is false; this
  // form refuses nan along with zero and negative numbers.
  if (!mbps || !(*mbps > 0) || !std::isfinite(*mbps)) return varo::fail(kBitrateError);
  double bits = *mbps * 1'000'000.0;
  // Converting a double beyond the integer's range is undefined, so the cap has to come before the
  // cast. "1e300" becomes UINT64_MAX here, and the clamp then brings it down to 100,000,000.
  uint64_t whole = bits >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(bits);
  return Bitrate{false, std::clamp<uint64_t>(whole, 500'000, 100'000'000)};
}

// "e0+06": HID usages in hexadecimal; pieces that do not read are left out.
std::vector<uint16_t> parse_keys(std::string_view text) {
  // Keys keep the order they were written in, and repeated ones stay. For "0xe0+06" the first
  // piece is "0xe0", which reads as 224; start then moves to 5, and the last piece, "06", reads as
  // 6.
  std::vector<uint16_t> keys;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    std::string_view piece = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    while (piece.starts_with("0x")) piece.remove_prefix(2);
    // Empty pieces, signed ones and values above ffff do not read as 16-bit numbers. A text made
    // only of such pieces gives an empty list, not an error.
    if (auto k = parse_integer<uint16_t>(piece, 16)) keys.push_back(*k);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return keys;
}

// A missing option and an unreadable number both come back as none, so a mistyped time leaves its
// scripted step out instead of failing the command line. It also reads the --zoom factor, which is
// a plain number.
std::optional<double> seconds(std::span<const std::string> args, std::string_view option) {
  auto v = option_value(args, option);
  return v ? parse_number(*v) : std::nullopt;
}

}  // namespace

const varo::cli::Command window_command_line{
    {}, {}, 0,
    "Open the window, to connect to another computer (`varopane connect` is the same). With no\n"
    "option it shows the paired computers; --host, --connect or --link connect at once.",
    window_options};

std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option) {
  // The first match decides, even when it is the last word. The word after it is taken as it
  // stands, so "--host --connect" gives "--connect" as the host's name.
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == option) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

// Looks at each word, including one that another option takes as its value.
bool has_flag(std::span<const std::string> args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::optional<double> parse_number(std::string_view text) { return parse_float<double>(text); }

// Signs and zero pass: "-5x10" reads as -5 and 10. A caller that needs a real size has to check
// the range itself, as parse_window_placement does.
std::optional<std::pair<int64_t, int64_t>> parse_size(std::string_view text) {
  size_t x = text.find('x');
  // Refuses "x720" at once. An empty height fails in parse_integer, and so does a second "x":
  // "10x20x30" leaves "20x30" as the height.
  if (x == std::string_view::npos || x == 0) return std::nullopt;
  auto w = parse_integer<int64_t>(text.substr(0, x));
  auto h = parse_integer<int64_t>(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

varo::Result<uint32_t> parse_resolution(std::string_view text) {
  while (!text.empty() && text.back() == '%') text.remove_suffix(1);
  // Only whole numbers without a minus read here, so "50.5" and "-50" are errors, while 0 and 500
  // are readable and get clamped.
  auto v = parse_integer<uint32_t>(text);
  if (!v) return varo::fail(kResolutionError);
  // Clamping before rounding keeps the p + 2 below from wrapping round on a number close to the
  // 32-bit maximum.
  uint32_t p = std::clamp<uint32_t>(*v, 25, 100);
  // Integer division makes this the nearest multiple of 5: 67 gives 69 / 5 = 13 and so 65, while
  // 68 gives 70 / 5 = 14 and so 70.
  p = (p + 2) / 5 * 5;
  return std::clamp<uint32_t>(p, 25, 100);
}

// Each option is looked up on its own, so the order of the arguments does not matter, and of
// several bad values the one checked first below is reported. Only --scale, --keys, --bitrate,
// --resolution and --quality can fail; an unreadable number elsewhere, such as in --frame-rate or
// --max-stream, leaves the field at its default.
varo::Result<WindowOptions> parse_window_options(std::span<const std::string> args, const std::string& default_name) {
  using varopane::client::book::KeyMapping;
  using varopane::client::book::ScaleMode;
  WindowOptions o;
  o.link = option_value(args, "--link");
  o.connect = has_flag(args, "--connect");
  o.host = option_value(args, "--host");
  if (has_flag(args, "--fullscreen")) o.fullscreen = true;
  // The match is exact and case counts: "Fit" is an error, not a fit.
  if (auto v = option_value(args, "--scale")) {
    if (*v == "fit") o.scale = ScaleMode::Fit;
    else if (*v == "fill") o.scale = ScaleMode::Fill;
    else if (*v == "native") o.scale = ScaleMode::Native;
    else return varo::fail("--scale is fit, fill or native, not " + varo::shown(*v));
  }
  if (auto v = option_value(args, "--keys")) {
    if (*v == "shortcuts") o.keys = KeyMapping::Shortcuts;
    else if (*v == "literal") o.keys = KeyMapping::Literal;
    else if (*v == "position") o.keys = KeyMapping::Position;
    else return varo::fail("--keys is position, shortcuts or literal, not " + varo::shown(*v));
  }
  if (has_flag(args, "--system-keys")) o.system_keys = true;
  if (has_flag(args, "--no-clipboard")) o.clipboard = false;
  // The refusal wins here: with --no-capture-for-games present, the two flags that ask for capture
  // have no effect. With none of the three the choice stays unset.
  if (has_flag(args, "--no-capture-for-games")) o.capture_for_games = false;
  else if (has_flag(args, "--capture-for-games") || has_flag(args, "--capture-with-cursor")) o.capture_for_games = true;
  o.press_for = seconds(args, "--press-for");
  // A scripted step needs both its time and its value; --press without a readable --press-after
  // does nothing. The zoom, screenshot and resize steps below work the same way.
  if (auto after = seconds(args, "--press-after"))
    if (auto keys = option_value(args, "--press")) o.press = ScriptedPress{*after, parse_keys(*keys)};
  o.capture_after = seconds(args, "--capture-after");
  // Here the positive flag wins, which lets --loopback --sound play sound although --loopback
  // alone turns it off. With none of the three the choice stays unset.
  if (has_flag(args, "--sound")) o.sound = true;
  else if (has_flag(args, "--no-sound") || has_flag(args, "--loopback")) o.sound = false;
  if (has_flag(args, "--data-saver")) o.data_saver = true;
  if (has_flag(args, "--hdr")) o.hdr = true;
  // Readable numbers are moved into range: 0 becomes 1 and 500 becomes 120.
  if (auto v = option_value(args, "--frame-rate"))
    if (auto n = parse_integer<uint32_t>(*v)) o.frame_rate = std::clamp<uint32_t>(*n, 1, 120);
  if (auto v = option_value(args, "--bitrate")) {
    auto b = parse_bitrate(*v);
    if (!b) return std::move(b).error();
    o.bitrate = *b;
  }
  if (auto v = option_value(args, "--resolution")) {
    auto r = parse_resolution(*v);
    if (!r) return std::move(r).error();
    o.resolution = *r;
  }
  o.show_quality_after = seconds(args, "--show-quality-after");
  // The value of --quality is looked at only when --quality-after gives a readable time, so
  // without one even a malformed --quality raises no error.
  if (auto after = seconds(args, "--quality-after")) {
    if (auto v = option_value(args, "--quality")) {
      // The split is at the first comma: "20,75" gives 20,000,000 bits a second and 75 percent. In
      // "20,75,1" the second half is "75,1", which parse_resolution refuses.
      size_t comma = v->find(',');
      if (comma == std::string::npos) return varo::fail("--quality is MBPS,PERCENT");
      auto b = parse_bitrate(std::string_view(*v).substr(0, comma));
      if (!b) return std::move(b).error();
      auto r = parse_resolution(std::string_view(*v).substr(comma + 1));
      if (!r) return std::move(r).error();
      o.quality = ScriptedQuality{*after, *b, *r};
    }
  }
  // Asking wins over refusing when both flags are given.
  if (has_flag(args, "--virtual-display")) o.virtual_display = true;
  else if (has_flag(args, "--no-virtual-display")) o.virtual_display = false;
  // gamepads is a plain bool that starts true, so --gamepads matters only for overriding
  // --no-gamepads or --loopback.
  if (has_flag(args, "--gamepads")) o.gamepads = true;
  else if (has_flag(args, "--no-gamepads") || has_flag(args, "--loopback")) o.gamepads = false;
  if (auto after = seconds(args, "--zoom-after"))
    if (auto factor = seconds(args, "--zoom")) o.zoom = ScriptedZoom{*after, *factor};
  o.mic_after = seconds(args, "--mic-after");
  o.hdr_off_after = seconds(args, "--hdr-off-after");
  o.close_after = seconds(args, "--close-after");
  o.resume_after = seconds(args, "--resume-after");
  o.loopback = has_flag(args, "--loopback");
  o.relay = has_flag(args, "--relay");
  // An empty --name value still counts as given; the default is used only when the option is
  // absent or the last word.
  o.name = option_value(args, "--name").value_or(default_name);
  if (auto v = option_value(args, "--max-stream"))
    if (auto size = parse_size(*v)) o.max_stream = *size;
  o.open_tray_after = seconds(args, "--open-tray-after");
  o.open_menu_after = seconds(args, "--open-menu-after");
  if (auto after = seconds(args, "--screenshot-after"))
    if (auto path = option_value(args, "--screenshot")) o.screenshot = ScriptedScreenshot{*after, *path};
  if (auto after = seconds(args, "--resize-after"))
    if (auto v = option_value(args, "--resize"))
      if (auto size = parse_size(*v)) o.resize = ScriptedResize{*after, float(size->first), float(size->second)};
  o.exit_after = seconds(args, "--exit-after");
  return o;
}

varo::Result<std::optional<WindowPlacement>> parse_window_placement(std::span<const std::string> args) {
  auto v = option_value(args, "--window");
  // Not given is a success that holds an empty optional, so the caller can tell it from a bad
  // value, which is an error.
  if (!v) return std::optional<WindowPlacement>();
  std::string_view rest = *v;
  std::string_view pieces[3];
  // "100,50,1280x720" is cut into "100", "50" and "1280x720". The first two pieces must each end
  // at a comma; for the third, a missing comma means the rest of the text.
  for (int i = 0; i < 3; ++i) {
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos && i < 2) return varo::fail("--window is X,Y,WxH");
    pieces[i] = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // parse_float lets inf and nan through. The range test below uses !(... <= 100000) so that nan,
  // which fails the comparison, is refused too.
  auto x = parse_float<float>(pieces[0]);
  auto y = parse_float<float>(pieces[1]);
  auto size = parse_size(pieces[2]);
  if (!x || !y || !size) return varo::fail("--window is X,Y,WxH");
  // What a screen can hold: a place within 100000 pixels of the origin, a size up to 32767.
  if (!(std::fabs(*x) <= 100000) || !(std::fabs(*y) <= 100000) || size->first < 1 || size->second < 1 ||
      size->first > 32767 || size->second > 32767) {
    // Reached when all three pieces read but a number is out of range, as in "0,0,0x10", so this
    // message names the limits and quotes the value.
    return varo::fail("--window is X,Y,WxH, with a size from 1x1 to 32767x32767, not " + varo::quote(*v));
  }
  // Sizes up to 32767 are exact in a float, so window_settings can convert them without loss.
  return std::optional(WindowPlacement{*x, *y, size->first, size->second});
}

}  // namespace varopane::client
