// The host's link state: admitting or refusing room members by their signed hellos, the
// pairing window, the room's bookkeeping and the status events, all under one host lock.
#include "link/roles/host.h"

#include "base/log.h"
#include "link/net/mux.h"
#include "link/roles/pairing.h"
#include "link/quic/quic.h"
#include "link/net/relay_peer.h"
#include "link/identity/hex.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "base/text.h"

#include <algorithm>
#include <cstring>

namespace varolink {

namespace {

constexpr const char* kTarget = "varolink::host";
// Bound of each link's candidate queue. Senders use try_send and drop the result, so a link that
// reads slowly never holds up frame handling or a rejoin.
constexpr std::size_t kCandQueueSize = 32;
// Counted in bytes: a name made of four-byte characters keeps at most 16 of them.
constexpr std::size_t kMaxHostNameBytes = 64;

// Times before 1970 become 0, since the unsigned cast would turn them into a far future and upset
// the hello's time check.
std::uint64_t wall_ms(varo::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

RelayPeer relay_of(const wire::PeerNumber& peer) { return RelayPeer::peer(peer); }

// Four bytes give eight hex digits: 00 11 22 33 reads "00112233". It is short enough for logs, but
// not a unique key.
std::string id8_of(const std::array<std::uint8_t, 32>& key) {
  return hex::to_hex(ByteView(key.data(), 4));
}

// Runs `body` with the host held by this coroutine's frame.
varo::awaitable<void> kept_alive([[maybe_unused]] std::shared_ptr<Host> owner, varo::awaitable<void> body) {
  co_await std::move(body);
}

}  // namespace

// ---- DeviceLink ----

DeviceLink::DeviceLink(std::string name_, std::shared_ptr<MuxLink> mux_link_, varo::Channel<CandItem> cand_queue_,
                       DeviceId device_, bool pairing_, wire::PeerNumber relay)
    : name(std::move(name_)),
      mux_link(std::move(mux_link_)),
      cand_queue(cand_queue_),
      device(device_),
      pairing(pairing_),
      cand_queue_rx_(cand_queue_),
      relay_(relay) {}

// relay_mu_ guards only this field, so the relay can be read with or without the host lock. Code
// that holds the host lock may take it, as links_of_peer_locked does.
std::optional<wire::PeerNumber> DeviceLink::relay_peer() const {
  std::lock_guard lk(relay_mu_);
  return relay_;
}

void DeviceLink::set_relay_peer(std::optional<wire::PeerNumber> peer) {
  std::lock_guard lk(relay_mu_);
  relay_ = peer;
}

// Hands out the receiving end once; a later call gets an empty optional. The reset is needed
// because moving from an optional leaves it engaged.
std::optional<varo::Channel<CandItem>> DeviceLink::take_cand_queue_rx() {
  std::lock_guard lk(cand_mu_);
  auto rx = std::move(cand_queue_rx_);
  cand_queue_rx_.reset();
  return rx;
}

std::shared_ptr<quic::Connection> DeviceLink::connection() const {
  std::lock_guard lk(conn_mu_);
  return connection_;
}

void DeviceLink::set_connection(std::shared_ptr<quic::Connection> connection) {
  std::lock_guard lk(conn_mu_);
  connection_ = std::move(connection);
}

// Does nothing before a connection is set. The lock is held through the close, so set_connection
// can't swap the connection in between.
void DeviceLink::close_connection(std::uint64_t code, const std::string& reason) const {
  std::lock_guard lk(conn_mu_);
  if (connection_) connection_->close(code, reason);
}

namespace host {

std::string id8(const DeviceId& device) { return id8_of(device.bytes()); }

}  // namespace host

// ---- Host ----

Host::Host(HostConfig config, HostParts parts)
    : executor_(std::move(parts.executor)),
      clock_(config.clock ? *config.clock : varo::real_clock()),
      identity_(std::move(parts.identity)),
      mux_(std::move(parts.mux)),
      service_text_(varo::trim_white_space(config.service_url)),
      name_(varo::utf8_cut(config.name, kMaxHostNameBytes)),
      auto_approve_pairing_(config.auto_approve_pairing),
      pairing_window_(config.pairing_window.value_or(std::chrono::seconds(600))),
      pairing_request_timeout_(config.pairing_request_timeout.value_or(std::chrono::seconds(60))),
      joiner_wait_(config.joiner_wait),
      device_wait_(config.device_wait),
      allow_loopback_(config.allow_loopback),
      force_relay_(config.force_relay),
      path_time_limit_(config.path_time_limit.value_or(std::chrono::seconds(15))),
      control_wait_(config.control_wait),
      connect_wait_(config.connect_wait),
      frame_queue_(config.frame_queue.value_or(FrameQueueLimits{})) {
  // No lock is needed yet, as nothing else can reach the host while it is being constructed.
  state_.paired = load_paired(config.paired);
}

Host::~Host() = default;

// The identity arrives ready-made in `parts`, so the raw secret is overwritten before the config
// moves on; the constructor doesn't read it. The returned channel is the one send_event writes to.
std::pair<std::shared_ptr<Host>, varo::Channel<HostEvent>> Host::assemble(HostConfig config, HostParts parts) {
  if (!config.secret.empty()) crypto::wipe(config.secret.data(), config.secret.size());
  std::shared_ptr<Host> host(new Host(std::move(config), std::move(parts)));
  return {host, host->events_};
}

// A malformed id costs only its own entry, so one bad line can't lock out the other devices. When
// an id appears twice, the later name wins.
std::map<DeviceId, std::string> Host::load_paired(const PairedList& paired) {
  std::map<DeviceId, std::string> out;
  for (const auto& [id_text, name] : paired) {
    auto key = hex::hex32(varo::trim_white_space(id_text));
    if (!key) {
      VARO_WARN(kTarget, "ignored a paired device with a malformed id");
      continue;
    }
    out[DeviceId(*key)] = name;
  }
  return out;
}

// Needs mu_ held. pairing_open is worked out from the clock, not stored, so a window past its
// deadline can read as closed while its object is still there for a pending request.
HostStatus Host::compute_status_locked() const {
  HostStatus s;
  s.service_error = state_.service_error;
  s.sessions = state_.sessions;
  s.service_connected = state_.service_connected;
  s.pairing_open = state_.pairing && state_.pairing->open_at(clock_.now());
  return s;
}

HostStatus Host::status() const {
  std::lock_guard lk(mu_);
  return compute_status_locked();
}

// Publishes a status only when it differs from the last one sent, so callers may call it after any
// change. It locks mu_, which is not recursive: callers must have released it.
void Host::update_state() {
  std::lock_guard lk(mu_);
  HostStatus s = compute_status_locked();
  if (state_.published && *state_.published == s) return;
  state_.published = s;
  // Sent under the lock so the host run sees status changes in the order they happened.
  send_event(HostEvent{HostEvent::Status{s}});
}

void Host::send_event(HostEvent event) { (void)events_.try_send(std::move(event)); }

void Host::reply(const wire::PeerNumber& peer, const wire::Signal& signal) {
  (void)outbox_.try_send(wire::msg_to_peer(peer, signal));
}

void Host::kick(const wire::PeerNumber& peer) { (void)outbox_.try_send(wire::kick(peer)); }

// Takes no lock, so it works with mu_ held or free. An empty `pending` does nothing, which lets
// callers pass on whatever they took out. The signed answer is queued before the kick, or the peer
// could be removed without learning why. Callers move the request out of the state and must then
// reset or replace it there, since a moved-from optional still looks full.
void Host::send_reject(const std::optional<PendingPairing>& pending, wire::RejectReason reason) {
  if (!pending) return;
  send_event(HostEvent{HostEvent::PairingEnded{pending->device.hex()}});
  reply(pending->peer, wire::Signal(identity::sign_reject(*identity_, pending->device,
                                                          wire::reason_text(reason), pending->nonce)));
  kick(pending->peer);
}

// Needs mu_ held. Takes the link out of both the host's list and the Mux, so the two stay in step.
// Others that hold the shared pointer keep the object alive.
void Host::drop_link_locked(const std::shared_ptr<DeviceLink>& link) {
  std::erase_if(state_.links, [&](const auto& l) { return l.get() == link.get(); });
  if (mux_) mux_->remove_link(link->mux_link);
}

// Searches from the newest link back, so a device that has several gets its latest session. Links
// without a connection, or whose connection has a close cause, don't count.
std::shared_ptr<DeviceLink> Host::live_link_locked(const DeviceId& device) const {
  for (auto it = state_.links.rbegin(); it != state_.links.rend(); ++it) {
    if ((*it)->device != device) continue;
    auto conn = (*it)->connection();
    if (conn && !conn->close_cause()) return *it;
  }
  return nullptr;
}

// Returns a copy because handle_frame unroutes the results, and unroute_locked may erase from
// state_.links during that loop.
std::vector<std::shared_ptr<DeviceLink>> Host::links_of_peer_locked(const wire::PeerNumber& peer) const {
  std::vector<std::shared_ptr<DeviceLink>> out;
  for (const auto& l : state_.links)
    if (l->relay_peer() == peer) out.push_back(l);
  return out;
}

// Tells PairingWindow's judge whether the claiming device already got a link through pairing. A
// link it got as an already paired device does not count.
bool Host::claimant_linked_locked() const {
  if (!state_.pairing || !state_.pairing->claimant) return false;
  const DeviceId& claimant = *state_.pairing->claimant;
  return std::any_of(state_.links.begin(), state_.links.end(),
                     [&](const auto& l) { return l->pairing && l->device == claimant; });
}

// A snapshot: links may be dropped from the host while the caller walks it, but the shared
// pointers keep them valid.
std::vector<std::shared_ptr<DeviceLink>> Host::links() const {
  std::lock_guard lk(mu_);
  return state_.links;
}

bool Host::has_pending_request() const {
  std::lock_guard lk(mu_);
  return state_.pairing && state_.pairing->request;
}

// The host is held from the spawn on: a body takes its first step later, on the executor, and by
// then its last other owner may have let go.
void Host::spawn_detached(varo::awaitable<void> body) {
  varo::spawn(executor_, kept_alive(shared_from_this(), std::move(body))).detach();
}

// Parses before locking, to keep the lock short. Only ids are compared, so a renamed device keeps
// its connection while a removed one is closed with code 2.
void Host::set_paired(const PairedList& paired) {
  auto next = load_paired(paired);
  std::lock_guard lk(mu_);
  for (const auto& l : state_.links)
    if (!next.count(l->device)) l->close_connection(2, "no longer paired");
  state_.paired = std::move(next);
}

void Host::set_asleep(bool asleep) {
  bool before = asleep_.get();
  asleep_.set(asleep);
  if (before != asleep) VARO_INFO(kTarget, "{}", asleep ? "the computer is going to sleep" : "the computer woke");
}

// ---- room bookkeeping ----

bool Host::kick_rule_locked(const wire::PeerNumber& peer) const {
  auto it = state_.joiners.find(peer);
  if (it == state_.joiners.end() || it->second) return false;
  if (state_.pairing && state_.pairing->requested_by(peer)) return false;
  return true;
}

void Host::kick_unaccepted(const wire::PeerNumber& peer) {
  std::lock_guard lk(mu_);
  if (kick_rule_locked(peer)) kick(peer);
}

// Started for each join. The rule is checked after the sleep, so a peer that was welcomed, left or
// asked to pair in the meantime is spared. `peer` is a copy because the caller's value is gone by
// then.
varo::awaitable<void> Host::kick_joiner(wire::PeerNumber peer) {
  co_await clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(joiner_wait_));
  std::lock_guard lk(mu_);
  if (kick_rule_locked(peer)) {
    VARO_DEBUG(kTarget, "kicked a joiner without an accepted hello");
    kick(peer);
  }
}

// For a peer that can't be answered any more, because it left or the room is gone: the UI event is
// sent, but no reject or kick. The id is copied first, since the reset destroys the request that
// holds it.
void Host::withdraw_request_locked() {
  if (!state_.pairing || !state_.pairing->request) return;
  DeviceId device = state_.pairing->request->device;
  state_.pairing->request.reset();
  send_event(HostEvent{HostEvent::PairingEnded{device.hex()}});
}

// The relay is recorded twice, in the link for rejoin_locked and in the Mux for packets, so both
// are cleared together. A link whose handshaking flag is unset is dropped too; one with the flag
// set stays, so its device can come back with a resumed hello.
void Host::unroute_locked(const std::shared_ptr<DeviceLink>& link) {
  link->set_relay_peer(std::nullopt);
  if (mux_) mux_->set_relay_peer(link->mux_link, std::nullopt);
  if (!link->handshaking.load()) drop_link_locked(link);
}

// Peer numbers mean nothing once the room is lost, so joiners, the pending request and every relay
// route go. The loop runs over a copy because unroute_locked may erase from the list.
void Host::forget_room() {
  std::lock_guard lk(mu_);
  state_.service_connected = false;
  state_.joiners.clear();
  withdraw_request_locked();
  auto links = state_.links;
  for (const auto& l : links) unroute_locked(l);
}

// Dispatches one service frame. Messages that are neither a hello nor a candidate list, and
// candidates from a peer without a link, get the sender kicked if its hello has not been accepted.
// Frames with an unreadable peer number are ignored.
void Host::handle_frame(std::string_view text) {
  auto frame = wire::FromService::read(text);
  if (!frame) {
    VARO_DEBUG(kTarget, "ignored an unknown service frame");
    return;
  }
  if (const auto* join = frame->get<wire::Join>()) {
    auto peer = hex::hex_u32(join->peer);
    if (!peer) return;
    {
      std::lock_guard lk(mu_);
      // Overwrites any older entry, so a peer number that joins again has to earn its acceptance
      // anew.
      state_.joiners[*peer] = false;
    }
    spawn_detached(kick_joiner(*peer));
  } else if (const auto* leave = frame->get<wire::Leave>()) {
    auto peer = hex::hex_u32(leave->peer);
    if (!peer) return;
    std::lock_guard lk(mu_);
    state_.joiners.erase(*peer);
    if (state_.pairing && state_.pairing->requested_by(*peer)) withdraw_request_locked();
    for (const auto& l : links_of_peer_locked(*peer)) unroute_locked(l);
  } else if (const auto* msg = frame->get<wire::Msg>()) {
    if (!msg->peer) return;
    auto peer = hex::hex_u32(*msg->peer);
    if (!peer) return;
    auto signal = wire::signal_from_value(msg->data);
    if (signal && signal->is<wire::Hello>()) {
      handle_hello(*peer, *signal->get<wire::Hello>());
    } else if (signal && signal->is<wire::Cands>()) {
      // The target is found under the lock but used after its release, because kick_unaccepted
      // locks mu_ itself.
      std::shared_ptr<DeviceLink> target;
      {
        std::lock_guard lk(mu_);
        for (const auto& l : state_.links)
          if (l->relay_peer() == *peer) {
            target = l;
            break;
          }
      }
      if (target)
        (void)target->cand_queue.try_send(CandItem(*signal));
      else
        kick_unaccepted(*peer);
    } else {
      kick_unaccepted(*peer);
    }
  }
}

// ---- hellos ----

void Host::session_for_device_locked(const wire::PeerNumber& peer, const DeviceId& device, const std::string& name,
                                     bool pairing, const std::array<std::uint8_t, 16>& nonce) {
  // Needs mu_ held. The counter gives each link its own Mux address, so a second session of one
  // device can't collide with the first. The link is in the Mux with its route before the welcome
  // is queued, so packets the client sends on being welcomed have somewhere to go.
  std::uint64_t n = state_.next_link++;
  auto mux_link = std::make_shared<MuxLink>(host_link_address(n));
  if (mux_) {
    mux_->add_link(mux_link);
    mux_->set_relay_peer(mux_link, relay_of(peer));
  }
  varo::Channel<CandItem> queue(kCandQueueSize);
  auto link = std::make_shared<DeviceLink>(name, mux_link, queue, device, pairing, peer);
  state_.links.push_back(link);
  // Marks the joiner accepted, which stops kick_joiner's timer and makes later hellos from this
  // peer be ignored.
  state_.joiners[peer] = true;
  VARO_INFO(kTarget, "welcomed device {}{}", host::id8(device), pairing ? " (pairing)" : "");
  (void)outbox_.try_send(wire::admit(peer));
  reply(peer, wire::Signal(identity::sign_welcome(*identity_, device, name_, nonce)));
  spawn_detached(device_timer(link));
}

// Drops a welcomed link on which no handshake has started after device_wait_. The timer holds its
// own pointer, so the link may have been dropped already; the list is checked to avoid removing it
// twice.
varo::awaitable<void> Host::device_timer(std::shared_ptr<DeviceLink> link) {
  co_await clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(device_wait_));
  std::lock_guard lk(mu_);
  bool present = std::any_of(state_.links.begin(), state_.links.end(),
                             [&](const auto& l) { return l.get() == link.get(); });
  if (!link->handshaking.load() && present) drop_link_locked(link);
}

