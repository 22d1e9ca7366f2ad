// The WebSocket connection to the signalling service (ws, or wss over TLS 1.3 checked against
// the built-in roots), the 10-second limit on opening it, and the frames read from it.
//
//   auto url = signal::room_url(*base, room, /*join=*/true);
//   auto sock = co_await signal::connect_timeout(url, std::nullopt);
//   if (!sock) { /* sock.error(): Refused{status, code}, Unreachable{text}, TimedOut */ }
//   co_await sock->send_text(wire::msg_to_host(hello));
//   ServiceFrame f = co_await sock->next_frame();
#pragma once

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"
#include "link/identity/error.h"
#include "link/signal/signal.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varolink {

enum class ServiceErrorKind { Unset, Refused, Unreachable, TimedOut };

// Why no service socket could be opened. `detail()` is Refused's code (the "error" member of
// the answer's JSON body, or empty) and Unreachable's account of what failed.
class ServiceError : public varo::DomainError<ServiceError, ServiceErrorKind> {
 public:
  using DomainError::DomainError;

  static ServiceError refused(std::uint16_t status, std::string code) {
    ServiceError e(Kind::Refused, std::move(code));
    e.status_ = status;
    return e;
  }
  static ServiceError unreachable(std::string text) { return ServiceError(Kind::Unreachable, std::move(text)); }
  static ServiceError timed_out() { return ServiceError(Kind::TimedOut); }

  // Refused: the HTTP status of the answer; else 0.
  std::uint16_t status() const { return status_; }
  // Refused: the answer's code, or empty.
  const std::string& code() const { return kind() == Kind::Refused ? detail() : empty_code(); }

  // For logs: "refused 429 room_full", "unreachable: <text>", "timed out".
  std::string describe() const;
  friend bool operator==(const ServiceError&, const ServiceError&) = default;

 private:
  static const std::string& empty_code() {
    static const std::string empty;
    return empty;
  }
  std::uint16_t status_ = 0;
};

// What one read from the socket yields.
struct ServiceFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close, End };
  Kind kind = Kind::End;
  std::string data;                     // Text and Binary
  std::optional<std::uint16_t> code;    // Close: the status code when the frame carried one
};

// One open WebSocket connection to the service. Dropping it closes the TCP connection without
// a close frame. One task drives it at a time; frames are read ahead by an inner reader, so a
// next_frame() that loses a race loses nothing.
class ServiceSocket {
 public:
  ServiceSocket();
  ~ServiceSocket();
  ServiceSocket(ServiceSocket&&) noexcept;
  ServiceSocket& operator=(ServiceSocket&&) noexcept;
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;

  // Each waits until the message is written out; a failure means the socket is spent.
  varo::awaitable<varo::Status> send_text(std::string text);
  varo::awaitable<varo::Status> send_binary(std::vector<std::uint8_t> bytes);
  // A close frame without a status code.
  varo::awaitable<varo::Status> send_close();
  // The next frame, or End once the socket has ended (for good).
  varo::awaitable<ServiceFrame> next_frame();
  // A frame that has already arrived, without waiting.
  std::optional<ServiceFrame> try_next_frame();
  // Closes the TCP connection at once.
  void close();

  struct Impl;
  explicit ServiceSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

using ServiceResult = varo::Result<ServiceSocket, ServiceError>;

// The link error a refused, unreachable or timed-out service connection shows as.
LinkError from_service_reply(const ServiceError& error);

}  // namespace varolink

namespace varolink::signal {

// The limit on the whole of signal::connect.
inline constexpr std::chrono::seconds kConnectLimit{10};

// Resolves, connects (TCP no-delay), adds TLS for "wss" and upgrades; the Authorization header
// is added when given. Never TimedOut.
varo::awaitable<ServiceResult> connect(Url url, std::optional<std::string> authorization);
// connect() under one 10-second limit on `clock`; an attempt that runs out is dropped.
varo::awaitable<ServiceResult> connect_timeout(Url url,
                                               std::optional<std::string> authorization,
                                               varo::Clock& clock = varo::real_clock());

// The "error" member of a refusal's body bytes, as the service writes it; empty unless the
// bytes are one JSON object (white space around it allowed) with a string "error".
std::string refusal_code(std::string_view body);

}  // namespace varolink::signal
