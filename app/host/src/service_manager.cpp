// The administrator test: creating services and devices needs root.
#include "host/service_manager.h"

#include <unistd.h>

namespace varopane::service {

varo::Status open_manager(unsigned) {
  if (::geteuid() == 0) return varo::ok();
  return varo::fail("this needs administrator rights: open the console with sudo, then try again");
}

}  // namespace varopane::service
