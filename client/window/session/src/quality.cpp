// The quality choices' rules: the bitrate steps and texts, sending the choices, the window
// picker's keys (the page itself: pages/quality_page.cpp).
#include "client/window/session/quality.h"

#include <fmt/format.h>

#include <cmath>

#include "client/window/session/menu.h"
#include "protocol/session_setup.h"
#include "imgui.h"
#include "client/window/common/widgets.h"

namespace varopane::client::quality {

// Turns the user's quality choices into bitrate steps, texts and a request to the host, and moves
// the highlight in the window picker. A change is marked by its time in the session; sending waits
// until that change has settled, then clears the mark and records what was sent. The remaining
// functions are plain calculations on their arguments. Of two steps equally near a bitrate, the
// earlier in the table wins.
size_t nearest_step(uint64_t value) {
  size_t best = 0;
  for (size_t i = 1; i < kBitrateSteps.size(); ++i) {
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge distance.
    auto distance = [&](size_t k) { return kBitrateSteps[k] > value ? kBitrateSteps[k] - value : value - kBitrateSteps[k]; };
    if (distance(i) < distance(best)) best = i;
  }
  return best;
}

std::string megabits_text(uint64_t bps) {
  const double m = double(bps) / 1e6;
  // 2500000 gives "2.5 Mbit/s" and 8000000 gives "8 Mbit/s". The test comes before rounding, so
  // 9960000 reads "10.0 Mbit/s".
  if (m < 10 && m != std::floor(m)) return fmt::format("{:.1f} Mbit/s", m);
  return fmt::format("{:.0f} Mbit/s", m);
}

std::string stream_text(const std::optional<varoproto::StreamDescription>& stream, double megabits, double frames) {
  if (!stream) return "Waiting for the host.";
  return fmt::format("Now {} × {}, {} frames a second, aiming for {}.\nArrived in the last second: {:.1f} Mbit/s, {:.0f} "
                     "frames.",
                     stream->width, stream->height, stream->fps, megabits_text(uint64_t(std::max<int64_t>(stream->bitrate, 0))),
                     megabits, frames);
}

bool send_quality(Session& s, bool force, varo::Clock::time_point now, varopane::client::book::input::InputSink& sink) {
  if (!s.quality_changed_at) return false;
  // The mark stays set here, so a later call sends the choice once it has settled.
  if (!force && now - *s.quality_changed_at < kSettle) return false;
  s.quality_changed_at.reset();
  bool sent = false;
  if (s.offers("quality")) {
    std::optional<int64_t> bitrate;
    // Capped first, because a larger value would turn negative in the signed field.
    if (s.bitrate) bitrate = int64_t(std::min<uint64_t>(*s.bitrate, INT64_MAX));
    sink.send(varoproto::ControlMessage(varoproto::setup::requested_quality(bitrate, double(s.resolution))));
    s.remembered.quality = std::pair{s.bitrate, s.resolution};
    sent = true;
  }
  // Recorded even when the host does not offer quality and nothing went out; the return value
  // tells the two apart.
  s.quality_sent = std::pair{s.bitrate, s.resolution};
  return sent;
}

size_t picker_position(std::span<const varoproto::WindowInfo> windows, std::optional<uint64_t> highlighted) {
  // A highlighted window that has left the list falls through to the focused one, then to the
  // first row.
  if (highlighted)
    for (size_t i = 0; i < windows.size(); ++i)
      if (windows[i].id == *highlighted) return i;
  for (size_t i = 0; i < windows.size(); ++i)
    if (windows[i].focused) return i;
  return 0;
}

size_t move_position(size_t position, size_t count, PickerKey key) {
  // Without this, count - 1 would wrap for an empty list.
  if (count == 0) return 0;
  switch (key) {
    case PickerKey::Home: return 0;
    case PickerKey::End: return count - 1;
    case PickerKey::Down: return std::min(position + 1, count - 1);
    case PickerKey::Up: return position == 0 ? 0 : position - 1;
  }
  return position;
}

std::optional<std::string> closing_note(const QualityValues& v) {
  if (!v.offers_quality) return "This host chooses the bitrate and the resolution itself.";
  if (v.data_saver_on) return "The data saver is on: the host chooses the bitrate and the resolution.";
  if (v.bitrate) return "The host aims for the bitrate, and still sends less when the link does not keep up.";
  return std::nullopt;
}

}  // namespace varopane::client::quality
