// Reading the host's options: whole words, the value after the first occurrence, numbers that
// are checked and clamped, and the session options built in one fixed order.
#include "host/run/run_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/command_line.h"
#include "base/saturate.h"
#include "base/text.h"

namespace varopane::host::main {

namespace {

using varo::cli::flag;
using varo::cli::text;

// Turns the words after the host's command into a RunOptions value, or into an error that names
// the option at fault. The table describes the options for both commands below, while the code
// further down looks words up by their spelling, so the two must agree. Numbers pass through
// number_option, which checks them with read_number, and fixed words pass through small matchers.
// build_run_options puts the results together, and exit_after reads its length of time apart from
// them.
constexpr varo::cli::Option run_options[] = {
    flag("--pair", "open pairing at start and print the pairing link and its QR code"),
    text("--state", "DIR", "the state folder (default ~/.local/state/varopane/host)"),
    text("--service", "URL", "the signalling service (default https://signal.varopane.net)"),
    text("--name", "NAME", "the name clients and the tray see (default: this computer's name)"),
    text("--source", "display|test-pattern", "what the sessions show (default display)"),
    text("--display", "N", "the display a new session shows first"),
    text("--fps", "N", "frames a second, 1 to 240 (default 60)"),
    text("--max-bitrate", "BPS", "the stream's ceiling in bits a second (default 40000000)"),
    text("--rate-control", "cbr|vbr|ldvbr", "the encoder's rate control (default ldvbr)"),
    text("--encoder-speed", "N", "the encoder's quality against speed, 0 to 100 (default 50)"),
    flag("--software-encoder", "use the software HEVC encoder"),
    flag("--memory-frames", "pass pictures through memory, not the graphics card"),
    text("--input", "inject|move-only|dry-run", "how a client's input is applied (default inject)"),
    text("--scroll-speed", "X", "the sessions' scroll speed factor (default 1.5)"),
    flag("--literal-keys", "type keys as the characters they make"),
    flag("--no-follow-pointer", "do not move the picture with the pointer"),
    flag("--no-follow-focus", "do not follow the window in front"),
    flag("--no-clipboard", "keep no clipboard in step"),
    flag("--no-audio", "send no sound"),
    text("--audio-device", "NAME", "the playback device whose sound is sent"),
    flag("--no-mic", "do not play a client's microphone"),
    text("--mic-device", "NAME", "the playback device a client's microphone plays into (see sound-devices)"),
    flag("--allow-loopback", "also offer the loopback path (tests on one computer)"),
    flag("--force-relay", "use only relayed paths"),
    flag("--auto-approve-pairing", "approve pairing without asking: for tests, with --state only"),
    flag("--background", "run without a terminal: log to host.log, start the tray, ask nothing"),
    flag("--tray", "start the tray icon also when not in the background"),
    flag("--no-tray", "never start the tray icon"),
    text("--log-file", "PATH", "log to this file in place of the terminal"),
    text("--exit-after", "SECONDS", "end by itself this long after start (tests)"),
    flag("--pattern-noise", "add noise to the test pattern (tests)"),
    text("--service-pid", "PID", "the service that started this host", true),
};

}  // namespace

const varo::cli::Command run_command_line{
    "run", {}, 0,
    "Start the host in this terminal: it serves paired devices until Ctrl+C, and with --pair (or\n"
    "while no device is paired) prints a pairing link for a new one.",
    run_options};

// Shares the table with the run command, so a change to an option there shows in both.
const varo::cli::Command service_command_line{
    "service", {}, 0, "The host as the system service starts it (`varopane install` sets that up).", run_options};

namespace {

// A decimal floating-point number, the whole text: sign, digits, point, exponent, "inf",
// "infinity" and "nan" in any case.
varo::Result<double> read_number(const std::string& text) {
  if (text.empty()) return varo::fail("cannot parse float from empty string");
  // Lowering the case first lets one comparison cover "INF" and "NaN", and lets the exponent test
  // look for 'e' alone. The view below points into this string, so the string must outlive it.
  std::string lower = varo::lower_case(text);
  std::string_view body = lower;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    // Only one sign is taken off. In "+-5" the second sign stays in the body, the digit scan stops
    // on it at once, and the text is refused.
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
  if (body == "nan") return negative ? -NAN : NAN;
  // Digits, at most one point, an optional exponent; strtod alone would take hex and spaces.
  bool digits = false, point = false;
  size_t i = 0;
  // Stops at the first character that is neither a digit nor the first point. ".5" and "5." pass
  // because one digit is enough, "." alone fails, and "1.2.3" stops at the second point and fails
  // the exponent test.
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  bool valid = digits;
  if (valid && i < body.size()) {
    if (body[i] != 'e') {
      valid = false;
    } else {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      // Remembers where the exponent's digits begin, so that "1e" and "1e+" are refused for having
      // none. For "1.5e3" the scan stops at index 3, the digits start at 4 and end at 5, the whole
      // length, and the value is 1500.
      size_t start = i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
      valid = i > start && i == body.size();
    }
  }
  if (!valid) return varo::fail("invalid float literal");
  errno = 0;
  // Converts the original text, sign included. No end pointer is needed, since the checks above
  // have already accounted for every character.
  double v = std::strtod(text.c_str(), nullptr);
  return v;  // out of range gives an infinity or zero, as a float reader does
}

}  // namespace

// Has three outcomes: an error for a malformed number, an empty optional when the option is
// absent, and the number itself. Callers therefore test the result first and the optional inside
// it second, and reach the number with two dereferences.
varo::Result<std::optional<double>> number_option(Args args, std::string_view word) {
  auto value = option_value(args, word);
  if (!value) return std::optional<double>();
  auto number = read_number(*value);
  // Puts the option's name in front of the reader's reason, since read_number sees only the text
  // and can't tell which option it came from.
  if (!number) return varo::fail(std::move(number).error().context(std::string(word) + " takes a number"));
  return std::optional<double>(*number);
}

// Gives nothing both for an absent option and for text that isn't a whole number in range, so a
// caller's default covers both cases without an error. One leading plus is allowed; "-1", "1.5"
// and "+" give nothing.
std::optional<uint32_t> parse_u32_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
    // Tested after every digit, so n is at most 4294967295 before the next step and ten times that
    // still fits in 64 bits. "4294967295" passes and "4294967296" is refused, however many digits
    // follow.
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(n);
}

