// The host's sound: its playback devices by name, the capture of what the computer plays for a
// client ("sound-capture"), and the playing of a client's microphone into a device, normally the
// virtual cable ("sound-microphone"). Log target `varopane::host::sound`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread.h"
#include "platform/sound/sound.h"
#include "audio/opus.h"
#include "protocol/datagram.h"

namespace varolink {
class LinkSession;
}

namespace varopane::host {
struct RunOptions;
}

namespace varopane::host::sound {

using varoplatform::sound::Device;
using varoplatform::sound::SoundBackend;
using varoplatform::sound::SoundSystem;

// The backend every host sound operation uses unless told otherwise: PulseAudio.
SoundBackend default_backend();

// Names of the playback devices in the system's order.
[[nodiscard]] varo::Result<std::vector<std::string>> playback_device_names(SoundSystem& system);
[[nodiscard]] varo::Result<std::vector<std::string>> playback_device_names(const SoundBackend& backend);
// The playback device a piece of its name designates: a whole name (any case, blanks around
// it ignored) first, else the only name holding the piece.
[[nodiscard]] varo::Result<Device> open_playback_device(SoundSystem& system, const std::string& name);
// The name of the device a piece of name designates, or of the default playback device.
[[nodiscard]] varo::Result<std::string> default_playback_name(const SoundBackend& backend,
                                                              const std::optional<std::string>& name);
// Whether a playback device's name looks like a virtual cable's input.
bool looks_like_cable(const std::string& name);
// The cable among the names: the first beginning "cable input", else the only cable-like one.
std::optional<std::size_t> pick_cable(const std::vector<std::string>& names);
// The cable's playback device name, when the computer has exactly one recognisable cable.
std::optional<std::string> find_cable(const SoundBackend& backend);

// The `sound-devices` command: lists the playback devices; 1 after printing an error.
[[nodiscard]] varo::Status sound_devices_command(std::span<const std::string> args);

// Sends one datagram of the session's link; what becomes of it is not reported.
using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;

// One capture of what the computer plays for one session: records the device (the default one,
// followed when it changes, when no name is given) and sends each 20 ms that is not silent as
// host sound. Dropping it stops the thread and waits for it.
class SoundCapture {
 public:
  SoundCapture(const SoundCapture&) = delete;
  SoundCapture& operator=(const SoundCapture&) = delete;
  ~SoundCapture();
  // The thread takes a new bitrate within about 10 ms, without starting again.
  void set_bitrate(std::uint32_t bitrate) { shared_->bitrate.store(bitrate); }
  // Host-sound packets sent so far (their sequence numbers run on from here).
  std::uint32_t packets() const { return shared_->packets.load(); }
  bool running() const { return thread_.joinable(); }

  struct Shared {
    std::atomic<std::uint32_t> bitrate;
    std::atomic<std::uint32_t> packets{0};
  };

 private:
  friend std::unique_ptr<SoundCapture> start_capture(std::optional<std::string>, std::uint32_t, DatagramSink,
                                                     SoundBackend);
  SoundCapture() = default;
  std::shared_ptr<Shared> shared_;
  varo::NamedThread thread_;
};

inline constexpr std::uint32_t kSoundBitrate = 96000;
inline constexpr std::uint32_t kDataSaverSoundBitrate = 32000;

[[nodiscard]] std::unique_ptr<SoundCapture> start_capture(std::optional<std::string> device, std::uint32_t bitrate,
                                                          DatagramSink send, SoundBackend backend = default_backend());
[[nodiscard]] std::unique_ptr<SoundCapture> start_capture(std::optional<std::string> device, std::uint32_t bitrate,
                                                          std::shared_ptr<varolink::LinkSession> link,
                                                          SoundBackend backend = default_backend());

// At host start: checks the --mic-device text and logs what it finds; the text passes on as is.
std::optional<std::string> choose_microphone_device(const std::optional<std::string>& mic_device,
                                                    const SoundBackend& backend = default_backend());
// The playback device a client's microphone would play into: none with --no-mic, else
// --mic-device, else the cable.
std::optional<std::string> microphone_device(const RunOptions& options,
                                             const SoundBackend& backend = default_backend());

// One client's microphone played into a device. Dropping it stops the thread and waits for it.
class MicrophonePlayback {
 public:
  MicrophonePlayback(const MicrophonePlayback&) = delete;
  MicrophonePlayback& operator=(const MicrophonePlayback&) = delete;
  ~MicrophonePlayback();
  bool running() const { return thread_.joinable(); }
  // The device's name as people read it.
  const std::string& device_name() const { return name_; }

  struct Shared {
    std::mutex mu;  // always the last lock taken, held for one push or one read
    std::optional<varoaudio::AudioReceiver> receiver;
  };
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  friend varo::Result<std::unique_ptr<MicrophonePlayback>> start_microphone(const std::string&, SoundBackend);
  MicrophonePlayback() = default;
  std::shared_ptr<Shared> shared_;
  std::string name_;
  varo::NamedThread thread_;
};

// Resolves the device by a piece of its name and starts "sound-microphone" playing into it.
[[nodiscard]] varo::Result<std::unique_ptr<MicrophonePlayback>> start_microphone(
    const std::string& device, SoundBackend backend = default_backend());
// Hands one datagram of the client's microphone to the playback's receiver; host sound is
// ignored.
void feed_microphone(MicrophonePlayback& playback, const varoproto::AudioPacket& packet);

}  // namespace varopane::host::sound
