// The session's picture path: the pipeline thread that builds one stream per request, the
// video sender that hands the encoder's frames to the link, and the once-a-second supervisor.
#include <cmath>

#include <fmt/core.h>

#include "base/log.h"
#include "host/picture/duplication.h"
#include "host/session/session.h"
#include "host/desktop/toplevel.h"
#include "link/net/addr.h"
#include "protocol/video_frame.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";

// Converting a double outside the int64 range is undefined in C++, so the ends are pinned first.
// The bound 9.2e18 lies just under 2^63 (about 9.223e18), and NaN, which fails both comparisons,
// is turned into 0 beforehand.
int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// What run_stream tells run_pipeline. `running` becomes the outcome ok, `not_wanted` and `failed`
// both become failed, and `superseded` reports no outcome: the request's flags are put back and
// the loop goes round again.
enum class RunResult { running, not_wanted, failed, superseded };

constexpr uint32_t kRebuild = 257;  // stream and rebuild

// The output of a display capture. While `held` is set (the capture keeps trying in the
// background and the test pattern feeds the encoder) no picture is passed on; the first one
// that comes tells that the display is back, and a stream of it is asked for once.
PictureOutput capture_output(PictureSink sink, std::shared_ptr<std::atomic<bool>> held,
                             std::weak_ptr<HostSession> session, uint32_t display_id) {
  // The sink and the `asked` flag sit behind shared pointers so that copies of the returned
  // callback share one sink and ask for one rebuild between them.
  auto shared = std::make_shared<PictureSink>(std::move(sink));
  auto asked = std::make_shared<std::atomic<bool>>(false);
  return [shared, held, session, asked, display_id](Picture p) {
    if (!held->load()) return shared->send(std::move(p));
    // exchange returns the earlier value, so the first held picture gets past this line and the
    // later ones are dropped here.
    if (asked->exchange(true)) return;
    // A weak pointer, because the session owns the stream, the stream owns the capture, and the
    // capture holds this callback. A shared one would close that ring and keep the session alive.
    auto s = session.lock();
    if (!s || s->ended.load()) return;
    VARO_INFO(kTarget, "session: display {} is back; its stream takes the test pattern's place", display_id);
    s->stream_switch.request(kRebuild);
  };
}

// Two signs of failure: a texture was refused outright, or 121 pictures went in and none came out.
// With 120 fed and none produced the encoder still gets the benefit of the doubt. An encoder that
// reads memory is not judged here.
bool fails_on_textures(const EncoderThread& encoder) {
  auto& f = encoder.figures();
  return encoder.takes_textures() && (f.texture_refused.load() || (f.fed.load() >= 121 && f.produced.load() == 0));
}

// An encoder whose own device (a GPU encoder's) stopped working while it streamed.
bool encoder_failed(const EncoderThread& encoder) { return encoder.figures().device_failed.load(); }

// An empty handle counts as not lost, so a stream that goes through memory does not set off
// rebuilds for a device it does not have.
bool device_lost(const SharedDeviceHandle& device) {
  return device && device->device && !device->device->removed_reason();
}

// The encoder thread with the session's frame sink; an HDR encoder that cannot start gives way
// to an SDR one (`hdr` then reads false).
varo::Result<EncoderThreadHandle> start_encoder(HostSession& s, std::shared_ptr<std::atomic<uint64_t>> cell,
                                                SharedDeviceHandle device, EncoderSettings settings, bool& hdr) {
  // Each frame is tagged with the number the cell holds at the moment the frame comes out. That
  // lets a reused encoder move to a new stream by one store into the cell, with the sink left as
  // it is.
  auto frames = s.frame_queue;
  auto sink = [frames, cell](EncodedFrame f) mutable { frames.try_send({cell->load(), std::move(f)}); };
  settings.hdr = hdr;
  // The device and the sink are passed as copies here, since the SDR attempt below may need them
  // again; that last attempt can move them.
  auto started = capture::start_encoder_thread(s.neighbours.encoders, settings, device, sink);
  if (started || !hdr) return started;
  VARO_WARN(kTarget, "encoder: no HDR ({}); SDR instead", started.error().text());
  hdr = false;
  settings.hdr = false;
  return capture::start_encoder_thread(s.neighbours.encoders, settings, std::move(device), std::move(sink));
}

// The client's choices a kept encoder was made for.
bool kept_fits(const KeptEncoder& kept, const SessionState& st) {
  // A missing viewport is compared as 0 by 0, which matches how the plain integers in KeptEncoder
  // can be compared.
  int64_t vw = st.viewport ? st.viewport->width : 0;
  int64_t vh = st.viewport ? st.viewport->height : 0;
  return kept.data_saver == st.data_saver && kept.hdr_wanted == st.hdr_wanted && kept.viewport_width == vw &&
         kept.viewport_height == vh && kept.scale_request == st.scale_request &&
         kept.client_frame_rate == st.client_frame_rate;
}

// An encoder may serve a build when it runs on the same device with the same shape and a
// frame rate within 5 %, and its pictures on the graphics card work.
bool reusable(const EncoderThreadHandle& encoder, const SharedDeviceHandle& device, const EncoderSettings& have,
              const SharedDeviceHandle& want_device, const EncoderSettings& want) {
  // The handles must be equal, and two empty ones are: an encoder that reads memory can serve
  // another build that goes through memory.
  if (!encoder || device != want_device) return false;
  // The bitrate is left out of the comparison because run_stream sets it on a reused encoder; what
  // is compared here is not changed on a running one.
  if (have.width != want.width || have.height != want.height || have.hdr != want.hdr ||
      have.software != want.software || have.rate_control != want.rate_control || have.speed != want.speed)
    return false;
  // The rates are unsigned, so the smaller is subtracted from the larger, and the 5 % test stays
  // in whole numbers. From 60 to 57 fps: 3 * 20 = 60, not above 60, reusable. From 60 to 56: 4 *
  // 20 = 80, too far.
  uint64_t f = want.frame_rate, g = have.frame_rate;
  uint64_t diff = f > g ? f - g : g - f;
  return diff * 20 <= std::max(f, g) && !fails_on_textures(*encoder) && !encoder_failed(*encoder);
}

