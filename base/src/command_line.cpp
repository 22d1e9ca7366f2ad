// Checking a command line against its table, and the help made from the same table.
#include "base/command_line.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace varo::cli {
namespace {

std::string command_name(const Command& command) {
  return command.word.empty() ? std::string("varopane") : "varopane " + std::string(command.word);
}

std::string see_help(const Command& command) {
  return " (see `" + command_name(command) + " --help`)";
}

const Option* find(const Command& command, std::string_view word) {
  for (const auto& o : command.options)
    if (o.name == word) return &o;
  return nullptr;
}

bool is_help(std::string_view word) {
  return word == "--help" || word == "-h";
}

// A plain decimal number: optional sign, digits with at most one point, an optional exponent.
// No "inf", "nan", hexadecimal or spaces: a person writes none of them for a count or a time.
bool read_decimal(const std::string& text, double& out) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  size_t i = 0;
  bool digits = false, point = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c == '.' && !point)
      point = true;
    else
      break;
  }
  if (!digits) return false;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return false;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == start || i != body.size()) return false;
  }
  out = std::strtod(text.c_str(), nullptr);
  return std::isfinite(out);
}

std::string number_text(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(int64_t(v));
  std::string s = std::to_string(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Status check_number(const Option& o, const std::string& value, const Command& command) {
  double v = 0;
  bool read = read_decimal(value, v);
  if (read && v >= o.min && v <= o.max && (!o.whole || v == std::floor(v))) return ok();
  return fail(std::string(o.name) + " takes " + (o.whole ? "a whole number" : "a number") + " from " +
              number_text(o.min) + " to " + number_text(o.max) + ", not " + quote_word(value) +
              see_help(command));
}

}  // namespace

std::string quote_word(std::string_view word) {
  constexpr size_t limit = 60;
  std::string_view cut = word;
  bool shortened = false;
  if (word.size() > limit) {
    cut = utf8_cut(word, limit);
    shortened = true;
  }
  std::string out = debug_quote(std::string(cut));
  if (shortened) out += "... (" + std::to_string(word.size()) + " bytes)";
  return out;
}

Result<Verdict> check(std::span<const std::string> args, const Command& command) {
  // Help first, wherever an option may stand, so that a mistake elsewhere never hides it.
  for (size_t i = 0; i < args.size(); ++i) {
    if (command.rest_after_dashes && args[i] == "--") break;
    if (is_help(args[i])) return Verdict::help;
    const Option* o = find(command, args[i]);
    if (o && o->kind != Kind::flag) ++i;
  }
  size_t words = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (command.rest_after_dashes && word == "--") break;
    const Option* o = find(command, word);
    if (!o) {
      // "--x" and "-x" are options; "-5,3" (a point) and a lone "-" are words.
      if (word.starts_with("--") ||
          (word.size() >= 2 && word[0] == '-' && std::isalpha(static_cast<unsigned char>(word[1])))) {
        return fail("unknown option " + quote_word(word) + " for " + command_name(command) +
                    see_help(command));
      }
      if (++words > command.max_words) {
        if (command.max_words == 0) {
          return fail(command_name(command) + " takes options only, not " + quote_word(word) +
                      see_help(command));
        }
        return fail(command_name(command) + " takes " + std::string(command.words) +
                    ", and nothing more than " + quote_word(word) + see_help(command));
      }
      continue;
    }
    if (o->kind == Kind::flag) continue;
    for (size_t j = 0; j < i; ++j) {
      if (args[j] == word) return fail(word + " is given twice" + see_help(command));
      const Option* earlier = find(command, args[j]);
      if (earlier && earlier->kind != Kind::flag) ++j;
    }
    if (i + 1 >= args.size() || find(command, args[i + 1]) || is_help(args[i + 1])) {
      return fail(word + " needs a value: " + word + " " + std::string(o->value) + see_help(command));
    }
    const std::string& value = args[++i];
    if (value.empty())
      return fail(word + " needs a value, not an empty text: " + word + " " + std::string(o->value));
    if (o->kind == Kind::number) {
      if (auto checked = check_number(*o, value, command); !checked) return std::move(checked).error();
    }
  }
  return Verdict::go;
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
