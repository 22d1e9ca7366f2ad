// Display and debug forms of the link's error value.
#include "link/identity/error.h"

#include "base/text.h"

#include <fmt/core.h>

namespace varolink {
namespace {


// Decides the shape of both debug forms: the kinds listed here print as a bare name, the others as
// a name with the quoted detail. A new kind counts as having a detail until it is excluded here.
bool has_detail(LinkError::Kind k) {
  return k != LinkError::Kind::HostOffline && k != LinkError::Kind::TimedOut && k != LinkError::Kind::Unset;
}

}  // namespace

const char* kind_name(LinkError::Kind kind) {
  switch (kind) {
    case LinkError::Kind::HostOffline: return "HostOffline";
    case LinkError::Kind::Rejected: return "Rejected";
    case LinkError::Kind::ServiceUnreachable: return "ServiceUnreachable";
    case LinkError::Kind::TimedOut: return "TimedOut";
    case LinkError::Kind::Closed: return "Closed";
    case LinkError::Kind::Invalid: return "Invalid";
    case LinkError::Kind::Unset: return "Unset";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "Unset";
}

// Only the message text of the code is passed on, behind a prefix; its number and category are
// dropped.
LinkError LinkError::from_io(const std::error_code& ec) { return invalid("I/O: " + ec.message()); }

std::string LinkError::describe() const {
  const std::string& detail_ = detail();
  switch (kind()) {
    case Kind::HostOffline: return "the host is offline";
    // The reason is the host's own word, whatever it sent.
    case Kind::Rejected: return "rejected by the host: " + varo::shown(detail_);
    case Kind::ServiceUnreachable: return "the service is unreachable: " + detail_;
    case Kind::TimedOut: return "timed out";
    case Kind::Closed: return "closed: " + detail_;
    case Kind::Invalid: return "invalid: " + detail_;
    // Leaves the switch instead of returning, so the last line serves both this kind and a value
    // outside the enumerators.
    case Kind::Unset: break;
  }
  return "no result";
}

// TimedOut prints as TimedOut, while Closed prints as Closed( followed by the quoted detail and a
// closing parenthesis.
std::string LinkError::debug() const {
  if (!has_detail(kind())) return kind_name(kind());
  return std::string(kind_name(kind())) + "(" + varo::debug_quote(detail()) + ")";
}

// The same content as debug() spread over three lines: the detail is indented by four spaces and
// followed by a comma.
std::string LinkError::debug_alternate() const {
  if (!has_detail(kind())) return kind_name(kind());
  return std::string(kind_name(kind())) + "(\n    " + varo::debug_quote(detail()) + ",\n)";
}

}  // namespace varolink
