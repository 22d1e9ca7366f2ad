// `capture-test`: one display through the host's real capture and encoder threads for some
// seconds, written as raw HEVC Annex B, with the frames, bytes and capture-to-encoded delay.
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>

#include "host/picture/capture.h"
#include "host/system/command_options.h"
#include "host/desktop/displays.h"
#include "host/picture/duplication.h"
#include "host/run/tool_commands.h"
#include "protocol/hevc.h"

namespace varopane::host::tools {

// Records one display to a file by running the capture and encoder threads together, and reports
// how much came out and how late. capture_test picks the display, fits the picture size to it,
// starts the encoder and then the capture that feeds it. Encoded frames come back through
// write_captured_frame, which appends them to the file and adds to the shared Figures under their
// mutex. The waiting loop ends when the time is up or a failure is noted, and the capture is
// stopped before the figures are read.
EncodeSize capture_encode_size(int64_t display_width, int64_t display_height, uint32_t wanted_width) {
  double a = display_height != 0 ? double(display_width) / double(display_height) : 0;
  double w = std::max<double>(wanted_width, 64), h;
  if (a <= 0) {
    // Without a usable shape the height takes the upper bound and the width stays as asked; the
    // limits below then shrink both.
    h = 8192;
  } else if (w / 8192 > a) {
    // The asked width would make a narrow display taller than 8192, so the height is held there
    // and the width follows from the shape. With a shape of 0.1 and 1920 asked, this gives
    // 819.2x8192, which the next step halves and the rounding turns into 408x4096.
    h = 8192;
    w = a * 8192;
  } else {
    h = w / a;
  }
  double k = std::min(1.0, 4096.0 / std::max(w, h));
  // Both factors only shrink, and they scale the two sides alike, so the shape is kept. For a 16:9
  // display with 7680 asked, 7680x4320 first becomes 4096x2304, still over 9216000 pixels, and
  // then 4046x2276 after rounding.
  double l = std::min(1.0, std::sqrt(9'216'000.0 / (w * k * (h * k))));
  auto side = [](double v) {
    // Rounds down to an even number of at least 64. The range test comes first because casting a
    // negative, huge or NaN double to an integer is undefined.
    uint64_t n = v >= 0 && v < 1e9 ? uint64_t(v) : 0;
    return uint32_t(std::max<uint64_t>(n & ~uint64_t(1), 64));
  };
  return EncodeSize{side(w * k * l), side(h * k * l)};
}

namespace {

using namespace std::chrono_literals;

// Shared by the encoder's callback and the command; the callback's shared pointer keeps it alive
// as long as either needs it. The mutex guards the fields once the encoder runs.
struct Figures {
  std::mutex mu;
  std::ofstream file;
  uint32_t frames = 0;
  uint64_t bytes = 0;
  double delay_ms = 0;
  std::optional<varo::Error> failure;
};

void write_captured_frame(Figures& f, const EncodedFrame& frame, varo::Clock& clock) {
  std::vector<varo::Bytes> sets(frame.parameter_sets.begin(), frame.parameter_sets.end());
  auto annex_b = varoproto::hevc::to_annex_b(sets, frame.data);
  std::lock_guard lk(f.mu);
  // Only the first failure is kept, and nothing more is written or counted after it.
  if (f.failure) return;
  if (!annex_b) {
    f.failure = varo::Error("valid");
    return;
  }
  f.file.write(reinterpret_cast<const char*>(annex_b->data()), std::streamsize(annex_b->size()));
  // Flushing for each frame brings a write error out at the frame that met it, before that frame
  // is counted.
  f.file.flush();
  if (!f.file) {
    f.failure = system_reason(errno).context("can write");
    return;
  }
  f.frames += 1;
  f.bytes += annex_b->size();
  int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
  // Both times are made signed before the subtraction, so a frame stamped slightly ahead of the
  // clock gives a small negative delay and not a huge one.
  f.delay_ms += double(now_us - int64_t(frame.time_us)) / 1000.0;
}

}  // namespace

varo::Status capture_test(std::span<const std::string> args, const ToolPlatform& platform) {
  auto out_path = main::option_value(args, "--out");
  if (!out_path) return varo::fail("--out FILE is required");
  double seconds = 3;
  if (auto s = main::option_value(args, "--seconds")) {
    auto v = main::parse_f64(*s);
    if (!v) return std::move(v).error();
    seconds = *v;
  }
  auto width = main::u32_option(args, "--width");
  if (!width) return std::move(width).error();
  auto list = list_displays_of(platform);
  if (!list) return std::move(list).error();
  auto wanted = main::u32_option(args, "--display");
  if (!wanted) return std::move(wanted).error();
  const HostDisplay* display = nullptr;
  if (*wanted) {
    display = displays::find(*list, **wanted);
    if (!display) return varo::fail("no display " + std::to_string(**wanted));
  } else {
    // Must come before front(), which is undefined on an empty list.
    if (list->empty()) return varo::fail("no display");
    display = &list->front();
  }
  bool hdr = main::has_flag(args, "--hdr");
  EncodeSize size = capture_encode_size(display->width(), display->height(), width->value_or(1920));

  auto figures = std::make_shared<Figures>();
  figures->file.open(*out_path, std::ios::binary | std::ios::trunc);
  if (!figures->file) return system_reason(errno);
  RateControl rate_control = RateControl::ldvbr;
  // An unknown word leaves ldvbr in place and is not reported.
  if (auto rc = main::option_value(args, "--rate-control")) rate_control = parse_rate_control(*rc).value_or(rate_control);
  auto speed = main::u32_option(args, "--speed");
  if (!speed) return std::move(speed).error();

  EncoderSettings settings;
  settings.speed = *speed;
  settings.width = size.width;
  settings.height = size.height;
  settings.frame_rate = 60;
  settings.bitrate = 12'000'000;
  settings.hdr = hdr;
  settings.rate_control = rate_control;
  varo::Clock* clock = platform.clock;
  auto started = capture::start_encoder_thread(
      platform.encoders, settings, nullptr,
      [figures, clock](EncodedFrame f) { write_captured_frame(*figures, f, *clock); });
  if (!started) return std::move(started).error();
  EncoderThreadHandle encoder = std::move(*started);
  auto& print = out(platform);
  print << fmt::format("display {} ({}) {}x{} -> {}x{}, encoder {}\n", display->id, display->friendly_name,
                       display->width(), display->height(), size.width, size.height, encoder->name());
  print.flush();

  CaptureStart start;
  start.displays = platform.capture;
  start.clock = platform.clock;
  start.display = CaptureDisplay{display->id, display->adapter_name, display->adapter_index, display->output_index};
  start.output = capture::sink_output(PictureSink(std::make_shared<std::atomic<bool>>(true),
                                                  std::make_shared<std::atomic<bool>>(false), encoder));
  start.width = size.width;
  start.height = size.height;
  start.frame_rate = 60;
  start.hdr = hdr;
  auto capture = capture::start_capture_thread(std::move(start));
  if (!capture) return std::move(capture).error();

  auto began = platform.clock->now();
  while (std::chrono::duration<double>(platform.clock->now() - began).count() < seconds) {
    sleep_for(platform, 250ms);
    std::lock_guard lk(figures->mu);
    // The lock is taken after the sleep and released at the end of each round, so the callback can
    // write while this loop sleeps. A failure or the end of the time is noticed after a round of
    // about 250 ms.
    if (figures->failure) break;
  }
  { auto stop = std::move(*capture); }
  // The block above has already ended the capture, so no new pictures come in while the encoder
  // gets this time to deliver what it was given.
  sleep_for(platform, 300ms);
  {
    std::lock_guard lk(figures->mu);
    if (figures->failure) return *figures->failure;
    // Dividing by 1 when no frame came out gives an average of 0 and not NaN.
    double average = figures->delay_ms / double(figures->frames ? figures->frames : 1);
    print << fmt::format("{} frames, {} bytes, capture-to-encoded {:.1f} ms on average; wrote {}\n", figures->frames,
                         figures->bytes, average, *out_path);
  }
  // Done outside the block above, so the mutex is free for a callback that still runs while the
  // encoder ends.
  encoder.reset();
  return varo::ok();
}

varo::Status capture_test_command(std::span<const std::string> args) { return finish(capture_test(args, linux_platform())); }

}  // namespace varopane::host::tools
