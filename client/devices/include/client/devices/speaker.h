// The client's two sound threads: "varopane-speaker" plays the host's sound on this computer's
// default playback device, "varopane-microphone" records its default microphone as mono blocks
// for the session. Both follow the default device when it changes. Log target
// `varopane::client::sound`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/thread.h"
#include "platform/sound/sound.h"

namespace varopane::client::sound {

using varoplatform::sound::SoundBackend;

// One sample per complete group of `channels` samples: (first + second) / 2 in 32 bits, cut
// toward zero; an incomplete last group is dropped. `channels` is at least 2 (a smaller count
// is taken as 2).
std::vector<int16_t> to_i16(std::span<const int16_t> interleaved, size_t channels);

// Fills a block of interleaved 48 kHz stereo samples with the host's sound; returns how many
// of them carry sound (the rest is silence).
using SoundSource = std::function<size_t(std::span<int16_t> interleaved_stereo)>;
// Takes a block of 48 kHz mono samples from the microphone.
using SoundSink = std::function<void(std::span<const int16_t> mono)>;

// The backend the client's sound uses unless told otherwise: PulseAudio.
SoundBackend default_backend();

// One running client sound thread; dropping it stops the thread and waits for it.
class SoundThread {
 public:
  explicit SoundThread(varo::NamedThread thread) : thread_(std::move(thread)) {}
  bool running() const { return thread_.joinable(); }

 private:
  varo::NamedThread thread_;
};

// Starts recording the default microphone into the sink. When there is no default microphone
// the error comes back at once and no thread is started.
[[nodiscard]] varo::Result<std::unique_ptr<SoundThread>> start_microphone_recording(
    SoundSink sink, SoundBackend backend = default_backend());

// The host's sound on this computer's speakers; made stopped.
class Speaker {
 public:
  virtual ~Speaker() = default;
  // Starts a new "varopane-speaker" playing from the source, then stops the one before.
  [[nodiscard]] virtual varo::Status start(SoundSource source) = 0;
  // Stops the thread, if any, and waits for it.
  virtual void stop() = 0;
  virtual bool playing() const = 0;
  // Why the host's sound does not reach a device now (its thread tries again), or none while
  // it plays or has not failed yet.
  virtual std::optional<std::string> trouble() const { return std::nullopt; }
};

std::unique_ptr<Speaker> new_speaker(SoundBackend backend = default_backend());

}  // namespace varopane::client::sound