// Letting go of the stream that ran and of a put-aside encoder: blocks until their threads end.
void let_go(std::optional<RunningStream> running, std::optional<KeptEncoder> kept) {
  running.reset();
  kept.reset();
}

// Moves the stream out under the lock and leaves its end to the caller, because ending it waits
// for threads. The explicit reset matters: a std::optional that was moved from still holds a
// value.
std::optional<RunningStream> take_running(HostSession& s) {
  std::lock_guard lk(s.mu);
  auto out = std::move(s.state.running_stream);
  s.state.running_stream.reset();
  return out;
}

// The same hand-over as take_running, but under kept_mu, which guards the put-aside encoder.
std::optional<KeptEncoder> take_kept(HostSession& s) {
  std::lock_guard lk(s.kept_mu);
  auto out = std::move(s.kept_encoder);
  s.kept_encoder.reset();
  return out;
}

// Builds the stream for one request (see the header); runs on the pipeline thread only.
RunResult run_stream(const std::shared_ptr<HostSession>& session, uint64_t generation, bool rebuild) {
  // The build goes in a fixed order: settings, device, encoder, picture source, then the swap into
  // the session's state and the retiring of the old stream. Starting and stopping threads happens
  // without s.mu, which is taken for short reads and for the swap, so the session's other users
  // are not blocked for the length of a build.
  auto& s = *session;
  const auto& options = s.options();

  // What is wanted: the client's choices of this build.
  HostDisplay display;
  std::optional<varoproto::Viewport> viewport;
  bool wanted = false, data_saver = false, hdr_wanted = false, fell_back = false, memory_forced = false;
  std::optional<double> scale;
  std::optional<uint32_t> client_rate;
  std::optional<varoproto::Region> region;
  {
    // One snapshot under one lock, so a change by the client halfway through cannot mix two sets
    // of choices in this build. The same copies are stored later with an encoder that is put
    // aside.
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    display = st.display;
    viewport = st.viewport;
    wanted = st.live();
    data_saver = st.data_saver;
    scale = st.scale_request;
    hdr_wanted = st.hdr_wanted;
    client_rate = st.client_frame_rate;
    if (options.source == CaptureSource::display) region = st.region;
    fell_back = st.fell_back_to_pattern;
  }
  // Nothing can be built without a viewport, and nothing should be when the video is not wanted or
  // the session has ended. Both the running and the put-aside encoder are let go, and the result
  // is `failed` only if a stream was wanted.
  if (!viewport || !wanted || s.ended.load()) {
    let_go(take_running(s), take_kept(s));
    return wanted ? RunResult::failed : RunResult::not_wanted;
  }

  // Settings.
  auto t = s.clock().now();
  auto since = [&s](varo::Clock::time_point from) { return toplevel::elapsed_ms(from, s.clock().now()); };
  // HDR needs the client's wish and no data saver, and then either an HDR display or the test
  // pattern as the configured source.
  bool hdr = hdr_wanted && !data_saver && (options.source == CaptureSource::test_pattern || display.hdr);
  note_switch_stage(s, SwitchStage::displays, since(t), true);
  uint32_t fps = effective_frame_rate(s, display, data_saver);
  auto size = stream_size(options, viewport->width, viewport->height, display, data_saver, region, scale);
  {
    std::lock_guard lk(s.mu);
    // This has to come before the bitrate is read into the settings below, as it sets the state's
    // bitrate from the size and frame rate just worked out.
    apply_build_bitrate(s.state, uint64_t(size.width), uint64_t(size.height), fps, data_saver);
  }
  EncoderSettings settings;
  settings.speed = options.encoder_speed ? options.encoder_speed : std::optional<uint32_t>(50);
  settings.width = uint32_t(size.width);
  settings.height = uint32_t(size.height);
  settings.frame_rate = fps;
  {
    std::lock_guard lk(s.mu);
    // The state keeps the bitrate as int64 and the encoder takes uint32. Clamping prevents
    // wrap-around, and a bitrate of 0 or less becomes 1.
    settings.bitrate = uint32_t(std::clamp<int64_t>(s.state.bitrate, 1, std::numeric_limits<uint32_t>::max()));
  }
  settings.software = options.software_encoder;
  settings.hdr = hdr;
  settings.rate_control = options.rate_control;

  // Device: only for a real display, with frames on the graphics card allowed.
  t = s.clock().now();
  // Stays empty when frames are to go through memory. Failing to get a device is therefore no
  // error, just the slower path.
  SharedDeviceHandle device;
  auto* graphics = s.neighbours.graphics.get();
  {
    std::lock_guard lk(s.mu);
    memory_forced = s.state.memory_frames_forced;
  }
  if (graphics && options.source == CaptureSource::display && display.id != 0 && !options.memory_frames &&
      !options.software_encoder && !memory_forced) {
    auto got = gpu::shared_device(s.encoder_devices, *graphics, {display.adapter_index, display.adapter_name}, false);
    if (!got) {
      VARO_DEBUG(kTarget, "session: no shared device: {}", got.error().text());
    } else {
      device = *got;
      std::lock_guard lk(s.memory_mu);
      for (auto& luid : s.memory_adapters)
        if (luid == device->luid) device.reset();
    }
  }

  note_switch_stage(s, SwitchStage::gpu, since(t));

  // Encoder: the running one, the put-aside one, or a new one.
  t = s.clock().now();
  EncoderThreadHandle encoder;
  std::shared_ptr<std::atomic<uint64_t>> cell;
  uint32_t encoder_rate = fps;
  bool reused = false;
  {
    std::lock_guard lk(s.mu);
    if (auto& r = s.state.running_stream; r && reusable(r->encoder, r->device, r->settings, device, settings)) {
      encoder = r->encoder;
      cell = r->number_cell;
      encoder_rate = r->settings.frame_rate;
      reused = true;
    }
  }
  if (!reused) {
    std::lock_guard lk(s.kept_mu);
    // The running stream's encoder was shared by copying its handle; this one is moved out and the
    // slot emptied, so it no longer counts as put aside.
    if (auto& k = s.kept_encoder; k && reusable(k->encoder, k->device, k->settings, device, settings)) {
      encoder = std::move(k->encoder);
      cell = std::move(k->number_cell);
      encoder_rate = k->settings.frame_rate;
      s.kept_encoder.reset();
      reused = true;
    }
  }
  if (reused) {
    encoder->set_bitrate(settings.bitrate);
  } else {
    // The cell reads 0 until the stream is put in place, so frames that come out of a new encoder
    // before then do not carry this stream's number.
    cell = std::make_shared<std::atomic<uint64_t>>(0);
    auto started = start_encoder(s, cell, device, settings, hdr);
    if (!started) {
      // The first attempt runs beside the old stream, so the picture goes on meanwhile. If it
      // fails and there is an encoder to give up, both old ones are stopped and the start is tried
      // once more, at the price of a gap in the picture.
      auto kept = take_kept(s);
      auto running = take_running(s);
      if (kept || running) {
        VARO_INFO(kTarget, "session: no second encoder beside the one that runs ({}); stopping that one first",
                  started.error().text());
        let_go(std::move(running), std::move(kept));
        // The failed attempt may have turned `hdr` off. start_encoder got its own copy of the
        // settings, so settings.hdr still holds the wish, and the second attempt tries HDR again.
        hdr = settings.hdr;
        started = start_encoder(s, cell, device, settings, hdr);
      }
      if (!started) {
        VARO_ERROR(kTarget, "encoder: {}", started.error().text());
        let_go(take_running(s), std::nullopt);
        return RunResult::failed;
      }
    }
    encoder = *started;
    // Records what the encoder really does. If HDR was wished for and SDR came out, a later build
    // that wishes for HDR sees a mismatch in `reusable` and tries a new encoder.
    settings.hdr = hdr;
    if (device && !encoder->takes_textures()) {
      // This adapter's encoder reads memory: so will every later stream on it.
      std::lock_guard lk(s.memory_mu);
      s.memory_adapters.push_back(device->luid);
      // From here on this counts as a stream without a device: the capture is given an empty
      // encoder_device, and the same empty handle is recorded with the stream.
      device.reset();
    }
  }
  note_switch_stage(s, SwitchStage::encoder, since(t));
  // Leaving here is cheap: the new encoder goes with its local handle, and the old stream, unless
  // it had to be stopped to make room above, is still in place.
  if (s.stream_switch.superseded(generation)) return RunResult::superseded;

  // Picture source. A capture of the same display stops before the new one starts.
  std::optional<RunningStream> old;
  // The gate of the new source's sink. It is shared with the running stream and set to true at the
  // swap below, after the stream's number is in the cell.
  auto open = std::make_shared<std::atomic<bool>>(false);
  std::optional<CaptureThread> old_retrying;
  if (options.source == CaptureSource::display) {
    std::lock_guard lk(s.mu);
    // A stream showing the test pattern has display_id 0, so it does not match here. If a capture
    // is still trying for this display behind it, the next branch finds that by retrying_display.
    if (auto& r = s.state.running_stream; r && r->display_id != 0 && r->display_id == display.id) {
      old = std::move(r);
      s.state.running_stream.reset();
    } else if (r && r->retrying && r->retrying_display == display.id) {
      // The capture that kept trying for this display while the pattern stood in.
      old_retrying = std::move(r->retrying);
      r->retrying.reset();
    }
  }
  t = s.clock().now();
  // Stops the capture but not the encoder, which may be the one reused for this build. Both stops
  // happen outside s.mu because they wait for threads.
  if (old) old->stop_source();
  old_retrying.reset();
  note_switch_stage(s, SwitchStage::old_capture, since(t), true);

  t = s.clock().now();
  std::optional<CaptureThread> source, retrying;
  auto held = std::make_shared<std::atomic<bool>>(false);
  // This word is told to the client and also decides later steps: the region, the display_id and
  // the fell_back_to_pattern mark all depend on whether it reads "display".
  const char* source_word = "test-pattern";
  if (options.source == CaptureSource::display) {
    if (!s.neighbours.display_capture) {
      VARO_WARN(kTarget, "session: display {} capture failed: no display capture here; using the test pattern",
                display.id);
    } else {
      // The capture's own device comes from capture_devices, apart from the encoder's. If there is
      // none, the handle stays empty and the capture is started all the same.
      SharedDeviceHandle own;
      if (graphics)
        if (auto got = gpu::shared_device(s.capture_devices, *graphics, {display.adapter_index, display.adapter_name},
                                          true))
          own = *got;
      CaptureStart start;
      start.displays = s.neighbours.display_capture;
      start.clock = s.neighbours.clock;
      start.display = {display.id, display.adapter_name, display.adapter_index, display.output_index};
      start.region = region;
      start.output = capture_output(PictureSink(open, s.key_frame_request, encoder), held, session, display.id);
      // These callbacks hold the encoder by shared handle, so it outlives the capture that calls
      // them.
      start.encoder_free_in = [encoder] { return encoder->free_in(); };
      start.encoder_on_free = [encoder](const void* owner, std::function<void()> hook) {
        encoder->set_on_free(owner, std::move(hook));
      };
      std::weak_ptr<HostSession> weak = session;
      // Tells a starting capture that its result is no longer needed: the session is gone or
      // ended, or a newer request came in. The weak pointer keeps the callback from holding the
      // session.
      start.superseded = [weak, generation] {
        auto held = weak.lock();
        return !held || held->ended.load() || held->stream_switch.superseded(generation);
      };
      start.encoder_device = device;
      start.shared_device = std::move(own);
      start.width = settings.width;
      start.height = settings.height;
      start.frame_rate = fps;
      start.hdr = hdr;
      // Trying in the background is allowed once per fall-back. If the previous stream had already
      // fallen back to the pattern, a failure now ends in the pattern with nothing trying behind
      // it, which prevents a loop of rebuilds.
      start.keep_trying = display.id != 0 && !fell_back;
      auto started = capture::start_capture_thread(std::move(start));
      if (started && !started->retrying) {
        source.emplace(std::move(started->thread));
        source_word = "display";
      } else if (s.stream_switch.superseded(generation)) {
        // If the old stream of this display was taken out above, it ends with this return, and the
        // session has no stream until the request that was put back is served.
        return RunResult::superseded;
      } else {
        VARO_WARN(kTarget, "session: display {} capture failed: {}; using the test pattern", display.id,
                  started ? started->retrying->text() : started.error().text());
        // A capture that keeps trying in the background is held with the stream, its pictures
        // not passed on: the pattern is the encoder's one source until a rebuild.
        if (started) {
          held->store(true);
          retrying.emplace(std::move(started->thread));
        }
      }
    }
  }
  // Reached with no source when the pattern was chosen, when there is no display capture, or when
  // the capture failed. The pattern has the encoder's size and rate, so from here on `source` is
  // set whatever happened.
  if (!source)
    source.emplace(capture::start_pattern_thread(settings.width, settings.height, fps, hdr,
                                                 PictureSink(open, s.key_frame_request, encoder)));
  note_switch_stage(s, SwitchStage::capture, since(t));
  note_switch_stage(s, SwitchStage::device, source->device_ms());
  note_switch_stage(s, SwitchStage::duplication, source->duplication_ms());

  // A reused encoder is fed by one source only from here on.
  if (reused) {
    std::optional<RunningStream> same;
    {
      std::lock_guard lk(s.mu);
      // This finds the case where the running stream's encoder was reused for another display or
      // for the pattern. The stream is taken out and its source stopped. If `old` was already
      // taken above, the state holds no stream and nothing matches, so `old` is not overwritten.
      if (auto& r = s.state.running_stream; r && r->encoder == encoder) {
        same = std::move(r);
        s.state.running_stream.reset();
      }
    }
    if (same) {
      t = s.clock().now();
      same->stop_source();
      old = std::move(same);
      note_switch_stage(s, SwitchStage::old_capture, since(t), true);
    }
  }

  // Putting the stream in place.
  std::optional<varoproto::StreamDescription> told;
  {
    // A unique_lock, because the paths below must let go of s.mu while threads are being stopped.
    std::unique_lock lk(s.mu);
    auto& st = s.state;
    // The wish is checked again, since the client can pause or the session can end while devices
    // and threads were starting.
    if (!st.live() || s.ended.load()) {
      auto taken = std::move(st.running_stream);
      st.running_stream.reset();
      lk.unlock();
      if (retrying) retrying.reset();
      source.reset();
      let_go(std::move(taken), std::nullopt);
      return RunResult::not_wanted;
    }
    st.generations += 1;
    uint64_t number = st.generations;
    st.stream_number = number;
    // Frames of the old stream that are still queued carry the earlier number and are dropped by
    // send_video. After a step from 7 to 8, a queued frame tagged 7 no longer matches
    // stream_number.
    cell->store(number);
    varoproto::StreamDescription d;
    d.codec = "hevc";
    d.width = settings.width;
    d.height = settings.height;
    d.fps = fps;
    d.bitrate = st.bitrate;
    d.source = source_word;
    // The desktop's size is told in scaled units, not pixels: 3840 pixels at a scale of 1.5 are
    // told as 2560.
    d.desktopWidth = double(display.width()) / display.scale;
    d.desktopHeight = double(display.height()) / display.scale;
    d.generation = int64_t(number);
    if (std::string_view(source_word) == "display") d.region = region;
    d.hdr = hdr;
    st.description = d;
    // Read at the start of the next build, where it decides whether a failing capture may keep
    // trying.
    st.fell_back_to_pattern = options.source == CaptureSource::display && std::string_view(source_word) != "display";
    if (st.running_stream) {
      if (old) {
        // Two old streams cannot both be running; the earlier one is already stopped.
        auto extra = std::move(st.running_stream);
        lk.unlock();
        extra.reset();
        lk.lock();
      } else {
        old = std::move(st.running_stream);
      }
      st.running_stream.reset();
    }
    RunningStream running;
    running.source = std::move(source);
    running.retrying = std::move(retrying);
    // The next build for this display looks for this id to stop the background capture before it
    // starts its own.
    running.retrying_display = running.retrying ? display.id : 0;
    running.encoder = encoder;
    running.device = device;
    running.key_request = s.key_frame_request;
    running.open = open;
    running.number_cell = cell;
    running.number = number;
    running.display_id = std::string_view(source_word) == "display" ? display.id : 0;
    running.settings = settings;
    // Keeps the rate the encoder was made for, not this build's. Otherwise small steps would add
    // up: 60 to 58 is within 5 %, and so is 58 to 56, but 56 is too far from 60 and must get a new
    // encoder.
    running.settings.frame_rate = encoder_rate;
    running.settings.hdr = hdr;
    auto area = captured_area(display, region);
    running.left = area.left;
    running.top = area.top;
    running.right = area.right;
    running.bottom = area.bottom;
    running.scale = area.scale;
    if (running.source && running.source->cells()) running.source->cells()->region_changed.store(true);
    st.running_stream = std::move(running);
    st.resend_pointer_shape = true;
    // Together with the key frame request below, this makes send_video hold back the new stream's
    // frames until a key frame comes, as a decoder cannot start on a frame that builds on earlier
    // ones.
    st.awaiting_key_frame = true;
    // Opened after the number, the description and the stream are in place, and still under s.mu,
    // so send_video cannot see a half-made swap.
    open->store(true);
    s.key_frame_request->store(true);
    {
      // switch_mu is taken inside s.mu here. Code that needs both must keep this order, or the two
      // can deadlock.
      std::lock_guard sl(s.switch_mu);
      if (s.switch_timing.started) s.switch_timing.first_frame = s.clock().now();
    }
    // A copy is kept so that the message goes out after s.mu is released. It is sent for a rebuild
    // alone; otherwise the description just stays in the state.
    if (rebuild) told = d;
  }
  if (told) send_control(s, varoproto::ControlMessage::make<varoproto::Kind::Stream>(*told));
  s.builds.fetch_add(1);
  VARO_INFO(kTarget, "session: streaming {}{} (display {} {}) at {}x{} px, {} fps, {} kbps, encoder {}{}{}",
            source_word, hdr ? " in HDR" : "", display.id, display.friendly_name, settings.width, settings.height,
            fps, settings.bitrate / 1000, encoder->name(), encoder->hardware() ? "" : " (software)",
            reused ? " (kept)" : "");

  // Retiring the old stream: its encoder is put aside when it ran on another device.
  if (old) {
    t = s.clock().now();
    // For a stream of the same display, or one whose encoder was reused, the source was stopped
    // before and this is a second call. For another display's stream it is the first, which let
    // its picture run until the new one was in place.
    old->stop_source();
    note_switch_stage(s, SwitchStage::old_capture, since(t), true);
    t = s.clock().now();
    // Putting the encoder aside pays off when the picture moves between two graphics cards: going
    // back finds it ready. One on the same device is not kept, and neither is one that has failed.
    if (old->encoder && old->encoder != encoder && old->device != device && !fails_on_textures(*old->encoder) &&
        !encoder_failed(*old->encoder)) {
      KeptEncoder kept;
      // These are the choices of the build just made, not of the old stream. run_pipeline compares
      // them with the current ones, so the encoder is kept as long as the client changes nothing.
      kept.scale_request = scale;
      kept.client_frame_rate = client_rate;
      kept.viewport_width = viewport->width;
      kept.viewport_height = viewport->height;
      kept.data_saver = data_saver;
      kept.hdr_wanted = hdr_wanted;
      kept.encoder = std::move(old->encoder);
      kept.device = std::move(old->device);
      kept.number_cell = std::move(old->number_cell);
      kept.settings = old->settings;
      // There is one slot. The encoder pushed out of it is ended after kept_mu is released,
      // because ending it waits for its thread.
      std::optional<KeptEncoder> displaced;
      {
        std::lock_guard lk(s.kept_mu);
        displaced = std::move(s.kept_encoder);
        s.kept_encoder = std::move(kept);
      }
      displaced.reset();
    }
    // If the encoder was reused or put aside, this drops at most a handle to it and it runs on;
    // otherwise its thread ends here.
    old.reset();
    note_switch_stage(s, SwitchStage::old_encoder, since(t), true);
  }
  return RunResult::running;
}

}  // namespace

