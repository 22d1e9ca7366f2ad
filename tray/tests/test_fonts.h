// The tray tests draw with their own fontconfig set-up: only Debian's DejaVu fonts, so fonts
// installed on the machine cannot move a button.
#pragma once

#include <string>

namespace varopane::tray::test {

// The fonts.conf every tray test process uses (FONTCONFIG_FILE is set before main).
const std::string& fonts_conf();

}  // namespace varopane::tray::test
