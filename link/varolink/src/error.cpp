// Display and debug forms of the link's error value.
#include "varolink/error.h"

#include <fmt/core.h>

namespace varolink {
namespace {

// The detail as a quoted string with escapes, as the debug form shows it.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// These two kinds print without a detail, even if one is stored.
bool has_detail(LinkError::Kind k) {
  return k != LinkError::Kind::HostOffline && k != LinkError::Kind::TimedOut;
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
  }
  // Reached only by a value outside the enumeration.
  return "Invalid";
}

// Keeps the message but not the numeric code.
LinkError LinkError::from_io(const std::error_code& ec) { return invalid("I/O: " + ec.message()); }

std::string LinkError::text() const {
  switch (kind_) {
    case Kind::HostOffline: return "the host is offline";
    case Kind::Rejected: return "rejected by the host: " + detail_;
    case Kind::ServiceUnreachable: return "the service is unreachable: " + detail_;
    case Kind::TimedOut: return "timed out";
    case Kind::Closed: return "closed: " + detail_;
    case Kind::Invalid: return "invalid: " + detail_;
  }
  return "invalid: " + detail_;
}

std::string LinkError::debug() const {
  if (!has_detail(kind_)) return kind_name(kind_);
  // A Closed error with detail bye gives Closed("bye").
  return std::string(kind_name(kind_)) + "(" + quoted(detail_) + ")";
}

std::string LinkError::debug_alternate() const {
  if (!has_detail(kind_)) return kind_name(kind_);
  // The same value spread over three lines, the detail indented by four spaces and followed by a
  // comma.
  return std::string(kind_name(kind_)) + "(\n    " + quoted(detail_) + ",\n)";
}

}  // namespace varolink
