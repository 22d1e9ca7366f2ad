// The client session object: its start, and the operations through which the window, the pen
// and the gamepad thread reach the host. None of them waits; datagrams leave at once and
// control messages go through one queue to the control-stream writer.
#include "client/session/client_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "client_session_inside.h"
#include "client/book/hosts.h"
#include "link/roles/client.h"

namespace varopane::client::session {

using varolink::Bytes;
using varolink::LinkSession;
using varoproto::ControlMessage;
using varoproto::Kind;

// Opens a session on a given link and turns calls from the window, pen and gamepad side into two
// kinds of traffic: control messages, encoded onto one queue that a writer task drains, and
// datagrams handed straight to the link. mu_ guards the shared state, and pointer, gamepad and pen
// datagrams draw their numbers from one counter under it. Where a number or announcement must keep
// its place, the message is queued or sent with mu_ still held, so such code must not call a
// method that locks mu_ again. start() has to queue the hello before it spawns the tasks.
ClientSession::ClientSession(varo::Executor executor, std::shared_ptr<LinkSession> link, varo::Channel<Bytes> queue,
                             const HelloParams& hello, SessionOptions options)
    : executor_(std::move(executor)),
      clock_(options.clock ? options.clock : &varo::real_clock()),
      started_at_(clock_->now()),
      link_(std::move(link)),
      control_queue_(std::move(queue)),
      make_mic_encoder_(std::move(options.microphone_encoder)),
      state_(std::make_unique<SessionState>()),
      sound_(std::make_unique<SoundState>()) {
  // The hello already carries this viewport, so a later set_viewport() with an equal one sends
  // nothing.
  state_->last_viewport = hello.viewport;
  // set_microphone() calls this factory on every switch-on without testing it, so it must not stay
  // empty.
  if (!make_mic_encoder_) {
    make_mic_encoder_ = [] { return varoaudio::AudioEncoder::create(1, true, kMicrophoneBitrate); };
  }
}

ClientSession::~ClientSession() = default;

std::optional<ClientSession::Started> ClientSession::start(varo::Executor executor, std::shared_ptr<LinkSession> link,
                                                           HelloParams hello, SessionOptions options) {
  // Without an inbox the start fails here, before a hello is queued or a task spawned.
  std::optional<varolink::Inbox> inbox = link->take_inbox();
  if (!inbox) return std::nullopt;
  varo::Channel<Bytes> queue;
  varo::Channel<SessionEvent> events;
  // The constructor copies the viewport out of hello, so it has to run before the moves below
  // empty that struct.
  std::shared_ptr<ClientSession> session(
      new ClientSession(executor, link, queue, hello, std::move(options)));

  varoproto::ClientHello body;
  body.protocolVersion = varoproto::kProtocolVersion;
  body.deviceName = std::move(hello.device_name);
  body.viewport = std::move(hello.viewport);
  body.codecs = {"hevc"};
  body.features = std::move(hello.features);
  body.platform = std::move(hello.platform);
  // Queued before the tasks exist, because run_clock_pings() sends a ping at once and would
  // otherwise get ahead of the hello.
  session->send(ControlMessage(std::move(body)));

  auto tasks = std::make_shared<Tasks>();
  tasks->writer = varo::spawn(executor, write_control_stream(link, queue));
  tasks->clock_pings = varo::spawn(executor, run_clock_pings(session));
  tasks->gamepads = varo::spawn(executor, resend_gamepads(session));
  // The detached receiver owns the inbox and the other tasks' handles. It also shares the session,
  // which therefore lives until the receiver finishes, even if the caller drops Started earlier.
  varo::spawn(executor, run_receiver(session, std::move(*inbox), events, std::move(tasks))).detach();
  return Started{std::move(session), SessionEvents(std::move(events))};
}

// Takes no session mutex, so it can be called with mu_ held, as announce_pads() and
// send_pen_state() need.
void ClientSession::queue_control(const ControlMessage& message) {
  std::string text = message.encode();
  // A closed queue means the writer is gone: the message is dropped.
  (void)control_queue_.try_send(Bytes(text.begin(), text.end()));
}

void ClientSession::send(ControlMessage message) { queue_control(message); }

// The delayed close holds the link and the clock but not the session, so it still completes when
// the session object is gone. The clock must outlive that pause.
void ClientSession::close() {
  send(ControlMessage(varoproto::ByeBody{kByeReason}));
  varo::spawn(executor_, close_after_bye(link_, clock_)).detach();
}

void ClientSession::set_viewport(const varoproto::Viewport& viewport) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Field by field, the scale as a number: a NaN scale never equals, so it always goes out.
    changed = !(state_->last_viewport == viewport);
    state_->last_viewport = viewport;
  }
  if (changed) send(ControlMessage(viewport));
}

