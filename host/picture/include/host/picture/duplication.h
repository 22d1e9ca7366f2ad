// The capture thread of a display: opening a duplication of the display, the capture loop that
// paces desktop images into pictures, and the copy and conversion of the newest desktop image
// into NV12 or P010 pictures of the stream's size, on the encoder's device or in memory.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"
#include "host/picture/capture.h"
#include "host/picture/gpu.h"
#include "host/picture/picture.h"
#include "platform/x11/display_capture.h"
#include "protocol/records.h"

namespace varo {
class RowWorkers;
}

namespace varopane::host {

// What the capture uses of a host display: its id for the logs, its adapter's name, and where
// the system finds it.
struct CaptureDisplay {
  uint32_t id = 0;
  std::string adapter_name;
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
};

// Where the capture loop hands its pictures: the stream's sink, or a tool's own.
using PictureOutput = std::function<void(Picture)>;

// The two set-up times of a duplication, in milliseconds.
struct SetupTimes {
  double device_ms = 0;
  double duplication_ms = 0;
};

// The conversion of desktop images of one size and format into pictures of the stream's size.
class Converter;

struct DesktopCopy {
  uint32_t width = 0;
  uint32_t height = 0;
  varoplatform::DesktopFormat format = varoplatform::DesktopFormat::bgra8;
  std::vector<uint8_t> bytes;  // packed rows
};

struct PoolEntry {
  std::shared_ptr<varoplatform::Texture> texture;
  long baseline = 1;  // holders while only the pool has it
};

// Everything a working duplication holds; the capture loop's fields start empty.
struct DuplicationState {
  DuplicationState();
  ~DuplicationState();
  DuplicationState(DuplicationState&&) noexcept;
  DuplicationState& operator=(DuplicationState&&) noexcept;
  DuplicationState(const DuplicationState&) = delete;
  DuplicationState& operator=(const DuplicationState&) = delete;

  std::unique_ptr<varoplatform::DesktopDuplication> duplication;
  SharedDeviceHandle encoder_device;  // present: pictures stay on the encoder's device
  std::shared_ptr<CaptureThread::Cells> cells;  // the thread's gpu_failed flag and pointer cell
  varo::Clock* clock = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 1;
  bool hdr = false;
  SetupTimes times;

  // Conversion.
  std::optional<DesktopCopy> desktop_copy;
  std::unique_ptr<varo::RowWorkers> copy_rows;  // share a large desktop's copy out
  std::unique_ptr<varo::RowWorkers> scale_rows;  // and a large scaled picture's rows
  std::unique_ptr<Converter> processor;
  std::vector<PoolEntry> pool;

  // The capture loop's own.
  std::function<std::chrono::microseconds()> encoder_free_in;  // from CaptureStart
  std::function<void(const void*, std::function<void()>)> encoder_on_free;  // from CaptureStart
  double last_convert_ms = 0;  // the last picture's conversion
  std::vector<uint8_t> sample;
  std::vector<uint8_t> spare_sample;
  std::array<std::optional<varo::Clock::duration>, 8> changed_times{};
  size_t changed_next = 0;
  std::array<std::optional<varo::Clock::duration>, 8> identical_times{};
  size_t identical_next = 0;
  uint32_t left_out = 0;
  uint32_t failure_streak = 0;
};

// What the capture thread is given.
struct CaptureStart {
  std::shared_ptr<varoplatform::DisplayCapture> displays;
  varo::Clock* clock = nullptr;  // the real clock when null
  CaptureDisplay display;
  std::optional<varoproto::Region> region;
  PictureOutput output;
  std::shared_ptr<CaptureThread::Cells> cells;
  // The stream is no longer wanted (the session's stream switch moved on, or the session is
  // gone); empty for a capture that serves no session.
  std::function<bool()> superseded;
  SharedDeviceHandle encoder_device;
  SharedDeviceHandle shared_device;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  bool hdr = false;
  bool keep_trying = false;
  // How long until the encoder takes a new picture; empty: pictures go as soon as they are due.
  std::function<std::chrono::microseconds()> encoder_free_in;
  // Sets what the encoder calls as each picture's encode ends (EncoderThread::set_on_free): the
  // capture's wake, so that a picture held for the encoder goes the moment it is free.
  std::function<void(const void*, std::function<void()>)> encoder_on_free;
};

// The first answer of a capture thread.
struct CaptureAnswer {
  // Set-up times on success; the error of the first set-up otherwise.
  varo::Result<SetupTimes> setup;
  // With keep_trying: the first set-up failed and the thread retries in the background.
  bool retrying = false;
};

namespace capture {

// A stream's picture sink as a capture output.
PictureOutput sink_output(PictureSink sink);

constexpr uint32_t kPoolSize = 8;

// Sleeps on the clock, ending early once stop is set. False when stopped.
bool sleep_unless_stopped(varo::Clock& clock, varo::Clock::duration d, const std::atomic<bool>& stop);

// The retry delay after `attempt` set-ups or short runs in a row.
varo::Clock::duration retry_delay(uint32_t attempt);

varo::Result<DuplicationState> open_duplication(varoplatform::DisplayCapture& displays, varo::Clock& clock,
                                                const CaptureDisplay& display, uint32_t width, uint32_t height,
                                                uint32_t frame_rate, SharedDeviceHandle encoder_device,
                                                SharedDeviceHandle shared_device, bool hdr);

// The body of "varopane-capture"; `answer` gets one answer unless the thread is stopped first.
void thread_main(CaptureStart start, varo::Channel<CaptureAnswer> answer);

// Runs until stop is set or the duplication fails.
void run_duplication(DuplicationState& state, CaptureThread::Cells& cells, const PictureOutput& output);

// Conversion. The pool-full answer: the encoder holds every pool texture.
struct PoolFull {};
struct Converted {
  Pixels pixels;
  double scale_ms = 0;
};
varo::Status prepare_conversion(DuplicationState& state, uint32_t width, uint32_t height,
                                varoplatform::DesktopFormat format);
varo::Status copy_desktop(DuplicationState& state, const varoplatform::DesktopImage& image);
varo::Result<std::variant<Converted, PoolFull>> convert_copy(DuplicationState& state,
                                                             const std::optional<varoproto::Region>& region);

// The part of a w x h image that a region covers: at least 2 pixels each way.
struct SourceRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const SourceRect&, const SourceRect&) = default;
};
SourceRect source_rect(uint32_t width, uint32_t height, const std::optional<varoproto::Region>& region);

// A started capture thread. With keep_trying a failed first set-up still gives the handle,
// with that failure in `retrying`: the thread goes on trying (and then captures) until the
// handle is dropped, which stops and joins it like any other.
struct StartedCapture {
  CaptureThread thread;
  std::optional<varo::Error> retrying;
};

// Starts "varopane-capture" and waits for its first answer.
varo::Result<StartedCapture> start_capture_thread(CaptureStart start);

}  // namespace capture
}  // namespace varopane::host