// The decision path for a hello: signature check, joiner state, pairing rules, replay, then
// resume, new session or approval request. The check runs before the lock is taken, as it needs
// nothing from the state. Ignored hellos get no answer, while refused ones get a signed reject.
void Host::handle_hello(const wire::PeerNumber& peer, const wire::Hello& hello) {
  const std::uint64_t now_ms = wall_ms(clock_);
  const DeviceId& host_key = identity_->device_id();
  auto checked = wire::check_hello(host_key, hello, now_ms);
  if (!checked) {
    VARO_DEBUG(kTarget, "ignored a hello ({})", checked.error().text());
    kick_unaccepted(peer);
    return;
  }
  const wire::CheckedHello& h = *checked;
  const DeviceId& device = h.device;
  const std::string id8 = host::id8(device);

  std::unique_lock lk(mu_);
  if (state_.stopped) return;
  auto joiner = state_.joiners.find(peer);
  // Only a present, unaccepted peer may go on. One whose request is already waiting can't replace
  // it by sending another hello.
  if (joiner == state_.joiners.end() || joiner->second) return;
  if (state_.pairing && state_.pairing->requested_by(peer)) return;

  // May release `lk` when the pairing is contested, so each use returns at once and touches no
  // state afterwards.
  auto reject = [&](wire::RejectReason reason) { reject_hello_locked(lk, peer, h, reason); };

  // A paired device skips the pairing rules, whether a window is open or not. Others need a proof,
  // even to resume; exchange_hello makes none for a resumed hello, so a newly paired device must
  // be in the paired list before it rejoins.
  const bool paired = state_.paired.count(device) > 0;
  if (!paired) {
    if (!h.pair) return reject(wire::RejectReason::NotPaired);
    if (!state_.pairing) return reject(wire::RejectReason::PairingClosed);
    if (auto refused = state_.pairing->judge(host_key, device, *h.pair, clock_.now(), claimant_linked_locked()))
      return reject(*refused);
  }

  if (!state_.replay.admit(device, h.nonce, now_ms)) {
    VARO_WARN(kTarget, "ignored a replayed hello");
    // kick_unaccepted locks mu_ itself, so keeping the lock here would deadlock.
    lk.unlock();
    kick_unaccepted(peer);
    return;
  }

  const std::string name = wire::clean_name(h.name);

  if (h.resume) {
    rejoin_locked(peer, h);
    return;
  }

  if (paired) {
    session_for_device_locked(peer, device, name, false, h.nonce);
    return;
  }

  // The first device to get this far claims the window, even before the user approves, so that the
  // link can't quietly serve a second device.
  state_.pairing->claimant = device;
  if (auto_approve_pairing_) {
    session_for_device_locked(peer, device, name, true, h.nonce);
    return;
  }
  // The new request is stored before the earlier one is rejected. The events matter in this order:
  // if both come from the same device id, a PairingEnded sent after the PairingRequest would end
  // the new prompt.
  std::optional<PendingPairing> earlier = std::move(state_.pairing->request);
  state_.pairing->request = PendingPairing{name, device, h.nonce, peer};
  send_reject(earlier, wire::RejectReason::PairingClosed);
  send_event(HostEvent{HostEvent::PairingRequest{device.hex(), name, derived::pair_code(host_key.bytes(), device.bytes())}});
  lk.unlock();
  VARO_INFO(kTarget, "device {} asks to pair: waiting for approval", id8);
  spawn_detached(pairing_request_timeout(h.nonce));
}

