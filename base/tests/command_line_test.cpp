// A command line checked against its table: what is refused and how it is named, and the help
// made from the same table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/command_line.h"

namespace varo::cli {
namespace {

constexpr Option options[] = {
    flag("--pair", "open pairing"),
    text("--state", "DIR", "the state folder"),
    number("--fps", "N", "frames a second", 1, 240, false),
    number("--display", "N", "which display", 0, 4294967295.0, true),
    text("--service-pid", "PID", "the service", true),
};
constexpr Command run{"run", {}, 0, "Start the host.", options};
constexpr Option forget_options[] = {text("--state", "DIR", "the state folder")};
constexpr Command forget{"forget", "NAME-OR-ID", 1, "Unpair a device.", forget_options};
constexpr Command tray{"tray", {}, 0, "The icon.", forget_options, true};
constexpr Command light{"light", "DISPLAY [X,Y ...]", SIZE_MAX, "Light points.", {}};

TEST(CommandLine, RefusesWhatTheTableDoesNotHoldAndNamesIt) {
  struct Case {
    const Command* command;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {&run, {}, ""},
      {&run, {"--pair", "--state", "S", "--fps", "59.94", "--display", "0"}, ""},
      {&run,
       {"--frobnicate"},
       "unknown option \"--frobnicate\" for varopane run (see `varopane run --help`)"},
      {&run, {"-x"}, "unknown option \"-x\" for varopane run (see `varopane run --help`)"},
      {&run, {"extra"}, "varopane run takes options only, not \"extra\" (see `varopane run --help`)"},
      {&run, {"--state"}, "--state needs a value: --state DIR (see `varopane run --help`)"},
      // A value that is one of the command's options is taken for a forgotten value.
      {&run, {"--state", "--pair"}, "--state needs a value: --state DIR (see `varopane run --help`)"},
      {&run, {"--state", ""}, "--state needs a value, not an empty text: --state DIR"},
      {&run, {"--state", "A", "--state", "B"}, "--state is given twice (see `varopane run --help`)"},
      {&run,
       {"--fps", "100000"},
       "--fps takes a number from 1 to 240, not \"100000\" (see `varopane run --help`)"},
      {&run, {"--fps", "-5"}, "--fps takes a number from 1 to 240, not \"-5\" (see `varopane run --help`)"},
      {&run, {"--fps", "inf"}, "--fps takes a number from 1 to 240, not \"inf\" (see `varopane run --help`)"},
      {&run,
       {"--fps", "0x10"},
       "--fps takes a number from 1 to 240, not \"0x10\" (see `varopane run --help`)"},
      {&run,
       {"--display", "1.5"},
       "--display takes a whole number from 0 to 4294967295, not \"1.5\" (see `varopane run --help`)"},
      {&run,
       {"--display", "99999999999999999999"},
       "--display takes a whole number from 0 to 4294967295, not \"99999999999999999999\" (see `varopane run "
       "--help`)"},
      {&run, {"--service-pid", "12"}, ""},  // hidden from the help, accepted all the same
      {&forget, {"Laptop", "--state", "S"}, ""},
      {&forget, {"--state", "S"}, ""},  // the command says itself which device is missing
      {&forget,
       {"Laptop", "Phone"},
       "varopane forget takes NAME-OR-ID, and nothing more than \"Phone\" (see `varopane forget --help`)"},
      // A negative number is a word, not an option.
      {&light, {"0", "-5,3", "10,-2"}, ""},
      {&light, {"0", "-v"}, "unknown option \"-v\" for varopane light (see `varopane light --help`)"},
      // Words after "--" are handed on unchecked.
      {&tray, {"--state", "S", "--", "--host", "PC", "--anything"}, ""},
      {&tray,
       {"--anything", "--"},
       "unknown option \"--anything\" for varopane tray (see `varopane tray --help`)"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto checked = check(c.args, *c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.ok()) << shown << ": " << checked.error().text();
      EXPECT_EQ(*checked, Verdict::go) << shown;
    } else {
      ASSERT_FALSE(checked.ok()) << shown;
      EXPECT_EQ(checked.error().text(), c.error) << shown;
    }
  }
}

TEST(CommandLine, HelpWinsWhereAnOptionMayStandButNotAsAValue) {
  EXPECT_EQ(check(std::vector<std::string>{"--help"}, run).value(), Verdict::help);
  EXPECT_EQ(check(std::vector<std::string>{"--frobnicate", "-h"}, run).value(), Verdict::help);
  EXPECT_EQ(check(std::vector<std::string>{"--fps", "1000", "--help"}, run).value(), Verdict::help);
  // As the value of --state it is a forgotten value, not a wish for help.
  auto as_value = check(std::vector<std::string>{"--state", "--help"}, run);
  ASSERT_FALSE(as_value.ok());
  EXPECT_EQ(as_value.error().text(), "--state needs a value: --state DIR (see `varopane run --help`)");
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

TEST(CommandLine, LongWordsAreCutWhereMessagesQuoteThem) {
  std::string huge(100000, 'A');
  auto checked = check(std::vector<std::string>{"--fps", huge}, run);
  ASSERT_FALSE(checked.ok());
  EXPECT_LT(checked.error().text().size(), 200u);
  EXPECT_NE(checked.error().text().find("... (100000 bytes)"), std::string::npos);
  // Cut on a character, and control characters escaped.
  EXPECT_EQ(quote_word("a\x1b[2Jb"), "\"a\\u{1b}[2Jb\"");
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(quote_word(accents), "\"" + accents.substr(0, 60) + "\"... (80 bytes)");
}

}  // namespace
}  // namespace varo::cli
