// The tray's command line: the window options' split, the mode and its errors, --choose.
#include "tray/tray_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/paths.h"
#include "testkit/testkit.h"
#include "tray/tray_command.h"

namespace varopane::tray {
namespace {

// The braces choose the vector's iterator-range constructor, because a pointer to a C string
// pointer does not convert to a string. The texts are copied, so a caller may pass a c_str() that
// lives only as long as the call.
std::vector<std::string> words(std::initializer_list<const char*> w) { return {w.begin(), w.end()}; }

// Forget wins over pairing, and among the privacy options cover wins over lock and lock over idle
// minutes. The order on the command line does not matter: "--lock-when-ended off --cover-screens
// on" changes only the cover.
TEST(TrayOptions, ModesByPrecedence) {
  using M = TrayMode::Kind;
  using F = PrivacyChange::Field;
  struct Case {
    std::vector<std::string> args;
    // The whole mode is compared, so parts that do not apply must keep their defaults: an idle
    // change has false beside its minutes, and an on or off change has 0 minutes. A leading plus
    // is accepted, which makes "+5" the number 5.
    TrayMode mode;
  } cases[] = {
      {words({}), {M::Normal}},
      {words({"--pairing"}), {M::Pairing}},
      {words({"--pipe", "VaroPaneHost", "--pairing"}), {M::Pairing}},
      {words({"--pairing", "--forget", "ab12"}), {M::Forget, "ab12"}},
      {words({"--idle-minutes", "+5"}), {M::Privacy, "", {F::IdleMinutes, false, 5}}},
      {words({"--lock-when-ended", "off", "--cover-screens", "on"}), {M::Privacy, "", {F::CoverScreens, true, 0}}},
      {words({"--idle-minutes", "9", "--lock-when-ended", "on"}), {M::Privacy, "", {F::LockWhenEnded, true, 0}}},
      {words({"--forget"}), {M::Normal}},  // last, without a value: absent
  };
  for (const auto& c : cases) {
    auto split = split_args(c.args);
    auto mode = decide_mode(split.own);
    // The mode is dereferenced below, so an error has to end the test here with its text.
    ASSERT_TRUE(mode) << mode.error().text();
    EXPECT_EQ(*mode, c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(TrayOptions, BadValuesEndTheTray) {
  struct Case {
    std::vector<std::string> args;
    // The texts are compared in full. The words on and off are case-sensitive, 4294967296 is one
    // more than 32 unsigned bits hold, and a minus sign is reported as an invalid digit because
    // the number has no sign.
    std::string error;
  } cases[] = {
      {words({"--cover-screens", "maybe"}), "--cover-screens is on or off, not \"maybe\""},
      {words({"--lock-when-ended", "On"}), "--lock-when-ended is on or off, not \"On\""},
      {words({"--idle-minutes", "4294967296"}),
       "--idle-minutes is a number of minutes: number too large to fit in target type"},
      {words({"--idle-minutes", "-1"}), "--idle-minutes is a number of minutes: invalid digit found in string"},
      {words({"--idle-minutes", ""}), "--idle-minutes is a number of minutes: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto mode = decide_mode(split_args(c.args).own);
    ASSERT_FALSE(mode) << c.error;
    EXPECT_EQ(mode.error().text(), c.error);
  }
}

TEST(TrayOptions, WindowOptionsAfterTheFirstSeparatorAreNotRead) {
  // Only the first "--" splits the line, and it belongs to neither half. The second one is passed
  // on to the window as an ordinary argument.
  auto split = split_args(words({"--pipe", "VaroPaneHost", "--", "--pairing", "--", "--forget", "x"}));
  EXPECT_EQ(split.own, words({"--pipe", "VaroPaneHost"}));
  EXPECT_EQ(split.window, words({"--pairing", "--", "--forget", "x"}));
  // The window's "--pairing" must not turn this into a pairing tray, so the mode is decided from
  // the tray's own half alone.
  EXPECT_EQ(decide_mode(split.own)->kind, TrayMode::Kind::Normal);
}

TEST(TrayOptions, PipeNamesAndPids) {
  // A name is the fixed word alone or followed by a hyphen and a suffix. Other separators, another
  // case, path characters and the empty name are refused.
  for (const char* good : {"VaroPaneHost", "VaroPaneHost-3f9a1c0be2d47a65"}) EXPECT_TRUE(check_pipe_name(good)) << good;
  for (const char* bad : {"VaroPaneHost_x", "VaroPaneHost x", "Other", "varopanehost", "VaroPaneHost/../x", ""}) {
    auto st = check_pipe_name(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), std::string("--pipe takes the name a host gave its tray, not ") + bad);
  }
  // A name as long as a command line is cut to its start; one that would steer a terminal is escaped.
  auto long_name = check_pipe_name(std::string(20000, 'A'));
  ASSERT_FALSE(long_name);
  // The first 60 characters are kept and a single ellipsis character marks the cut.
  EXPECT_EQ(long_name.error().text(), "--pipe takes the name a host gave its tray, not " + std::string(60, 'A') + "\u2026");
  // The escape character is spelled out as text, while the printable "[2J" after it stays as it
  // is.
  EXPECT_EQ(check_pipe_name("VaroPaneHost\x1b[2J").error().text(),
            "--pipe takes the name a host gave its tray, not VaroPaneHost\\x1B[2J");
  // The range is that of 32 unsigned bits: 4294967295 is the last number accepted, and one more
  // gives no value. A plus sign needs digits after it, and a trailing space is refused too.
  EXPECT_EQ(parse_pid("+42"), 42u);
  EXPECT_EQ(parse_pid("4294967295"), 4294967295u);
  for (const char* bad : {"abc", "", "+", "-1", "4294967296", "1 "}) EXPECT_EQ(parse_pid(bad), std::nullopt) << bad;
}

// Without --pipe (or with it last, without a value) the tray works the name out from the host's
// state folder: the identity there names the pipe; an identity that cannot be used is the error.
TEST(TrayOptions, WithoutAPipeTheNameComesFromTheHostsIdentity) {
  varo::testkit::TempDir dir;
  std::vector<std::string> pipes;
  TrayOutside outside;
  outside.run_tray = [&](const std::string& pipe, const TrayMode&, const TrayArgs&) -> varo::Status {
    pipes.push_back(pipe);
    return varo::ok();
  };
  std::string state = dir.path().string();
  ASSERT_TRUE(run(words({"--state", state.c_str()}), outside));
  // An option at the end without its value counts as absent, so this run must work out the same
  // name as the one before.
  ASSERT_TRUE(run(words({"--state", state.c_str(), "--pipe"}), outside));
  auto identity = varoplatform::paths::load_identity({dir.path(), false});
  ASSERT_TRUE(identity);
  // The suffix is the first 16 hex digits of the device id, that is its first 8 bytes.
  std::string expected = "VaroPaneHost-" + identity->device_id().hex().substr(0, 16);
  EXPECT_EQ(pipes, (std::vector<std::string>{expected, expected}));

  varo::testkit::TempDir damaged;
  // The temporary stream is closed at the end of this statement, so the five bytes are on disk
  // before the tray reads them.
  std::ofstream(damaged / "identity.bin") << "short";
  std::string damaged_state = damaged.path().string();
  auto st = run(words({"--state", damaged_state.c_str()}), outside);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("identity.bin"), std::string::npos) << st.error().text();
  // The count is still two from the runs above: the damaged identity ended this one before any
  // tray was run.
  EXPECT_EQ(pipes.size(), 2u);
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder, an empty list
// of started programs and the recording starter.
struct Choose : ::testing::Test {
  varo::testkit::TempDir dir;
  std::vector<std::vector<std::string>> started;
  std::ostringstream out;
  TrayOutside outside;
  Choose() {
    outside.start_program = [this](const std::vector<std::string>& args) -> varo::Status {
      started.push_back(args);
      return varo::ok();
    };
    outside.out = &out;
    // Each raw string ends only at the bracket and quote together, so the quote before that
    // bracket is part of the JSON. The second host has a nickname to show which of its two names
    // the menu uses.
    std::ofstream(dir / "hosts.json") << R"([
      {"host_id": ")" << std::string(64, 'a') << R"(", "name": "Office & Lab", "service_url": "https://s.example"},
      {"host_id": ")" << std::string(64, 'b') << R"(", "name": "Den", "nickname": "Games", "service_url": "https://s.example"}
    ])";
  }
  varo::Status choose(const std::string& label) {
    // The state folder stands after the separator, so it is a window option, yet the menu's hosts
    // are read from it too. The label is thus checked against the hosts the window would see.
    std::vector<std::string> args{"--choose", label, "--", "--state", dir.path().string(), "--fullscreen"};
    return run(args, outside);
  }
};

TEST_F(Choose, StartsTheWindowForTheLabel) {
  ASSERT_TRUE(choose("Open Varo Pane…"));
  // The label is also accepted without its ellipsis, which is awkward to type in a shell.
  ASSERT_TRUE(choose("Open Varo Pane"));
  ASSERT_TRUE(choose("Connect to Games"));
  std::string state = dir.path().string();
  // A host entry adds its identifier, not its label, right after "connect". The window's options
  // follow unchanged in both forms.
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                         {"connect", "--state", state, "--fullscreen"},
                         {"connect", "--state", state, "--fullscreen"},
                         {"connect", "--host", std::string(64, 'b'), "--state", state, "--fullscreen"}}));
}

