// Reading the pairing page's text.
#include "client/book/pairing.h"

#include <algorithm>

#include "base/text.h"

namespace varopane::client::book::pairing {
namespace {

constexpr std::string_view kScheme = "varopane://";
constexpr std::string_view kPairPrefix = "varopane://pair?";
// Characters that close a link quoted or bracketed in a message; none belongs to a link.
constexpr std::string_view kLinkEnds = "\"')<>]`";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_code_char(char c) { return is_digit(c) || c == ' ' || c == '-'; }

}  // namespace

CodeInput parse_code(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (is_digit(c)) digits += c;
  if (digits.size() != 12 || !std::all_of(text.begin(), text.end(), is_code_char)) return Refusal::CodeLength;
  int sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    int d = digits[i] - '0';
    if (i % 2 == 0) {  // positions 1, 3, ..., 11 counted from 1
      d *= 2;
      if (d >= 10) d -= 9;
    }
    sum += d;
  }
  if ((10 - sum % 10) % 10 != digits[11] - '0') return Refusal::CodeCheck;
  return Code{static_cast<std::uint32_t>(std::stoul(digits.substr(0, 6))),
              static_cast<std::uint32_t>(std::stoul(digits.substr(6, 5)))};
}

PairingInput parse_input(std::string_view text) {
  const std::string_view trimmed = varo::trim_white_space(text);
  if (trimmed.empty()) return Refusal::Empty;
  if (std::all_of(trimmed.begin(), trimmed.end(), is_code_char)) {
    return std::visit([](auto r) -> PairingInput { return r; }, parse_code(trimmed));
  }
  const std::size_t start = trimmed.find(kScheme);
  if (start == std::string_view::npos) return Refusal::NotALink;
  // The closing characters are ASCII and never part of a longer UTF-8 sequence, so the first
  // one found by byte ends the link; white space inside it (a link wrapped over lines) goes.
  std::string_view rest = trimmed.substr(start);
  rest = rest.substr(0, std::min(rest.find_first_of(kLinkEnds), rest.size()));
  std::string link = varo::remove_white_space(rest);
  if (!link.starts_with(kPairPrefix)) return Refusal::NotALink;
  std::string_view query = std::string_view(link).substr(kPairPrefix.size());
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(query.find('&', begin), query.size());
    const std::string_view parameter = query.substr(begin, end - begin);
    if (parameter.starts_with("host=") && parameter.size() > 5) return Link{std::move(link)};
    if (end == query.size()) break;
    begin = end + 1;
  }
  return Refusal::NotALink;
}

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::Empty: return "Paste the pairing link the host shows.";
    case Refusal::CodeCheck: return "One of the code's digits is wrong. Check it against the host.";
    case Refusal::CodeLength: return "A pairing code has twelve digits.";
    case Refusal::NotALink: break;
  }
  return "That is not a Varo Pane pairing link.";
}

}  // namespace varopane::client::book::pairing
