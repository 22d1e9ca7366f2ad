// What the parts of the service's network side share: its event loops, the accept side's
// counts behind the service lock, and the rooms. The accept side, the stop and the counters are
// in server.cpp; a connection's HTTP and WebSocket sides are in plain_*.cpp and tls_*.cpp, one
// pair for each kind of stream (see connection.h). Beast is not seen here.
#pragma once

#include "rooms.h"
#include "service/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varosignal {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
};

// Says a thing about one address at most once a minute, so a flood cannot flood the log.
class Sparse {
 public:
  bool due(const std::string& key, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> said_;
};

struct Service {
  explicit Service(const Options& o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Options options;
  std::optional<net::ssl::context> tls;
  std::size_t max_connections = 0;  // options' cap, below the descriptor limit
  // Raised under `mu`, once; read without it where a late answer is caught later.
  std::atomic<bool> stopping{false};

  // The service lock and what it guards.
  std::mutex mu;
  // Every connection from its accept to its end: its socket, and whether it is in a room.
  struct Live {
    int fd = -1;
    bool upgraded = false;
  };
  std::unordered_map<std::uint64_t, Live> live;
  std::uint64_t next_serial = 1;
  std::size_t connections = 0;
  std::size_t accept_failures = 0;
  std::unordered_map<std::string, std::size_t> per_group;
  std::map<std::string, Bucket> buckets;

  QueueBudget queued;
  Sparse said;

  std::mutex counters_mu;
  Counters published;

  // The event loops, one thread each; the first also accepts, catches signals and stops.
  std::vector<std::unique_ptr<net::io_context>> loops;
  Rooms rooms;  // one shard per loop
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;  // first loop's thread
  std::size_t next_loop = 0;  // the accept loop's
  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  std::optional<net::signal_set> signals;

  // Under the service lock.
  void publish();
  // Token bucket per address group. Under the service lock.
  bool admit_connection(const std::string& group);
  // On the first loop. A failed accept rests when descriptors ran out; false: the loop ends.
  net::awaitable<bool> accept_failed(const boost::system::error_code& ec);
  // Whether `from` is one of the trusted balancers.
  bool trusts(const std::string& from) const;
  // Counts a new connection in, or says why not: none when it is over a cap. An empty group
  // (a balancer's connection) counts in the total alone.
  std::optional<std::uint64_t> take_place(int fd, const std::string& group);
  // Under the service lock: one connection of the group is gone.
  void leave_group(const std::string& group);
  // Counts a balancer's connection against the group of the client it names and draws on that
  // group's bucket; the refusal's code when it is over either.
  std::optional<std::string> take_forwarded(const std::string& group);
  // A place taken by take_forwarded, given back when dropped.
  struct GroupPlace {
    Service* service = nullptr;
    std::string group;
    GroupPlace(Service* s, std::string g) : service(s), group(std::move(g)) {}
    GroupPlace(const GroupPlace&) = delete;
    GroupPlace& operator=(const GroupPlace&) = delete;
    ~GroupPlace();
  };
  // On the first loop; each connection it takes is served on the next loop in turn.
  net::awaitable<void> accept_loop();
  void connection_ended(std::uint64_t serial, const std::string& group);

  // Counts a connection out when the last coroutine that serves it ends.
  struct Ended {
    Service* service;
    std::uint64_t serial;
    std::string group;
    Ended(Service* s, std::uint64_t n, std::string g) : service(s), serial(n), group(std::move(g)) {}
    Ended(Ended&& o) noexcept
        : service(std::exchange(o.service, nullptr)), serial(o.serial), group(std::move(o.group)) {}
    Ended& operator=(Ended&&) = delete;
    ~Ended() {
      if (service) service->connection_ended(serial, group);
    }
  };

  net::awaitable<void> serve(tcp::socket sock, std::uint64_t serial, std::string from, std::string group);
  // A plain connection from its accept to its end: its request is read, and it moves to the
  // loop of its room. In plain_http.cpp.
  net::awaitable<void> serve_plain(tcp::socket sock, std::uint64_t serial, std::string from, bool allowed,
                                   Ended ended);
  // A TLS connection from its accept to its end, on the loop that accepted it. In tls_http.cpp.
  net::awaitable<void> serve_tls(tcp::socket sock, std::uint64_t serial, std::string from, bool allowed);

  // The loop a request's room or wake id is served on: the segment before the last of its path.
  net::io_context& room_loop(std::string_view target);

  // Ends the connections' TCP at once, under the service lock: every read and write on them
  // fails, so their coroutines run to their end (and out of their rooms) while the rooms still
  // exist. Only while stopping, when no connection is accepted any more.
  void cut(bool upgraded_too);
  std::size_t open_connections();
  // On the first loop: waits up to 2 s for the close handshakes, cuts what is left, and lets
  // the loops end once the last connection has.
  net::awaitable<void> finish_stop();
  // On the first loop.
  void begin_stop();
};

}  // namespace varosignal
