// Which build this program is, as the version command and the host list show it.
#pragma once

#include <cstdint>
#include <string>

namespace varoupdate::feed {

// This build's number; 0 for a developer's build.
uint32_t build_number();

// "Varo Pane 0.1.0 (build 12)" or "Varo Pane 0.1.0 (dev build)", followed by " dev channel"
// when VAROPANE_UPDATE_CHANNEL says "dev" in any letter case.
std::string version_text();

}  // namespace varoupdate::feed
