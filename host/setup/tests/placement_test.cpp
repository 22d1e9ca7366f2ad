// Where the per-user entries go and how their Exec lines are quoted: words with what the
// desktop entry rules escape come back as they went in; a line with a field code or
// a word it does not quote is not ours; root run for a user (sudo, pkexec) writes in that
// user's home, not its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/setup/placement.h"
#include "testkit/env.h"

namespace varopane::host::main {
namespace {

using varo::testkit::ScopedEnv;
using Words = std::vector<std::string>;

TEST(DesktopExec, WordsComeBackAsTheyWentIn) {
  struct Case {
    Words words;
    std::string line;
  } cases[] = {
      {{"/opt/varopane/varopane", "run"}, R"("/opt/varopane/varopane" "run")"},
      // A launcher reads "% " as a field code and a lone "\" as an escape: both are doubled.
      {{"/a b/varopane", "--name", "50% PC"}, R"("/a b/varopane" "--name" "50%% PC")"},
      {{"/p", "a\\b"}, R"("/p" "a\\\\b")"},
      {{"/p", "say \"hi\""}, R"("/p" "say \\"hi\\"")"},
      {{"/p", "$HOME `id`"}, R"("/p" "\\$HOME \\`id\\`")"},
      {{"/p", ""}, R"("/p" "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(desktop_exec(c.words), c.line);
    EXPECT_EQ(desktop_words(c.line), c.words);
  }
  // Written by hand, in the forms desktop entries allow.
  EXPECT_EQ(desktop_words("/usr/bin/varopane run --background"), (Words{"/usr/bin/varopane", "run", "--background"}));
  EXPECT_EQ(desktop_words(R"(/p "a\sb")"), (Words{"/p", "a b"}));
  // Not ours: a field code, an unclosed quote, a word that needs quoting but has none.
  for (const char* line : {"/p %U", R"("/p" "open)", "/p $HOME", "/p a;b"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(desktop_words(line), std::nullopt);
  }
}

TEST(StartEntry, RootRunForAUserWritesInThatUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "sudo and pkexec hand their user to root only";
  ScopedEnv config("XDG_CONFIG_HOME", "/root/.config");
  ScopedEnv home("HOME", "/root");
  ScopedEnv pkexec("PKEXEC_UID", std::nullopt);
  {
    ScopedEnv sudo("SUDO_UID", std::nullopt);
    EXPECT_EQ(start_entry_path(), std::filesystem::path("/root/.config/autostart/varopane-host.desktop"));
  }
  for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
    SCOPED_TRACE(variable);
    ScopedEnv sudo("SUDO_UID", std::nullopt);
    ScopedEnv who(variable, "65534");  // nobody, whose home is /nonexistent
    EXPECT_EQ(start_entry_path(), std::filesystem::path("/nonexistent/.config/autostart/varopane-host.desktop"));
    EXPECT_EQ(applications_dir(false), std::filesystem::path("/nonexistent/.local/share/applications"));
  }
  // Root itself under sudo, or a user no one knows: root's own.
  for (const char* uid : {"0", "4000000000"}) {
    ScopedEnv sudo("SUDO_UID", uid);
    EXPECT_EQ(start_entry_path(), std::filesystem::path("/root/.config/autostart/varopane-host.desktop"));
  }
}

}  // namespace
}  // namespace varopane::host::main
