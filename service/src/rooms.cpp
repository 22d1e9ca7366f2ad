// The rooms' bookkeeping and relay, under each shard's lock, and the send queues that what is
// relayed waits in. A queue that overflows is charged to the member whose traffic fills it,
// never to the host that receives it.
#include "rooms.h"

#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"
#include "link/identity/hex.h"

#include <fmt/format.h>

#include <cassert>
#include <utility>

namespace varosignal {

using varo::json::Value;

namespace {

// Relays text and binary frames between a room's host and its members, and wakes listeners, with
// state split over shards chosen by a hash of the id. A frame to relay is reshaped first; then its
// room is looked up and the frame queued under the shard's lock. A connection's queue has its own
// lock, taken inside the shard's, and its bytes count against a per-connection and a service-wide
// cap. Writers and log lines raised under the shard's lock wait for its release. A connection must
// enter its room before its frames are relayed, and leaving undoes what it still holds there.
std::string peer_hex(std::uint32_t n) { return fmt::format("{:08x}", n); }
// The number in big-endian order, as `peer_of` reads it back: 7 becomes the bytes 00 00 00 07.
std::string peer_bytes(std::uint32_t n) {
  const auto be = varo::to_be(n);
  return std::string(be.begin(), be.end());
}
// Reads the first four bytes and ignores the rest, which is the packet's payload; shorter input
// names no peer.
std::optional<std::uint32_t> peer_of(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  return varo::from_be<std::uint32_t>(std::span(varo::as_bytes(bytes)).first<4>());
}
std::optional<std::uint32_t> peer_of_hex(std::string_view hex) {
  auto b = varolink::hex::hex_u32(hex);
  if (!b) return std::nullopt;
  return varo::from_be<std::uint32_t>(*b);
}

// What the holder of a shard's or the service's lock leaves for after its release: writers to
// start on their own loops (a post may wake another thread) and log lines. One per thread; a
// thread never holds two of these locks.
struct AfterUnlock {
  // Raised and lowered by `Locked` alone. A plain lock_guard, such as the one on a connection's
  // `mu`, does not defer anything.
  bool locked = false;
  std::vector<std::shared_ptr<Conn>> writers;
  std::vector<std::function<void()>> work;
};
thread_local AfterUnlock t_after;

}  // namespace

// Runs `f` once the lock held is released (at once when none is held).
void later(std::function<void()> f) {
  if (t_after.locked) t_after.work.push_back(std::move(f));
  else f();
}

bool QueueBudget::take(std::size_t n, std::size_t cap) {
  std::size_t total = now.load();
  // A failed exchange reloads `total`, so the cap is checked again against what other threads have
  // added meanwhile. With a cap of 100 and 90 counted, 10 more fit and 11 do not.
  do {
    if (total + n > cap) return false;
  } while (!now.compare_exchange_weak(total, total + n));
  std::size_t high = peak.load();
  // Raises the peak without ever lowering it: a failed exchange reloads `high`, and the loop ends
  // once another thread has stored a peak at least as large.
  while (total + n > high && !peak.compare_exchange_weak(high, total + n)) {
  }
  return true;
}

// Bytes still queued must go back to the service's total, or they would count against it for good.
// The budget therefore has to outlive its connections.
Conn::~Conn() {
  std::lock_guard lk(mu);
  drop_queue();
}

bool Conn::offer(Outgoing::Kind kind, std::string& data, std::uint64_t from, const QueueCaps& caps) {
  std::lock_guard lk(mu);
  // Reported as taken, so that the caller does not treat a closing connection as an overflowing
  // one.
  if (closing) return true;
  const std::size_t n = data.size();
  if (queued_bytes + n > caps.per_connection) return false;
  // Comes after the connection's own cap, so a refusal there leaves nothing to give back to the
  // shared budget.
  if (!budget->take(n, caps.total)) return false;
  queued_bytes += n;
  // Empty frames get no entry, which matches `uncount` returning early for zero bytes.
  if (n) queued_from[from] += n;
  queue.push_back({kind, std::move(data), 0, from});
  want_writer();
  return true;
}

std::uint64_t Conn::biggest_sender(std::uint64_t sender, std::size_t extra) {
  std::lock_guard lk(mu);
  std::uint64_t hog = sender;
  auto mine = queued_from.find(sender);
  // The frame that did not fit counts as the sender's already. If it holds 300 bytes and offers
  // 50, another connection must hold more than 350 to be named; a tie stays with the sender.
  std::size_t most = (mine == queued_from.end() ? 0 : mine->second) + extra;
  for (auto& [s, bytes] : queued_from)
    if (s != 0 && bytes > most) {
      hog = s;
      most = bytes;
    }
  return hog;
}

void Conn::forget(std::uint64_t from) {
  std::lock_guard lk(mu);
  for (auto it = queue.begin(); it != queue.end();) {
    // A queued close stays whoever is being forgotten, since the connection still has to be told
    // its code.
    if (it->from == from && it->kind != Outgoing::Kind::Close) {
      uncount(from, it->data.size());
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
}

void Conn::close(std::uint16_t code) {
  std::lock_guard lk(mu);
  // The first close wins and later codes are ignored. `offer` takes nothing once the flag is up,
  // so the close frame is the last in the queue; it carries no data and is not held to the caps.
  if (closing.exchange(true)) return;
  queue.push_back({Outgoing::Kind::Close, {}, code});
  want_writer();
}

void Conn::release_writer() {
  std::lock_guard lk(mu);
  writing = false;
  // `writing` starts out true, so frames queued before this call started no writer; one is started
  // for them here.
  if (!queue.empty()) want_writer();
}

void Conn::count_dropped() {
  std::lock_guard lk(mu);
  ++dropped;
}

std::optional<Outgoing> Conn::next() {
  std::lock_guard lk(mu);
  if (queue.empty()) {
    // Lowered under the same lock that `offer` queues under, so a frame arriving just after finds
    // no writer and starts one, and none is left stranded.
    writing = false;
    return std::nullopt;
  }
  Outgoing m = std::move(queue.front());
  queue.pop_front();
  // The bytes stop counting when the writer takes the message, not when the write completes.
  uncount(m.from, m.data.size());
  return m;
}

void Conn::writer_done() {
  std::lock_guard lk(mu);
  // With the flag up nothing more is queued, so no writer is started after this one has ended.
  closing = true;
  drop_queue();
  writing = false;
}

// Expects `mu` to be held. Outside a `Locked` the writer is started right here with `mu` still
// held, so `start_writer` must not call back into the queue before it returns.
void Conn::want_writer() {
  if (writing) return;
  writing = true;
  // The shared pointer keeps the connection alive until the lock's release starts its writer.
  if (t_after.locked) t_after.writers.push_back(shared_from_this());
  else start_writer();
}

void Conn::drop_queue() {
  while (!queue.empty()) {
    uncount(queue.front().from, queue.front().data.size());
    queue.pop_front();
  }
}

void Conn::uncount(std::uint64_t from, std::size_t n) {
  if (n == 0) return;
  queued_bytes -= n;
  budget->now.fetch_sub(n);
  auto it = queued_from.find(from);
  // The entry goes with its last byte, so the map holds just senders with data waiting. After 300
  // and 200 bytes from one sender, taking out the first leaves 200 and the second erases it.
  if (it != queued_from.end() && (it->second -= n) == 0) queued_from.erase(it);
}

Locked::Locked(std::mutex& mu) : lk_(mu) {
  // A nested `Locked` would lower the flag at its own end, and writers and work would then run
  // while the outer lock was still held.
  assert(!t_after.locked);
  t_after.locked = true;
}

Locked::~Locked() {
  // The flag falls before the writers and tasks run, so whatever they trigger acts at once instead
  // of being left in a list nobody will drain.
  t_after.locked = false;
  lk_.unlock();
  for (auto& c : t_after.writers) c->start_writer();
  t_after.writers.clear();
  // A task may leave more for later; with the lock released it runs at once.
  auto work = std::move(t_after.work);
  t_after.work.clear();
  // Runs from a local list, because a task that takes a `Locked` of its own would otherwise change
  // the list being walked.
  for (auto& f : work) f();
}

// Takes the shard's lock, so a place that is still held must not end while this thread holds that
// lock. After `release_locked` the null shard makes this a no-op.
JoinPlace::~JoinPlace() {
  if (!shard) return;
  Locked lk(shard->mu);
  release_locked();
}

void JoinPlace::release_locked() {
  if (!shard) return;
  auto it = shard->joining.find(room);
  // Two joins under way count 2: the first release leaves 1, the second removes the entry.
  if (it != shard->joining.end() && --it->second == 0) shard->joining.erase(it);
  shard = nullptr;
}

Rooms::Rooms(std::size_t shards, const Limits& limits) : limits_(limits) {
  // Each shard sits behind a pointer, as its mutex cannot be moved, and its address stays valid
  // for the places that point to it.
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

void Rooms::clear() {
  for (auto& shard : shards_) {
    std::lock_guard lk(shard->mu);
    shard->rooms.clear();
    shard->listeners.clear();
    shard->upgraded.clear();
  }
}

std::size_t Rooms::index_of(std::string_view id) const {
  // Needs at least one shard. An id maps to the same shard for as long as the number of shards
  // stays the same.
  return std::hash<std::string_view>{}(id) % shards_.size();
}

std::size_t Rooms::close_all(std::uint16_t code) {
  std::size_t closing = 0;
  for (auto& shard : shards_) {
    Locked lk(shard->mu);
    closing += shard->upgraded.size();
    // This only queues the close frames; the entries stay in `upgraded`. Connections that were
    // already closing are included in the count.
    for (auto& [serial, c] : shard->upgraded) c->close(code);
  }
  return closing;
}

namespace {

std::size_t joining_count(const Shard& shard, const std::string& room) {
  auto it = shard.joining.find(room);
  return it == shard.joining.end() ? 0 : it->second;
}

std::set<std::shared_ptr<Conn>>* listeners_of(Shard& shard, const std::string& id, const std::string& key) {
  auto it = shard.listeners.find(id);
  if (it == shard.listeners.end()) return nullptr;
  auto k = it->second.find(key);
  if (k == it->second.end() || k->second.empty()) return nullptr;
  return &k->second;
}

}  // namespace

std::optional<JoinRefusal> Rooms::check_join(Shard& shard, const std::string& id, std::optional<JoinPlace>& place) {
  auto it = shard.rooms.find(id);
  if (it == shard.rooms.end() || !it->second.host) return JoinRefusal::NoHost;
  // Joins under way count as members: with a limit of 8, 6 members and 2 places held refuse the
  // next join. Checking and reserving under one lock keeps two joins from taking the last place.
  if (it->second.members.size() + joining_count(shard, id) >= limits_.members_per_room) return JoinRefusal::Full;
  // `place` must not still hold a place here: replacing it would run its destructor, which takes
  // the lock the caller already holds.
  place.emplace(shard, id);
  return std::nullopt;
}

std::size_t Rooms::tell_listeners(Shard& shard, const std::string& id, const std::string& key) {
  auto* set = listeners_of(shard, id, key);
  if (!set) return 0;
  // Delivery may close a listener but does not remove it from the set, so the walk stays valid.
  // The count returned includes listeners that were closing.
  for (auto& l : *set) deliver(shard, l, nullptr, Outgoing::Kind::Text, R"({"t":"wake"})");
  return set->size();
}

// Under the shard's lock.
void Rooms::close_flooder(const std::shared_ptr<Conn>& c, const Conn& receiver) {
  if (c->closing) return;
  // Copies the values, since the line is logged after the lock is released, when the receiver may
  // be gone.
  later([role = c->role, room = c->room, n = c->number, remote = c->remote, to = receiver.role] {
    VARO_WARN(kLog, "closing a {} of room={} peer={} from={}: its traffic overflows the {}'s queue", role_name(role),
              room, peer_hex(n), remote, role_name(to));
  });
  c->close(1008);
}

// Queues a frame for `to`, under the lock of the shard it is in. `from` is the connection
// whose traffic it is (null for the service's own frames). When it does not fit, a member's
// queue (its host's traffic) closes the member that does not keep up; a host's queue closes
// the member holding most of it, and takes back what that member queued. Relayed packets that
// still do not fit are dropped, as a full path drops datagrams.
void Rooms::deliver(Shard& shard, const std::shared_ptr<Conn>& to, const Conn* from, Outgoing::Kind kind,
                    std::string data) {
  if (to->closing) return;
  std::uint64_t sender = from ? from->serial : 0;
  // The second round retries after the biggest sender has been cleared out. With a cap of 1000, A
  // holding 700 and B 200, a 150-byte frame from B does not fit; A's 700 outweigh B's 350, so A is
  // closed, its bytes are taken back and B's frame fits.
  for (int round = 0; round < 2; ++round) {
    if (to->offer(kind, data, sender, caps())) return;
    // Blame is shifted only in a host's queue and only for traffic that is not its own; a host's
    // own pong, for instance, evicts nobody.
    if (to->role != Role::Host || from == to.get()) break;
    std::uint64_t hog = to->biggest_sender(sender, data.size());
    // Nobody else holds more than the sender, or the host's own frames weigh most, so there is no
    // other member to clear out.
    if (hog == sender || hog == to->serial) break;
    auto it = shard.upgraded.find(hog);
    if (it != shard.upgraded.end()) close_flooder(it->second, *to);
    // Done even when the sender is no longer among the upgraded connections, as its bytes may
    // still be waiting here.
    to->forget(hog);
  }
  if (kind == Outgoing::Kind::Binary) {
    to->count_dropped();
    return;
  }
  // A text that cannot be queued costs the member its connection, not the host. A frame of the
  // service's own has no sender to charge and falls through to closing the receiver.
  if (to->role == Role::Host && from && from != to.get()) {
    // What the flooder queued goes with it, so the host's queue is free for the others.
    auto it = shard.upgraded.find(from->serial);
    if (it != shard.upgraded.end()) close_flooder(it->second, *to);
    to->forget(from->serial);
    return;
  }
  later([role = to->role, room = to->room, n = to->number] {
    VARO_WARN(kLog, "closing a {} that does not keep up room={} peer={}", role_name(role), room, peer_hex(n));
  });
  to->close(1008);
}

bool Rooms::enter(Shard& shard, const std::shared_ptr<Conn>& c) {
  switch (c->role) {
    case Role::Host: {
      auto [at, fresh] = shard.rooms.try_emplace(c->room);
      if (fresh) ++rooms_open;
      Room& room = at->second;
      if (room.host) {
        later([id = c->room, remote = c->remote] {
          VARO_INFO(kLog, "host of room={} replaced by a host from={}", id, remote);
        });
        room.host->close(kReplaced);
        // The old host's members do not carry over. Clearing them now also means that their later
        // `leave` finds no entry and sends the new host no notices about peers it never met.
        for (auto& [n, m] : room.members) m->close(kEvicted);
        room.members.clear();
      }
      room.host = c;
      later([id = c->room, remote = c->remote] { VARO_INFO(kLog, "host entered room={} from={}", id, remote); });
      return true;
    }
    case Role::Member: {
      auto it = shard.rooms.find(c->room);
      // Checked again because the host may have left since `check_join`. Places held for joins are
      // not counted here, so this connection's own place does not count against it.
      if (it == shard.rooms.end() || !it->second.host ||
          it->second.members.size() >= limits_.members_per_room)
        return false;
      Room& room = it->second;
      std::uint32_t n;
      do n = static_cast<std::uint32_t>(shard.rng());
      while (n == 0 || room.members.count(n));
      c->number = n;
      room.members[n] = c;
      std::string hex = peer_hex(n);
      // Queued before the host hears of the number, and under the same lock, so "joined" precedes
      // anything the host sends this member.
      deliver(shard, c, nullptr, Outgoing::Kind::Text, R"({"peer":")" + hex + R"(","t":"joined"})");
      deliver(shard, room.host, c.get(), Outgoing::Kind::Text, R"({"peer":")" + hex + R"(","t":"join"})");
      later([id = c->room, hex, remote = c->remote] {
        VARO_INFO(kLog, "member joined room={} peer={} from={}", id, hex, remote);
      });
      return true;
    }
    case Role::WakeListener:
      // Counts only a real insertion, as `leave` counts down only for a real removal, so the two
      // stay in step.
      if (shard.listeners[c->room][c->listen_key].insert(c).second) ++wake_listeners;
      later([id = c->room, remote = c->remote] {
        VARO_INFO(kLog, "wake key listening wake={} from={}", id, remote);
      });
      return true;
    case Role::WakeAsker:
      return true;
  }
  return false;
}

// Under the shard's lock.
void Rooms::leave(Shard& shard, const std::shared_ptr<Conn>& c) {
  switch (c->role) {
    case Role::Host: {
      auto it = shard.rooms.find(c->room);
      // A host that was replaced still comes through here, and must not tear down its successor's
      // room.
      if (it == shard.rooms.end() || it->second.host != c) break;
      later([id = c->room] { VARO_INFO(kLog, "host left room={}", id); });
      // The members are closed before the erase, which frees the map being walked. Their own
      // `leave` later finds no room and does nothing.
      for (auto& [n, m] : it->second.members) m->close(kNoHost);
      shard.rooms.erase(it);
      --rooms_open;
      break;
    }
    case Role::Member: {
      auto it = shard.rooms.find(c->room);
      if (it == shard.rooms.end()) break;
      auto m = it->second.members.find(c->number);
      // The room may have a new host by now, and the number may have been drawn for another
      // connection, so the entry must be this very one.
      if (m == it->second.members.end() || m->second != c) break;
      it->second.members.erase(m);
      std::string hex = peer_hex(c->number);
      later([id = c->room, hex] { VARO_INFO(kLog, "member left room={} peer={}", id, hex); });
      if (it->second.host)
        deliver(shard, it->second.host, nullptr, Outgoing::Kind::Text,
                R"({"peer":")" + hex + R"(","t":"leave"})");
      break;
    }
    case Role::WakeListener: {
      auto it = shard.listeners.find(c->room);
      if (it == shard.listeners.end()) break;
      auto k = it->second.find(c->listen_key);
      if (k != it->second.end()) {
        if (k->second.erase(c)) --wake_listeners;
        // Empty sets and then empty ids are removed, so the map does not grow with listeners that
        // have gone.
        if (k->second.empty()) it->second.erase(k);
      }
      if (it->second.empty()) shard.listeners.erase(it);
      break;
    }
    case Role::WakeAsker:
      break;
  }
}

void Rooms::on_text(const std::shared_ptr<Conn>& c, const std::string& text) {
  Shard& shard = shard_of(c->room);
  if (text == "ping") {
    Locked lk(shard.mu);
    // The answer is charged to the connection itself, so pings that are not read back fill its own
    // queue.
    deliver(shard, c, c.get(), Outgoing::Kind::Text, "pong");
    return;
  }
  if (c->role != Role::Host && c->role != Role::Member) return;
  auto v = varo::json::parse(text);
  const Value* t = v ? v->find("t") : nullptr;
  if (!t || !t->if_string()) {
    VARO_DEBUG(kLog, "dropped an unreadable frame from a {} of room={}", role_name(c->role), c->room);
    return;
  }
  const std::string& kind = *t->if_string();
  const Value* data = v->find("data");
  if (c->role == Role::Member) {
    if (kind != "msg" || !data) {
      VARO_DEBUG(kLog, "dropped a {} frame from member peer={} of room={}", kind, peer_hex(c->number), c->room);
      return;
    }
    // Built anew rather than passed on: "peer" is the number the service gave, whatever the member
    // wrote there.
    Value out = Value::object();
    out.set("data", *data);
    out.set("peer", peer_hex(c->number));
    out.set("t", "msg");
    std::string frame = varo::json::write(out);
    Locked lk(shard.mu);
    auto it = shard.rooms.find(c->room);
    if (it == shard.rooms.end() || !it->second.host || it->second.members.count(c->number) == 0) return;
    deliver(shard, it->second.host, c.get(), Outgoing::Kind::Text, std::move(frame));
    return;
  }
  const Value* peer = v->find("peer");
  std::optional<std::uint32_t> n;
  // A missing or unreadable peer leaves `n` empty, which `host_frame` treats as naming no member.
  if (peer && peer->if_string()) n = peer_of_hex(*peer->if_string());
  std::string frame;
  if (kind == "msg" && data) {
    Value out = Value::object();
    out.set("data", *data);
    out.set("t", "msg");
    frame = varo::json::write(out);
  }
  host_frame(shard, c, kind, n, std::move(frame));
}

// A host's frame for one member of its room: the message `frame` when the kind is "msg".
void Rooms::host_frame(Shard& shard, const std::shared_ptr<Conn>& c, const std::string& kind,
                std::optional<std::uint32_t> n, std::string frame) {
  Locked lk(shard.mu);
  auto it = shard.rooms.find(c->room);
  // A replaced host may still be sending; its frames must not reach the new host's members.
  if (it == shard.rooms.end() || it->second.host != c) return;
  Room& room = it->second;
  auto m = n ? room.members.find(*n) : room.members.end();
  if (m == room.members.end()) {
    later([kind, id = c->room] {
      VARO_DEBUG(kLog, "dropped a {} frame of the host of room={} for no member", kind, id);
    });
    return;
  }
  if (kind == "msg") {
    // An empty frame means that the host's "msg" had no "data", and it is dropped.
    if (!frame.empty()) deliver(shard, m->second, c.get(), Outgoing::Kind::Text, std::move(frame));
  } else if (kind == "kick") {
    later([id = c->room, hex = peer_hex(*n)] { VARO_INFO(kLog, "host of room={} kicked peer={}", id, hex); });
    // Only queues the close; the member stays in the map until its own `leave`.
    m->second->close(kKicked);
  } else if (kind == "admit") {
    m->second->admitted = true;
  } else {
    later([kind, id = c->room] { VARO_DEBUG(kLog, "dropped a {} frame of the host of room={}", kind, id); });
  }
}

void Rooms::on_binary(const std::shared_ptr<Conn>& c, std::string data) {
  Shard& shard = shard_of(c->room);
  if (c->role == Role::Member) {
    // Done before taking the lock, as the insert shifts the whole packet.
    data.insert(0, peer_bytes(c->number));
    Locked lk(shard.mu);
    auto it = shard.rooms.find(c->room);
    if (it == shard.rooms.end() || !it->second.host || it->second.members.count(c->number) == 0) return;
    deliver(shard, it->second.host, c.get(), Outgoing::Kind::Binary, std::move(data));
  } else if (c->role == Role::Host) {
    auto n = peer_of(data);
    if (!n) return;
    // The number is read before it is cut off: 00 00 00 07 AB CD reaches member 7 as AB CD.
    // Exactly four bytes relay an empty packet.
    data.erase(0, 4);
    Locked lk(shard.mu);
    auto it = shard.rooms.find(c->room);
    if (it == shard.rooms.end() || it->second.host != c) return;
    auto m = it->second.members.find(*n);
    if (m == it->second.members.end()) return;
    deliver(shard, m->second, c.get(), Outgoing::Kind::Binary, std::move(data));
  }
}

}  // namespace varosignal
