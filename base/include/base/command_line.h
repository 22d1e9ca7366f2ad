// One command's command line as a table: its options (flags, values, numbers with their range),
// the words it takes besides them, and the help text made from the same table, so that what a
// command accepts and what its help lists cannot drift apart.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varo::cli {

enum class Kind : unsigned char { flag, text, number };

struct Option {
  std::string_view name;   // "--state"
  std::string_view value;  // the value's name in the help ("DIR"); empty for a flag
  std::string_view help;   // one line
  Kind kind = Kind::flag;
  double min = 0, max = 0;  // a number's range, both ends included
  bool whole = false;       // a number without a fraction
  bool hidden = false;      // accepted, left out of the help (what the program passes itself)
};

constexpr Option flag(std::string_view name, std::string_view help, bool hidden = false) {
  return Option{name, {}, help, Kind::flag, 0, 0, false, hidden};
}
constexpr Option text(std::string_view name, std::string_view value, std::string_view help,
                      bool hidden = false) {
  return Option{name, value, help, Kind::text, 0, 0, false, hidden};
}
constexpr Option number(std::string_view name, std::string_view value, std::string_view help, double min,
                        double max, bool whole, bool hidden = false) {
  return Option{name, value, help, Kind::number, min, max, whole, hidden};
}

struct Command {
  std::string_view word;   // "run"; empty for the window, which has no command word
  std::string_view words;  // the words besides the options in the usage line ("NAME-OR-ID"); empty for none
  std::size_t max_words = 0;
  std::string_view about;  // what the command does, one or more lines
  std::span<const Option> options;
  // A lone "--" ends the options: what follows is handed on unchecked (the tray passes the
  // window's options on so).
  bool rest_after_dashes = false;
};

enum class Verdict { go, help };

// Reads the words after the command word against the table: `help` when "--help" or "-h"
// stands where an option may; otherwise every word is one of the options (a value option
// followed by its value, which is not empty and is no option name of the command; a number
// within its range) or one of the command's own words, at most `max_words` of them. Each
// refusal names the option or word and points to the command's help.
[[nodiscard]] Result<Verdict> check(std::span<const std::string> args, const Command& command);

// "Usage: varopane WORD [OPTIONS] WORDS", the about text and every option that is not hidden,
// one a line; ends in a line feed.
std::string help_text(const Command& command);

// A text from the command line as messages quote it: debug-quoted, cut to 60 characters.
std::string quote_word(std::string_view word);

}  // namespace varo::cli