TEST_F(Choose, UnknownLabelNamesWhatTheMenuHas) {
  // This host has a nickname, so its plain name is not a label of the menu.
  auto st = choose("Connect to Den");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "the menu has no \"Connect to Den\"; it has: \"Open Varo Pane…\", \"Connect to Office & Lab\", "
            "\"Connect to Games\"");
  // The label asked for came from the command line: quoted cut, its controls escaped.
  EXPECT_EQ(choose("Connect to \x1b[2J" + std::string(20000, 'x')).error().text(),
            "the menu has no \"Connect to \\u{1b}[2J" + std::string(40, 'x') +
                "\"... (20015 bytes); it has: \"Open Varo Pane…\", \"Connect to Office & Lab\", \"Connect to Games\"");
  EXPECT_TRUE(started.empty());
}

// A hosts.json others may change is no list of the user's, as the window reads it: the menu
// has no host entries.
TEST_F(Choose, AHostsFileOthersMayChangeGivesNoHosts) {
  // Adding the one bit keeps the owner's access, so the file can still be read and is passed over
  // only for its permissions.
  std::filesystem::permissions(dir / "hosts.json", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  auto st = choose("Connect to Games");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the menu has no \"Connect to Games\"; it has: \"Open Varo Pane…\"");
  EXPECT_TRUE(started.empty());
}

TEST_F(Choose, FailedStartIsTheError) {
  // This replaces the fixture's recording starter; its error must reach the caller behind a prefix
  // that says what was being started.
  outside.start_program = [](const std::vector<std::string>&) -> varo::Status { return varo::fail("no such file"); };
  auto st = choose("Open Varo Pane");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the Varo Pane window could not be started: no such file");
}

}  // namespace
}  // namespace varopane::tray
