// The administrator test: the effective user id, as the kernel checks it for devices and units.
#include "host/system/administrator.h"

#include <unistd.h>

namespace varopane::host::service {

varo::Status require_administrator() {
  if (geteuid() == 0) return varo::ok();
  return varo::fail("this needs administrator rights: open the console with sudo and try again");
}

}  // namespace varopane::host::service
