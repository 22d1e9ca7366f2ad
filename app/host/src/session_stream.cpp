// The session's picture path: the pipeline thread that builds one stream per request, the
// video sender that hands the encoder's frames to the link, and the once-a-second supervisor.
#include <cmath>

#include <fmt/core.h>

#include "base/log.h"
#include "host/duplication.h"
#include "host/session.h"
#include "varolink/addr.h"
#include "varoproto/video_frame.h"

namespace varopane::session {

namespace {

// Turns stream requests into numbered HEVC streams and fits their bitrate to what the link takes.
// run_pipeline serves one request at a time; run_stream stops the old source, reuses or starts an
// encoder, starts a new source and publishes the result in the session state. Frames carry their
// stream's number through frame_queue to send_video, which sends only the current stream's. A
// refused send cuts the bitrate and supervise_tick raises it again. s.mu guards the state,
// s.kept_mu the encoder put aside, and the two are not held together.
constexpr const char* kTarget = "varopane::session";

// Avoids an out-of-range cast, which C++ leaves undefined: NaN gives 0, and values from 9.2e18 up
// or -9.2e18 down become the type's limits. The bound sits just under 2^63, about 9.223e18.
int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// What run_stream reports to run_pipeline: superseded puts the request's flags back, while
// not_wanted and failed both finish the request as StreamOutcome::failed.
enum class RunResult { running, not_wanted, failed, superseded };

// The client's choices a kept encoder was made for.
bool kept_fits(const KeptEncoder& kept, const SessionState& st) {
  int64_t vw = st.viewport ? st.viewport->width : 0;
  int64_t vh = st.viewport ? st.viewport->height : 0;
  return kept.data_saver == st.data_saver && kept.hdr_wanted == st.hdr_wanted && kept.viewport_width == vw &&
         kept.viewport_height == vh && kept.scale_request == st.scale_request &&
         kept.client_frame_rate == st.client_frame_rate;
}

// True once an encoder that takes textures has refused one, or has been fed 121 times and produced
// nothing, about two seconds at 60 fps. A single produced frame keeps the second test false.
bool fails_on_textures(const EncoderThread& encoder) {
  auto& f = encoder.figures();
  return encoder.takes_textures() && (f.texture_refused.load() || (f.fed.load() >= 121 && f.produced.load() == 0));
}

// Builds the stream for one request: the pattern thread feeding a new (or kept) encoder
// whose frames go to the session's frame queue under the new stream number.
RunResult run_stream(const std::shared_ptr<HostSession>& session, uint64_t generation, bool rebuild) {
  // A rebuild asked for because the device or the encoder failed must not keep the encoder;
  // every other rebuild may put it aside for a later stream that fits it.
  bool rebuild_from_scratch = false;
  (void)rebuild;
  auto& s = *session;
  const auto& options = s.options();
  std::optional<RunningStream> old;
  HostDisplay display;
  bool data_saver = false, hdr_wanted = false;
  std::optional<varoproto::Viewport> viewport;
  std::optional<varoproto::Region> region;
  std::optional<double> scale;
  {
    std::lock_guard lk(s.mu);
    if (!s.state.live()) {
      old = std::move(s.state.running_stream);
      s.state.running_stream.reset();
    }
    display = s.state.display;
    data_saver = s.state.data_saver;
    hdr_wanted = s.state.hdr_wanted;
    viewport = s.state.viewport;
    region = s.state.region;
    scale = s.state.scale_request;
  }
  if (old) {
    old.reset();
    std::lock_guard lk(s.kept_mu);
    s.kept_encoder.reset();
    return RunResult::not_wanted;
  }

  uint32_t fps = effective_frame_rate(s, display, data_saver);
  int64_t vw = viewport ? viewport->width : display.width();
  int64_t vh = viewport ? viewport->height : display.height();
  auto size = stream_size(options, vw, vh, display, data_saver, region, scale);
  bool hdr = hdr_wanted && (options.source == CaptureSource::test_pattern || display.hdr);

  EncoderSettings settings;
  settings.width = uint32_t(size.width);
  settings.height = uint32_t(size.height);
  settings.frame_rate = fps;
  settings.software = options.software_encoder;
  settings.hdr = hdr;
  settings.rate_control = options.rate_control;
  settings.speed = options.encoder_speed ? options.encoder_speed : std::optional<uint32_t>(50);

  // Checked before the running stream is touched, so a request already overtaken by a newer one
  // leaves the picture going.
  if (s.stream_switch.superseded(generation)) return RunResult::superseded;

  // The stream that runs now goes first; its encoder is put aside for a later stream of the
  // same size and depth.
  {
    // Takes the stream out under the lock but stops it outside. Until the new one is published
    // running_stream is empty, which is why send_video and supervise_tick test it before use.
    std::unique_lock lk(s.mu);
    auto running = std::move(s.state.running_stream);
    s.state.running_stream.reset();
    lk.unlock();
    if (running) {
      running->open->store(false);
      running->source.reset();
      KeptEncoder kept;
      kept.encoder = std::move(running->encoder);
      kept.number_cell = running->number_cell;
      kept.settings = settings;
      kept.settings.width = running->settings.width;
      kept.settings.height = running->settings.height;
      kept.settings.frame_rate = running->settings.frame_rate;
      kept.settings.hdr = running->settings.hdr;
      {
        std::lock_guard ml(s.mu);
        kept.data_saver = s.state.data_saver;
        kept.hdr_wanted = s.state.hdr_wanted;
        kept.viewport_width = s.state.viewport ? s.state.viewport->width : 0;
        kept.viewport_height = s.state.viewport ? s.state.viewport->height : 0;
        kept.scale_request = s.state.scale_request;
        kept.client_frame_rate = s.state.client_frame_rate;
      }
      running.reset();
      if (!rebuild_from_scratch) {
        std::lock_guard kl(s.kept_mu);
        s.kept_encoder = std::move(kept);
      }
    }
  }

  int64_t bitrate = 0;
  {
    std::lock_guard lk(s.mu);
    apply_build_bitrate(s.state, settings.width, settings.height, fps, data_saver);
    bitrate = s.state.bitrate;
  }
  // Clamps instead of letting the cast wrap: 5,000,000,000 becomes 4,294,967,295, where a plain
  // cast would give 705,032,704, and zero or less becomes 1.
  settings.bitrate = uint32_t(std::clamp<int64_t>(bitrate, 1, std::numeric_limits<uint32_t>::max()));

  // A kept encoder serves when its size and depth fit; only its rate and bitrate change.
  EncoderThreadHandle encoder;
  std::shared_ptr<std::atomic<uint64_t>> cell;
  bool kept_used = false;
  {
    std::lock_guard lk(s.kept_mu);
    // This can be the very encoder put aside a moment ago: when only the region moved and the
    // stream is still 1920x1080, it is taken straight back. A mismatch in width, height or hdr
    // leaves it aside and a new encoder is started.
    if (s.kept_encoder && s.kept_encoder->settings.width == settings.width &&
        s.kept_encoder->settings.height == settings.height && s.kept_encoder->settings.hdr == settings.hdr) {
      encoder = std::move(s.kept_encoder->encoder);
      cell = s.kept_encoder->number_cell;
      s.kept_encoder.reset();
      kept_used = true;
    }
  }

  uint64_t number = 0;
  {
    // Only looks ahead at the next number; generations goes up when the stream is published. Until
    // then stream_number differs, so send_video drops frames that already carry the new number.
    std::lock_guard lk(s.mu);
    number = s.state.generations + 1;
  }
  auto frames = s.frame_queue;
  if (encoder) {
    encoder->set_bitrate(settings.bitrate);
    cell->store(number);  // its frames carry the number of the stream that feeds it now
  } else {
    cell = std::make_shared<std::atomic<uint64_t>>(number);
    // The sink reads the cell for each frame rather than keeping a fixed number, so a reused
    // encoder stamps its frames for a new stream without a new sink.
    auto sink = [frames, cell](EncodedFrame f) mutable { frames.try_send({cell->load(), std::move(f)}); };
    auto started = capture::start_encoder_thread(s.neighbours.encoders, settings, nullptr, std::move(sink));
    if (!started) {
      VARO_WARN(kTarget, "session: no encoder for the stream: {}", started.error().text());
      return RunResult::failed;
    }
    encoder = *started;
  }
  if (s.stream_switch.superseded(generation)) return RunResult::superseded;

  // A reused encoder may be in the middle of a sequence, and send_video holds back a new stream's
  // frames until a key frame comes, so one is asked for now.
  s.key_frame_request->store(true);
  auto open = std::make_shared<std::atomic<bool>>(true);
  RunningStream running;
  running.encoder = encoder;
  running.number_cell = cell;
  running.open = open;
  running.key_request = s.key_frame_request;
  running.settings = {settings.width, settings.height, fps, settings.bitrate, hdr};
  running.display_id = display.id;
  {
    auto area = captured_area(display, region);
    running.left = area.left;
    running.top = area.top;
    running.right = area.right;
    running.bottom = area.bottom;
    running.scale = area.scale;
  }
  const char* source_word = "test-pattern";
  bool fell_back = false;
  if (options.source == CaptureSource::display) {
    if (!s.neighbours.display_capture) {
      fell_back = true;
    } else {
      CaptureStart start;
      start.displays = s.neighbours.display_capture;
      start.clock = s.neighbours.clock;
      start.display = {display.id, display.adapter_name, display.adapter_index, display.output_index};
      start.region = region;
      start.output = capture::sink_output(PictureSink(open, s.key_frame_request, encoder));
      // Held weakly because the session owns the capture thread through running_stream; a strong
      // pointer in the thread's own callback could keep both alive. A session already gone counts
      // as superseded.
      std::weak_ptr<HostSession> weak = session;
      start.superseded = [weak, generation] {
        auto held = weak.lock();
        return !held || held->ended.load() || held->stream_switch.superseded(generation);
      };
      start.width = settings.width;
      start.height = settings.height;
      start.frame_rate = fps;
      start.hdr = hdr;
      auto started = capture::start_capture_thread(std::move(start));
      if (started && !started->retrying) {
        running.source.emplace(std::move(started->thread));
        source_word = "display";
      } else {
        VARO_WARN(kTarget, "session: display {} cannot be captured ({}); the test pattern runs instead", display.id,
                  started ? started->retrying->text() : started.error().text());
        fell_back = true;
      }
    }
  }
  if (!running.source)
    running.source.emplace(capture::start_pattern_thread(settings.width, settings.height, fps, hdr,
                                                         PictureSink(open, s.key_frame_request, encoder)));

  std::optional<varoproto::StreamDescription> told;
  {
    // Publishes the stream in one locked step, so send_video never sees the new number without
    // awaiting_key_frame set, and supervise_tick never pairs a description with another stream's
    // encoder.
    std::lock_guard lk(s.mu);
    s.state.generations += 1;
    s.state.fell_back_to_pattern = fell_back;
    number = s.state.generations;
    running.number = number;
    s.state.stream_number = number;
    s.state.awaiting_key_frame = true;
    s.state.resend_pointer_shape = true;
    varoproto::StreamDescription d;
    d.codec = "hevc";
    d.width = settings.width;
    d.height = settings.height;
    d.fps = fps;
    d.bitrate = s.state.bitrate;
    d.source = source_word;
    d.desktopWidth = double(display.width()) / display.scale;
    d.desktopHeight = double(display.height()) / display.scale;
    d.generation = int64_t(number);
    d.region = s.state.region;
    d.hdr = hdr;
    s.state.description = d;
    s.state.running_stream = std::move(running);
    if (s.state.hello_answered) told = d;
  }
  cell->store(number);
  s.builds.fetch_add(1);
  VARO_INFO(kTarget, "session: streaming {}x{} at {} fps, {} kbps{} ({})", settings.width, settings.height, fps,
            settings.bitrate / 1000, kept_used ? " (kept)" : "", encoder->name());
  if (told) send_control(s, varoproto::ControlMessage::make<varoproto::Kind::Stream>(*told));
  return RunResult::running;
}

}  // namespace

// Lowers the bitrate by 30 percent, at most once per burst: last_refusal moves with every refusal,
// so the next cut needs a gap of more than half a second. After a quiet spell, refusals at 10.0,
// 10.3 and 10.6 s cut once, from 10,000,000 to 7,000,000 if the floor allows; one at 11.2 s cuts
// again. Returns whether the bitrate changed.
bool cut_bitrate(SessionState& st, double now) {
  int64_t old = st.bitrate;
  if (now - st.last_refusal > 0.5) {
    int64_t lower = st.floor;
    // A client that asked for less than the floor lowers the limit: with a floor of 5,000,000, a
    // higher ceiling and a request of 3,000,000, a cut from 4,000,000 stops at 3,000,000.
    if (st.client_bitrate)
      lower = std::min({st.floor, int64_t(std::min<uint64_t>(*st.client_bitrate, INT64_MAX)), st.ceiling});
    st.bitrate = std::max(saturate(double(old) * 0.7), lower);
  }
  st.last_refusal = now;
  return st.bitrate != old;
}

// Climbs towards the target by 8 percent, once more than 3 s have passed since the last refusal
// and at least 1 s since the last raise. From 7,000,000 to a target of 10,000,000 takes five
// raises, the last one capped. The added 1 keeps tiny rates moving, since 5 * 1.08 truncates back
// to 5.
bool raise_bitrate(SessionState& st, double now) {
  if (st.bitrate >= st.target || now - st.last_refusal <= 3.0 || now - st.last_raise < 1.0) return false;
  st.bitrate = std::min(saturate(double(st.bitrate) * 1.08) + 1, st.target);
  st.last_raise = now;
  return true;
}

void run_pipeline(const std::shared_ptr<HostSession>& session) {
  auto& s = *session;
  for (;;) {
    auto taken = s.stream_switch.wait_request();
    if (!taken) break;
    std::optional<KeptEncoder> gone;
    SessionState choices;
    {
      // Fills just the fields kept_fits reads; copying them lets s.mu be released before kept_mu
      // is taken, so the two locks are not nested.
      std::lock_guard lk(s.mu);
      choices.data_saver = s.state.data_saver;
      choices.hdr_wanted = s.state.hdr_wanted;
      choices.viewport = s.state.viewport;
      choices.scale_request = s.state.scale_request;
      choices.client_frame_rate = s.state.client_frame_rate;
    }
    {
      std::lock_guard kl(s.kept_mu);
      if (s.kept_encoder && (!kept_fits(*s.kept_encoder, choices) ||
                             (s.kept_encoder->encoder && fails_on_textures(*s.kept_encoder->encoder)))) {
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
      if (r == RunResult::superseded) {
        // A newer request overtook this build: the flags go back so the work is not lost, and
        // finish is skipped because a later round will serve it.
        s.stream_switch.put_back(taken->flags);
        continue;
      }
      outcome = r == RunResult::running ? StreamOutcome::ok : StreamOutcome::failed;
    }
    if (!s.stream_switch.superseded(taken->generation)) s.injector->restart_after_switch();
    s.stream_switch.finish(taken->generation, outcome);
  }
  // On the way out both are moved out under their locks and destroyed outside them, the running
  // stream before the encoder put aside; the switch is closed last.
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
      // With stream_number 4, a frame stamped 3 comes from a replaced stream and is dropped. A
      // fresh stream also drops frames until its first key frame, because the client could not
      // decode them without it.
      passes = generation == s.state.stream_number && (!s.state.awaiting_key_frame || frame.key_frame);
      if (passes) s.state.awaiting_key_frame = false;
    }
    if (!passes) {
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
    vf = {};
    // Counts up before the send, so a refused frame still uses its number, and goes on across
    // stream switches; frames dropped above use none.
    ++frame_number;
    if (!packed) continue;  // more parameter sets than the layout holds: no encoder makes them
    auto sent = s.link->send_frame(*packed, frame.key_frame);
    if (sent == varolink::FrameSend::Refused) {
      // Later frames may be predicted from the lost one, so the client needs a key frame to
      // recover.
      s.key_frame_request->store(true);
      std::lock_guard lk(s.mu);
      auto& st = s.state;
      st.figures.refused += 1;
      int64_t old = st.bitrate;
      cut_bitrate(st, seconds_now(s));
      if (st.running_stream) {
        if (auto& src = st.running_stream->source; src && src->cells()) src->cells()->region_changed.store(true);
        if (st.bitrate != old) {
          st.running_stream->encoder->set_bitrate(uint32_t(std::clamp<int64_t>(st.bitrate, 1, UINT32_MAX)));
          VARO_INFO(kTarget, "session: send dropped (frame {}); keyframe requested, bitrate cut to {} kbps",
                    frame_number - 1, st.bitrate / 1000);
        }
      }
      continue;
    }
    auto now = MonoClock::now();
    double send_ms = frame.encoded_at > now ? 0.0
                                            : std::chrono::duration<double, std::milli>(now - frame.encoded_at).count();
    std::lock_guard lk(s.mu);
    auto& f = s.state.figures;
    f.frames_sent += 1;
    f.bytes_sent += packed->size();
    f.encode_total_ms += frame.encode_ms;
    // The order must match the labels in supervise_tick's log text, which reads host_ms by
    // position.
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

void supervise_tick(HostSession& s, double el) {
  // Keeps the divisions below from dividing by zero. Over 1 s, 60 frames and 1,250,000 bytes give
  // 60 fps and 10,000 kbps.
  el = std::max(el, 0.001);
  std::string text;
  varoproto::StatsReport stats;
  {
    std::lock_guard lk(s.mu);
    auto& st = s.state;
    if (!st.description) return;
    auto& f = st.figures;
    double fps = f.frames_sent / el;
    double kbps = double(f.bytes_sent) * 8 / 1000 / el;
    f.measured_fps = fps;
    f.measured_kbps = kbps;
    // Stays empty when no frame was sent, which avoids a division by zero; the report then carries
    // no encode time, while the log shows 0.0.
    std::optional<double> encode;
    if (f.frames_sent) encode = f.encode_total_ms / f.frames_sent;
    std::string host;
    if (f.frames_sent) {
      double m[7], total = 0;
      for (int i = 0; i < 7; ++i) total += m[i] = f.host_ms[size_t(i)] / f.frames_sent;
      host = fmt::format(
          " | host ms: grab {:.1f}, scale {:.1f}, copy {:.1f}, queue {:.1f}, input {:.1f}, encode {:.1f}, send {:.1f} "
          "= {:.1f} (slowest {:.1f})",
          m[0], m[1], m[2], m[3], m[4], m[5], m[6], total, f.worst_total_ms);
    }
    // The counters start over here, after their values were read, so each report covers one
    // interval; the rates stay behind in measured_fps and measured_kbps.
    f.host_ms = {};
    f.worst_total_ms = 0;
    uint64_t dropped = f.refused;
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
    if (st.preview_bytes) text += fmt::format(", previews {:.0f} kbps", double(st.preview_bytes) * 8 / 1000 / el);
    st.preview_bytes = 0;
    text += host;
    if (st.client_figures)
      text += fmt::format(" | client: {:.1f} fps, decode {:.1f} ms, frame age {:.1f} ms",
                          st.client_figures->fps.value_or(0), st.client_figures->codecMs.value_or(0),
                          st.client_figures->frameAgeMs.value_or(0));
    stats.fps = fps;
    stats.kbps = kbps;
    stats.framesDropped = int64_t(dropped);
    stats.codecMs = encode;
  }
  send_control(s, varoproto::ControlMessage(stats));
  VARO_INFO(kTarget, "{}", text);
}

varo::awaitable<void> supervise_stream(std::shared_ptr<HostSession> session) {
  auto& s = *session;
  auto& clock = s.clock();
  auto last = clock.now();
  auto due = last;
  for (;;) {
    auto wait = clock.sleep_until(due);
    co_await std::move(wait);
    // Steps from the planned time, not from now, so late wake-ups do not add up.
    due += std::chrono::seconds(1);
    auto now = clock.now();
    // Idleness: the client sent nothing for the privacy settings' limit.
    uint32_t idle_minutes = 0;
    {
      std::lock_guard lk(s.neighbours.privacy->settings_mu);
      idle_minutes = s.neighbours.privacy->idle_minutes;
    }
    if (idle_minutes) {
      int64_t idle_s = 0;
      {
        std::lock_guard lk(s.activity_mu);
        if (now > s.last_activity)
          idle_s = std::chrono::duration_cast<std::chrono::seconds>(now - s.last_activity).count();
      }
      // Whole seconds are compared: a limit of 5 minutes ends the session from 300 s on, and 299.9
      // s still counts as 299. A limit of 0 skips the test.
      if (idle_s >= int64_t(idle_minutes) * 60 && !s.ended.load()) {
        VARO_INFO(kTarget, "session: no input for {} minute(s): ending it", idle_minutes);
        send_bye(s, fmt::format("no input for {} minute{}", idle_minutes, idle_minutes == 1 ? "" : "s"));
        co_return;
      }
    }
    double el = std::chrono::duration<double>(now - last).count();
    if (el < 0) el = 0;
    last = now;
    supervise_tick(s, el);
  }
}

}  // namespace varopane::session