// Matches exact, lower-case words and leaves the error text to parse_input_mode, so it also suits
// a caller that wants no message.
std::optional<InputMode> match_input_mode(std::string_view word) {
  if (word == "inject") return InputMode::inject;
  if (word == "move-only") return InputMode::move_only;
  if (word == "dry-run") return InputMode::dry_run;
  return std::nullopt;
}

varo::Result<InputMode> parse_input_mode(std::string_view word) {
  if (auto mode = match_input_mode(word)) return *mode;
  return varo::fail("--input is inject, move-only or dry-run, not " + varo::shown(word));
}

varo::Result<RateControl> parse_rate_control_option(std::string_view word) {
  if (auto mode = parse_rate_control(word)) return *mode;
  return varo::fail("--rate-control is cbr, vbr or ldvbr, not " + varo::shown(word));
}

// Only an absent option gets the built-in address; a value that was given is passed on unchanged,
// even when it is empty.
std::string default_service_url(const std::optional<std::string>& value) {
  return value ? *value : std::string(built_in_service_url);
}

const char* source_title(CaptureSource source) {
  return source == CaptureSource::display ? "Display" : "TestPattern";
}
// Gives back the word that --source accepts, so its spelling must stay equal to the one
// build_run_options compares with.
const char* source_word(CaptureSource source) {
  return source == CaptureSource::display ? "display" : "test-pattern";
}

