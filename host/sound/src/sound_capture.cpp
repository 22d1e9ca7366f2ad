// "sound-capture": records what the computer plays (a loopback recording, so it still plays
// here), cuts it into 20 ms stereo frames and sends each one that is not silent to the client
// as numbered Opus packets. The numbering runs on across device changes and failures.
#include <chrono>

#include "base/log.h"
#include "host/sound/sound.h"
#include "audio/device_attempts.h"
#include "link/session/session.h"

namespace varopane::host::sound {
namespace {

using namespace std::chrono_literals;
using varoplatform::sound::Flow;

constexpr const char* kTarget = "varopane::host::sound";

struct CaptureJob {
  std::optional<std::string> device_name;
  std::shared_ptr<SoundCapture::Shared> shared;
  DatagramSink send;
  SoundBackend backend;
};

varo::Status capture_once(const CaptureJob& job, std::stop_token stop) {
  auto system = job.backend();
  if (!system) return std::move(system).error();
  auto& sys = **system;
  auto device = job.device_name ? open_playback_device(sys, *job.device_name) : sys.default_device(Flow::playback);
  if (!device) return std::move(device).error();
  auto recording = sys.open_record(*device, true);
  if (!recording) return std::move(recording).error();
  VARO_INFO(kTarget, "sound: capturing what plays on {}", device->name);

  std::uint32_t bitrate = job.shared->bitrate.load();
  auto encoder = varoaudio::AudioEncoder::create(2, false, std::int32_t(std::min<std::uint32_t>(bitrate, INT32_MAX)));
  if (!encoder) return std::move(encoder).error();
  auto last_check = std::chrono::steady_clock::now();
  std::vector<std::int16_t> samples;
  while (varoaudio::pause_unless_stopped(stop, 10ms)) {
    if (auto ok = sys.pump(); !ok) return ok;
    samples.clear();
    if (auto ok = (*recording)->read(samples); !ok) return ok;
    for (const auto& frame : encoder->push(samples)) {
      if (varoaudio::is_silent(frame)) continue;
      auto opus = encoder->encode_frame(frame);
      if (!opus) return std::move(opus).error();
      auto seq = std::uint16_t(job.shared->packets.load());
      job.send(varoproto::datagram::encode_audio(seq, false, 2, *opus));
      job.shared->packets.fetch_add(1);
    }
    if (auto wanted = job.shared->bitrate.load(); wanted != bitrate) {
      bitrate = wanted;  // remembered even when refused: the old bitrate stays in effect
      (void)encoder->set_bitrate(std::int32_t(std::min<std::uint32_t>(wanted, INT32_MAX)));
    }
    if (!job.device_name && std::chrono::steady_clock::now() - last_check >= 2s) {
      last_check = std::chrono::steady_clock::now();
      auto now_default = sys.default_device(Flow::playback);
      if (now_default && now_default->id != device->id) return varo::ok();  // start again on the new one
    }
  }
  return varo::ok();
}

}  // namespace

SoundCapture::~SoundCapture() = default;  // the thread is asked to stop and joined

std::unique_ptr<SoundCapture> start_capture(std::optional<std::string> device, std::uint32_t bitrate,
                                            DatagramSink send, SoundBackend backend) {
  std::unique_ptr<SoundCapture> capture(new SoundCapture());
  capture->shared_ = std::make_shared<SoundCapture::Shared>();
  capture->shared_->bitrate.store(bitrate);
  CaptureJob job{std::move(device), capture->shared_, std::move(send), std::move(backend)};
  try {
    capture->thread_ = varo::NamedThread("sound-capture", [job = std::move(job)](std::stop_token stop) {
      varoaudio::run_device_attempts(
          stop, [&] { return capture_once(job, stop); },
          [](const varo::Error& e) { VARO_WARN(kTarget, "sound: cannot capture what the computer plays: {}", e.text()); });
    });
  } catch (const std::system_error&) {
    // No thread: the handle holds none and the session goes on without sound.
  }
  return capture;
}

std::unique_ptr<SoundCapture> start_capture(std::optional<std::string> device, std::uint32_t bitrate,
                                            std::shared_ptr<varolink::LinkSession> link, SoundBackend backend) {
  return start_capture(
      std::move(device), bitrate, [link = std::move(link)](std::span<const std::uint8_t> d) { link->send_datagram(d); },
      std::move(backend));
}

}  // namespace varopane::host::sound
