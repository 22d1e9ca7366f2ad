// Service addresses: the one gate every signalling service URL passes before it is stored or
// used, and the WebSocket addresses of a room and of a host's wake path built from it.
#pragma once

#include "link/identity/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varolink::signal {

// A parsed absolute URL (held without exposing the URL library).
class Url {
 public:
  Url(const Url&);
  Url& operator=(const Url&);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  // The whole address as text.
  std::string text() const;
  std::string scheme() const;
  // The host as the URL writes it (an IPv6 address in brackets).
  std::string host() const;
  // The host to resolve or connect to (an IPv6 address without brackets).
  std::string host_name() const;
  // The port written in the URL, if any (a scheme's default port is never kept).
  std::optional<std::uint16_t> port() const;
  // The port to connect to: the written one, else the scheme's default.
  std::uint16_t effective_port() const;
  // The path as written (percent-encoded), and the path with the query for a request line.
  std::string path() const;
  std::string target() const;
  // "host:port" as errors show where a connection went: the host cut and escaped (a link or a
  // file may have given one of any length), the effective port.
  std::string place() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text() == b.text(); }

 private:
  struct Impl;
  explicit Url(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend LinkResult<Url> check_service_url(std::string_view text);
  friend Url room_url(const Url& base, std::string_view room, bool join);
  friend Url wake_url(const Url& base, std::string_view wake_id);
};

// Accepts https with a host, and http only to this computer (localhost, 127.0.0.0/8, ::1);
// otherwise Invalid with the reason followed by the text as given, cut and escaped (varo::shown).
LinkResult<Url> check_service_url(std::string_view text);
// ws(s)://…/<base path>/v1/rooms/<room>/join (join) or …/host; base must have passed the check.
Url room_url(const Url& base, std::string_view room, bool join);
// ws(s)://…/<base path>/v1/wake/<wake id>/ask.
Url wake_url(const Url& base, std::string_view wake_id);

}  // namespace varolink::signal