// Called under s.mu when the link refuses a frame; returns whether the bitrate changed. Refusals
// less than half a second apart count as one event: 10,000 kbps falls to 7,000, and another
// refusal 0.2 s later just moves last_refusal, which also puts off the next raise.
bool cut_bitrate(SessionState& st, double now) {
  int64_t old = st.bitrate;
  if (now - st.last_refusal > 0.5) {
    // The lower limit is the floor, unless the client asked for less or the ceiling is lower: with
    // a floor of 2,000 kbps and a client bitrate of 1,000, the cut may go down to 1,000. The
    // client's unsigned number is capped before the cast so that it cannot turn negative.
    int64_t lower = st.floor;
    if (st.client_bitrate)
      lower = std::min({st.floor, int64_t(std::min<uint64_t>(*st.client_bitrate, INT64_MAX)), st.ceiling});
    st.bitrate = std::max(saturate(double(old) * 0.7), lower);
  }
  st.last_refusal = now;
  return st.bitrate != old;
}

// Climbs back toward the target after more than 3 s without a refusal, at most once a second.
// Steps of 8 % take five raises from 7,000 to 10,000 kbps.
bool raise_bitrate(SessionState& st, double now) {
  if (st.bitrate >= st.target || now - st.last_refusal <= 3.0 || now - st.last_raise < 1.0) return false;
  // The added 1 keeps very small bitrates moving: 10 * 1.08 is cut to 10, and would stay there
  // without it.
  st.bitrate = std::min(saturate(double(st.bitrate) * 1.08) + 1, st.target);
  st.last_raise = now;
  return true;
}

