// The inside of a ClientSession shared by its operations, its tasks and its sound: the state
// behind the session mutex and the state behind the sound mutex.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/async.h"
#include "audio/opus.h"
#include "client/session/client_session.h"
#include "protocol/datagram.h"
#include "protocol/clock_sync.h"
#include "protocol/pad_slots.h"

namespace varopane::client::session {

inline constexpr const char* kTarget = "varopane::client::session";

struct ClientSession::SessionState {
  varoproto::PenSender pen_sender;
  varoproto::ClockSync clock_samples{ClientSession::kClockSamples};
  varoproto::Viewport last_viewport;
  std::array<std::optional<std::string>, varoproto::PadSlots::kSlots> pad_names;
  varoproto::PadSlots pads;
  std::optional<std::uint32_t> last_frame_number;
  std::optional<varo::Clock::time_point> last_keyframe_request;
  std::uint64_t video_bytes = 0;
  std::uint32_t frame_gaps = 0;
  std::optional<std::uint16_t> last_pointer_seq;
  std::uint16_t datagram_seq = 0;  // shared by pointer, gamepad and pen datagrams
  bool awaiting_keyframe = true;
  bool gamepads_allowed = false;
};

struct ClientSession::SoundState {
  std::optional<varoaudio::AudioReceiver> sound_receiver;
  bool sound_on = false;
  std::optional<varoaudio::AudioEncoder> mic_encoder;
  std::uint16_t mic_seq = 0;  // the microphone's own numbering, from 0 each time it is turned on
};

// The tasks the receiver stops when the session ends.
struct ClientSession::Tasks {
  varo::Task<void> writer;
  varo::Task<void> clock_pings;
  varo::Task<void> gamepads;
};

}  // namespace varopane::client::session
