// The capture thread: it opens a duplication of its display, runs the capture loop on it, and
// opens it again with growing pauses whenever it is lost, until its owner stops it.
#include "host/picture/duplication.h"

#include "host/system/desktop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "host/picture/worker.h"

namespace varopane::host {

using namespace std::chrono_literals;
using varoplatform::AcquireKind;
using Duration = varo::Clock::duration;

namespace {

constexpr const char* kTarget = "varopane::host::capture";

double ms_since(varo::Clock& clock, varo::Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(clock.now() - t).count();
}

FramePacer::Duration seconds(Duration d) { return std::chrono::duration_cast<FramePacer::Duration>(d); }
Duration ticks(FramePacer::Duration d) { return std::chrono::duration_cast<Duration>(d); }

// Every failed copy, failed conversion and picture left out counts; 45 in a row with pictures
// on the graphics card tell the owner to send pictures through memory instead.
void count_failure(DuplicationState& s) {
  ++s.failure_streak;
  if (s.failure_streak >= 45 && s.encoder_device && s.cells) s.cells->gpu_failed = true;
}

// Compares 64 rows spread over the image with those of the previous image.
bool same_rows_as_before(DuplicationState& s, const varoplatform::DesktopImage& img) {
  if (img.format != varoplatform::DesktopFormat::bgra8 || img.height < 64 || !img.data) {
    s.sample.clear();
    return false;
  }
  size_t row = size_t(img.width) * 4;
  s.spare_sample.resize(64 * row);
  for (uint64_t i = 0; i < 64; ++i) {
    uint64_t y = uint64_t(img.height) * (2 * i + 1) / 128;
    std::memcpy(s.spare_sample.data() + i * row, img.data + y * img.stride, row);
  }
  bool same = s.spare_sample == s.sample;
  std::swap(s.sample, s.spare_sample);
  return same;
}

bool young(const std::optional<Duration>& t, Duration now) { return t && now - *t <= 500ms; }

bool power_of_two(uint32_t n) { return n && !(n & (n - 1)); }

}  // namespace

namespace capture {

bool sleep_unless_stopped(varo::Clock& clock, Duration d, const std::atomic<bool>& stop) {
  if (stop) return false;
  boost::asio::io_context ctx;
  bool stopped = false;
  auto watch = [&stop]() -> varo::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stop.load()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto body = [&]() -> varo::awaitable<void> {
    auto won = co_await varo::race(clock.sleep_for(d), watch());
    stopped = won.index() == 1;
  };
  boost::asio::co_spawn(ctx, body(), boost::asio::detached);
  ctx.run();
  return !stopped;
}

Duration retry_delay(uint32_t attempt) {
  if (attempt >= 20) return 1s;
  return 100ms * (std::min<uint32_t>(attempt, 4) + 1);
}

varo::Result<DuplicationState> open_duplication(varoplatform::DisplayCapture& displays, varo::Clock& clock,
                                                const CaptureDisplay& display, uint32_t width, uint32_t height,
                                                uint32_t frame_rate, SharedDeviceHandle encoder_device,
                                                SharedDeviceHandle shared_device, bool hdr) {
  auto t0 = clock.now();
  // Desktop images arrive in memory, so the capture needs no device of its own.
  shared_device.reset();
  auto output = displays.find_output(display.adapter_index, display.output_index);
  if (!output) return std::move(output).error();
  DuplicationState s;
  s.times.device_ms = ms_since(clock, t0);
  if (encoder_device && !encoder_device->device->removed_reason())
    return varo::fail("the graphics card's device is gone");
  s.encoder_device = std::move(encoder_device);
  s.clock = &clock;
  s.width = width;
  s.height = height;
  s.frame_rate = std::max(frame_rate, 1u);
  s.hdr = hdr;

  auto t1 = clock.now();
  auto dup = displays.duplicate(*output, hdr);
  if (!dup)
    return std::move(dup).error().context(hdr ? "the display cannot be duplicated in HDR"
                                              : "the display cannot be duplicated");
  s.duplication = std::move(*dup);
  s.times.duplication_ms = ms_since(clock, t1);
  return s;
}

void run_duplication(DuplicationState& s, CaptureThread::Cells& cells, const PictureOutput& output) {
  if (!s.duplication) return;
  varo::Clock& clock = *s.clock;
  const auto start = clock.now();
  auto since = [&] { return clock.now() - start; };
  const bool low_rate = s.frame_rate <= 30;

  bool pending = false;
  bool stale = false;
  // The pending image's turn without the alignment to desktop changes.
  std::optional<Duration> plain_due;
  std::optional<varo::Clock::time_point> pending_present;
  std::optional<Duration> confirm_deadline;
  std::optional<varo::Clock::time_point> confirm_present;
  // A due picture held back for a busy encoder, until then.
  std::optional<Duration> held_until;
  FramePacer pacer(s.frame_rate);
  // The encoder ends this loop's wait as it gets free, until the loop (and its duplication) ends.
  if (s.encoder_on_free) s.encoder_on_free(&s, [d = s.duplication.get()] { d->wake(); });
  struct Unhook {
    DuplicationState& s;
    ~Unhook() {
      if (s.encoder_on_free) s.encoder_on_free(&s, nullptr);
    }
  } unhook{s};

  for (;;) {
    if (cells.stop) return;
    Duration now = since();
    auto paced = pacer.wait(seconds(now), pending, false, cells.region_changed);
    std::optional<Duration> due;
    Duration wait = 16ms;
    if (paced) {
      wait = ticks(*paced);
      if (pending && wait >= 1ms) due = std::chrono::floor<std::chrono::milliseconds>(now + wait);
    }
    if (!pending && confirm_deadline) wait = std::min(wait, std::max(*confirm_deadline - now, Duration(0)));
    // A held picture's turn has come (the pacer says "now"): it waits for the encoder, which
    // ends the wait as it gets free, and asks it again every millisecond (a duplication that
    // cannot be woken), so that one done before its estimate gets the picture at once; the
    // thread sleeps meanwhile rather than asking in a spin. So does a picture due again with
    // no new image (a region change), whose turn the pacer always says is now.
    if (held_until) wait = std::clamp(*held_until - now, Duration(0), Duration(1ms));

    desktop::follow_input_desktop();
    // Rounded up, so that a due time less than a millisecond away is not waited for in a spin.
    auto got = s.duplication->acquire_next_frame(std::chrono::ceil<std::chrono::milliseconds>(wait));
    if (!got) {
      VARO_WARN(kTarget, "capture: {}", got.error().text());
      return;
    }
    if (got->kind == AcquireKind::access_lost) return;

    bool fresh = false;
    bool pending_before = pending;
    if (got->kind == AcquireKind::timeout) {
      // A wait the encoder's wake ended before its turn is no wait for the turn: the loop waits
      // again for the rest.
      if (due && since() >= *due) {
        double late = std::max(std::chrono::duration<double, std::milli>(since() - *due).count(), 0.0);
        std::lock_guard lk(cells.stats_mu);
        ++cells.stats.waits;
        cells.stats.late_total_ms += late;
        cells.stats.late_max_ms = std::max(cells.stats.late_max_ms, late);
      }
    } else {
      const auto& f = got->frame;
      if (f.pointer_visible && s.cells) {
        bool was_empty, changed;
        {
          std::lock_guard lk(s.cells->pointer_mu);
          was_empty = !s.cells->pointer.at;
          changed = s.cells->pointer.visible != *f.pointer_visible;
          s.cells->pointer.at = clock.now();
          s.cells->pointer.visible = *f.pointer_visible;
        }
        if (was_empty || changed)
          VARO_DEBUG(kTarget, "capture: the duplication {} the pointer apart",
                     *f.pointer_visible ? "draws" : "does not draw");
      }
      if (f.image) {
        const auto& img = *f.image;
        bool identical = low_rate && same_rows_as_before(s, img);
        Duration n = since();
        if (!identical) {
          s.changed_times[s.changed_next] = n;
          s.changed_next = (s.changed_next + 1) % 8;
        } else {
          s.identical_times[s.identical_next] = n;
          s.identical_next = (s.identical_next + 1) % 8;
          identical = young(s.changed_times[s.changed_next], n) && young(s.identical_times[s.identical_next], n);
        }
        auto copied = prepare_conversion(s, img.width, img.height, img.format);
        if (copied) copied = copy_desktop(s, img);
        if (!copied) {
          VARO_WARN(kTarget, "capture: could not copy the desktop: {}", copied.error().text());
          count_failure(s);
        } else if (identical) {
          {
            std::lock_guard lk(cells.stats_mu);
            ++cells.stats.repeats;
          }
          if (!pending && !confirm_deadline) {
            confirm_deadline = n + 50ms;
            confirm_present = f.presented_at;
          }
        } else {
          pending_present = f.presented_at;
          pacer.observe(seconds(n));
          {
            std::lock_guard lk(cells.stats_mu);
            ++cells.stats.changes;
          }
          stale = false;
          plain_due.reset();
          confirm_deadline.reset();
          pending = true;
          fresh = true;
        }
      }
      s.duplication->release_frame();
    }

    // Decide.
    if (!s.desktop_copy) continue;
    now = since();
    if (!pending && confirm_deadline && now >= *confirm_deadline) {
      pending = stale = true;
      plain_due.reset();
      pending_present = confirm_present;
      confirm_deadline.reset();
    }
    bool region_changed = cells.region_changed;
    auto left = pacer.wait(seconds(now), pending, fresh, region_changed);
    // Nothing is due: nothing is held for the encoder either, and the wait above is the pacer's.
    if (!left || left->count() > 0) held_until.reset();
    if (!left) continue;
    if (left->count() > 0) {
      // A new image's wait is never aligned; nothing moves its turn until it is sent or replaced.
      if (fresh) plain_due = now + ticks(*left);
      continue;
    }
    // An encoder still busy with the picture before would leave this one waiting in its queue,
    // growing older. It waits here instead, as the desktop copy that later changes replace, and
    // is converted just ahead of the encoder's turn: a slow encoder costs pictures skipped
    // here, never pictures that arrive late.
    if (s.encoder_free_in) {
      Duration lead = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double, std::milli>(s.last_convert_ms + 1.0));
      Duration free_in = std::chrono::duration_cast<Duration>(s.encoder_free_in());
      if (free_in > lead) {
        held_until = now + (free_in - lead);
        continue;
      }
    }
    held_until.reset();
    Outcome outcome;
    if (fresh)
      outcome = pending_before ? Outcome::newer : Outcome::at_once;
    else if (!pending)
      outcome = Outcome::again;
    else if (stale)
      outcome = Outcome::stale;
    else if (low_rate && plain_due && pacer.align(seconds(*plain_due)) > seconds(*plain_due))
      outcome = Outcome::kept;  // held past its plain turn for a change that did not come
    else
      outcome = Outcome::at_turn;

    // Convert.
    cells.region_changed = false;
    std::optional<varoproto::Region> region;
    {
      std::lock_guard lk(cells.region_mu);
      region = cells.region;
    }
    auto t = clock.now();
    auto converted = convert_copy(s, region);
    if (!converted) {
      VARO_WARN(kTarget, "capture: conversion failed: {}", converted.error().text());
      count_failure(s);
      pending = false;
      continue;
    }
    if (std::holds_alternative<PoolFull>(*converted)) {
      ++s.left_out;
      count_failure(s);
      if (power_of_two(s.left_out))
        VARO_WARN(kTarget, "capture: the encoder holds all {} frames it was given; {} left out so far", kPoolSize,
                  s.left_out);
      pending = false;
      continue;
    }
    auto& conv = std::get<Converted>(*converted);

    // Times and figures. Where the system does not say when an image was presented, its age
    // is unknown and counted as 0.
    int64_t age_us = 0;
    if (pending && pending_present)
      age_us = std::max<int64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - *pending_present).count(), 0);
    double total = ms_since(clock, t);
    s.last_convert_ms = total;
    Picture picture;
    picture.pixels = std::move(conv.pixels);
    picture.captured_at = clock.now();
    int64_t wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(clock.wall_now().time_since_epoch()).count();
    picture.time_us = uint64_t(std::max<int64_t>(wall_us - age_us, 0));
    picture.grab_ms = pending ? std::max(double(age_us) / 1000.0 - total, 0.0) : 0.0;
    picture.scale_ms = conv.scale_ms;
    picture.copy_ms = std::max(total - conv.scale_ms, 0.0);
    {
      std::lock_guard lk(cells.stats_mu);
      auto& c = cells.stats.outcomes[size_t(outcome)];
      ++c.count;
      c.total_ms += double(age_us) / 1000.0;
    }
    output(std::move(picture));
    s.failure_streak = 0;
    pacer.sent(seconds(since()));
    stale = false;
    plain_due.reset();
    confirm_deadline.reset();
    pending = false;
  }
}

