// What the user pastes or types on the pairing page: a pairing link (cleaned of line breaks and
// of the quotes or brackets around it) or a twelve-digit pairing code, checked as far as can be
// done without the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace varopane::client::book::pairing {

// A code whose check digit holds: its first six digits and its next five as numbers.
struct Code {
  std::uint32_t first = 0;   // 0 to 999999
  std::uint32_t second = 0;  // 0 to 99999
  friend bool operator==(const Code&, const Code&) = default;
};

// A link beginning "varopane://pair?" with a non-empty host parameter; its other fields are
// read by varolink's pairing::parse_link.
struct Link {
  std::string text;
  friend bool operator==(const Link&, const Link&) = default;
};

enum class Refusal : std::uint8_t {
  Empty = 0,       // nothing but white space
  CodeCheck = 1,   // twelve digits whose check digit is wrong
  CodeLength = 2,  // digits, spaces and dashes, but not twelve digits
  NotALink = 3,    // no pairing link in the text
};

using PairingInput = std::variant<Code, Link, Refusal>;
using CodeInput = std::variant<Code, Refusal>;

// Decides whether the text is a code or a link and checks it. Never fails otherwise.
PairingInput parse_input(std::string_view text);
// Reads a text as a pairing code: twelve digits with spaces and dashes anywhere, the last a
// Luhn check digit over the first eleven.
CodeInput parse_code(std::string_view text);
// What the window shows for a refusal.
std::string_view refusal_text(Refusal refusal);

}  // namespace varopane::client::book::pairing