// The first option that fails ends the build, so the order of the blocks decides which error is
// reported when several are wrong. Flags can't fail; they are only present or not.
varo::Result<RunOptions> build_run_options(
    Args args, std::string computer_name, std::string wake_token,
    const std::function<void(const std::string&)>& look_up_microphone) {
  RunOptions o;
  o.name = option_value(args, "--name").value_or(std::move(computer_name));

  auto fps = number_option(args, "--fps");
  if (!fps) return varo::fail(std::move(fps).error());
  // The fraction is cut off before the clamp: 59.94 gives 59, 0.5 gives 0 and then 1, and 500
  // gives 240. Without the option the default in RunOptions stays.
  if (*fps) o.fps = std::clamp<uint32_t>(varo::saturating_truncate<uint32_t>(**fps), 1, 240);

  auto bitrate = number_option(args, "--max-bitrate");
  if (!bitrate) return varo::fail(std::move(bitrate).error());
  if (*bitrate) {
    o.max_bitrate = varo::saturating_truncate<int64_t>(**bitrate);
    // Keeps a ceiling that was asked for apart from the default, even when both are the same
    // number.
    o.max_bitrate_given = true;
  }

  if (auto source = option_value(args, "--source")) {
    if (*source == "display") {
      o.source = CaptureSource::display;
    } else if (*source == "test-pattern") {
      o.source = CaptureSource::test_pattern;
    } else {
      return varo::fail("--source is display or test-pattern, not " + varo::shown(*source));
    }
  }

  if (auto input = option_value(args, "--input")) {
    auto mode = parse_input_mode(*input);
    if (!mode) return varo::fail(std::move(mode).error());
    o.input = *mode;
  }

  auto display = number_option(args, "--display");
  if (!display) return varo::fail(std::move(display).error());
  if (*display) o.display = varo::saturating_truncate<uint32_t>(**display);

  o.software_encoder = has_flag(args, "--software-encoder");
  o.memory_frames = has_flag(args, "--memory-frames");
  // Read by the lenient parser, unlike the numbers around it: "fast" or "7.5" gives 50 here, where
  // --fps would end with an error for "fast".
  o.encoder_speed = parse_u32_option(option_value(args, "--encoder-speed")).value_or(50);

  auto scroll = number_option(args, "--scroll-speed");
  if (!scroll) return varo::fail(std::move(scroll).error());
  // The default applies only when the option is absent, because a malformed number has already
  // returned above.
  o.scroll_speed = scroll->value_or(1.5);

  o.literal_keys = has_flag(args, "--literal-keys");
  // The --no- options are turned round here, so the fields say what is on and each of these
  // features is on unless its flag is given.
  o.follow_pointer = !has_flag(args, "--no-follow-pointer");
  o.follow_focus = !has_flag(args, "--no-follow-focus");
  o.audio = !has_flag(args, "--no-audio");
  o.audio_device = option_value(args, "--audio-device");
  o.mic = !has_flag(args, "--no-mic");
  o.mic_device = option_value(args, "--mic-device");
  // The callback may be empty, and it is called only when a device was named. It runs before
  // --rate-control is checked, so it can have been called even when the build then fails.
  if (o.mic_device && look_up_microphone) look_up_microphone(*o.mic_device);

  if (auto rate = option_value(args, "--rate-control")) {
    auto mode = parse_rate_control_option(*rate);
    if (!mode) return varo::fail(std::move(mode).error());
    o.rate_control = *mode;
  }
  o.clipboard = !has_flag(args, "--no-clipboard");
  o.wake_token = std::move(wake_token);
  return o;
}

varo::Result<std::optional<std::chrono::nanoseconds>> exit_after(Args args) {
  auto seconds = number_option(args, "--exit-after");
  if (!seconds) return varo::fail(std::move(seconds).error());
  if (!*seconds) return std::optional<std::chrono::nanoseconds>();
  // NaN fails every comparison, so the test is written as not (s >= 0) to catch it together with
  // negative numbers. The largest int64_t rounds up to 2^63 as a double, which no longer fits,
  // hence >= and not >. The limit is a little over 9.2 billion seconds.
  double s = **seconds;
  // A length of time: finite, not negative, and within what a duration in nanoseconds holds.
  if (!(s >= 0) || !std::isfinite(s) || s * 1e9 >= double(std::numeric_limits<int64_t>::max())) {
    // The option is surely present here, since its number was read above, so the second lookup can
    // be dereferenced.
    return varo::fail("--exit-after takes a length of time in seconds, not " +
                      varo::shown(*option_value(args, "--exit-after")));
  }
  // Scaled before the cast, so fractions of a second survive: 1.5 becomes 1500000000 nanoseconds.
  return std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds(int64_t(s * 1e9)));
}

}  // namespace varopane::host::main
