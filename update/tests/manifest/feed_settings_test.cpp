// Which feed, key and channel the environment and the build choose, and the version line.
#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "update/build.h"
#include "update/feed_settings.h"
#include "update/version.h"

namespace {

// Runs settings_from, version_text_for and parse_number on literal inputs and compares whole
// results. The first two get their environment from env_of, which wraps a map in a lookup, so no
// case has to set a process variable. The map is captured by value, so the lookup stays valid
// after the argument is gone, and an absent name gives nullopt rather than an empty string. Build
// number 0 means a developer's build throughout, and parse_number returns that same 0 for text it
// cannot read.
varoupdate::feed::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FeedSettings, FromTheEnvironment) {
  // The expected key is trimmed because settings_from hands out the key file's text without
  // surrounding white space.
  const std::string builtin(varo::trim_white_space(varoupdate::build::feed_key_file()));
  struct Case {
    const char* what;
    std::uint64_t build;
    std::map<std::string, std::string> env;
    // nullopt means that no feed is followed.
    std::optional<varoupdate::feed::FeedSettings> expect;
  };
  const Case cases[] = {
      {"a developer's build alone", 0, {}, std::nullopt},
      {"a developer's build with a feed", 0, {{"VAROPANE_UPDATE_URL", "http://127.0.0.1:8/"}, {"VAROPANE_UPDATE_KEY", "K"}},
       varoupdate::feed::FeedSettings{"http://127.0.0.1:8/v1/updates/", "K", "release"}},
      {"slashes trimmed, the built-in key", 0, {{"VAROPANE_UPDATE_URL", "http://h///"}},
       varoupdate::feed::FeedSettings{"http://h/v1/updates/", builtin, "release"}},
      {"a numbered build takes the default base", 12, {},
       varoupdate::feed::FeedSettings{"https://svc.example/v1/updates/", builtin, "release"}},
      // A numbered build never lets a user's environment choose the key that decides what runs.
      {"a numbered build ignores the key variable", 12, {{"VAROPANE_UPDATE_KEY", "K"}},
       varoupdate::feed::FeedSettings{"https://svc.example/v1/updates/", builtin, "release"}},
      {"dev in any case", 12, {{"VAROPANE_UPDATE_CHANNEL", "DeV"}},
       varoupdate::feed::FeedSettings{"https://svc.example/v1/updates/", builtin, "dev"}},
      {"any other channel is release", 12, {{"VAROPANE_UPDATE_CHANNEL", "beta"}},
       varoupdate::feed::FeedSettings{"https://svc.example/v1/updates/", builtin, "release"}},
      {"a URL that is no UTF-8 is not set", 0, {{"VAROPANE_UPDATE_URL", "http://\xFF"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(varoupdate::feed::settings_from(c.build, "https://svc.example//", env_of(c.env)), c.expect);
  }
}

TEST(FeedSettings, VersionLine) {
  const std::string v(varoupdate::build::version());
  EXPECT_EQ(varoupdate::feed::version_text_for(12, env_of({})), "Varo Pane " + v + " (build 12)");
  EXPECT_EQ(varoupdate::feed::version_text_for(0, env_of({})), "Varo Pane " + v + " (dev build)");
  EXPECT_EQ(varoupdate::feed::version_text_for(12, env_of({{"VAROPANE_UPDATE_CHANNEL", "dev"}})),
            "Varo Pane " + v + " (build 12) dev channel");
  // A developer's build without a feed follows no channel at all.
  EXPECT_EQ(varoupdate::feed::version_text_for(0, env_of({{"VAROPANE_UPDATE_CHANNEL", "dev"}})), "Varo Pane " + v + " (dev build)");
}

TEST(FeedSettings, BuildNumberText) {
  EXPECT_EQ(varoupdate::build::parse_number("12"), 12u);
  // The whole text must be digits and fit: the last value is above 18446744073709551615, the
  // largest 64-bit number.
  for (const char* bad : {"", "12a", "-1", " 12", "99999999999999999999"}) EXPECT_EQ(varoupdate::build::parse_number(bad), 0u) << bad;
}

}  // namespace
