// Reading a command line by its table: which words count and which are ignored, and the help
// made from the same table.
#include "base/command_line.h"

#include "base/text.h"

namespace varo::cli {
namespace {

std::string command_name(const Command& command) {
  return command.word.empty() ? std::string("varopane") : "varopane " + std::string(command.word);
}

std::string whose(const Command& command) {
  return command.word.empty() ? std::string("the window") : std::string(command.word);
}

const Option* find(const Command& command, std::string_view word) {
  for (const auto& o : command.options)
    if (o.name == word) return &o;
  return nullptr;
}

bool is_help(std::string_view word) {
  return word == "--help" || word == "-h";
}

}  // namespace

std::string shown_word(std::string_view word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && c > 0x20 && c != 0x7f && c != '"' && c != '\\';
  return plain ? shown(word) : quote(word);
}

Reading read(std::span<const std::string> all, const Command& command) {
  std::span<const std::string> args = all;
  if (command.rest_after_dashes) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == "--") {
        args = all.first(i);
        break;
      }
    }
  }
  Reading reading;
  for (const auto& word : args) reading.help = reading.help || is_help(word);
  if (reading.help) return reading;

  // What counts: every flag, and each option with a value at its first occurrence together
  // with the word after it; the first occurrence as the last word counts as absent.
  enum class Use : unsigned char { none, option, value, own };
  std::vector<Use> use(args.size(), Use::none);
  std::vector<bool> first(args.size(), false);
  std::vector<const Option*> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    const Option* o = find(command, args[i]);
    if (!o) continue;
    if (o->value.empty()) {
      use[i] = Use::option;
      continue;
    }
    bool earlier = false;
    for (const Option* s : seen) earlier = earlier || s == o;
    if (earlier) continue;
    seen.push_back(o);
    first[i] = true;
    if (i + 1 < args.size()) {
      use[i] = Use::option;
      use[i + 1] = Use::value;
    }
  }
  // The command's own words, in order, up to as many as it takes.
  size_t own = 0;
  for (size_t i = 0; i < args.size() && own < command.max_words; ++i) {
    if (use[i] == Use::none && !find(command, args[i]) &&
        !(command.dashed_words_are_options && args[i].starts_with("--"))) {
      use[i] = Use::own;
      ++own;
    }
  }

  const std::string head = command_name(command) + ": ignoring ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (use[i] != Use::none) continue;
    const std::string& word = args[i];
    const Option* o = find(command, word);
    if (o && first[i]) {
      if (o->refused_without_value) continue;
      reading.ignored.push_back(head + shown_word(word) + ", which has no value after it");
    } else if (o) {
      // A later occurrence of an option with a value, and its value with it when nothing else
      // takes that word.
      std::string what = shown_word(word);
      if (i + 1 < args.size() && use[i + 1] == Use::none && !find(command, args[i + 1]))
        what += " " + shown_word(args[++i]);
      reading.ignored.push_back(head + what + ": only the first " + std::string(word) + " counts");
    } else if (command.max_words > 0 && !(command.dashed_words_are_options && word.starts_with("--"))) {
      reading.ignored.push_back(head + shown_word(word) + ", which is more than " + whose(command) +
                                " takes (" + std::string(command.words) + ")");
    } else {
      reading.ignored.push_back(head + shown_word(word) + ", which is no option of " + whose(command));
    }
  }
  return reading;
}

std::string help_text(const Command& command) {
  std::string out = "Usage: " + command_name(command) + (command.options.empty() ? "" : " [OPTIONS]");
  if (!command.words.empty()) out += " " + std::string(command.words);
  out += "\n\n" + std::string(command.about) + "\n";
  constexpr size_t column = 28;
  out += "\nOptions:\n";
  auto line = [&](std::string left, std::string_view help) {
    left = "  " + left;
    if (left.size() + 2 > column) {
      out += left + "\n" + std::string(column, ' ');
    } else {
      out += left + std::string(column - left.size(), ' ');
    }
    out += std::string(help) + "\n";
  };
  for (const auto& o : command.options) {
    if (o.hidden) continue;
    std::string left(o.name);
    if (!o.value.empty()) left += " " + std::string(o.value);
    line(left, o.help);
  }
  line("-h, --help", "this help, and nothing else");
  return out;
}

}  // namespace varo::cli
