// Where the update feed is, which key signs its manifests and which channel this PC follows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varoupdate::feed {

struct FeedSettings {
  std::string base_url;  // ends in "/v1/updates/"
  std::string key;       // base64 of the 32-byte Ed25519 key that signs the manifests
  std::string channel;   // "release" or "dev"

  // From VAROPANE_UPDATE_URL (else `default_base`), VAROPANE_UPDATE_KEY (a developer's build
  // only) and VAROPANE_UPDATE_CHANNEL. None for a developer's build without VAROPANE_UPDATE_URL.
  static std::optional<FeedSettings> from_env(std::string_view default_base);

  friend bool operator==(const FeedSettings&, const FeedSettings&) = default;
};

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
std::optional<std::string> process_env(const char* name);

// `from_env` for a given build number and environment. In a numbered build a variable in a
// user's environment must not choose what gets installed and run, so VAROPANE_UPDATE_KEY counts
// only in build 0; numbered builds always use their built-in feed key.
std::optional<FeedSettings> settings_from(std::uint64_t build, std::string_view default_base, const EnvLookup& env);

// The built-in feed key, trimmed; none in a developer's build or when it is the development key.
std::optional<std::string> builtin_update_key();

}  // namespace varoupdate::feed