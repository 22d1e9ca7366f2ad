// The four gamepad slots of a session, as the host and the client keep them. A plain value
// its owner changes under its own lock.
#pragma once

#include "protocol/datagram.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace varoproto {
// The four gamepad slots. Times are the owner's monotonic readings (a duration since a base
// instant the owner chose); the host and the client use different parts of a slot.
class PadSlots {
 public:
  using Time = std::chrono::steady_clock::duration;
  static constexpr std::size_t kSlots = 4;
  static constexpr auto kSilence = std::chrono::seconds(1);        // host: a slot falls silent
  static constexpr auto kResend = std::chrono::milliseconds(100);  // client: periodic resend
  static constexpr auto kRepeat = std::chrono::milliseconds(15);   // client: quick repeats

  struct Slot {
    bool occupied = false;
    // Host: the time of the last report. Client: the time of the last send; none while
    // the controller's state was never sent.
    std::optional<Time> last;
    PadState state;
    std::optional<std::uint16_t> last_seq;  // host: the last Gamepad datagram accepted
    std::uint8_t repeats = 0;               // client: quick repeats still owed (0 to 2)
  };

  enum class EventKind : std::uint8_t { Released = 1, Changed = 2 };
  struct Event {
    std::uint8_t slot = 0;
    EventKind kind = EventKind::Released;
    PadState state;  // the new state for Changed
    friend bool operator==(const Event&, const Event&) = default;
  };

  std::array<Slot, kSlots> slots;

  // Host: empties every occupied slot, one Released event each.
  std::vector<Event> release_all();
  // Host: slots silent for a second forget their sequence number; those not neutral become
  // neutral with one Changed event.
  std::vector<Event> stale(Time now);
  // Client: the (slot, state) pairs to send now; each given slot takes now as its last send.
  std::vector<std::pair<std::uint8_t, PadState>> due(Time now);
};

}  // namespace varoproto
