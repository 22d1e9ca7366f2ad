// Command lines in the system's quoting, as the service's options are kept and read back.
#include "platform/system/service_manager.h"

namespace varoplatform::service {

// A word without a blank or quote goes out unchanged, backslashes included, since
// split_command_line takes a backslash literally unless its run ends at a quote.
std::string quote_arg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes three: the reader halves them to one and takes the odd
    // one as escaping the quote.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so a trailing run is doubled; otherwise its last backslash could
  // escape that quote.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

std::string command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string out = quote_arg(program.string());
  for (const auto& a : args) out += " " + quote_arg(a);
  return out;
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> words;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size()) return words;
  // The program: quotes delimit it, backslashes are part of the path.
  std::string program;
  if (text[i] == '"') {
    size_t end = text.find('"', i + 1);
    program = std::string(text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
    // Without a closing quote the program takes all the remaining text.
    i = end == std::string_view::npos ? text.size() : end + 1;
  } else {
    while (i < text.size() && !blank(text[i])) program += text[i++];
  }
  words.push_back(std::move(program));
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    // Pushed even when it stays empty, so "" survives as an empty argument.
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || !blank(text[i]))) {
      size_t backslashes = 0;
      while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
      // Half the run is kept; an odd count makes the quote literal, an even one lets it open or
      // close quoting.
      if (i < text.size() && text[i] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          word += '"';
        } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
          word += '"';  // "" inside quotes is one quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(backslashes, '\\');
        // Checked again because the run may have reached the end of the text or an unquoted blank.
        if (i < text.size() && (quoted || !blank(text[i]))) word += text[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace varoplatform::service