// The pipeline thread's loop. For each request it first checks the put-aside encoder, then builds
// the stream if asked, sends the display list if asked, restarts the injector and reports the
// outcome. When wait_request gives nothing, it ends what still runs.
void run_pipeline(const std::shared_ptr<HostSession>& session) {
  auto& s = *session;
  for (;;) {
    auto taken = s.stream_switch.wait_request();
    if (!taken) break;
    std::optional<KeptEncoder> gone;
    // Holds just the five fields that kept_fits reads. Copying them lets s.mu go before kept_mu is
    // taken, so the two are not held together.
    SessionState choices;
    {
      std::lock_guard lk(s.mu);
      choices.data_saver = s.state.data_saver;
      choices.hdr_wanted = s.state.hdr_wanted;
      choices.viewport = s.state.viewport;
      choices.scale_request = s.state.scale_request;
      choices.client_frame_rate = s.state.client_frame_rate;
    }
    {
      std::lock_guard kl(s.kept_mu);
      if (s.kept_encoder && (device_lost(s.kept_encoder->device) || !kept_fits(*s.kept_encoder, choices) ||
                             (s.kept_encoder->encoder && (fails_on_textures(*s.kept_encoder->encoder) ||
                                                          encoder_failed(*s.kept_encoder->encoder))))) {
        gone = std::move(s.kept_encoder);
        s.kept_encoder.reset();
      }
    }
    if (gone) {
      VARO_INFO(kTarget,
                "session: the encoder put aside is let go (the client's choices changed, or its graphics card's "
                "device is gone)");
      gone.reset();
    }
    std::optional<StreamOutcome> outcome;
    if (taken->flags.stream) {
      if (s.rebuilding.exchange(true)) VARO_ERROR(kTarget, "session: two rebuilds of the stream at once");
      auto r = run_stream(session, taken->generation, taken->flags.rebuild);
      s.rebuilding.store(false);
      // The flags go back so that what this request asked for, the display list included, is not
      // lost. finish is not called for this generation.
      if (r == RunResult::superseded) {
        s.stream_switch.put_back(taken->flags);
        continue;
      }
      // `outcome` stays empty for a request that did not ask for a stream, so finish can tell that
      // apart from a failed build.
      outcome = r == RunResult::running ? StreamOutcome::ok : StreamOutcome::failed;
      if (r != RunResult::running) {
        // No stream of the display came of it: nothing to report.
        std::lock_guard lk(s.switch_mu);
        s.switch_timing.started.reset();
      }
    }
    if (taken->flags.display) send_display_list(s, true);
    // Skipped when a newer request waits, since its own round comes to this line again.
    if (!s.stream_switch.superseded(taken->generation)) s.injector->restart_after_switch();
    s.stream_switch.finish(taken->generation, outcome);
  }
  std::optional<RunningStream> running;
  {
    std::lock_guard lk(s.mu);
    running = std::move(s.state.running_stream);
    s.state.running_stream.reset();
  }
  std::optional<KeptEncoder> kept;
  {
    std::lock_guard lk(s.kept_mu);
    kept = std::move(s.kept_encoder);
    s.kept_encoder.reset();
  }
  running.reset();
  kept.reset();
  s.stream_switch.close();
}

