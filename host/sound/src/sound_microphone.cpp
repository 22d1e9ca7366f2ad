// A client's microphone on the host: the start-up check of --mic-device, the device the host
// offers, the receiving side, and "sound-microphone", which keeps at most 40 ms queued in the
// device and lets the receive buffer decide between the client's voice and silence.
#include <chrono>

#include "audio/device_attempts.h"
#include "base/log.h"
#include "base/text.h"
#include "host/neighbours/neighbours.h"
#include "host/sound/sound.h"

namespace varopane::host::sound {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTarget = "varopane::host::sound";
// 1920 frames in 40 ms is 48 frames a millisecond, so a 10 ms pass of the loop below plays about
// 480 of them.
constexpr std::size_t kMostQueued = 1920;  // frames: 40 ms

// One attempt at playing: it opens its own sound system and stream, returns the error as soon as a
// device call fails, and returns ok once a stop is asked for. Both are released on return, while
// the receiver in `shared` lives on for the next attempt.
varo::Status play_once(const std::string& name, MicrophonePlayback::Shared& shared, const SoundBackend& backend,
                       std::stop_token stop) {
  auto system = backend();
  if (!system) return std::move(system).error();
  auto& sys = **system;
  auto device = open_playback_device(sys, name);
  if (!device) return std::move(device).error();
  auto stream = sys.open_playback(*device);
  if (!stream) return std::move(stream).error();
  std::size_t buffer = (*stream)->buffer_frames();
  std::vector<std::int16_t> block;
  while (varoaudio::pause_unless_stopped(stop, 10ms)) {
    if (auto ok = sys.pump(); !ok) return ok;
    auto queued = (*stream)->queued_frames();
    if (!queued) return std::move(queued).error();
    std::size_t frames = varoaudio::frames_to_top_up(*queued, buffer, kMostQueued);
    if (frames == 0) continue;
    // Each frame is a left and a right sample, so 480 frames need 960 values. Zeroing them keeps
    // the previous pass's sound out of the block.
    block.assign(frames * 2, 0);
    {
      // The lock ends before the write below, so a slow device does not hold up feed_microphone.
      std::lock_guard lock(shared.mu);
      varoaudio::read_stereo(shared.receiver, block);
    }
    if (auto ok = (*stream)->write(block); !ok) return ok;
  }
  return varo::ok();
}

}  // namespace

std::optional<std::string> choose_microphone_device(const std::optional<std::string>& mic_device,
                                                    const SoundBackend& backend) {
  if (!mic_device) return mic_device;
  // A backend that fails and a name that does not resolve both end in the one warning below, and
  // the sound system opened for the check is released at once.
  auto found = [&]() -> varo::Result<Device> {
    auto system = backend();
    if (!system) return std::move(system).error();
    return open_playback_device(**system, *mic_device);
  }();
  if (found)
    VARO_INFO("varopane::host", "sound: a client's microphone will play into {}", found->name);
  else
    VARO_WARN("varopane::host", "sound: --mic-device {}: {}", varo::quote(*mic_device),
              found.error().text());
  return mic_device;
}

std::optional<std::string> microphone_device(const RunOptions& options, const SoundBackend& backend) {
  if (!options.mic) return std::nullopt;
  // The text is returned unresolved, so it may match no device; that shows only when
  // start_microphone looks it up.
  if (options.mic_device) return options.mic_device;
  return find_cable(backend);
}

// Members go in reverse order of declaration: `thread_` is last in the class, so it is joined
// before the name and the shared state are destroyed.
MicrophonePlayback::~MicrophonePlayback() = default;  // the thread is asked to stop and joined

// The device is looked up here first, so that a wrong name comes back to the caller as an error
// instead of only being logged by the thread.
varo::Result<std::unique_ptr<MicrophonePlayback>> start_microphone(const std::string& device, SoundBackend backend) {
  auto system = backend();
  if (!system) return std::move(system).error();
  auto found = open_playback_device(**system, device);
  if (!found) return std::move(found).error();
  // This lookup's sound system is let go before the thread opens its own; `found` still holds the
  // device's name.
  system->reset();
  std::unique_ptr<MicrophonePlayback> playback(new MicrophonePlayback());
  playback->shared_ = std::make_shared<MicrophonePlayback::Shared>();
  playback->name_ = found->name;
  try {
    // The thread finds the device again by the same words at each attempt.
    playback->thread_ = varo::NamedThread(
        "sound-microphone", [device, shared = playback->shared_, backend = std::move(backend)](std::stop_token stop) {
          varoaudio::run_device_attempts(
              stop, [&] { return play_once(device, *shared, backend, stop); },
              [&](const varo::Error& e) {
                VARO_WARN(kTarget, "sound: cannot play the microphone into {}: {}", device, e.text());
              });
        });
  } catch (const std::system_error&) {
    // No thread: the handle holds none.
  }
  VARO_INFO(kTarget, "sound: a client's microphone plays into {}", playback->name_);
  return playback;
}

// The receiver is also read by the playing thread, so it is touched only under the lock; host
// sound returns before taking it.
void feed_microphone(MicrophonePlayback& playback, const varoproto::AudioPacket& packet) {
  if (!packet.microphone) return;
  std::lock_guard lock(playback.shared()->mu);
  varoaudio::receive_packet(playback.shared()->receiver, packet);
}

}  // namespace varopane::host::sound
