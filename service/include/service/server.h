// The signalling service: rooms of one host and its members, relay of their frames and
// packets, and the wake path, over WebSocket (plain on loopback only, else TLS).
#pragma once

#include "base/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varosignal {

// What keeps one client from taking the service down.
struct Limits {
  std::size_t members_per_room = 16;
  std::size_t max_message_bytes = 65536 + 4;  // a relay frame with the host's peer prefix
  // Lowered at start to stay below the process's descriptor limit (see Counters).
  std::size_t max_connections = 8192;
  // Open at once from one address (IPv4) or one /64 (IPv6), so that one machine cannot hold
  // every slot with rooms of its own making.
  std::size_t connections_per_address = 64;
  double connections_per_second = 20;  // per source address, refilled continuously
  double connection_burst = 60;
  std::size_t max_queued_bytes = 4 * 1024 * 1024;  // per connection, waiting to be written
  std::size_t max_total_queued_bytes = 256 * 1024 * 1024;  // over all connections together
  // How long the accept loop rests when the process or the system is out of descriptors.
  std::chrono::milliseconds accept_pause{200};
  std::chrono::seconds handshake_limit{10};
  std::chrono::seconds idle_limit{75};
  std::chrono::seconds authorization_skew{300};  // how far a host's signed time may be off
};

// The machine's cores, at most 8: how many threads the service serves on unless told.
std::size_t default_threads();

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<std::string> cert_file;  // PEM chain
  std::optional<std::string> key_file;   // PEM private key
  Limits limits;
  // Event loops of one thread each, over which connections are spread; 1 serves everything on
  // the thread that calls run().
  std::size_t threads = default_threads();
  // The load balancers in front of the service, by address. A connection from one of them
  // names its client in the last entry of its X-Forwarded-For header, and the per-address
  // limits count that client; from anyone else the header is ignored.
  std::vector<std::string> trusted_balancers;
};

// Reads the command line (without the program name); the error says what was wrong.
varo::Result<Options> parse_options(const std::vector<std::string>& args);
// The --help text.
std::string usage();

struct Counters {
  std::size_t connections = 0;
  std::size_t rooms = 0;
  std::size_t wake_listeners = 0;
  std::size_t max_connections = 0;  // the cap in force, after the descriptor limit
  std::size_t accept_failures = 0;
  // The most bytes that ever waited to be written at once, over all connections.
  std::size_t queued_bytes_peak = 0;
};

// The group whose connections count together against connections_per_address: an IPv4
// address itself (also when written IPv4-mapped), the /64 prefix of an IPv6 address.
std::string address_group(const std::string& address);

// The client a trusted balancer's X-Forwarded-For value names: its last entry, which the
// balancer itself wrote, as an address in its usual text form; none when that is no address.
std::optional<std::string> forwarded_client(std::string_view header);

class Server {
 public:
  // Binds and listens; refuses plain WebSocket on anything but a loopback address.
  static varo::Result<std::unique_ptr<Server>> open(const Options& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::string address() const;
  // From now on SIGTERM and SIGINT end run() cleanly. Call before announcing the address, so
  // that whoever reads the announcement may signal at once.
  void catch_signals();
  // Serves until stop() or a caught signal: on the calling thread, and on threads of its own
  // when there is more than one, which it joins before it returns.
  void run();
  // Closes every connection with "going away" and ends run(). Safe from any thread.
  void stop();
  Counters counters() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varosignal
