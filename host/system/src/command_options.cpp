// Option words and strict number reading for the maintenance commands.
#include "host/system/command_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace varopane::host::main {

// Takes the word after the first exact match whatever it looks like, so for {"--a", "--b"} the
// value of "--a" is "--b". An option in last place gives nullopt just as an absent one does, so
// callers cannot tell the two apart.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view option) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != option) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  for (auto& a : args)
    if (a == flag) return true;
  return false;
}

namespace {

// The digits are checked by hand before from_chars runs, so its only possible failure is a value
// beyond 64 bits and its end pointer needs no look. Values that fit 64 bits but not T are caught
// by the limits below.
template <class T>
varo::Result<T> parse_integer(std::string_view text, bool allow_minus) {
  if (text.empty()) return varo::fail("cannot parse integer from empty string");
  bool negative = false;
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
    if (text.empty()) return varo::fail("invalid digit found in string");
  }
  for (char c : text)
    if (c < '0' || c > '9') return varo::fail("invalid digit found in string");
  // Read as the magnitude, so the most negative value reads too.
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  if (ec == std::errc::result_out_of_range)
    return varo::fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  if constexpr (std::is_signed_v<T>) {
    if (negative) {
      // The negative side reaches one further than the positive: for int32_t a magnitude of
      // 2147483648 passes and gives -2147483648, while 2147483649 is refused. The negation is done
      // in 64 bits because int32_t cannot hold that magnitude.
      if (magnitude > uint64_t(std::numeric_limits<T>::max()) + 1)
        return varo::fail("number too small to fit in target type");
      return T(-Wide(magnitude));
    }
    if (magnitude > uint64_t(std::numeric_limits<T>::max()))
      return varo::fail("number too large to fit in target type");
    return T(magnitude);
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return varo::fail("number too large to fit in target type");
    return T(magnitude);
  }
}

}  // namespace

// Without allow_minus the sign fails the digit check, so "-1" and even "-0" are refused, while
// "+5" reads as 5.
varo::Result<uint32_t> parse_u32(std::string_view text) { return parse_integer<uint32_t>(text, false); }
varo::Result<uint64_t> parse_u64(std::string_view text) { return parse_integer<uint64_t>(text, false); }
varo::Result<int32_t> parse_i32(std::string_view text) { return parse_integer<int32_t>(text, true); }

varo::Result<double> parse_f64(std::string_view text) {
  std::string s(text);
  // strtod would skip leading white space by itself, so it is refused here; trailing space is left
  // unread and fails the end check below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return varo::fail("invalid float literal");
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Hexadecimal forms are not decimal numbers.
  if (end != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos)
    return varo::fail("invalid float literal");
  return v;
}

// Has three outcomes: a missing option is a success holding nullopt, a malformed number is an
// error, and anything else is the number. Callers must test the result before the optional inside
// it.
varo::Result<std::optional<uint32_t>> u32_option(std::span<const std::string> args, std::string_view option) {
  auto v = option_value(args, option);
  if (!v) return std::optional<uint32_t>();
  auto n = parse_u32(*v);
  if (!n) return std::move(n).error();
  return std::optional<uint32_t>(*n);
}

varo::Result<std::optional<uint64_t>> u64_option(std::span<const std::string> args, std::string_view option) {
  auto v = option_value(args, option);
  if (!v) return std::optional<uint64_t>();
  auto n = parse_u64(*v);
  if (!n) return std::move(n).error();
  return std::optional<uint64_t>(*n);
}

}  // namespace varopane::host::main