// Takes frames from the encoder's queue, packs them and hands them to the link, until the queue
// closes. The session is passed by value so that the coroutine keeps it alive while suspended.
varo::awaitable<void> send_video(std::shared_ptr<HostSession> session,
                                 varo::Channel<std::pair<uint64_t, EncodedFrame>> frames) {
  auto& s = *session;
  uint32_t frame_number = 0;
  for (;;) {
    auto next = frames.receive();
    auto item = co_await std::move(next);
    if (!item) co_return;
    auto& [generation, frame] = *item;
    bool passes = false;
    {
      std::lock_guard lk(s.mu);
      // The number must be the current stream's, and the first frame after a swap must be a key
      // frame. Check and clearing happen under one lock, so a swap cannot slip in between.
      passes = generation == s.state.stream_number && (!s.state.awaiting_key_frame || frame.key_frame);
      if (passes) s.state.awaiting_key_frame = false;
    }
    if (!passes) {
      // Asking again for each dropped frame is harmless: it sets a flag that is already set.
      s.key_frame_request->store(true);
      continue;
    }
    varoproto::VideoFrame vf;
    vf.number = frame_number;
    vf.time = frame.time_us;
    vf.width = uint16_t(frame.width);
    vf.height = uint16_t(frame.height);
    vf.key = frame.key_frame;
    vf.parameter_sets.reserve(frame.parameter_sets.size());
    for (auto& p : frame.parameter_sets) vf.parameter_sets.emplace_back(p.begin(), p.end());
    vf.data = std::move(frame.data);
    frame.parameter_sets.clear();
    auto packed = vf.encode();
    // Frees the unpacked picture before sending, so that just the packed bytes are held.
    vf = {};
    // Counted before the frame is known to be sent, so one that cannot be packed or is refused
    // leaves a gap in the numbers. Frames dropped above use up none.
    ++frame_number;
    if (!packed) continue;  // more parameter sets than the layout holds: no encoder makes them
    auto sent = s.link->send_frame(*packed, frame.key_frame);
    if (sent == varolink::FrameSend::Refused) {
      s.key_frame_request->store(true);
      std::lock_guard lk(s.mu);
      auto& st = s.state;
      st.figures.refused += 1;
      int64_t old = st.bitrate;
      cut_bitrate(st, seconds_now(s));
      if (st.running_stream) {
        if (auto& src = st.running_stream->source; src && src->cells()) src->cells()->region_changed.store(true);
        // The encoder is touched only when the cut changed something; a second refusal within half
        // a second gets here with the same bitrate.
        if (st.bitrate != old) {
          st.running_stream->encoder->set_bitrate(uint32_t(std::clamp<int64_t>(st.bitrate, 1, UINT32_MAX)));
          VARO_INFO(kTarget, "session: send dropped (frame {}); keyframe requested, bitrate cut to {} kbps",
                    frame_number - 1, st.bitrate / 1000);
        }
      }
      continue;
    }
    if (frame.key_frame)
      if (auto report = take_switch_report(s)) VARO_INFO(kTarget, "{}", switch_report(*report, s.clock().now()));
    // Read from MonoClock and not from the session's clock, to compare with encoded_at. A stamp
    // later than now counts as 0 ms instead of a negative time.
    auto now = MonoClock::now();
    double send_ms = frame.encoded_at > now ? 0.0
                                            : std::chrono::duration<double, std::milli>(now - frame.encoded_at).count();
    std::lock_guard lk(s.mu);
    auto& f = s.state.figures;
    f.bytes_sent += packed->size();
    // Repeats count toward the bytes but not toward the frames or the times, so the measured fps
    // and the averages describe new pictures.
    if (frame.repeat) {
      f.repeats_sent += 1;
      continue;
    }
    f.frames_sent += 1;
    f.encode_total_ms += frame.encode_ms;
    // The order is a contract with supervise_tick, which prints these seven by position as grab,
    // scale, copy, queue, input, encode and send.
    double parts[7] = {frame.grab_ms, frame.scale_ms, frame.copy_ms, frame.queue_ms, frame.input_ms, frame.encode_ms,
                       send_ms};
    double total = 0;
    for (int i = 0; i < 7; ++i) {
      f.host_ms[size_t(i)] += parts[i];
      total += parts[i];
    }
    if (!std::isnan(total)) f.worst_total_ms = std::max(f.worst_total_ms, total);
  }
}

