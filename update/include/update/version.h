// Which build this program is, as the version command, the tray's menu and the host list show it.
#pragma once

#include <cstdint>
#include <string>

#include "update/feed_settings.h"

namespace varoupdate::feed {

// "Varo Pane 0.2.9 (build 12)" or "Varo Pane 0.2.9 (dev build)", followed by " dev channel"
// when the feed settings in effect follow the channel "dev" (a developer's build without a feed
// follows none).
std::string version_text();
// The same for a given build number and environment.
std::string version_text_for(std::uint64_t build, const EnvLookup& env);

}  // namespace varoupdate::feed
