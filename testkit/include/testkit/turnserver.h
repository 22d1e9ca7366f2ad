// A real STUN server for tests: coturn's turnserver in STUN-only mode on 127.0.0.1 at a free
// port, started by the test and stopped (with its files) when dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testkit/testkit.h"

namespace varo::testkit {

class TurnServer {
 public:
  // Starts the server and waits until its UDP port is bound; nullopt when turnserver is not
  // installed or did not come up (`why` then says what happened).
  static std::unique_ptr<TurnServer> start(std::string* why = nullptr);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", as a STUN server setting.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  TurnServer() = default;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// True when a UDP socket is bound to 127.0.0.1:port (or the wildcard) in this network
// namespace, read from /proc/net/udp without sending anything.
bool udp_port_bound(int port);

}  // namespace varo::testkit
