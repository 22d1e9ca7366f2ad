// Reading the `tray` command's options.
#include "tray/tray_options.h"

#include <algorithm>

#include "base/text.h"

namespace varopane::tray {

// Turns the words after the tray command into a mode and checked values. split_args cuts the words
// at the first "--": those before it are the tray's own options, those after it go to the window,
// and the full list is kept too. decide_mode then reads the tray's own words through option_value
// and the parsers, and settles on one mode. Bad values come back as failed results with a text for
// the user.
TrayArgs split_args(std::span<const std::string> args) {
  TrayArgs out;
  out.all.assign(args.begin(), args.end());
  auto sep = std::find(args.begin(), args.end(), "--");
  out.own.assign(args.begin(), sep);
  if (sep != args.end()) out.window.assign(sep + 1, args.end());
  return out;
}

// Gives the word that follows the first match. A name that stands last has no value and reads the
// same as a name that is absent.
std::optional<std::string> option_value(const std::vector<std::string>& words, std::string_view name) {
  auto it = std::find(words.begin(), words.end(), name);
  if (it == words.end() || it + 1 == words.end()) return std::nullopt;
  return *(it + 1);
}

bool wants_pairing(const std::vector<std::string>& own) {
  return std::find(own.begin(), own.end(), "--pairing") != own.end();
}

varo::Result<std::uint32_t> parse_u32(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return varo::fail("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return varo::fail("invalid digit found in string");
    v = v * 10 + std::uint64_t(c - '0');
    // Checking after each digit keeps v under 2^32 before the next multiplication, so the 64-bit
    // sum can't overflow however long the text is. "4294967295" passes and "4294967296" fails.
    if (v > 0xFFFFFFFFull) return varo::fail("number too large to fit in target type");
  }
  return std::uint32_t(v);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  auto v = parse_u32(text);
  if (!v) return std::nullopt;
  return v.value();
}

// There are three outcomes: an empty optional when the option is absent, a bool for "on" or "off",
// and a failure for other words. Callers must test the result first and the optional second.
varo::Result<std::optional<bool>> parse_on_off(const std::vector<std::string>& own, std::string_view name) {
  auto value = option_value(own, name);
  if (!value) return std::optional<bool>{};
  if (*value == "on") return std::optional<bool>(true);
  if (*value == "off") return std::optional<bool>(false);
  return varo::fail(std::string(name) + " is on or off, not " + varo::quote(*value));
}

varo::Status check_pipe_name(std::string_view name) {
  // After the fixed prefix only ASCII letters, digits and hyphens pass, so a backslash or a space
  // is refused. The prefix alone is accepted.
  bool ok = name.starts_with("VaroPaneHost") && std::all_of(name.begin(), name.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            });
  if (ok) return varo::ok();
  return varo::fail("--pipe takes the name a host gave its tray, not " + varo::shown(name));
}

// The first option found wins, in the order forget, cover screens, lock, idle minutes, pairing. A
// mode holds one change, so "--cover-screens on --idle-minutes 5" changes just the screens.
varo::Result<TrayMode> decide_mode(const std::vector<std::string>& own) {
  TrayMode mode;
  if (auto id = option_value(own, "--forget")) {
    mode.kind = TrayMode::Kind::Forget;
    mode.device_id = *id;
    return mode;
  }
  using F = PrivacyChange::Field;
  for (auto [name, field] : {std::pair{"--cover-screens", F::CoverScreens}, std::pair{"--lock-when-ended", F::LockWhenEnded}}) {
    auto on = parse_on_off(own, name);
    if (!on) return varo::fail(on.error());
    // An absent option is a success without a value, and the loop goes on to the next name.
    if (on.value()) {
      mode.kind = TrayMode::Kind::Privacy;
      mode.change = {field, *on.value(), 0};
      return mode;
    }
  }
  if (auto minutes = option_value(own, "--idle-minutes")) {
    auto v = parse_u32(*minutes);
    if (!v) return std::move(v.error()).context("--idle-minutes is a number of minutes");
    mode.kind = TrayMode::Kind::Privacy;
    mode.change = {F::IdleMinutes, false, v.value()};
    return mode;
  }
  if (wants_pairing(own)) mode.kind = TrayMode::Kind::Pairing;
  return mode;
}

}  // namespace varopane::tray
