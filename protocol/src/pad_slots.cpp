// The gamepad slots: release, silence and resends.
#include "protocol/pad_slots.h"

namespace varoproto {

// Tracks gamepads in a fixed array of slots and reports what must be passed on. release_all
// empties the occupied slots, stale returns silent pads to neutral, and due picks the states to
// send again and restarts their timers.
std::vector<PadSlots::Event> PadSlots::release_all() {
  std::vector<Event> events;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!slots[i].occupied) continue;
    slots[i] = Slot{};
    events.push_back({static_cast<std::uint8_t>(i), EventKind::Released, {}});
  }
  return events;
}

std::vector<PadSlots::Event> PadSlots::stale(Time now) {
  std::vector<Event> events;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots[i];
    if (!s.occupied || !s.last) continue;
    if (now < *s.last || now - *s.last < kSilence) continue;
    // Cleared before the neutral check, so a silent pad forgets its sequence number even when no
    // event follows.
    s.last_seq.reset();
    if (s.state.neutral()) continue;
    s.state = PadState{};
    events.push_back({static_cast<std::uint8_t>(i), EventKind::Changed, s.state});
  }
  return events;
}

std::vector<std::pair<std::uint8_t, PadState>> PadSlots::due(Time now) {
  std::vector<std::pair<std::uint8_t, PadState>> out;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots[i];
    if (!s.occupied) continue;
    bool is_due = !s.last;
    if (!is_due) {
      const Time since = now < *s.last ? Time::zero() : now - *s.last;
      // While repeats remain, kRepeat is enough; once they are used up, only kResend applies.
      is_due = since >= kResend || (s.repeats > 0 && since >= kRepeat);
    }
    if (!is_due) continue;
    if (s.repeats > 0) --s.repeats;
    s.last = now;
    out.emplace_back(static_cast<std::uint8_t>(i), s.state);
  }
  return out;
}

}  // namespace varoproto
