// One command's command line as a table: its options (flags and options with a value) and the
// words it takes besides them, and the help text made from the same table, so that what a
// command reads and what its help lists cannot drift apart.
//
// Every command reads its words the same way: options are whole words compared exactly, an
// option's value is the word right after its first occurrence whatever that word is, an option
// whose first occurrence is the last word is absent, a flag counts wherever it stands, and a
// word that is none of these is ignored. `read` tells the program which words a command will so
// ignore, so that each is named before the command runs.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varo::cli {

struct Option {
  std::string_view name;   // "--state"
  std::string_view value;  // the value's name in the help ("DIR"); empty for a flag
  std::string_view help;   // one line
  bool hidden = false;     // read, left out of the help (what the program passes itself)
  // The command refuses the option without its value, with an error that names it, so no note
  // names it as ignored (install's --update-key).
  bool refused_without_value = false;
};

constexpr Option flag(std::string_view name, std::string_view help, bool hidden = false) {
  return Option{name, {}, help, hidden, false};
}
constexpr Option text(std::string_view name, std::string_view value, std::string_view help,
                      bool hidden = false) {
  return Option{name, value, help, hidden, false};
}
constexpr Option required_text(std::string_view name, std::string_view value, std::string_view help) {
  return Option{name, value, help, false, true};
}

struct Command {
  std::string_view word;   // "run"; empty for the window, which has no command word
  std::string_view words;  // the words besides the options in the usage line ("NAME-OR-ID"); empty for none
  std::size_t max_words = 0;
  std::string_view about;  // what the command does, one or more lines
  std::span<const Option> options;
  // A lone "--" ends the options: what follows is handed on unread (the tray passes the
  // window's options on so).
  bool rest_after_dashes = false;
  // A word that begins with "--" is never one of its own words (forget's device).
  bool dashed_words_are_options = false;
};

struct Reading {
  bool help = false;  // "--help" or "-h" is among the words: print the help, do nothing else
  // One line for each word the command will ignore, in the order of the words, as standard
  // error shows it: "varopane run: ignoring --frobnicate, which is no option of run".
  std::vector<std::string> ignored;
};

// How the command reads the words after its command word. A word counts when it is one of the
// options, the value after an option's first occurrence, or one of the command's own words (the
// first `max_words` of the others); every other word is ignored: an unknown word, an option
// that is the last word, a later occurrence of an option with a value (with its value), and
// words past `max_words`. Words after the "--" of `rest_after_dashes` are not looked at.
Reading read(std::span<const std::string> args, const Command& command);

// A word as the notes name it: as typed when it is plain, quoted when it is empty or holds
// spaces, quotes or control characters; cut to 60 characters either way.
std::string shown_word(std::string_view word);

// "Usage: varopane WORD [OPTIONS] WORDS", the about text and every option that is not hidden,
// one a line; ends in a line feed.
std::string help_text(const Command& command);

}  // namespace varo::cli
