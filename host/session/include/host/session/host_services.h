// The host session's services on this Linux build: the display list read from the X server's
// outputs, input through XTest, the clipboard on the X CLIPBOARD selection, controllers on the
// machine's pad bus (none on Linux yet), and the process's privacy covers, lock and keep-awake.
#pragma once

#include <memory>
#include <string>

#include "host/neighbours/neighbours.h"

namespace varoplatform {
class DisplayCapture;
}

namespace varopane::host {

// `displays::list` on the CPU adapter; empty when the displays cannot be read.
std::vector<HostDisplay> displays_from_outputs(varoplatform::DisplayCapture& capture);

// `capture` may be null (a host that streams the test pattern only); `x_display` names the X
// server the pointer is read from (":N"; empty: the DISPLAY variable).
std::shared_ptr<HostServices> linux_host_services(std::shared_ptr<varoplatform::DisplayCapture> capture,
                                                 std::string x_display = "");

}  // namespace varopane::host