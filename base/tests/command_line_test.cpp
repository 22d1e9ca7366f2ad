// A command line read by its table: which words count, which are ignored and how each is
// named, when help wins, and the help made from the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/text.h"

namespace varo::cli {
namespace {

constexpr Option options[] = {
    flag("--pair", "open pairing"),
    text("--state", "DIR", "the state folder"),
    text("--name", "NAME", "the host's name"),
    text("--fps", "N", "frames a second"),
    text("--service-pid", "PID", "the service", true),
    required_text("--key", "KEY", "a key the command refuses to go without"),
};
constexpr Command run{"run", {}, 0, "Start the host.", options};
constexpr Option forget_options[] = {text("--state", "DIR", "the state folder")};
constexpr Command forget{"forget", "NAME-OR-ID", 1, "Unpair a device.", forget_options, false, true};
constexpr Command tray{"tray", {}, 0, "The icon.", forget_options, true};
constexpr Command light{"light", "DISPLAY [X,Y ...]", SIZE_MAX, "Light points.", {}};
constexpr Command window{{}, {}, 0, "The window.", forget_options};

TEST(CommandLine, NamesEachWordTheCommandIgnores) {
  const std::string huge(20000, 'A');
  struct Case {
    const Command* command;
    std::vector<std::string> args;
    std::vector<std::string> ignored;
  } cases[] = {
      {&run, {}, {}},
      {&run, {"--pair", "--state", "S", "--fps", "59.94", "--service-pid", "12"}, {}},
      // A value is the next word whatever it is; a flag there counts as given too.
      {&run, {"--name", "--pair"}, {}},
      {&run, {"--name", "--fps", "30"}, {}},
      {&run, {"--frobnicate", "--fps", "1000"}, {"varopane run: ignoring --frobnicate, which is no option of run"}},
      {&run, {"extra", "-x"},
       {"varopane run: ignoring extra, which is no option of run",
        "varopane run: ignoring -x, which is no option of run"}},
      // An option that is the last word counts as absent.
      {&run, {"--pair", "--fps"}, {"varopane run: ignoring --fps, which has no value after it"}},
      {&run, {"--pair", "--key"}, {}},  // the command's own error names it
      // The first occurrence counts; a later one is named with its value.
      {&run, {"--fps", "30", "--fps", "90"}, {"varopane run: ignoring --fps 90: only the first --fps counts"}},
      {&run, {"--fps", "30", "--fps", "--pair"}, {"varopane run: ignoring --fps: only the first --fps counts"}},
      {&run, {"--state", "--state", "D"}, {"varopane run: ignoring D, which is no option of run"}},
      // Words are cut, and quoted when they are empty or hold what a terminal would act on.
      {&run, {huge}, {"varopane run: ignoring " + std::string(60, 'A') + "\u2026, which is no option of run"}},
      {&run, {"", "a b", "\x1b[2J"},
       {"varopane run: ignoring \"\", which is no option of run",
        "varopane run: ignoring \"a b\", which is no option of run",
        "varopane run: ignoring \"\\u{1b}[2J\", which is no option of run"}},
      // The command's own words: those that are not options, as many as it takes.
      {&forget, {"--state", "D", "Laptop"}, {}},
      {&forget, {"-x"}, {}},
      {&forget, {"--state", "A", "--state", "B"}, {"varopane forget: ignoring --state: only the first --state counts"}},
      {&forget, {"Laptop", "Phone", "--all"},
       {"varopane forget: ignoring Phone, which is more than forget takes (NAME-OR-ID)",
        "varopane forget: ignoring --all, which is no option of forget"}},
      {&light, {"0", "-5,3", "10,-2", "--x"}, {}},  // every word is one of its own
      // Words after "--" are handed on unread.
      {&tray, {"--state", "S", "--", "--host", "PC", "--anything"}, {}},
      {&tray, {"--anything", "--"}, {"varopane tray: ignoring --anything, which is no option of tray"}},
      {&window, {"--state", "S", "--frobnicate"}, {"varopane: ignoring --frobnicate, which is no option of the window"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a.substr(0, 20) + "]";
    auto reading = read(c.args, *c.command);
    EXPECT_FALSE(reading.help) << shown;
    EXPECT_EQ(reading.ignored, c.ignored) << shown;
  }
}

TEST(CommandLine, HelpWinsWhereverItStandsButNotAfterTheDashes) {
  using Words = std::vector<std::string>;
  EXPECT_TRUE(read(Words{"--help"}, run).help);
  EXPECT_TRUE(read(Words{"--frobnicate", "-h"}, run).help);
  EXPECT_TRUE(read(Words{"--name", "--help"}, run).help);
  EXPECT_TRUE(read(Words{"Laptop", "-h"}, forget).help);
  EXPECT_TRUE(read(Words{"--help"}, window).help);
  EXPECT_FALSE(read(Words{"--", "--help"}, tray).help);
  EXPECT_TRUE(read(Words{"-h", "--", "--x"}, tray).ignored.empty());
}

TEST(CommandLine, HelpListsEveryOptionButTheHiddenOnes) {
  std::string help = help_text(run);
  EXPECT_EQ(help.rfind("Usage: varopane run [OPTIONS]\n\nStart the host.\n\nOptions:\n", 0), 0u) << help;
  for (const auto& o : options) {
    EXPECT_EQ(help.find(std::string(o.name)) != std::string::npos, !o.hidden) << o.name;
  }
  EXPECT_NE(help.find("  --state DIR"), std::string::npos);
  EXPECT_NE(help.find("-h, --help"), std::string::npos);
  EXPECT_EQ(help_text(forget).rfind("Usage: varopane forget [OPTIONS] NAME-OR-ID\n", 0), 0u);
}

TEST(CommandLine, LongWordsAreCutByCharactersWhereNotesShowThem) {
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "\xC3\xA9";
  // Sixty characters, not bytes; a plain word ends in "…", a quoted one gives its length.
  EXPECT_EQ(shown_word(std::string(100000, 'A')), std::string(60, 'A') + "\u2026");
  EXPECT_EQ(shown_word(accents), accents.substr(0, 120) + "\u2026");
  EXPECT_EQ(shown_word("short"), "short");
  EXPECT_EQ(shown_word("a\x1b[2Jb"), "\"a\\u{1b}[2Jb\"");
  EXPECT_EQ(shown_word("\xC3\xA9" + std::string(60, 'x') + " y"), "\"\xC3\xA9" + std::string(59, 'x') + "\"... (64 bytes)");
  // A word that looks plain but would turn the line around is escaped all the same.
  EXPECT_EQ(shown_word("ab\xE2\x80\xAE" "cd"), "ab\\u{202e}cd");
}

}  // namespace
}  // namespace varo::cli
