// The host list page's reports: what was clicked this frame.
#pragma once

#include <optional>
#include <string>

#include "update/feed.h"
#include "client/book/hosts.h"

namespace varopane::client {

// What the host list reports for the per-frame update to act on, all empty at the start of a frame.
struct HostListRequests {
  std::optional<varopane::client::book::HostEntry> connect_request;  // "Connect to ..." was clicked
  std::optional<std::string> forget_request;              // the host id whose "Forget" was clicked
  std::optional<std::string> pair_request;                // the pairing field's text when "Pair" was clicked
  bool install_update = false;                            // the update line's offer was clicked
};

}  // namespace varopane::client