// Enter with `lk` held. On a contested pairing it comes back unlocked, because update_state needs
// the mutex; for other reasons the lock is still held.
void Host::reject_hello_locked(std::unique_lock<std::mutex>& lk, const wire::PeerNumber& peer,
                               const wire::CheckedHello& h, wire::RejectReason reason) {
  const std::string id8 = host::id8(h.device);
  VARO_INFO(kTarget, "rejected device {} ({})", id8, wire::reason_text(reason));
  std::optional<PendingPairing> orphan;
  bool contested = reason == wire::RejectReason::PairingContested;
  if (contested) {
    VARO_WARN(kTarget, "device {} presented a pairing link another device had claimed: pairing cancelled", id8);
    // The waiting request is taken out before the window is destroyed, so its peer can still be
    // told. Both devices are refused, since the host can't tell which of them the link was meant
    // for.
    orphan = std::move(state_.pairing->request);
    state_.pairing.reset();
  }
  reply(peer, wire::Signal(identity::sign_reject(*identity_, h.device, wire::reason_text(reason), h.nonce)));
  kick(peer);
  if (contested) {
    send_reject(orphan, wire::RejectReason::PairingContested);
    lk.unlock();
    update_state();
  }
}

// Needs mu_ held. Without a live session the answer is a signed NoSession, on which run_link_loop
// gives up and closes its connection; after other failures it pauses and tries again.
void Host::rejoin_locked(const wire::PeerNumber& peer, const wire::CheckedHello& h) {
  auto link = live_link_locked(h.device);
  if (!link) {
    reply(peer, wire::Signal(identity::sign_reject(*identity_, h.device,
                                                   wire::reason_text(wire::RejectReason::NoSession), h.nonce)));
    kick(peer);
    return;
  }
  // A session's own client rejoins once its old socket has left the room: the service's leave,
  // or the loss of the service connection, took the session's relay down. While the relay still
  // goes to a member, this hello comes from another link of the device (one left from a session
  // with an earlier host, or one whose session is over) and must not take the relay from the
  // session that uses it. A kick without an answer lets a client whose old socket the service has
  // not yet let go try again, and it keeps trying until it has the relay or its session ends.
  if (link->relay_peer()) {
    VARO_INFO(kTarget, "device {} asked to rejoin a session whose relay is in use: kicked", host::id8(h.device));
    kick(peer);
    return;
  }
  VARO_INFO(kTarget, "device {} rejoined its session", host::id8(h.device));
  // Link and Mux get the new route before the welcome is queued, as for a new session. The
  // connection itself is kept; only its relay path changes.
  link->set_relay_peer(peer);
  if (mux_) mux_->set_relay_peer(link->mux_link, relay_of(peer));
  state_.joiners[peer] = true;
  (void)outbox_.try_send(wire::admit(peer));
  reply(peer, wire::Signal(identity::sign_welcome(*identity_, h.device, name_, h.nonce)));
  (void)link->cand_queue.try_send(CandItem(path::ResendRequest{}));
}

