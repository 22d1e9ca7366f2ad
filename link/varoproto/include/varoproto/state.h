// Small state kept at each end of a session: the microsecond wall clock, the client's clock
// estimate, clipboard echo suppression and the four gamepad slots. Each is a plain value
// that its owner changes under its own lock.
#pragma once

#include "varoproto/datagram.h"
#include "varoproto/records.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varoproto {

namespace clock {
// Microseconds since 1970-01-01 00:00 UTC on this computer's wall clock; 0 before 1970.
std::int64_t now_micros();
}  // namespace clock

// The client's last clock samples from ping and pong; the estimates use the sample with the
// smallest round trip.
class ClockSync {
 public:
  struct Sample {
    std::int64_t round_trip = 0;  // microseconds
    std::int64_t offset = 0;      // host clock minus client clock, microseconds
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  static constexpr std::size_t kDefaultLimit = 16;

  explicit ClockSync(std::size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}

  // Adds the sample of a pong that arrived at `now` (client microseconds); ignores a pong
  // sent in the client's future or one whose sums overflow.
  void add_sample(const ClockPong& pong, std::int64_t now);

  std::optional<std::int64_t> min_round_trip() const;
  // The offset of the sample with the smallest round trip (the oldest among equals).
  std::optional<std::int64_t> host_offset() const;
  // The smallest round trip in milliseconds, for the "rttMs" figure.
  std::optional<double> rtt_ms() const;
  // How old a frame stamped `frame_time` (host microseconds) is at client time `now`, in
  // milliseconds; none before the first sample.
  std::optional<double> frame_age_ms(std::int64_t now, std::uint64_t frame_time) const;

  const std::deque<Sample>& samples() const { return samples_; }

 private:
  const Sample* best() const;
  std::size_t limit_;
  std::deque<Sample> samples_;  // oldest first
};

// Keeps either end from echoing back the clipboard text it just received.
class ClipboardSync {
 public:
  static constexpr std::size_t kMaxText = 262144;  // bytes of UTF-8

  // The local clipboard text to send, or none (empty, too long, just received or just sent).
  // Sending forgets the last received text: it was superseded, so copying it again later is
  // a real change that must reach the peer.
  std::optional<std::string> outgoing(std::string_view text);
  // The received text to put on the local clipboard, or none. A text that is empty or too
  // long is ignored entirely; any other one is remembered as received.
  std::optional<std::string> incoming(std::string_view text, std::optional<std::string_view> local);

  const std::optional<std::string>& last_received() const { return received_; }
  const std::optional<std::string>& last_sent() const { return sent_; }

 private:
  std::optional<std::string> received_;
  std::optional<std::string> sent_;
};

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
