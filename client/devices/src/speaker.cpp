// The client's speaker and microphone threads on the platform's sound devices.
#include "client/devices/speaker.h"

#include <mutex>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "base/log.h"
#include "audio/device_attempts.h"

namespace varopane::client::sound {
namespace {

using namespace std::chrono_literals;
using varoplatform::sound::Flow;

// Names the log target of each line written here; the tests count log texts such as "sound:
// playing the host's sound".
constexpr const char* kTarget = "varopane::client::sound";
// The playing thread hands this cap to frames_to_top_up, so it bounds how late the host's sound
// can be heard. 1920 frames in 40 ms means 48 frames per millisecond.
constexpr size_t kMostQueued = 1920;  // frames: 40 ms

// A failed query counts as "not moved", so the current stream is kept when the default device
// can't be read.
bool default_moved(varoplatform::sound::SoundSystem& sys, Flow flow, const std::string& id) {
  auto now = sys.default_device(flow);
  return now && now->id != id;
}

// One attempt at recording: it opens the default microphone and reads until a stop, an error or a
// new default device. Returning ok after a move raises no warning, and the next attempt opens the
// new default.
varo::Status record_microphone(const SoundBackend& backend, const SoundSink& sink, std::stop_token stop) {
  auto system = backend();
  if (!system) return std::move(system).error();
  auto& sys = **system;
  auto device = sys.default_device(Flow::microphone);
  if (!device) return std::move(device).error();
  auto recording = sys.open_record(*device, false);
  if (!recording) return std::move(recording).error();
  VARO_INFO(kTarget, "sound: recording the microphone");
  auto last_check = std::chrono::steady_clock::now();
  std::vector<int16_t> samples;
  while (varoaudio::pause_unless_stopped(stop, 10ms)) {
    if (auto ok = sys.pump(); !ok) return ok;
    samples.clear();
    if (auto ok = (*recording)->read(samples); !ok) return ok;
    // The mono vector is a temporary that ends with this statement, so a sink must copy the
    // samples it wants to keep.
    if (!samples.empty()) sink(to_i16(samples, 2));
    if (std::chrono::steady_clock::now() - last_check >= 2s) {
      last_check = std::chrono::steady_clock::now();
      if (default_moved(sys, Flow::microphone, device->id)) return varo::ok();
    }
  }
  return varo::ok();
}

// One attempt at playing, the counterpart of record_microphone. It pulls from the source only as
// much as the device's queue has room for, which lets the device set the pace.
varo::Status play_host_sound(const SoundBackend& backend, const SoundSource& source, std::stop_token stop,
                             const std::function<void()>& opened = {}) {
  auto system = backend();
  if (!system) return std::move(system).error();
  auto& sys = **system;
  auto device = sys.default_device(Flow::playback);
  if (!device) return std::move(device).error();
  auto stream = sys.open_playback(*device);
  if (!stream) return std::move(stream).error();
  size_t buffer = (*stream)->buffer_frames();
  VARO_INFO(kTarget, "sound: playing the host's sound");
  // Runs only once the stream is open, so a caller may take it as the end of earlier trouble.
  if (opened) opened();
  auto last_check = std::chrono::steady_clock::now();
  uint64_t asked = 0, got = 0;
  std::vector<int16_t> block;
  while (varoaudio::pause_unless_stopped(stop, 10ms)) {
    if (auto ok = sys.pump(); !ok) return ok;
    auto queued = (*stream)->queued_frames();
    if (!queued) return std::move(queued).error();
    size_t frames = varoaudio::frames_to_top_up(*queued, buffer, kMostQueued);
    if (frames > 0) {
      // Frames are stereo, so 480 frames make a block of 960 samples. The block is zeroed first,
      // and whatever the source leaves unfilled plays as silence.
      block.assign(frames * 2, 0);
      got += source(block);
      asked += frames * 2;
      if (auto ok = (*stream)->write(block); !ok) return ok;
    }
    if (std::chrono::steady_clock::now() - last_check >= 2s) {
      last_check = std::chrono::steady_clock::now();
      // Both counters are in samples: 144000 got of 192000 asked logs 75 %. Nothing is logged when
      // the source gave nothing.
      if (got > 0)
        VARO_DEBUG(kTarget, "sound: {} % of the last two seconds was the host's sound",
                   std::llround(100.0 * double(got) / double(std::max<uint64_t>(asked, 1))));
      if (default_moved(sys, Flow::playback, device->id)) return varo::ok();
      asked = got = 0;
    }
  }
  return varo::ok();
}

// Runs attempt repeatedly on a named thread through run_device_attempts; each error is logged with
// the failure text and then passed to told, if set.
std::unique_ptr<SoundThread> start_thread(const char* name, const char* failure,
                                          std::function<varo::Status(std::stop_token)> attempt,
                                          std::function<void(const varo::Error&)> told = {}) {
  try {
    return std::make_unique<SoundThread>(
        varo::NamedThread(name, [failure, attempt = std::move(attempt), told = std::move(told)](std::stop_token stop) {
          varoaudio::run_device_attempts(
              stop, [&] { return attempt(stop); },
              [&](const varo::Error& e) {
                VARO_WARN(kTarget, "sound: {}: {}", failure, e.text());
                if (told) told(e);
              });
        }));
  } catch (const std::system_error&) {
    // When the system refuses a thread, the caller still gets a non-null object, but one whose
    // running() is false.
    return std::make_unique<SoundThread>(varo::NamedThread());
  }
}

class DeviceSpeaker final : public Speaker {
 public:
  explicit DeviceSpeaker(SoundBackend backend) : backend_(std::move(backend)) {}