// ---- pairing window ----

std::string Host::open_pairing(std::optional<std::chrono::nanoseconds> length_given) {
  const std::chrono::nanoseconds length = length_given.value_or(pairing_window_);
  crypto::Secret<16> secret(crypto::random_bytes<16>());
  auto token_bytes = crypto::random_bytes<8>();
  std::uint64_t token = 0;
  std::memcpy(&token, token_bytes.data(), sizeof token);
  {
    std::lock_guard lk(mu_);
    std::optional<PendingPairing> earlier;
    if (state_.pairing) earlier = std::move(state_.pairing->request);
    state_.pairing.emplace();
    state_.pairing->deadline = clock_.now() + std::chrono::duration_cast<varo::Clock::duration>(length);
    state_.pairing->secret = secret;
    send_reject(earlier, wire::RejectReason::PairingClosed);
    // The token ties a window to its own timer. Open for 120 s, then open again at 60 s: the first
    // timer fires at 120 s, sees another token and leaves the second window to its own timer at
    // 180 s.
    state_.pairing_token = token;
  }
  spawn_detached(pairing_window_task(length, token));
  update_state();
  return pairing::link_text(identity_->device_id(), secret, service_text_, name_);
}

varo::awaitable<void> Host::pairing_window_task(std::chrono::nanoseconds length, std::uint64_t token) {
  co_await clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(length));
  {
    std::lock_guard lk(mu_);
    // A waiting request outlives the window. With the defaults of 600 s and 60 s, a request made
    // at 590 s can still be approved until about 650 s, because approve_pairing looks at the
    // request and not at the deadline.
    if (state_.pairing_token == token && state_.pairing && !state_.pairing->request) state_.pairing.reset();
  }
  update_state();
}

