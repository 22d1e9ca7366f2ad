// The link's one error value: why pairing with a device, reaching it or connecting to it
// failed, worded for the person who reads it in the window or the log.
#pragma once

#include <base/domain_error.h>
#include <fmt/core.h>

#include <string>
#include <system_error>

namespace varolink {

// The order is visible in logs; keep it.
enum class LinkErrorKind { HostOffline, Rejected, ServiceUnreachable, TimedOut, Closed, Invalid, Unset };

class LinkError : public varo::DomainError<LinkError, LinkErrorKind> {
 public:
  using DomainError::DomainError;

  static LinkError host_offline() { return LinkError(Kind::HostOffline); }
  static LinkError rejected(std::string detail) { return LinkError(Kind::Rejected, std::move(detail)); }
  static LinkError service_unreachable(std::string detail) {
    return LinkError(Kind::ServiceUnreachable, std::move(detail));
  }
  static LinkError timed_out() { return LinkError(Kind::TimedOut); }
  static LinkError closed(std::string detail) { return LinkError(Kind::Closed, std::move(detail)); }
  static LinkError invalid(std::string detail) { return LinkError(Kind::Invalid, std::move(detail)); }
  // A failed local I/O operation: Invalid with "I/O: " and the system's text.
  static LinkError from_io(const std::error_code& ec);

  // The display form: "rejected by the host: not_paired".
  std::string describe() const;
  // The debug form: Rejected("not_paired"), or the bare name for the cases without detail.
  std::string debug() const;
  // The alternate debug form: the detail on its own indented line.
  std::string debug_alternate() const;

  operator varo::Error() const { return to_error(); }
};

template <class T>
using LinkResult = varo::Result<T, LinkError>;

// The name of a case as the debug form writes it ("HostOffline", ...).
const char* kind_name(LinkError::Kind kind);

}  // namespace varolink

// Logs show a link error by its display text.
template <>
struct fmt::formatter<varolink::LinkError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varolink::LinkError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.text());
  }
};
