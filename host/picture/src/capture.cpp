// Starting and stopping the worker threads of a stream, the hand-off of pictures to the
// encoder, the cells a source shares with the session, and the capture's pacing.
#include "host/picture/capture.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "host/picture/pattern.h"

namespace varopane::host {

// Stop goes in before the channel closes, since nothing can be sent afterwards, and the join then
// waits for the thread to end. The failed starts in start_encoder_thread_impl rely on this order
// too.
EncoderThread::~EncoderThread() {
  if (input_) {
    input_->try_send(input::Stop{});
    // Nothing more gets in; whatever is still queued behind Stop is dropped with the channel.
    input_->close();
  }
  thread_.join();
}

// Estimates the time until the encoder can take another picture, taking the current encode to last
// as long as the previous one. With a last encode of 8000 us and a picture begun 3000 us ago, 5000
// us are left; a count in flight above zero adds one more encode, 13000 us in all, however high
// the count is. An overdue encode counts as 0, not as negative time.
std::chrono::microseconds EncoderThread::free_in() const {
  int64_t last = figures_->last_encode_us.load();
  int64_t since = figures_->busy_since_us.load();
  int64_t left = 0;
  if (since) {
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now().time_since_epoch()).count();
    left = std::max<int64_t>(since + last - now, 0);
  }
  if (in_flight_->load() > 0) left += last;
  return std::chrono::microseconds(left);
}

void EncoderThread::set_on_free(const void* owner, std::function<void()> hook) {
  std::lock_guard lk(figures_->free_mu);
  if (hook) {
    figures_->on_free = std::move(hook);
    figures_->on_free_owner = owner;
  } else if (figures_->on_free_owner == owner) {
    // Only the owner that set the current hook can clear it, so a capture that goes away late
    // leaves its successor's hook in place.
    figures_->on_free = nullptr;
    figures_->on_free_owner = nullptr;
  }
}

void EncoderThread::set_bitrate(uint32_t bitrate) { input_->try_send(input::Bitrate{bitrate}); }

void EncoderThread::send_picture(Picture picture, bool key_frame) {
  // Counted before the send, so a picture in the channel is already in the count that free_in
  // reads; a refused send takes it back.
  in_flight_->fetch_add(1);
  if (!input_->try_send(input::Picture{std::move(picture), key_frame})) in_flight_->fetch_sub(1);
}

void PictureSink::send(Picture picture) {
  if (!open_->load()) return;
  // The exchange stands first so that it runs even when key_pending_ is set. The other way round,
  // the short circuit would leave the request standing and the next picture would be a second key
  // frame.
  bool key = key_request_->exchange(false) || key_pending_;
  key_pending_ = false;
  encoder_->in_flight_->fetch_add(1);
  if (!encoder_->input_->try_send(input::Picture{std::move(picture), key})) encoder_->in_flight_->fetch_sub(1);
}

CaptureThread::CaptureThread(std::shared_ptr<Cells> cells, const char* source, varo::NamedThread thread, double device_ms,
                             double duplication_ms)
    : cells_(std::move(cells)), source_(source), thread_(std::move(thread)), device_ms_(device_ms),
      duplication_ms_(duplication_ms) {}

CaptureThread::~CaptureThread() {
  // Must come before the join, which waits for a body that watches this flag.
  if (cells_) cells_->stop = true;
  thread_.join();
}

varo::Result<EncoderThreadHandle> start_encoder_thread_impl(std::shared_ptr<varoplatform::EncoderRegistry> registry,
                                                            const EncoderSettings& settings, SharedDeviceHandle device,
                                                            FrameSink output) {
  if (auto s = capture::check_encoder_size(settings.width, settings.height); !s) return std::move(s).error();
  varo::Channel<EncoderInput> input;
  varo::Channel<varo::Result<EncoderReady>> answer(1);
  auto in_flight = std::make_shared<std::atomic<uint64_t>>(0);
  auto figures = std::make_shared<EncoderFigures>();

  EncoderStart start{std::move(registry), settings, std::move(device), input, answer, figures, in_flight,
                     std::move(output)};
  // std::function needs a copyable callable, so the start record sits behind a shared pointer. The
  // body moves the record out, so it can run only once.
  auto thread = start_thread("varopane-encoder", [start = std::make_shared<EncoderStart>(std::move(start))] {
    encoder::thread_main(std::move(*start));
  });
  if (!thread) return std::move(thread).error().context("could not start the encoder thread");

  // The handle owns the thread before the wait for its answer, so both error returns below stop
  // and join it through the destructor.
  std::shared_ptr<EncoderThread> handle(new EncoderThread());
  handle->input_ = input;
  handle->in_flight_ = in_flight;
  handle->figures_ = figures;
  handle->thread_ = std::move(*thread);
  auto ready = answer.receive_blocking();
  if (!ready) return varo::fail("the encoder thread ended early");
  if (!*ready) return std::move(*ready).error();
  handle->name_ = (*ready)->name;
  handle->hardware_ = (*ready)->hardware;
  handle->takes_textures_ = (*ready)->takes_textures;
  return handle;
}

