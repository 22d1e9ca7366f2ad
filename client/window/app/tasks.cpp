// The window's background tasks.
#include "client/window/tasks.h"

#include "base/log.h"

namespace varopane::client::app {
namespace {

constexpr const char* kTarget = "varopane::client::app";
using Kind = varolink::LinkError::Kind;

// A failure and a success travel in the same Connected message: the outcome's first member holds
// either this text or the link session that post_link puts there, and c.number goes along in both
// cases.
void post_failure(const TaskContext& c, std::string text) {
  c.poster.post(AppMessage{AppMessage::Connected{c.number, ConnectOutcome{std::move(text), std::nullopt}}});
}

void post_link(const TaskContext& c, std::shared_ptr<varolink::LinkSession> link,
               std::optional<PairedHost> paired = std::nullopt) {
  c.poster.post(AppMessage{AppMessage::Connected{c.number, ConnectOutcome{std::move(link), std::move(paired)}}});
}

}  // namespace

// Parameters are taken by value because the coroutine's frame must own them: it is suspended at
// each co_await, and the caller's objects may be gone by then.
varo::awaitable<void> wake_and_connect_task(TaskContext c, varopane::client::book::HostEntry entry) {
  auto first = c.world.connect(entry, c.identity_secret, c.name, c.flags);
  auto result = co_await std::move(first);
  if (result) co_return post_link(c, std::move(*result));
  varolink::LinkError error = result.error();
  // Waking is tried only for an entry with wake data whose host was offline or timed out; with
  // other errors the failure is posted at once.
  if (!entry.wake || (error.kind() != Kind::HostOffline && error.kind() != Kind::TimedOut))
    co_return post_failure(c, error.text());

  // Both flags stay set once true, so a packet that went out on turn 0 still justifies waiting on
  // turn 1 even if that turn's packet fails.
  bool packet_went_out = false;
  bool service_accepted = false;
  for (size_t turn = 0; turn < std::size(kWakePauses); ++turn) {
    bool sent = c.world.magic_packet(*entry.wake);
    packet_went_out |= sent;
    // The service is asked on the first two turns at most, and not again once it has accepted. The
    // token is tested before it is read, and an unset service_wake skips the step.
    if (turn < 2 && entry.wake->token && !entry.wake->token->empty() && !service_accepted && c.world.service_wake) {
      auto ask = c.world.service_wake(entry.service_url, *entry.wake->token);
      service_accepted = co_await std::move(ask);
    }
    // With nothing sent so far there is nothing to wait for, so the last connect's error is
    // reported without a pause.
    if (!packet_went_out && !service_accepted) co_return post_failure(c, error.text());
    c.poster.post(AppMessage{AppMessage::Waking{c.number}});
    auto pause = c.world.clock->sleep_for(kWakePauses[turn]);
    co_await std::move(pause);
    auto again = c.world.connect(entry, c.identity_secret, c.name, c.flags);
    auto next = co_await std::move(again);
    if (next) co_return post_link(c, std::move(*next));
    error = next.error();
    // A rejection ends the turns early; after other errors the next turn sends another packet,
    // waits and connects again.
    if (error.kind() == Kind::Rejected) co_return post_failure(c, error.text());
  }
  post_failure(c, error.text());
}

// Unlike the other connecting tasks, a success here also carries the paired host, the second half
// of the pairing's result.
varo::awaitable<void> connect_task(TaskContext c, std::string link) {
  auto pairing = c.world.pair(std::move(link), c.identity_secret, c.name, c.flags);
  auto result = co_await std::move(pairing);
  if (!result) co_return post_failure(c, pairing_error_text(result.error()));
  post_link(c, std::move(result->first), std::move(result->second));
}

varo::awaitable<void> reconnect_task(TaskContext c, varopane::client::book::HostEntry entry) {
  std::string last_error = "no attempt was made";
  // Attempts count from 1 for the message and the log, hence the index attempt - 1. The pause
  // comes before each connect, the first included.
  for (uint64_t attempt = 1; attempt <= std::size(kReconnectPauses); ++attempt) {
    c.poster.post(AppMessage{AppMessage::Reconnecting{c.number, attempt}});
    auto pause = c.world.clock->sleep_for(kReconnectPauses[attempt - 1]);
    co_await std::move(pause);
    auto connecting = c.world.connect(entry, c.identity_secret, c.name, c.flags);
    auto result = co_await std::move(connecting);
    if (result) {
      VARO_INFO(kTarget, "connected again on try {}", attempt);
      co_return post_link(c, std::move(*result));
    }
    last_error = result.error().text();
    if (result.error().kind() == Kind::Rejected) break;
  }
  post_failure(c, "the connection was lost, and connecting again did not work (" + last_error + ")");
}

varo::awaitable<void> relay_task(AppPoster poster, varopane::client::session::SessionEvents events,
                                 std::function<void(int64_t, int64_t)> prepare) {
  // Runs until receive() yields no event, which ends the task without posting anything.
  for (;;) {
    auto next = events.receive();
    auto event = co_await std::move(next);
    if (!event) co_return;
    // This has to come before the post below: welcome points into event, which the post moves
    // away. An empty prepare is skipped.
    if (auto* welcome = std::get_if<varopane::client::session::SessionEvent::Welcome>(&event->event); welcome && prepare)
      prepare(welcome->welcome.stream.width, welcome->welcome.stream.height);
    poster.post(AppMessage{AppMessage::Session{std::move(*event)}});
  }
}

}  // namespace varopane::client::app
