// The computer's sound devices as the sound threads use them: playback devices and microphones
// listed by name, the default of each, and streams opened in the one format the sound path
// speaks (16-bit stereo at 48 kHz). A "loopback" recording records what a playback device
// plays. Each sound thread owns one `SoundSystem` and drives it from its own 10 ms loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform::sound {

enum class Flow { playback, microphone };

inline constexpr int kRate = 48000;
inline constexpr int kChannels = 2;
// The stream's own buffer: 100 ms.
inline constexpr std::size_t kBufferFrames = 4800;

struct Device {
  std::string id;    // what the system knows it by (stable while the device exists)
  std::string name;  // what people read; may be empty
  friend bool operator==(const Device&, const Device&) = default;
};

// A stream into a playback device.
class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  // Frames written and not yet played, the device's own latency included.
  [[nodiscard]] virtual varo::Result<std::size_t> queued_frames() = 0;
  // The most frames the stream holds.
  virtual std::size_t buffer_frames() const = 0;
  // Queues interleaved stereo samples.
  [[nodiscard]] virtual varo::Status write(std::span<const std::int16_t> samples) = 0;
};

// A recording from a microphone, or from what a playback device plays.
class RecordStream {
 public:
  virtual ~RecordStream() = default;
  // Appends every interleaved stereo sample recorded since the last call (gaps as zeros).
  [[nodiscard]] virtual varo::Status read(std::vector<std::int16_t>& out) = 0;
};

// One connection to the sound system. Make, use and drop it (and its streams) on one thread,
// calling `pump` at least every 10 ms while streams run. Failures carry the system's own text.
class SoundSystem {
 public:
  virtual ~SoundSystem() = default;
  // Devices of the flow in the system's order. A recording of what a playback device plays (a
  // PulseAudio sink's monitor) is no microphone.
  [[nodiscard]] virtual varo::Result<std::vector<Device>> devices(Flow flow) = 0;
  // The default device of the flow: "no default playback device" or "no default microphone"
  // with the cause when there is none, or when the default source records what plays.
  [[nodiscard]] virtual varo::Result<Device> default_device(Flow flow) = 0;
  // A failure to open in the format is "the device would not open at 48 kHz stereo".
  [[nodiscard]] virtual varo::Result<std::unique_ptr<PlaybackStream>> open_playback(const Device& device) = 0;
  // `loopback`: record what the playback device plays; else the device is a microphone.
  [[nodiscard]] virtual varo::Result<std::unique_ptr<RecordStream>> open_record(const Device& device,
                                                                                bool loopback) = 0;
  // Handles what the system sent since the last call, without waiting; an error once the
  // connection is gone.
  [[nodiscard]] virtual varo::Status pump() = 0;

  // The sound server's own name for itself ("pulseaudio", "PulseAudio (on PipeWire 1.0.0)").
  [[nodiscard]] virtual varo::Result<std::string> server_name() { return varo::fail("this sound system has no name"); }
  // Loads a module of the sound server (its name, then its arguments as the server's own
  // module argument text) until the server stops; its index.
  [[nodiscard]] virtual varo::Result<std::uint32_t> load_module(const std::string& name, const std::string& arguments) {
    (void)name;
    (void)arguments;
    return varo::fail("this sound system loads no modules");
  }
};

// Connects to the sound system; failure is "no audio on this computer" with the cause.
using SoundBackend = std::function<varo::Result<std::unique_ptr<SoundSystem>>()>;

// PulseAudio through its asynchronous API. `server` names the daemon (as PULSE_SERVER does);
// empty: the user's own daemon. Never starts a daemon.
SoundBackend pulse_backend(std::string server = {});

}  // namespace varoplatform::sound