namespace {

// Put away: a desktop client paused the video and watches small display pictures instead.
// While it is, the client counts as active. True when put away now.
bool check_put_away(HostSession& s) {
  bool now_away;
  {
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    now_away = st.video_paused && st.desktop_client && st.previews.has_value();
    if (now_away != st.put_away) {
      st.put_away = now_away;
      if (now_away)
        VARO_INFO(kTarget,
                  "session: put away by the client (video paused, small pictures instead); not ended for idleness "
                  "meanwhile");
      else
        VARO_INFO(kTarget, "session: no longer put away; idleness counts from now");
    }
  }
  // Called on each tick while put away, so the idle time starts from the last such tick once the
  // client comes back.
  if (now_away) s.note_activity();
  return now_away;
}

// Lost devices and pictures on the graphics card that do not work: the put-aside encoder is let
// go, the running stream is rebuilt (through memory from then on, when the card failed).
void check_devices(HostSession& s) {
  bool kept_lost;
  {
    std::lock_guard lk(s.kept_mu);
    kept_lost = s.kept_encoder && (device_lost(s.kept_encoder->device) ||
                                   (s.kept_encoder->encoder && encoder_failed(*s.kept_encoder->encoder)));
  }
  // A request with no flags builds nothing. It wakes run_pipeline, which checks the put-aside
  // encoder before anything else and ends it on its own thread, so this tick does not wait.
  if (kept_lost) s.stream_switch.request(0);
  bool gpu_failed = false, lost = false;
  // The name is copied because the encoder may be gone once s.mu is released.
  std::string broken;  // the running encoder, when its own device failed
  {
    std::lock_guard lk(s.mu);
    if (auto& r = s.state.running_stream) {
      auto* cells = r->source ? r->source->cells().get() : nullptr;
      gpu_failed = (r->encoder && fails_on_textures(*r->encoder)) || (cells && cells->gpu_failed.load());
      lost = device_lost(r->device);
      if (r->encoder && encoder_failed(*r->encoder)) broken = r->encoder->name();
    }
  }
  // With a request already pending the tick does nothing, which avoids a second rebuild and the
  // same warning each second.
  if ((!gpu_failed && !lost && broken.empty()) || s.stream_switch.pending()) return;
  // The search leaves a device that failed out, so the rebuilt stream gets the next encoder.
  if (!broken.empty()) {
    VARO_WARN(kTarget, "session: the encoder {} stopped working; starting the stream again on the next one", broken);
    s.stream_switch.request(kRebuild);
    return;
  }
  // A removed device makes every picture on it fail too: that is the device's loss, and the
  // stream starts again on a new device rather than going through memory for good.
  if (lost) {
    VARO_WARN(kTarget, "session: the graphics card's device was lost; starting the stream again");
  } else {
    VARO_WARN(kTarget, "session: frames on the graphics card do not work here after all; they go through memory from "
                       "now on");
    std::lock_guard lk(s.mu);
    // Set before the rebuild is requested, because run_stream reads it when it chooses the device.
    // In the other order the pipeline could build on the graphics card again.
    s.state.memory_frames_forced = true;
  }
  s.stream_switch.request(kRebuild);
}

// The capture's figures of the last `el` seconds, or nothing when it had none to tell.
std::string screen_part(const CaptureStats& c, double el) {
  // Indexed by position in c.outcomes, so the labels must match its order and length.
  static constexpr const char* kLabels[] = {"at once", "at turn", "newer", "kept", "again", "stale"};
  bool any = c.changes || c.repeats;
  for (auto& o : c.outcomes) any = any || o.count;
  if (!any) return {};
  std::string out = fmt::format(" | screen: {:.0f} changes/s", c.changes / el);
  if (c.repeats) out += fmt::format(", {:.0f} repeats/s", c.repeats / el);
  out += "; frames:";
  for (size_t i = 0; i < c.outcomes.size(); ++i)
    if (c.outcomes[i].count)
      out += fmt::format(" {} {} ({:.1f})", c.outcomes[i].count, kLabels[i], c.outcomes[i].total_ms / c.outcomes[i].count);
  if (c.waits) out += fmt::format("; waits {} late {:.1f} (latest {:.1f})", c.waits, c.late_total_ms / c.waits, c.late_max_ms);
  return out;
}

}  // namespace

