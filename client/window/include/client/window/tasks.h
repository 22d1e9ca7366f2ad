// The window's background tasks: connect (waking the host when it sleeps), pair, reconnect and
// relay the session's events. They wait on the runtime, never on the window's thread, and
// report only through the App channel, each report stamped with the task's number.
#pragma once

#include <string>
#include <vector>

#include "client/window/app.h"

namespace varopane::client::app {

// What every connect-like task is given.
struct TaskContext {
  AppWorld world;
  AppPoster poster;
  uint64_t number = 0;  // the task's number, carried by each of its reports
  std::vector<uint8_t> identity_secret;
  std::string name;
  varopane::client::session::ConnectFlags flags;
};

// Pauses after each wake turn, and before each reconnect attempt.
inline constexpr std::chrono::milliseconds kWakePauses[] = {
    std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(5),
    std::chrono::seconds(6), std::chrono::seconds(8), std::chrono::seconds(8), std::chrono::seconds(8)};
inline constexpr std::chrono::milliseconds kReconnectPauses[] = {
    std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
    std::chrono::seconds(8)};

// Connects to a host of the book; when it is offline or does not answer and can be woken,
// wakes it (magic packet, and the service in the first two turns) and tries again, 8 turns.
varo::awaitable<void> wake_and_connect_task(TaskContext context, varopane::client::book::HostEntry entry);
// Pairs through a pairing link; the failure text is the pairing's own.
varo::awaitable<void> connect_task(TaskContext context, std::string link);
// Connects again after a lost connection: 5 attempts with growing pauses.
varo::awaitable<void> reconnect_task(TaskContext context, varopane::client::book::HostEntry entry);
// Posts each of the session's events, its video frames too, in order until the session's
// channel closes. The welcome's stream size goes to `prepare` first, so that the decoder is
// ready when the first frame comes.
varo::awaitable<void> relay_task(AppPoster poster, varopane::client::session::SessionEvents events,
                                 std::function<void(int64_t, int64_t)> prepare = nullptr);

}  // namespace varopane::client::app
