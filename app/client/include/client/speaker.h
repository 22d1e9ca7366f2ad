// The client's side of sound that the window holds: the speaker object and the downmix of the
// microphone's frames to mono.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace varopane_client::sound {

// One sample per complete frame: (first + second) / 2, cut toward zero; an incomplete last
// frame is dropped. `channels` is at least 2 (a smaller count is taken as 2).
std::vector<int16_t> to_mono(std::span<const int16_t> interleaved, size_t channels);

// Fills the buffer with 48 kHz stereo frames of the host's decoded sound.
using SoundSource = std::function<void(std::span<int16_t> interleaved_stereo)>;

// The host's sound on this computer's speakers; made stopped.
class Speaker {
 public:
  virtual ~Speaker() = default;
  // Starts thread "varopane-speaker" playing from the source.
  [[nodiscard]] virtual varo::Status start(SoundSource source) = 0;
  virtual void stop() = 0;
};

// The speaker. Playback itself is not part of this build yet: starting it fails with
// "sound playback is not available in this build".
std::unique_ptr<Speaker> new_speaker();

}  // namespace varopane_client::sound