void ClientSession::set_quality(std::optional<std::uint64_t> bitrate, std::optional<double> scale) {
  // The bounds the host applies to what it receives.
  varoproto::StreamQuality asked;
  // Limited while still unsigned: a request above the signed 64-bit range would otherwise turn
  // negative in the cast.
  if (bitrate) asked.bitrate = static_cast<std::int64_t>(std::min<std::uint64_t>(*bitrate, kMaxBitrate));
  asked.scale = scale;
  send(ControlMessage(varoproto::setup::applied_quality(asked)));
}

void ClientSession::request_keyframe() {
  {
    std::lock_guard lock(mu_);
    // Set even when the request below is held back, so handle_frame() withholds frames until a key
    // frame arrives.
    state_->awaiting_keyframe = true;
    const auto now = clock_->now();
    if (auto last = state_->last_keyframe_request) {
      // A time earlier than the last request also counts as too soon. With calls at 0, 200 and 600
      // ms, the first and third go out; the refused one leaves the stored time at 0.
      if (now < *last || now - *last < std::chrono::milliseconds(500)) return;
    }
    state_->last_keyframe_request = now;
  }
  send(ControlMessage::make<Kind::Keyframe>());
}

// The caller must hold mu_: the increment is not atomic by itself.
std::uint16_t ClientSession::next_datagram_seq() {
  return state_->datagram_seq++;  // wraps from 65535 to 0
}

varo::Clock::duration ClientSession::since_start() const {
  const auto now = clock_->now();
  return now < started_at_ ? varo::Clock::duration::zero() : now - started_at_;
}

// Uses the wall clock, unlike since_start(). Ping times, pong arrivals and host_time_now() all
// take this value, so the offset learned from pongs fits it.
std::int64_t ClientSession::now_micros() const {
  const auto since_1970 = clock_->wall_now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_1970).count();
  return micros < 0 ? 0 : static_cast<std::int64_t>(micros);
}

void ClientSession::send_pointer(const PointerInput& pointer) {
  varoproto::Datagram datagram;
  std::visit([&](const auto& body) { datagram.body = body; }, pointer);
  {
    std::lock_guard lock(mu_);
    datagram.seq = next_datagram_seq();
  }
  link_->send_datagram(datagram.encode());
}

void ClientSession::send_gamepad_change(std::uint8_t slot, bool connected, std::optional<std::string> name) {
  // Slots index fixed-size arrays, so one out of range is ignored.
  if (slot >= varoproto::PadSlots::kSlots) return;
  std::lock_guard lock(mu_);
  auto& pad = state_->pads.slots[slot];
  if (pad.occupied == connected) return;
  pad.occupied = connected;
  // With last empty, send_gamepad_state() passes on the first state of a newly connected pad even
  // when it equals the default state.
  pad.last.reset();
  pad.state = {};
  pad.repeats = 0;
  // Copied, not moved, because the message below needs the name too. The stored copy serves
  // announce_pads() when the welcome comes after the pad.
  state_->pad_names[slot] = connected ? name : std::nullopt;
  if (state_->gamepads_allowed) {
    // Queuing never waits, so the announcement keeps its place among the pad's changes.
    queue_control(ControlMessage(varoproto::GamepadChange{slot, connected, connected ? std::move(name) : std::nullopt}));
  }
}

void ClientSession::send_gamepad_state(std::uint8_t slot, const varoproto::PadState& state) {
  if (slot >= varoproto::PadSlots::kSlots) return;
  std::lock_guard lock(mu_);
  auto& pad = state_->pads.slots[slot];
  if (!pad.occupied) return;
  if (pad.last && pad.state == state) return;
  // Stored before the permission check, so the current state is at hand if the welcome allows
  // gamepads later.
  pad.state = state;
  pad.last = since_start();
  pad.repeats = 2;
  if (!state_->gamepads_allowed) return;
  // Sent under the mutex (sending never waits) so its number keeps its place in the order.
  varoproto::Datagram datagram{next_datagram_seq(), varoproto::Gamepad{slot, state}};
  link_->send_datagram(datagram.encode());
}