namespace capture {

varo::Status check_encoder_size(uint32_t width, uint32_t height) {
  // Both formats share one chroma pair among 2x2 pixels, hence even sides: 64x64 passes, 65x64 and
  // 62x64 fail.
  if (width % 2 || height % 2 || width < 64 || height < 64)
    return varo::fail("encoder size " + std::to_string(width) + "x" + std::to_string(height) +
                      " must be even and at least 64");
  return varo::ok();
}

varo::Result<EncoderThreadHandle> start_encoder_thread(std::shared_ptr<varoplatform::EncoderRegistry> registry,
                                                       const EncoderSettings& settings, SharedDeviceHandle device,
                                                       FrameSink output) {
  return start_encoder_thread_impl(std::move(registry), settings, std::move(device), std::move(output));
}

CaptureThread start_pattern_thread(uint32_t width, uint32_t height, uint32_t frame_rate, bool hdr, PictureSink sink) {
  auto cells = std::make_shared<CaptureThread::Cells>();
  auto body = std::make_shared<pattern::PatternStart>(pattern::PatternStart{cells, std::move(sink), width, height,
                                                                            frame_rate, hdr});
  auto thread = start_thread("varopane-pattern", [body] { pattern::thread_main(std::move(*body)); });
  if (!thread) {
    VARO_ERROR("varopane::host::capture", "capture: a thread for the test pattern: {}", thread.error().text());
    // The caller gets a handle without a running thread rather than an error; the log line alone
    // tells of the failure.
    return CaptureThread(cells, "test-pattern", varo::NamedThread(), 0, 0);
  }
  return CaptureThread(cells, "test-pattern", std::move(*thread), 0, 0);
}

PointerSeen pointer_area(const CaptureThread& handle) {
  std::lock_guard lk(handle.cells()->pointer_mu);
  return handle.cells()->pointer;
}

// Copies and resets under one lock, so no figure added in between is lost. Each call gets what
// gathered since the last one, so two readers would split the figures between them.
CaptureStats take_stats(const CaptureThread& handle) {
  std::lock_guard lk(handle.cells()->stats_mu);
  CaptureStats s = handle.cells()->stats;
  handle.cells()->stats = CaptureStats{};
  return s;
}

void set_region(const CaptureThread& handle, std::optional<varoproto::Region> region) {
  {
    std::lock_guard lk(handle.cells()->region_mu);
    handle.cells()->region = region;
  }
  // Raised after the region is stored, so a thread that sees the flag finds the new region.
  handle.cells()->region_changed = true;
}

}  // namespace capture

FramePacer::FramePacer(uint32_t fps) : fps_(std::max(fps, 1u)), low_rate_(fps < 31) {
  // Slightly above the nominal rate: 30 fps gives 30.6 and 60 fps gives 66. A rate of 0 counts as
  // 1, which keeps the divisions by the rate valid.
  rate_ = fps_ * (fps_ <= 30 ? 1.02 : 1.1);
}

double FramePacer::mean() const {
  double sum = 0;
  for (double s : samples_) sum += s;
  // Divides by 8 whatever has been gathered, so callers check first that count_ has reached 8.
  return sum / 8;
}

void FramePacer::observe(Duration now) {
  if (last_change_) {
    samples_[next_slot_] = std::max(0.0, (now - *last_change_).count());
    next_slot_ = (next_slot_ + 1) % 8;
    count_ = std::min<uint64_t>(count_ + 1, 8);
  }
  last_change_ = now;
  double f = fps_;
  double rate = f * 1.02;
  // Above 30 fps the wider margin holds unless the screen changes clearly faster than the stream:
  // at 60 fps, a mean gap under about 13.9 ms lowers the rate from 66 to 61.2.
  if (fps_ >= 31 && !(count_ == 8 && 1.0 / f > 1.2 * mean())) rate = f * 1.1;
  if (rate != rate_) {
    // Credit earned so far is settled at the old rate before the new one applies; otherwise the
    // time since base_ would be counted at the wrong rate.
    credit_ = std::min(credit_ + rate_ * std::max(0.0, (now - base_).count()), 2.0);
    base_ = std::max(now, base_);
    rate_ = rate;
  }
}

void FramePacer::sent(Duration now) {
  // Each picture costs one credit, and idle time saves up two at most, so after a pause two
  // pictures can go out back to back before the pacing resumes.
  credit_ = std::min(credit_ + rate_ * std::max(0.0, (now - base_).count()), 2.0) - 1.0;
  base_ = now;
}

// None means there is nothing to send, and zero means send now. A picture is due once the credit
// reaches 1: at a rate of 66 with no credit, about 15.2 ms after base_.
std::optional<FramePacer::Duration> FramePacer::wait(Duration now, bool pending, bool fresh,
                                                     bool region_changed) const {
  Duration due = base_ + Duration(std::max(1.0 - credit_, 0.0) / rate_);
  if (pending) {
    if (!fresh && !region_changed && low_rate_) due = align(due);
    return std::max(due - now, Duration(0));
  }
  if (region_changed) return std::max(due - now, Duration(0));
  return std::nullopt;
}

// Holds a due picture back for a newer change when the screen changes faster than the stream. At
// 30 fps with changes every 16.7 ms, the last at 0 and the picture due at 10 ms, the limits are
// 32.7, 26.3 and 33.3 ms, so it waits until 26.3 ms at the latest. A change at 16.7 ms makes the
// time since the last change 0, and the picture goes at once.
FramePacer::Duration FramePacer::align(Duration due) const {
  if (!last_change_ || count_ < 8) return due;
  double m = mean();
  double interval = 1.0 / rate_;
  if (1.2 * m > interval) return due;
  double since = std::max(0.0, (due - *last_change_).count());
  if (0.25 * m > since) return due;
  double largest = std::max(0.0, *std::max_element(samples_.begin(), samples_.end()));
  Duration earliest = std::min({*last_change_ + Duration(interval), due + Duration(interval / 2),
                                *last_change_ + Duration(2 * largest)});
  return std::max(due, earliest);
}

}  // namespace varopane::host
