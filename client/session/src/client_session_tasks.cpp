// The client session's tasks (control-stream writer, clock pings, gamepad resender, receiver,
// and the delayed close after "bye") and what the client makes of everything the host sends.
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "base/log.h"
#include "client_session_inside.h"
#include "client/session/client_session.h"

namespace varopane::client::session {

using varolink::Bytes;
using varolink::Inbound;
using varolink::LinkSession;
using varoproto::ControlMessage;
using varoproto::Kind;

namespace {

// Runs the session's background work: one task writes queued control messages, one sends clock
// pings, one repeats gamepad states, and the receiver turns what the host sends into events for
// the window. Incoming items pass from the inbox through handle_incoming() to a handler that
// updates state under mu_ and returns an event, or nothing when the window need not hear of it.
// The receiver also governs the end: it closes the control queue, stops the other tasks, waits for
// them and closes the event channel last.
constexpr auto kFirstPings = std::chrono::milliseconds(250);
constexpr auto kLaterPings = std::chrono::seconds(2);
constexpr std::uint32_t kQuickPings = 5;
constexpr auto kPadPause = std::chrono::milliseconds(15);
// Also the longest a newly usable pad waits before resend_gamepads() notices it.
constexpr auto kIdlePause = std::chrono::milliseconds(250);
constexpr auto kByeGrace = std::chrono::milliseconds(100);

}  // namespace

varo::awaitable<void> ClientSession::write_control_stream(std::shared_ptr<LinkSession> link,
                                                          varo::Channel<Bytes> queue) {
  // A message too large to send is dropped with a warning; a failed write ends the link. Either
  // way nothing queued afterwards could reach the host, so the queue closes with the writer.
  auto writer = varolink::session::run_control_writer(link, queue);
  (void)co_await std::move(writer);
  queue.close();
}

// Holding self by value keeps the session alive while the loop runs. The loop has no exit of its
// own; run_receiver() aborts it.
varo::awaitable<void> ClientSession::run_clock_pings(std::shared_ptr<ClientSession> self) {
  for (std::uint32_t id = 0;; ++id) {
    self->send(ControlMessage(varoproto::ClockPing{id, self->now_micros()}));
    // Ids 0 to 3 are followed by the short pause, so the first five pings start about 0, 250, 500,
    // 750 and 1000 ms in, and later ones come every two seconds.
    auto pause = self->clock_->sleep_for(id + 1 < kQuickPings ? kFirstPings : kLaterPings);
    co_await std::move(pause);
  }
}

// The id is the running count with its top bit set: a count of 2 gives 0x80000002, whereas
// scheduled pings count up from 0. The atomic count needs no lock.
void ClientSession::probe() {
  // Numbered apart from the scheduled pings; the host answers every ping alike.
  send(ControlMessage(varoproto::ClockPing{0x80000000u | probes_.fetch_add(1), now_micros()}));
}

varo::awaitable<void> ClientSession::resend_gamepads(std::shared_ptr<ClientSession> self) {
  for (;;) {
    varo::Clock::duration pause = kIdlePause;
    {
      // Held over both numbering and sending, so a resend cannot swap places with a newer state
      // from send_gamepad_state().
      std::lock_guard lock(self->mu_);
      auto& state = *self->state_;
      const bool any = std::any_of(state.pads.slots.begin(), state.pads.slots.end(),
                                   [](const auto& slot) { return slot.occupied; });
      if (state.gamepads_allowed && any) {
        // The time passed in must come from since_start(), the same base as the pad.last that
        // send_gamepad_state() records.
        for (const auto& [slot, pad] : state.pads.due(self->since_start())) {
          varoproto::Datagram datagram{self->next_datagram_seq(), varoproto::Gamepad{slot, pad}};
          self->link_->send_datagram(datagram.encode());
        }
        pause = kPadPause;
      }
    }
    // The block above has released mu_ by now. Keeping it over the wait would stall every sender
    // that needs the mutex.
    auto sleep = self->clock_->sleep_for(pause);
    co_await std::move(sleep);
  }
}

varo::awaitable<void> ClientSession::run_receiver(std::shared_ptr<ClientSession> self, varolink::Inbox inbox,
                                                  varo::Channel<SessionEvent> events, std::shared_ptr<Tasks> tasks) {
  try {
    for (;;) {
      auto next = inbox.receive();
      std::optional<Inbound> item = co_await std::move(next);
      // The inbox can run dry without an Ended item; the window then gets no Ended event and sees
      // only its channel close.
      if (!item) break;
      const bool end = std::holds_alternative<Inbound::Ended>(item->item);
      // Counts every item except the end, whether or not it decodes or leads to an event.
      if (!end) self->heard_.fetch_add(1);
      // A window that dropped its end of the channel makes the send fail: the event is dropped.
      if (auto event = self->handle_incoming(std::move(*item))) (void)events.try_send(std::move(*event));
      if (end) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled with the runtime: stop the others all the same.
  }
  // Nothing the tasks do may reach the host after the session ended: stop them and wait for
  // them to be gone. Messages still queued are lost.
  self->control_queue_.close();
  // Emptied after the close, so nothing new can be added while the leftovers are thrown away.
  while (self->control_queue_.try_receive()) {
  }
  // All three are aborted before the first join, so none goes on sending while another is being
  // waited for.
  tasks->writer.abort();
  tasks->clock_pings.abort();
  tasks->gamepads.abort();
  try {
    auto writer = tasks->writer.join();
    co_await std::move(writer);
    auto pings = tasks->clock_pings.join();
    co_await std::move(pings);
    auto pads = tasks->gamepads.join();
    co_await std::move(pads);
  } catch (const boost::system::system_error&) {
  }
  // Reached after an Ended item, a dry inbox and a cancellation alike, and even when a join above
  // threw a system_error.
  events.close();
}

varo::awaitable<void> ClientSession::close_after_bye(std::shared_ptr<LinkSession> link, varo::Clock* clock) {
  // "bye" is queued already: the writer has this pause to send it before the connection goes.
  auto grace = clock->sleep_for(kByeGrace);
  // A fixed pause: nothing here confirms that the message was written.
  co_await std::move(grace);
  link->close(varolink::CloseCode::ClosedByPeer, "closed");
}

std::optional<SessionEvent> ClientSession::handle_incoming(Inbound item) {
  if (auto* control = std::get_if<Inbound::Control>(&item.item)) return handle_control(control->bytes);
  if (auto* frame = std::get_if<Inbound::Frame>(&item.item)) return handle_frame(frame->bytes);
  if (auto* datagram = std::get_if<Inbound::Datagram>(&item.item)) return handle_datagram(datagram->bytes);
  if (auto* path = std::get_if<Inbound::Path>(&item.item)) return SessionEvent{SessionEvent::Path{path->kind}};
  // Whatever is not matched above must be Ended. Another alternative would make std::get throw
  // bad_variant_access, which run_receiver() does not catch, so a new kind of item needs its own
  // line before this one.
  auto& ended = std::get<Inbound::Ended>(item.item);
  return SessionEvent{SessionEvent::Ended{std::move(ended.reason)}};
}

std::optional<SessionEvent> ClientSession::handle_control(const Bytes& text) {
  auto decoded = ControlMessage::decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!decoded) {
    const auto& error = decoded.error();
    // A message kind this client does not know is logged at debug level only, while a malformed
    // message earns a warning. Neither ends the session.
    if (error.kind() == varoproto::ControlError::Kind::Unknown) {
      VARO_DEBUG(kTarget, "ignoring unknown control message {}", error.detail());
    } else {
      VARO_WARN(kTarget, "bad control message: {}", error.text());
    }
    return std::nullopt;
  }
  ControlMessage& message = *decoded;
  switch (message.kind()) {
    case Kind::Welcome: {
      auto& welcome = *message.get<Kind::Welcome>();
      const bool gamepads =
          std::find(welcome.features.begin(), welcome.features.end(), "gamepad") != welcome.features.end();
      {
        // One lock covers the permission and the announcements. A pad connecting meanwhile is
        // either already occupied and announced here, or comes later, finds gamepads allowed and
        // is announced by send_gamepad_change().
        std::lock_guard lock(mu_);
        state_->gamepads_allowed = gamepads;
        // Pads that connected before the welcome are announced now, in slot order.
        if (gamepads) announce_pads();
      }
      return SessionEvent{SessionEvent::Welcome{std::move(welcome)}};
    }
    case Kind::Stream: {
      {
        std::lock_guard lock(mu_);
        state_->last_pointer_seq.reset();  // a new stream numbers its pointer states afresh
      }
      return SessionEvent{SessionEvent::Stream{std::move(*message.get<Kind::Stream>())}};
    }
    case Kind::Cursor:
      return SessionEvent{SessionEvent::Cursor{std::move(*message.get<Kind::Cursor>())}};
    case Kind::TextFocus:
      return SessionEvent{SessionEvent::TextFocus{message.get<Kind::TextFocus>()->focused}};
    case Kind::Wake:
      return SessionEvent{SessionEvent::Wake{std::move(*message.get<Kind::Wake>())}};
    case Kind::Stats:
      return SessionEvent{SessionEvent::Stats{std::move(*message.get<Kind::Stats>())}};
    case Kind::Pong: {
      // Taken before the lock, so time spent waiting for mu_ does not lengthen the measured round
      // trip.
      const auto arrival = now_micros();
      std::lock_guard lock(mu_);
      state_->clock_samples.add_sample(*message.get<Kind::Pong>(), arrival);
      return std::nullopt;
    }
    case Kind::Bye:
      return SessionEvent{SessionEvent::Bye{std::move(message.get<Kind::Bye>()->reason)}};
    case Kind::Displays:
      return SessionEvent{SessionEvent::Displays{std::move(*message.get<Kind::Displays>())}};
    case Kind::DisplayPreview:
      return SessionEvent{SessionEvent::DisplayPreview{std::move(*message.get<Kind::DisplayPreview>())}};
    case Kind::Clipboard: {
      auto& clipboard = *message.get<Kind::Clipboard>();
      // The limit is in bytes, and a text of exactly that size still passes.
      if (clipboard.text.size() > kMaxClipboardText) {
        VARO_DEBUG(kTarget, "clipboard text of {} bytes from the host is too long: dropped", clipboard.text.size());
        return std::nullopt;
      }
      return SessionEvent{SessionEvent::Clipboard{std::move(clipboard)}};
    }
    case Kind::VirtualDisplay:
      return SessionEvent{SessionEvent::VirtualDisplay{std::move(*message.get<Kind::VirtualDisplay>())}};
    case Kind::Windows:
      return SessionEvent{SessionEvent::Windows{std::move(*message.get<Kind::Windows>())}};
    case Kind::WindowPreview: {
      auto& preview = *message.get<Kind::WindowPreview>();
      // A preview without a picture passes, so the window still learns of it.
      if (preview.jpeg && preview.jpeg->size() > kMaxWindowPreview) {
        VARO_DEBUG(kTarget, "a preview of window {} of {} bytes is too big: dropped", preview.id, preview.jpeg->size());
        return std::nullopt;
      }
      return SessionEvent{SessionEvent::WindowPreview{std::move(preview)}};
    }
    default:
      VARO_DEBUG(kTarget, "unexpected {} from the host", message.kind_text());
      return std::nullopt;
  }
}

std::optional<SessionEvent> ClientSession::handle_frame(const Bytes& bytes) {
  auto decoded = varoproto::VideoFrame::decode(bytes);
  if (!decoded) {
    VARO_WARN(kTarget, "bad video frame: {}", decoded.error().text());
    return std::nullopt;
  }
  varoproto::VideoFrame& frame = *decoded;
  bool pass = false;
  {
    std::lock_guard lock(mu_);
    auto& state = *state_;
    // Counts frames that are held back below as well; only those that fail to decode are left out.
    state.video_bytes += bytes.size();
    // The cast makes the expected number wrap, so 0 after 4294967295 is no gap. A jump from 7 to
    // 10 counts as one gap, not two, and the first frame is never one.
    if (state.last_frame_number && frame.number != static_cast<std::uint32_t>(*state.last_frame_number + 1)) {
      ++state.frame_gaps;
      // Frames after a gap may build on the lost one, so they are withheld until a key frame,
      // which stands alone. A key frame right after the gap therefore passes at once.
      if (!frame.key) state.awaiting_keyframe = true;
    }
    state.last_frame_number = frame.number;
    if (frame.key) state.awaiting_keyframe = false;
    pass = !state.awaiting_keyframe;
  }
  if (!pass) {
    // Called outside the block because request_keyframe() locks mu_ itself. Its 500 ms limit keeps
    // a run of withheld frames from causing a request each.
    request_keyframe();
    return std::nullopt;
  }
  return SessionEvent{SessionEvent::Frame{std::move(frame)}};
}

std::optional<SessionEvent> ClientSession::handle_datagram(const Bytes& bytes) {
  if (auto packet = varoproto::datagram::decode_audio(bytes)) {
    if (!packet->microphone) handle_host_sound(*packet);  // the host has no business sending a microphone
    return std::nullopt;
  }
  auto datagram = varoproto::Datagram::decode(bytes);
  if (!datagram) return std::nullopt;
  const auto* cursor = std::get_if<varoproto::Cursor>(&datagram->body);
  if (!cursor) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    auto& last = state_->last_pointer_seq;
    // Drops late and repeated positions, so the pointer does not jump back. After a Stream message
    // there is no last number, and whichever position comes first is accepted.
    if (last && !varoproto::datagram::is_newer(datagram->seq, *last)) return std::nullopt;
    last = datagram->seq;
  }
  return SessionEvent{SessionEvent::Pointer{cursor->x, cursor->y, cursor->shape, cursor->on_display, cursor->in_picture}};
}

}  // namespace varopane::client::session
