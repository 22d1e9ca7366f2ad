// The worker threads of a stream and what they share with their owner: the encoder thread's
// handle, the picture source's handle (capture or test pattern), the hand-off of pictures with
// key-frame marking and the count of pictures in flight, and the capture's pacing arithmetic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "host/picture/encoder.h"
#include "host/picture/picture.h"
#include "host/picture/worker.h"
#include "protocol/records.h"

namespace varopane::host {

// The owner's handle to one encoder thread, shared by the stream, a kept encoder and every
// sink. The last holder's drop sends Stop and waits for the thread.
class EncoderThread {
 public:
  ~EncoderThread();
  EncoderThread(const EncoderThread&) = delete;
  EncoderThread& operator=(const EncoderThread&) = delete;

  const std::string& name() const { return name_; }
  bool hardware() const { return hardware_; }
  bool takes_textures() const { return takes_textures_; }
  const EncoderFigures& figures() const { return *figures_; }
  uint64_t in_flight() const { return in_flight_->load(); }
  // How long until the encoder is expected to take a new picture: nothing while it waits for
  // one, the rest of the last picture's time while it encodes, and a whole picture's time
  // more when a picture already waits for it.
  std::chrono::microseconds free_in() const;
  // What the encoder's thread calls as each picture's encode ends, for `owner` (the last one
  // set wins); an empty hook takes the owner's away, and once that returns it is not called.
  void set_on_free(const void* owner, std::function<void()> hook);

  void set_bitrate(uint32_t bitrate);
  // A direct hand-off without a sink (the encoder test tools).
  void send_picture(Picture picture, bool key_frame);

 private:
  friend class PictureSink;
  friend varo::Result<std::shared_ptr<EncoderThread>> start_encoder_thread_impl(
      std::shared_ptr<varoplatform::EncoderRegistry>, const EncoderSettings&, SharedDeviceHandle, FrameSink);
  EncoderThread() = default;

  std::optional<varo::Channel<EncoderInput>> input_;
  std::string name_;
  bool hardware_ = false;
  bool takes_textures_ = false;
  InFlight in_flight_;
  std::shared_ptr<EncoderFigures> figures_;
  varo::NamedThread thread_;
};
using EncoderThreadHandle = std::shared_ptr<EncoderThread>;

// How each picture came to be sent, in the order of the capture's status line.
enum class Outcome { at_once, at_turn, newer, kept, again, stale };

struct CaptureStats {
  struct Count {
    uint32_t count = 0;
    double total_ms = 0;
  };
  std::array<Count, 6> outcomes{};
  uint32_t waits = 0;
  double late_total_ms = 0;
  double late_max_ms = 0;
  uint32_t changes = 0;
  uint32_t repeats = 0;
};

struct PointerSeen {
  std::optional<Instant> at;
  bool visible = false;
};

// The owner's handle to one picture source thread; dropping it stops and joins the thread.
class CaptureThread {
 public:
  struct Cells {
    std::atomic<bool> stop{false};
    std::atomic<bool> region_changed{false};
    std::atomic<bool> gpu_failed{false};
    std::mutex region_mu;
    std::optional<varoproto::Region> region;
    std::mutex stats_mu;
    CaptureStats stats;
    std::mutex pointer_mu;
    PointerSeen pointer;
  };

  CaptureThread(std::shared_ptr<Cells> cells, const char* source, varo::NamedThread thread, double device_ms,
                double duplication_ms);
  ~CaptureThread();
  CaptureThread(CaptureThread&&) = default;
  CaptureThread& operator=(CaptureThread&&) = default;
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  const char* source() const { return source_; }
  bool running() const { return thread_.joinable(); }
  double device_ms() const { return device_ms_; }
  double duplication_ms() const { return duplication_ms_; }
  const std::shared_ptr<Cells>& cells() const { return cells_; }

 private:
  std::shared_ptr<Cells> cells_;
  const char* source_;
  varo::NamedThread thread_;
  double device_ms_ = 0;
  double duplication_ms_ = 0;
};

// What a picture source hands its pictures to.
class PictureSink {
 public:
  PictureSink(std::shared_ptr<std::atomic<bool>> open, std::shared_ptr<std::atomic<bool>> key_request,
              EncoderThreadHandle encoder)
      : open_(std::move(open)), key_request_(std::move(key_request)), encoder_(std::move(encoder)) {}
  PictureSink(PictureSink&&) = default;
  PictureSink& operator=(PictureSink&&) = default;

  void send(Picture picture);
  // Whether pictures reach the encoder yet (the stream opens its sink once it is in place).
  bool is_open() const { return open_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
  std::shared_ptr<std::atomic<bool>> key_request_;
  EncoderThreadHandle encoder_;
  bool key_pending_ = true;
};

// A credit bucket that grants pictures at a little over the frame rate and holds at most two.
// Times are durations since the capture loop started.
class FramePacer {
 public:
  using Duration = std::chrono::duration<double>;  // seconds
  explicit FramePacer(uint32_t fps);
  void observe(Duration now);
  void sent(Duration now);
  std::optional<Duration> wait(Duration now, bool pending, bool fresh, bool region_changed) const;
  Duration align(Duration due) const;

  double rate() const { return rate_; }
  double credit() const { return credit_; }

 private:
  double mean() const;
  double rate_;
  double credit_ = 2.0;
  Duration base_{0};
  std::array<double, 8> samples_{};
  uint64_t count_ = 0;
  size_t next_slot_ = 0;
  std::optional<Duration> last_change_;
  uint32_t fps_;
  bool low_rate_;
};

namespace capture {

// Starts "varopane-encoder" and waits for its answer.
varo::Result<EncoderThreadHandle> start_encoder_thread(std::shared_ptr<varoplatform::EncoderRegistry> registry,
                                                       const EncoderSettings& settings, SharedDeviceHandle device,
                                                       FrameSink output);
// Starts "varopane-pattern". When no thread can be started the handle has none: the stream
// runs without pictures until the next build.
CaptureThread start_pattern_thread(uint32_t width, uint32_t height, uint32_t frame_rate, bool hdr,
                                   PictureSink sink);

PointerSeen pointer_area(const CaptureThread& handle);
CaptureStats take_stats(const CaptureThread& handle);
void set_region(const CaptureThread& handle, std::optional<varoproto::Region> region);

// The starter's size check: "encoder size WxH must be even and at least 64".
varo::Status check_encoder_size(uint32_t width, uint32_t height);

}  // namespace capture
}  // namespace varopane::host