void thread_main(CaptureStart start, varo::Channel<CaptureAnswer> answer) {
  varo::Clock& clock = start.clock ? *start.clock : varo::real_clock();
  auto& cells = *start.cells;
  const uint32_t id = start.display.id;
  bool answer_held = true;
  // A thread that ends unanswered closes the answer, so that its starter does not wait on.
  struct Closer {
    varo::Channel<CaptureAnswer>& ch;
    ~Closer() { ch.close(); }
  } closer{answer};
  auto give_answer = [&](CaptureAnswer a) {
    answer.try_send(std::move(a));
    answer.close();
    answer_held = false;
  };

  uint32_t attempt = 0;
  for (;;) {
    if (cells.stop) return;
    desktop::follow_input_desktop();
    auto state = open_duplication(*start.displays, clock, start.display, start.width, start.height, start.frame_rate,
                                  start.encoder_device, start.shared_device, start.hdr);
    if (state) {
      state->cells = start.cells;
      state->encoder_free_in = start.encoder_free_in;
      state->encoder_on_free = start.encoder_on_free;
      {
        std::lock_guard lk(cells.pointer_mu);
        cells.pointer.at.reset();
      }
      if (answer_held)
        give_answer(CaptureAnswer{state->times, false});
      else
        VARO_INFO(kTarget, "capture: display {} is back", id);
      auto t = clock.now();
      run_duplication(*state, cells, start.output);
      if (cells.stop) return;
      attempt = clock.now() - t >= 1s ? 0 : attempt + 1;
      state = varo::Result<DuplicationState>();
      sleep_unless_stopped(clock, retry_delay(attempt), cells.stop);
      continue;
    }
    varo::Error e = std::move(state).error();
    bool superseded = answer_held && start.superseded && start.superseded();
    std::optional<Duration> delay;
    if (attempt < 20 && (!answer_held || start.keep_trying) && !superseded) delay = retry_delay(attempt);
    if (answer_held && !delay) {
      give_answer(CaptureAnswer{superseded ? std::move(e).context("given up: not wanted any more") : std::move(e)});
      return;
    }
    // The starter learns that this thread retries in the background; it keeps the handle.
    if (answer_held) give_answer(CaptureAnswer{e, true});
    if (attempt % 10 == 0)
      VARO_WARN(kTarget, "capture: display {} is not available (attempt {}): {}", id, attempt + 1, e.text());
    sleep_unless_stopped(clock, delay.value_or(1s), cells.stop);
    ++attempt;
  }
}

PictureOutput sink_output(PictureSink sink) {
  auto shared = std::make_shared<PictureSink>(std::move(sink));
  return [shared](Picture p) { shared->send(std::move(p)); };
}

varo::Result<StartedCapture> start_capture_thread(CaptureStart start) {
  auto cells = std::make_shared<CaptureThread::Cells>();
  cells->region = start.region;
  start.cells = cells;
  varo::Channel<CaptureAnswer> answer(1);
  auto body = std::make_shared<CaptureStart>(std::move(start));
  auto thread = start_thread("varopane-capture", [body, answer]() mutable { thread_main(std::move(*body), answer); });
  if (!thread) return std::move(thread).error();
  auto got = answer.receive_blocking();
  if (!got) {
    thread->join(false);
    return varo::fail("the capture thread ended early");
  }
  if (!got->setup && !got->retrying) {
    thread->join(false);
    return std::move(got->setup).error();
  }
  SetupTimes times = got->setup ? *got->setup : SetupTimes{};
  StartedCapture started{CaptureThread(cells, "display", std::move(*thread), times.device_ms, times.duplication_ms),
                         std::nullopt};
  if (!got->setup) started.retrying = std::move(got->setup).error();
  return started;
}

}  // namespace capture
}  // namespace varopane::host