// The one loop that keeps a room member's service socket alive: keep-alive texts, queued
// frames and relayed packets out, received frames to the owner's handlers, until the socket
// ends or the owner stops it.
#pragma once

#include "base/async.h"
#include "base/clock.h"
#include "link/net/relay_peer.h"
#include "link/signal/service_socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varolink {

// How run_socket ended: Stopped by its owner, or Ended, with the service's close code when its
// close frame carried one.
struct SocketEnd {
  enum class Kind { Stopped, Ended };
  Kind kind = Kind::Ended;
  std::optional<std::uint16_t> code;

  static SocketEnd stopped() { return {Kind::Stopped, std::nullopt}; }
  static SocketEnd ended(std::optional<std::uint16_t> code = std::nullopt) { return {Kind::Ended, code}; }
  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// "None", or "Some(4001)", as the close code reads in log lines.
std::string close_code_text(std::optional<std::uint16_t> code);

}  // namespace varolink

namespace varolink::signal {

inline constexpr std::chrono::seconds kKeepAlivePeriod{20};
// Silence of more than this ends the loop at the next keep-alive tick.
inline constexpr std::chrono::seconds kSilenceLimit{50};
inline constexpr std::size_t kRelayBatch = 256;
inline constexpr std::chrono::seconds kCloseWait{1};

using TextHandler = std::function<void(std::string_view)>;
using BinaryHandler = std::function<void(std::span<const std::uint8_t>)>;

// Drives the socket until it ends; the socket is closed on return in every case. `stop` true,
// or closed by its owner, ends the loop with Stopped after a close frame without a code.
varo::awaitable<SocketEnd> run_socket(ServiceSocket socket, varo::Channel<RelayPacket> relay_out,
                                      varo::Channel<std::string> text_out, varo::Watch<bool> stop,
                                      TextHandler on_text, BinaryHandler on_binary,
                                      varo::Clock& clock = varo::real_clock());

}  // namespace varolink::signal