void Host::close_pairing() {
  {
    std::lock_guard lk(mu_);
    if (state_.pairing) {
      // Taken out before the reset destroys the window, so the waiting device gets its reject and
      // the UI its PairingEnded.
      std::optional<PendingPairing> pending = std::move(state_.pairing->request);
      state_.pairing.reset();
      send_reject(pending, wire::RejectReason::PairingClosed);
    }
  }
  update_state();
}

// Acts only when the id matches the waiting request, so a late click for a replaced device does
// nothing. The request is removed but the window and its claimant stay.
void Host::approve_pairing(std::string_view device_id) {
  auto key = hex::hex32(varo::trim_white_space(device_id));
  if (!key) return;
  DeviceId device(*key);
  std::lock_guard lk(mu_);
  if (!state_.pairing || !state_.pairing->request || state_.pairing->request->device != device) return;
  PendingPairing request = std::move(*state_.pairing->request);
  state_.pairing->request.reset();
  // The peer may have left while the user was deciding; then there is nobody to welcome and no
  // link is made.
  if (state_.joiners.count(request.peer)) {
    VARO_INFO(kTarget, "pairing with {} approved", host::id8(device));
    session_for_device_locked(request.peer, request.device, request.name, true, request.nonce);
  }
}

// Unlike a timeout, a denial closes the whole window, so the same link can't be used to ask again.
// The reject goes out after the lock is released, which send_reject allows.
void Host::deny_pairing(std::string_view device_id) {
  auto key = hex::hex32(varo::trim_white_space(device_id));
  if (!key) return;
  DeviceId device(*key);
  std::optional<PendingPairing> request;
  {
    std::lock_guard lk(mu_);
    if (!state_.pairing || !state_.pairing->request || state_.pairing->request->device != device) return;
    request = std::move(state_.pairing->request);
    state_.pairing.reset();
  }
  VARO_INFO(kTarget, "pairing with {} denied", host::id8(device));
  send_reject(request, wire::RejectReason::PairingDenied);
  update_state();
}

varo::awaitable<void> Host::pairing_request_timeout(std::array<std::uint8_t, 16> nonce) {
  co_await clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(pairing_request_timeout_));
  {
    std::lock_guard lk(mu_);
    std::optional<PendingPairing> taken;
    // The nonce names one particular request: if it was answered or replaced during the sleep,
    // this timer finds no match and leaves the newer request alone.
    if (state_.pairing && state_.pairing->request && state_.pairing->request->nonce == nonce) {
      taken = std::move(state_.pairing->request);
      state_.pairing->request.reset();
      VARO_INFO(kTarget, "pairing request timed out");
    }
    // With nothing taken this does nothing. The window itself stays, so the device may ask again
    // while it is still open.
    send_reject(taken, wire::RejectReason::PairingTimeout);
  }
  update_state();
}

}  // namespace varolink