void ClientSession::send_pen_sample(double x, double y, float pressure, float tilt_x, float tilt_y, float twist) {
  const auto record = varoproto::PenRecord::from_input(x, y, pressure, tilt_x, tilt_y, twist);
  varoproto::PenDatagram pen;
  {
    std::lock_guard lock(mu_);
    pen = state_->pen_sender.next_datagram(next_datagram_seq(), record);
  }
  link_->send_datagram(varoproto::datagram::encode_pen(pen));
}

void ClientSession::send_pen_state(double x, double y, float pressure, float tilt_x, float tilt_y, float twist,
                                   bool in_range, bool contact, bool eraser, bool barrel) {
  const auto record = varoproto::PenRecord::from_input(x, y, pressure, tilt_x, tilt_y, twist);
  std::lock_guard lock(mu_);
  // Later pen datagrams repeat nothing from before this change; the numbering goes on.
  state_->pen_sender.clear_history();
  varoproto::PenState pen;
  pen.x = record.x;
  pen.y = record.y;
  pen.pressure = record.pressure;
  pen.tiltX = record.tiltX;
  pen.tiltY = record.tiltY;
  pen.twist = record.twist;
  pen.inRange = in_range;
  pen.contact = contact;
  pen.eraser = eraser;
  pen.barrel = barrel;
  // Pen samples travel as datagrams and this change as a control message, so the index marks where
  // among the samples the change belongs. Holding mu_ from the clearing to the queuing keeps
  // another sample from slipping in between.
  pen.index = state_->pen_sender.last_index();
  queue_control(ControlMessage(pen));
}

// Reads and zeroes in one locked step, so each call covers just the time since the previous one
// and no frame is counted twice.
SessionCounters ClientSession::take_counters() {
  std::lock_guard lock(mu_);
  SessionCounters counters{state_->video_bytes, state_->frame_gaps};
  state_->video_bytes = 0;
  state_->frame_gaps = 0;
  return counters;
}

std::optional<double> ClientSession::min_round_trip() const {
  std::lock_guard lock(mu_);
  return state_->clock_samples.rtt_ms();
}

// Returns the age of host_time in milliseconds, measured on the host's clock. With a local time of
// 5,000,000 µs, an offset of 200,000 and a host_time of 5,150,000, the result is 50.0. Empty until
// there is an offset.
std::optional<double> ClientSession::host_time_now(std::int64_t host_time) const {
  std::optional<std::int64_t> offset;
  {
    std::lock_guard lock(mu_);
    offset = state_->clock_samples.host_offset();
  }
  if (!offset) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t host_now = 0;
  if (__builtin_add_overflow(now_micros(), *offset, &host_now)) host_now = *offset > 0 ? kMax : kMin;
  std::int64_t age = 0;
  // A subtraction can overflow upwards only when the subtracted value is negative, so the sign of
  // host_time picks the limit.
  if (__builtin_sub_overflow(host_now, host_time, &age)) age = host_time < 0 ? kMax : kMin;
  return static_cast<double>(age) / 1000.0;
}

// The caller must hold mu_, since the slots and their names are read here without locking.
void ClientSession::announce_pads() {
  for (std::size_t slot = 0; slot < varoproto::PadSlots::kSlots; ++slot) {
    if (!state_->pads.slots[slot].occupied) continue;
    queue_control(ControlMessage(
        varoproto::GamepadChange{static_cast<std::uint8_t>(slot), true, state_->pad_names[slot]}));
  }
}


varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> connect(
    const varopane::client::book::HostEntry& entry, varolink::ByteView identity_secret, std::string name, ConnectFlags flags) {
  varolink::ConnectOptions options;
  options.service_url = entry.service_url;
  options.host_id = entry.host_id;
  // The secret is only borrowed, so its bytes are copied into options, which then moves into the
  // dial and needs nothing of the caller's during the wait.
  options.identity_secret.assign(identity_secret.begin(), identity_secret.end());
  options.name = std::move(name);
  options.allow_loopback = flags.allow_loopback;
  options.relay_only = flags.relay_only;
  auto result = co_await varolink::dial::connect(std::move(options));
  co_return result;
}

varolink::LinkResult<std::string> pair_code_for_link(std::string_view link, varolink::ByteView identity_secret) {
  return varolink::dial::pair_code_for_link(link, identity_secret);
}

}  // namespace varopane::client::session
