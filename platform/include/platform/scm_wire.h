// The service manager's wire: one request line and one answer line of JSON per connection,
// shared by its client and `varopane-scm`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/service_manager.h"

namespace varoplatform::scm {

struct Request {
  std::string op;  // create, change, failure_actions, start, control, status, config, delete
  std::string name;
  std::string display_name;
  bool keep_display_name = false;
  std::string command_line;
  uint32_t control = 0;
  std::vector<uint32_t> restart_ms;
  uint32_t reset_s = 0;
};
VARO_JSON_DECLARE(State);
VARO_JSON_DECLARE(Request);
VARO_JSON_DECLARE(Answer);

}  // namespace varoplatform::scm
