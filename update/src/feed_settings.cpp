// The feed settings: where the feed is, which key signs it and which channel this PC follows.
#include "update/feed_settings.h"

#include <cstdlib>

#include "base/text.h"
#include "update/build.h"

namespace varoupdate::feed {
// The value is copied because a later change to the environment may overwrite what getenv points
// to.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// Folds ASCII letters only, independent of the locale: "DEV" and "Dev" match, "dev " with a space
// does not.
bool is_dev(std::string_view s) {
  if (s.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(s[0]) == 'd' && lower(s[1]) == 'e' && lower(s[2]) == 'v';
}

}  // namespace

// Build 0 has no default feed, so without a URL in the environment it gets no settings. A URL that
// is not UTF-8 counts as absent.
std::optional<FeedSettings> settings_from(std::uint64_t build, std::string_view default_base, const EnvLookup& env) {
  std::optional<std::string> url = env("VAROPANE_UPDATE_URL");
  if (url && !varo::valid_utf8(*url)) url.reset();
  if (build == 0 && !url) return std::nullopt;
  std::string base = url ? *url : std::string(default_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  FeedSettings s;
  // Trailing slashes were removed first, so a base with or without one gives the same address. The
  // slash at the end is needed, as callers append file names directly.
  s.base_url = base + "/v1/updates/";
  // Only build 0 takes its key from the environment. In other builds the URL can be redirected,
  // but manifests must still match the built-in key.
  std::optional<std::string> key = build == 0 ? env("VAROPANE_UPDATE_KEY") : std::nullopt;
  s.key = key ? *key : std::string(varo::trim_white_space(varoupdate::build::feed_key_file()));
  std::optional<std::string> channel = env("VAROPANE_UPDATE_CHANNEL");
  s.channel = channel && is_dev(*channel) ? "dev" : "release";
  return s;
}

std::optional<FeedSettings> FeedSettings::from_env(std::string_view default_base) {
  return settings_from(varoupdate::build::number(), default_base, process_env);
}

// None for build 0 and for a build that carries the development key, so callers must handle a
// missing key.
std::optional<std::string> builtin_update_key() {
  if (varoupdate::build::number() == 0) return std::nullopt;
  const std::string_view key = varo::trim_white_space(varoupdate::build::feed_key_file());
  if (key == varoupdate::build::development_key()) return std::nullopt;
  return std::string(key);
}

}  // namespace varoupdate::feed