// Works out the figures since the last tick, starts them again from zero, lets the bitrate rise,
// then reports to the client and the log. Reading and zeroing share one lock, so no frame counted
// by send_video falls between two reports.
void supervise_tick(HostSession& s, double el) {
  // Every rate below divides by `el`, and the first tick comes with nearly no time passed.
  el = std::max(el, 0.001);
  std::string text;
  varoproto::StatsReport stats;
  {
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    if (!st.description) return;
    auto& f = st.figures;
    double fps = f.frames_sent / el;
    // Bytes to kilobits per second: 1,250,000 bytes in one second are 10,000 kbps.
    double kbps = double(f.bytes_sent) * 8 / 1000 / el;
    f.measured_fps = fps;
    f.measured_kbps = kbps;
    std::optional<double> encode;
    if (f.frames_sent) encode = f.encode_total_ms / f.frames_sent;
    std::string host;
    if (f.frames_sent) {
      double m[7], total = 0;
      // Stores each stage's average and adds it to the total in one go. The slowest figure beside
      // it is one frame's own sum, not an average.
      for (int i = 0; i < 7; ++i) total += m[i] = f.host_ms[size_t(i)] / f.frames_sent;
      host = fmt::format(
          " | host ms: grab {:.1f}, scale {:.1f}, copy {:.1f}, queue {:.1f}, input {:.1f}, encode {:.1f}, send {:.1f} "
          "= {:.1f} (slowest {:.1f})",
          m[0], m[1], m[2], m[3], m[4], m[5], m[6], total, f.worst_total_ms);
    }
    f.host_ms = {};
    f.worst_total_ms = 0;
    std::string screen;
    if (st.running_stream && st.running_stream->source)
      screen = screen_part(capture::take_stats(*st.running_stream->source), el);
    uint64_t dropped = f.refused;
    uint32_t repeats = f.repeats_sent;
    f.repeats_sent = 0;
    f.frames_sent = 0;
    f.bytes_sent = 0;
    f.refused = 0;
    f.encode_total_ms = 0;
    if (raise_bitrate(st, seconds_now(s))) {
      st.description->bitrate = st.bitrate;
      if (st.running_stream)
        st.running_stream->encoder->set_bitrate(uint32_t(std::clamp<int64_t>(st.bitrate, 1, UINT32_MAX)));
    }
    auto link = s.link->figures();
    text = fmt::format("stats: {}x{} {}, {:.1f} fps, {:.0f} kbps, encode {:.1f} ms, dropped {}, rtt {} ms via {}",
                       st.description->width, st.description->height, st.description->source, fps, kbps,
                       encode.value_or(0.0), dropped, link.rtt_ms, varolink::to_string(link.path));
    if (repeats) text += fmt::format(", {} repeats of a still picture", repeats);
    if (st.preview_bytes) text += fmt::format(", previews {:.0f} kbps", double(st.preview_bytes) * 8 / 1000 / el);
    st.preview_bytes = 0;
    text += host;
    text += screen;
    if (st.client_figures)
      text += fmt::format(" | client: {:.1f} fps, decode {:.1f} ms, frame age {:.1f} ms",
                          st.client_figures->fps.value_or(0), st.client_figures->codecMs.value_or(0),
                          st.client_figures->frameAgeMs.value_or(0));
    stats.fps = fps;
    stats.kbps = kbps;
    stats.framesDropped = int64_t(dropped);
    stats.codecMs = encode;
  }
  // Sent and logged after s.mu is released, from values copied under it.
  send_control(s, varoproto::ControlMessage(stats));
  VARO_INFO(kTarget, "{}", text);
}

