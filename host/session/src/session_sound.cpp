// The session's sound: the capture of what this PC plays while the client has "audio" on, and
// the client's microphone played into the cable while it has "mic" on.
#include "base/log.h"
#include "host/session/session.h"
#include "host/sound/sound.h"

namespace varopane::host::session {
namespace {

constexpr const char* kTarget = "varopane::host::session";

sound::SoundBackend backend_of(const HostSession& s) {
  return s.neighbours.sound ? s.neighbours.sound : sound::default_backend();
}

}  // namespace

void on_audio(HostSession& s, bool enabled) {
  if (!s.options().audio) return;
  {
    std::lock_guard lk(s.sound_mu);
    if ((s.sound_capture != nullptr) == enabled) return;
  }
  if (!enabled) {
    std::shared_ptr<sound::SoundCapture> stopping;
    {
      std::lock_guard lk(s.sound_mu);
      stopping = std::move(s.sound_capture);
    }
    stopping.reset();  // waits for the thread, outside the lock
  } else {
    bool saver;
    {
      std::lock_guard lk(s.mu);
      saver = s.state.data_saver;
    }
    // The capture's thread starts with no session lock held; handlers run one at a time, so
    // nothing else starts one meanwhile.
    auto started = sound::start_capture(s.options().audio_device,
                                        saver ? sound::kDataSaverSoundBitrate : sound::kSoundBitrate, s.link,
                                        backend_of(s));
    std::lock_guard lk(s.sound_mu);
    s.sound_capture = std::move(started);
  }
  VARO_INFO(kTarget, "session: the computer's sound {}", enabled ? "on" : "off");
}

void on_mic(HostSession& s, bool enabled) {
  if (!s.neighbours.services) return;
  auto device = s.neighbours.services->microphone_device(s.options());
  if (!device) return;
  if (!enabled) {
    std::shared_ptr<sound::MicrophonePlayback> stopping;
    {
      std::lock_guard lk(s.sound_mu);
      stopping = std::move(s.microphone);
    }
    if (!stopping) return;
    stopping.reset();
    VARO_INFO(kTarget, "session: the client's microphone off");
    return;
  }
  {
    std::lock_guard lk(s.sound_mu);
    if (s.microphone) return;
  }
  auto backend = backend_of(s);
  if (s.options().audio) {
    auto mic_name = sound::default_playback_name(backend, device);
    auto captured = sound::default_playback_name(backend, s.options().audio_device);
    if (mic_name && captured && *mic_name == *captured) {
      VARO_WARN(kTarget,
                "session: the microphone is not played: {} is the device whose sound is sent to the client, so it "
                "would hear itself. Give --mic-device another one",
                *mic_name);
      return;
    }
  }
  auto started = sound::start_microphone(*device, backend);
  if (!started) {
    VARO_WARN(kTarget, "session: the client's microphone cannot be played: {}", started.error().text());
    return;
  }
  std::shared_ptr<sound::MicrophonePlayback> extra;
  {
    std::lock_guard lk(s.sound_mu);
    if (s.microphone)
      extra = std::move(*started);  // another "mic" won the race: this one goes
    else
      s.microphone = std::move(*started);
  }
  if (!extra) VARO_INFO(kTarget, "session: the client's microphone on");
}

void feed_client_microphone(HostSession& s, const varoproto::AudioPacket& packet) {
  std::lock_guard lk(s.sound_mu);
  if (s.microphone) sound::feed_microphone(*s.microphone, packet);
}

void stop_sound(HostSession& s) {
  std::shared_ptr<sound::SoundCapture> capture;
  std::shared_ptr<sound::MicrophonePlayback> microphone;
  {
    std::lock_guard lk(s.sound_mu);
    capture = std::move(s.sound_capture);
    microphone = std::move(s.microphone);
  }
}

}  // namespace varopane::host::session
