// The service's rooms and wake listeners, and the relay between their connections: which
// connection is in which room, who receives what, and whose traffic overflows a queue. Knows a
// connection only as a queue to fill and a writer to start, so no network code is seen here.
#pragma once

#include "service/authorize.h"
#include "service/server.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varosignal {

inline constexpr const char* kLog = "varosignal";

// Close codes the room members read.
inline constexpr std::uint16_t kNoHost = 4000;
inline constexpr std::uint16_t kReplaced = 4001;
inline constexpr std::uint16_t kEvicted = 4002;
inline constexpr std::uint16_t kKicked = 4003;

// Runs `f` once the shard's or service lock this thread holds is released (at once when it
// holds none).
void later(std::function<void()> f);

struct Outgoing {
  enum class Kind { Text, Binary, Close };
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
  std::uint64_t from = 0;  // the connection whose traffic this is; 0 for the service's own
};

// What waits to be written, over all connections.
struct QueueBudget {
  std::atomic<std::size_t> now{0};
  std::atomic<std::size_t> peak{0};
  // Counts `n` more bytes in when they stay within `cap`.
  bool take(std::size_t n, std::size_t cap);
};

// The caps a queue is held to.
struct QueueCaps {
  std::size_t per_connection;
  std::size_t total;
};

// One upgraded connection, as the rooms see it. Sends are queued and written by one writer
// chain on the connection's own loop; what waits in the queue is counted per sending connection
// and against the service's total. The queue and its counts are under `mu`; who the connection
// is (role, room, number, serial, remote) is fixed before it enters its room.
struct Conn : std::enable_shared_from_this<Conn> {
  virtual ~Conn();
  // Starts the writer on the connection's own loop; called once per `writing` raised.
  virtual void start_writer() = 0;

  Role role = Role::Member;
  std::string room;  // room id or wake id
  std::string listen_key;  // a wake listener's
  std::uint32_t number = 0;
  std::uint64_t serial = 0;
  std::string remote;
  QueueBudget* budget = nullptr;  // the service's count over all connections
  bool admitted = false;  // under its shard's lock

  // Set once, when a close is queued or a write failed: nothing more goes out or comes in.
  std::atomic<bool> closing{false};

  // Queues `data` (moved from only then) when it fits both caps, or takes nothing when the
  // connection is closing; false when it does not fit.
  bool offer(Outgoing::Kind kind, std::string& data, std::uint64_t from, const QueueCaps& caps);
  // Whose bytes fill this queue most, counting `extra` more as `sender`'s.
  std::uint64_t biggest_sender(std::uint64_t sender, std::size_t extra);
  // Takes back what one connection queued here (it was closed for flooding).
  void forget(std::uint64_t from);
  void close(std::uint16_t code);
  // Lets the writer run: until then what is queued waits (the upgrade's answer goes first).
  void release_writer();
  void count_dropped();

 protected:
  // The writer's side: the next message, or none (and the writer ends) when the queue is empty.
  std::optional<Outgoing> next();
  // The writer ends for good: its close was sent, or a write failed.
  void writer_done();

 private:
  void want_writer();
  void drop_queue();
  void uncount(std::uint64_t from, std::size_t n);

  std::mutex mu;
  std::deque<Outgoing> queue;
  std::size_t queued_bytes = 0;
  std::unordered_map<std::uint64_t, std::size_t> queued_from;
  bool writing = true;  // held until release_writer()
  std::uint64_t dropped = 0;
};

struct Room {
  std::shared_ptr<Conn> host;
  std::map<std::uint32_t, std::shared_ptr<Conn>> members;
};

// The rooms and wake listeners whose ids hash to one loop, and the upgraded connections in
// them, behind a lock of their own.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Room> rooms;
  // Joins let through but not yet in their room, by room id: they hold their place.
  std::unordered_map<std::string, std::size_t> joining;
  // Wake listeners by wake id and then listen key.
  std::unordered_map<std::string, std::map<std::string, std::set<std::shared_ptr<Conn>>>> listeners;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> upgraded;
  std::mt19937 rng{std::random_device{}()};
};

// Holds a shard's or the service lock; on release starts the writers and runs the work left
// for after it.
class Locked {
 public:
  explicit Locked(std::mutex& mu);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

// Holds a place in a room for a join between its check and its entry. Made under its shard's
// lock; given back under it by `release_locked`, or by its end, which takes the lock.
struct JoinPlace {
  Shard* shard = nullptr;
  std::string room;
  JoinPlace() = default;
  JoinPlace(Shard& s, std::string r) : shard(&s), room(std::move(r)) { ++shard->joining[room]; }
  JoinPlace(const JoinPlace&) = delete;
  JoinPlace& operator=(const JoinPlace&) = delete;
  ~JoinPlace();
  void release_locked();
};

// Why a join is refused before its upgrade.
enum class JoinRefusal { NoHost, Full };

// The shards, one per loop, and what happens in them.
class Rooms {
 public:
  Rooms(std::size_t shards, const Limits& limits);
  // Drops every room, listener and connection the shards hold.
  void clear();

  // The shard, and the loop, of a room or wake id.
  std::size_t index_of(std::string_view id) const;
  Shard& shard_of(std::string_view id) { return *shards_[index_of(id)]; }

  // Closes every upgraded connection with `code`; how many there were.
  std::size_t close_all(std::uint16_t code);

  // Under the shard's lock: why a join of room `id` is refused now, or a place held for it.
  std::optional<JoinRefusal> check_join(Shard& shard, const std::string& id, std::optional<JoinPlace>& place);
  // Under the shard's lock: tells the wake keys listening on `id` with `key`; how many.
  std::size_t tell_listeners(Shard& shard, const std::string& id, const std::string& key);
  // Puts an upgraded connection into its room, under the shard's lock; false when it no longer
  // can be.
  bool enter(Shard& shard, const std::shared_ptr<Conn>& c);
  // Under the shard's lock.
  void leave(Shard& shard, const std::shared_ptr<Conn>& c);

  // A text from a member or host: JSON is read and written outside the shard's lock; the room
  // is looked up and the frame queued under it.
  void on_text(const std::shared_ptr<Conn>& c, const std::string& text);
  // A relayed packet: a member's goes to its host with the member's number in front; the
  // host's goes to the member its first four bytes name, without them.
  void on_binary(const std::shared_ptr<Conn>& c, std::string data);

  // Counted as the shards change, for the published counters.
  std::atomic<std::size_t> rooms_open{0};
  std::atomic<std::size_t> wake_listeners{0};

 private:
  QueueCaps caps() const { return {limits_.max_queued_bytes, limits_.max_total_queued_bytes}; }
  void host_frame(Shard& shard, const std::shared_ptr<Conn>& c, const std::string& kind,
                  std::optional<std::uint32_t> n, std::string frame);
  void close_flooder(const std::shared_ptr<Conn>& c, const Conn& receiver);
  void deliver(Shard& shard, const std::shared_ptr<Conn>& to, const Conn* from, Outgoing::Kind kind,
               std::string data);

  Limits limits_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace varosignal