varo::awaitable<void> supervise_stream(std::shared_ptr<HostSession> session) {
  auto& s = *session;
  auto& clock = s.clock();
  auto last = clock.now();
  // Equal to `last`, so the first tick comes at once and not after a second.
  auto due = last;
  for (;;) {
    auto wait = clock.sleep_until(due);
    co_await std::move(wait);
    // Counted from the previous due time, not from the wake-up, so lateness does not add up: woken
    // at 1.02 s, the next tick is still due at 2 s. After a long stall the missed ticks follow one
    // another quickly.
    due += std::chrono::seconds(1);
    auto now = clock.now();
    if (!check_put_away(s)) {
      // Idleness: the client sent nothing for the privacy settings' limit.
      uint32_t idle_minutes = 0;
      {
        std::lock_guard lk(s.neighbours.privacy->settings_mu);
        idle_minutes = s.neighbours.privacy->idle_minutes;
      }
      // 0 minutes means no limit.
      if (idle_minutes) {
        int64_t idle_s = 0;
        {
          std::lock_guard lk(s.activity_mu);
          // Activity can be noted after `now` was read; the idle time then stays 0 instead of
          // going negative.
          if (now > s.last_activity)
            idle_s = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_activity).count();
        }
        // With a limit of 15 minutes the session ends at the first tick that finds 900 whole
        // seconds of silence. One that has already ended gets no second goodbye.
        if (idle_s >= int64_t(idle_minutes) * 60 && !s.ended.load()) {
          VARO_INFO(kTarget, "session: no input for {} minute(s): ending it", idle_minutes);
          send_bye(s, fmt::format("no input for {} minute{}", idle_minutes, idle_minutes == 1 ? "" : "s"));
          co_return;
        }
      }
    }
    check_devices(s);
    double el = std::chrono::duration<double>(now - last).count();
    if (el < 0) el = 0;
    last = now;
    supervise_tick(s, el);
  }
}

}  // namespace varopane::host::session