  varo::Status start(SoundSource source) override {
    // Each start gets its own Trouble, shared with the thread's callbacks. A late error from the
    // previous thread therefore can't overwrite the new one's state.
    auto trouble = std::make_shared<Trouble>();
    auto next = start_thread(
        "varopane-speaker", "cannot play the host's sound",
        [backend = backend_, source = std::move(source), trouble](std::stop_token stop) {
          return play_host_sound(backend, source, stop, [trouble] { trouble->set(std::nullopt); });
        },
        [trouble](const varo::Error& e) { trouble->set(e.text()); });
    trouble_ = trouble;
    // Returning before the swap leaves the previous thread in slot_, still playing.
    if (!next->running()) return varo::fail("the speaker's thread could not start");
    // The new thread runs before the old one is stopped.
    std::swap(slot_, next);
    // After the swap, next holds the previous thread, or null on a first start.
    next.reset();
    return varo::ok();
  }
  void stop() override { slot_.reset(); }
  bool playing() const override { return slot_ && slot_->running(); }
  std::optional<std::string> trouble() const override { return trouble_ ? trouble_->get() : std::nullopt; }

 private:
  // What the playing thread last met, for the window's thread to read.
  struct Trouble {
    void set(std::optional<std::string> text) {
      std::lock_guard lock(mu);
      this->text = std::move(text);
    }
    // Returns a copy made under the lock, since the playing thread may replace the text at any
    // time.
    std::optional<std::string> get() const {
      std::lock_guard lock(mu);
      return text;
    }
    mutable std::mutex mu;
    std::optional<std::string> text;
  };
  SoundBackend backend_;
  // Null until the first start, which trouble() reports as no trouble.
  std::shared_ptr<Trouble> trouble_;
  std::unique_ptr<SoundThread> slot_;
};

}  // namespace

// Averages the first two channels of each frame into one sample; further channels are skipped and
// an incomplete last frame is dropped. With two channels, {100, 300, -5, -6, 7} gives {200, -5}:
// -11 / 2 rounds toward zero. Raising channels to at least 2 keeps the i + 1 read in bounds.
std::vector<int16_t> to_i16(std::span<const int16_t> interleaved, size_t channels) {
  channels = std::max<size_t>(channels, 2);
  std::vector<int16_t> out;
  out.reserve(interleaved.size() / channels);
  for (size_t i = 0; i + channels <= interleaved.size(); i += channels)
    out.push_back(int16_t((int32_t(interleaved[i]) + int32_t(interleaved[i + 1])) / 2));
  return out;
}

SoundBackend default_backend() { return varoplatform::sound::pulse_backend(); }

varo::Result<std::unique_ptr<SoundThread>> start_microphone_recording(SoundSink sink, SoundBackend backend) {
  // A probe first, so a computer without a microphone says so at once and keeps no thread.
  auto probe = [&]() -> varo::Status {
    // This connection is local to the probe and closes when it returns; the thread opens its own.
    // The probe borrows backend, so it must run before backend is moved into the thread's
    // callback.
    auto system = backend();
    if (!system) return std::move(system).error();
    auto device = (*system)->default_device(Flow::microphone);
    if (!device) return std::move(device).error();
    return varo::ok();
  }();
  if (!probe) return varo::Error(probe.error().text());
  return start_thread("varopane-microphone", "cannot record the microphone",
                      [backend = std::move(backend), sink = std::move(sink)](std::stop_token stop) {
                        return record_microphone(backend, sink, stop);
                      });
}

// No thread or device is opened here; that waits for start().
std::unique_ptr<Speaker> new_speaker(SoundBackend backend) { return std::make_unique<DeviceSpeaker>(std::move(backend)); }

}  // namespace varopane::client::sound
