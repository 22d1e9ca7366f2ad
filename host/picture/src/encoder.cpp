// Finding, setting up and running the HEVC encoder of one stream.
#include "host/picture/encoder.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "protocol/hevc.h"
#include "protocol/clock_sync.h"

namespace varopane::host {

namespace vp = varoplatform;

namespace {

// Sets up one HEVC encoder transform and runs it, from raw pictures in to encoded frames handed to
// a sink. thread_main picks an encoder through choose(), answers the starter, then stays in run(),
// which takes pictures, bitrate changes and transform events from one channel. An asynchronous
// transform is fed only against credits that event_pump's messages bring; a synchronous one is fed
// and drained in the same turn. feed() queues a record for each accepted picture, and drain()
// takes them back in order to put timings on the output. HevcEncoder takes no lock for its own
// members, so its methods belong on that one thread.
constexpr const char* kLog = "varopane::host::encoder";

vp::RateControlMode codec_mode(RateControl mode) {
  switch (mode) {
    case RateControl::cbr: return vp::RateControlMode::cbr;
    case RateControl::vbr: return vp::RateControlMode::peak_constrained_vbr;
    case RateControl::ldvbr: return vp::RateControlMode::low_delay_vbr;
  }
  return vp::RateControlMode::cbr;
}

// The wished mode comes first and plain cbr last, so ldvbr is tried as ldvbr, vbr, cbr; create()
// keeps the first one the transform accepts.
std::vector<RateControl> modes_to_try(RateControl wanted) {
  switch (wanted) {
    case RateControl::cbr: return {RateControl::cbr};
    case RateControl::vbr: return {RateControl::vbr, RateControl::cbr};
    case RateControl::ldvbr: return {RateControl::ldvbr, RateControl::vbr, RateControl::cbr};
  }
  return {RateControl::cbr};
}

bool peak_mode(RateControl mode) { return mode == RateControl::vbr || mode == RateControl::ldvbr; }

double ms_between(Instant from, Instant to) {
  if (to < from) return 0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

vp::MediaType base_type(const EncoderSettings& s) {
  vp::MediaType t;
  t.width = s.width;
  t.height = s.height;
  t.frame_rate_num = s.frame_rate;
  t.frame_rate_den = 1;
  t.hdr10 = s.hdr;
  return t;
}

varo::Result<std::vector<EncoderEntry>> entries_of(
    varo::Result<std::vector<std::shared_ptr<vp::EncoderActivator>>> found, bool hardware) {
  if (!found) return std::move(found).error();
  std::vector<EncoderEntry> out;
  for (auto& a : *found) {
    auto name = a->name();
    out.push_back(EncoderEntry{name ? *name : std::string("unnamed encoder"), a, hardware, a->adapter()});
  }
  return out;
}

}  // namespace

namespace encoder {

// Hardware encoders go in ahead of software ones, and choose() takes the first that can be set up,
// so this order is the preference. If both searches fail the result is an empty list, not an
// error.
varo::Result<std::vector<EncoderEntry>> list_hevc_encoders(vp::EncoderRegistry& registry, bool software_only) {
  std::vector<EncoderEntry> out;
  // A failed search adds nothing; the other search may still find something.
  if (!software_only) {
    auto hw = entries_of(registry.list(vp::EncoderSearch::hardware, vp::VideoSubtype::nv12), true);
    if (hw) out.insert(out.end(), hw->begin(), hw->end());
  }
  auto sw = entries_of(registry.list(vp::EncoderSearch::software, vp::VideoSubtype::nv12), false);
  if (sw) out.insert(out.end(), sw->begin(), sw->end());
  return out;
}

varo::Result<std::vector<EncoderEntry>> list_hevc_encoders_on(vp::EncoderRegistry& registry, vp::Luid adapter) {
  return entries_of(registry.list_on(adapter, vp::VideoSubtype::nv12), true);
}

// Returns the first encoder that create() sets up fully, in two rounds. Given a device and no wish
// for software, the first round offers that device to its own adapter's encoders, so textures can
// go in directly; the second takes the general list without a device, and frames come as bytes.
varo::Result<std::unique_ptr<HevcEncoder>> choose(vp::EncoderRegistry& registry, const EncoderSettings& settings,
                                                  SharedDeviceHandle device, varo::Channel<EncoderInput> events_out,
                                                  std::shared_ptr<EncoderFigures> figures) {
  bool software_only = settings.software;
  if (device && !settings.software) {
    auto on = list_hevc_encoders_on(registry, device->luid);
    if (on) {
      for (auto& e : *on) {
        auto made = HevcEncoder::create(e.activate, e.name, true, settings, events_out, device, figures);
        if (made) return made;
        VARO_DEBUG(kLog, "encoder: {} does not take frames on {}: {}", e.name, device->adapter_name,
                   made.error().text());
        e.activate->shutdown();
      }
    }
    VARO_INFO(kLog, "encoder: no encoder takes frames on {} as they are; they go through memory",
              device->adapter_name);
    software_only = false;
  }
  device.reset();

  auto list = list_hevc_encoders(registry, software_only);
  if (!list) return std::move(list).error();
  if (list->empty())
    return varo::fail(std::string("no HEVC encoder is installed (Media Foundation lists none for ") +
                      (settings.hdr ? "P010" : "NV12") + " to HEVC)");
  std::optional<varo::Error> last;
  for (auto& e : *list) {
    auto made = HevcEncoder::create(e.activate, e.name, e.hardware, settings, events_out, nullptr, figures);
    if (made) return made;
    VARO_WARN(kLog, "encoder: {} is not usable: {}", e.name, made.error().text());
    e.activate->shutdown();
    last = std::move(made).error().context(e.name + " could not be set up");
  }
  // last is set here: the list is not empty, and each candidate that fails stores its error before
  // the loop goes on.
  return std::move(*last);
}

// Runs on its own thread and turns transform events into messages for run(). It stops when next()
// gives no event or a send fails; the closing EventsEnded makes run() leave its loop if the
// transform ends first.
void event_pump(std::shared_ptr<vp::TransformEvents> events, varo::Channel<EncoderInput> out) {
  for (;;) {
    auto e = events->next();
    if (!e) break;
    bool sent = true;
    if (*e == vp::TransformEvent::need_input) sent = out.try_send(input::NeedInput{});
    else if (*e == vp::TransformEvent::have_output) sent = out.try_send(input::HaveOutput{});
    if (!sent) break;
  }
  out.try_send(input::EventsEnded{});
}

// Handles one message a turn until Stop, EventsEnded or a closed channel, then finishes the
// encoder. interval is how long a synchronous transform may sit on a new picture before a repeat
// is fed to push it out.
void run(HevcEncoder& enc, varo::Channel<EncoderInput>& input, const InFlight& in_flight, const FrameSink& sink,
         std::chrono::microseconds interval) {
  for (;;) {
    std::optional<EncoderInput> message;
    if (enc.holds_new_picture()) {
      message = input.receive_blocking_for(std::chrono::ceil<std::chrono::milliseconds>(interval));
      if (!message && !input.is_closed()) {
        enc.repeat_last();
        while (enc.drain(sink)) {
        }
        continue;
      }
    } else {
      message = input.receive_blocking();
    }
    if (!message) break;
    // Each picture received takes 1 off in_flight, so senders must add 1 for each they send: a
    // count of 3 before the subtraction means two newer pictures are queued.
    if (auto p = std::get_if<input::Picture>(&*message)) {
      // Passed on before the drop below, so the request outlives the picture it came with.
      if (p->key_frame) enc.want_key_frame();
      // A picture with a newer one queued behind it is dropped unencoded.
      if (in_flight->fetch_sub(1) > 1) continue;
      enc.offer(std::move(p->picture), false);
      enc.feed();
      if (!enc.asynchronous())
        while (enc.drain(sink)) {
        }
    } else if (auto b = std::get_if<input::Bitrate>(&*message)) {
      enc.set_bitrate(b->bitrate);
    } else if (std::holds_alternative<input::NeedInput>(*message)) {
      enc.add_input_credit();
      enc.feed();
    } else if (std::holds_alternative<input::HaveOutput>(*message)) {
      enc.drain(sink);
    } else {
      break;  // EventsEnded or Stop
    }
  }
  enc.finish();
}

void thread_main(EncoderStart start) {
  // Whatever way this thread ends, its input takes nothing more (senders see their sends
  // fail) and a starter still waiting learns that no answer comes.
  struct Closer {
    EncoderStart& s;
    ~Closer() {
      s.input.close();
      s.answer.close();
    }
  } closer{start};
  auto chosen = choose(*start.registry, start.settings, std::move(start.device), start.input, start.figures);
  if (!chosen) {
    start.answer.try_send(std::move(chosen).error());
    return;
  }
  auto& enc = **chosen;
  // A starter that gave up waiting is no reason to stop: the handle still owns this thread.
  start.answer.try_send(EncoderReady{enc.description(), enc.hardware(), enc.takes_textures()});
  start.answer.close();
  run(enc, start.input, start.in_flight, start.sink,
      std::chrono::microseconds(1'000'000 / std::max<uint32_t>(1, start.settings.frame_rate)));
  chosen->reset();
  start.sink = nullptr;
}

}  // namespace encoder

// A refused activation, device, media type or stream start returns an error, and choose() moves
// on; refused codec properties are only logged. The order matters: device and properties go in
// before the media types, the output type before the input type, and streaming begins only after
// both types are accepted.
varo::Result<std::unique_ptr<HevcEncoder>> HevcEncoder::create(std::shared_ptr<vp::EncoderActivator> activate,
                                                               std::string name, bool hardware,
                                                               EncoderSettings settings,
                                                               varo::Channel<EncoderInput> events_out,
                                                               SharedDeviceHandle device,
                                                               std::shared_ptr<EncoderFigures> figures) {
  std::unique_ptr<HevcEncoder> e(new HevcEncoder());
  e->name_ = name;
  e->settings_ = settings;
  e->hardware_ = hardware;
  e->figures_ = std::move(figures);

  auto transform = activate->activate();
  if (!transform) return std::move(transform).error().context("activation failed");
  if (!*transform) return varo::Error("no object").context("activation failed");
  e->transform_ = std::move(*transform);
  auto& t = *e->transform_;

  if (auto* attrs = t.attributes()) {
    auto async = attrs->get(vp::TransformAttribute::asynchronous);
    // An asynchronous Media Foundation transform refuses work until it is unlocked, so this comes
    // before the device, the types and the stream messages.
    if (async && *async != 0) {
      if (auto s = attrs->set(vp::TransformAttribute::asynchronous_unlock, 1); !s)
        return std::move(s).error().context("could not unlock the asynchronous transform");
      e->asynchronous_ = true;
    }
    (void)attrs->set(vp::TransformAttribute::low_latency, 1);
  }
  // A copy of each picture for a repeat costs 3 MB at 1080p: only for a transform that may hold
  // a picture's frame back (one that does not say may).
  if (!e->asynchronous_) {
    auto* attrs = t.attributes();
    auto holds = attrs ? attrs->get(vp::TransformAttribute::holds_frames) : varo::Result<uint32_t>();
    e->keeps_last_ = !holds || *holds != 0;
  }

  if (device) {
    auto* attrs = t.attributes();
    auto aware = attrs ? attrs->get(vp::TransformAttribute::device_aware) : varo::Result<uint32_t>();
    if (!aware || *aware == 0) return varo::fail("it does not work with Direct3D 11 devices");
    if (auto s = t.set_device(device->device); !s) return std::move(s).error().context("it refused the device");
    e->device_ = std::move(device);
  }

  e->codec_api_ = t.codec_properties();
  e->mode_ = RateControl::cbr;
  bool taken = false;
  if (e->codec_api_) {
    for (auto mode : modes_to_try(settings.rate_control)) {
      if (e->codec_api_->set(vp::CodecProperty::rate_control_mode, uint32_t(codec_mode(mode)))) {
        e->mode_ = mode;
        taken = true;
        break;
      }
    }
  }
  if (!taken || e->mode_ != settings.rate_control)
    VARO_DEBUG(kLog, "encoder: {} uses rate control {}", name, rate_control_word(e->mode_));

  uint32_t b = settings.bitrate;
  if (e->codec_api_) {
    e->set_property(vp::CodecProperty::mean_bitrate, b, "the bitrate");
    if (peak_mode(e->mode_)) {
      // With b at 20,000,000 the peak is 30,000,000 and the buffer 2,500,000; set_bitrate() keeps
      // the same ratios.
      e->set_property(vp::CodecProperty::max_bitrate, b + b / 2, "the peak bitrate");
      e->set_property(vp::CodecProperty::buffer_size, b / 8, "the buffer's size");
    }
    if (settings.speed)
      e->set_property(vp::CodecProperty::quality_vs_speed, std::min<uint32_t>(*settings.speed, 100),
                      "quality against speed");
    e->set_property(vp::CodecProperty::b_picture_count, 0u, "no B-frames");
    e->set_property(vp::CodecProperty::low_latency, true, "low-latency mode");
    e->set_property(vp::CodecProperty::gop_size, 0xFFFFFFFFu, "an unlimited GOP");
  }

  auto out = base_type(settings);
  out.subtype = vp::VideoSubtype::hevc;
  out.average_bitrate = b;
  out.profile = settings.hdr ? vp::HevcProfile::main10 : vp::HevcProfile::main;
  out.limited_range = settings.hdr;
  if (auto s = t.set_output_type(out); !s)
    return std::move(s).error().context(settings.hdr ? "the HEVC Main 10 output type was refused"
                                                     : "the HEVC output type was refused");
  auto in = base_type(settings);
  in.subtype = settings.hdr ? vp::VideoSubtype::p010 : vp::VideoSubtype::nv12;
  in.default_stride = settings.hdr ? 2 * settings.width : settings.width;
  in.limited_range = true;
  if (auto s = t.set_input_type(in); !s)
    return std::move(s).error().context(settings.hdr ? "the P010 input type was refused"
                                                     : "the NV12 input type was refused");
  if (e->codec_api_) {
    // Asked for again now that the types are set, which gives a transform that refused them
    // earlier a second chance.
    e->set_property(vp::CodecProperty::gop_size, 0xFFFFFFFFu, "an unlimited GOP");
    e->set_property(vp::CodecProperty::low_latency, true, "low-latency mode");
  }

  auto info = t.output_stream_info();
  if (!info) return std::move(info).error();
  // Capacity of the buffers drain() supplies when the transform brings none: at least 2 bytes per
  // pixel, 4,147,200 at 1920x1080, or more if the transform asks for it.
  e->output_size_ = std::max<uint32_t>(2 * settings.width * settings.height, info->size);
  e->provides_samples_ = info->provides_samples;

  if (auto current = t.output_current_type(); current && !current->sequence_header.empty())
    e->parameter_sets_ = varoproto::hevc::scan_nal_units(current->sequence_header).parameter_sets;

  (void)t.process_message(vp::TransformMessage::flush);
  if (auto s = t.process_message(vp::TransformMessage::begin_streaming); !s)
    return std::move(s).error().context("streaming did not begin");
  if (auto s = t.process_message(vp::TransformMessage::start_of_stream); !s)
    return std::move(s).error().context("the stream did not start");

  if (e->asynchronous_) {
    auto events = t.events();
    if (!events) return varo::Error("no event source").context("an asynchronous transform without events");
    auto thread = start_thread("varopane-encoder-events", [events, out = std::move(events_out)]() mutable {
      encoder::event_pump(std::move(events), std::move(out));
    });
    if (!thread) return std::move(thread).error();
    e->events_thread_ = std::move(*thread);
  }

  // finish() does nothing while this is true, so from here on the destructor ends the stream,
  // shuts the transform down and joins the event thread.
  e->finished_ = false;
  e->description_ = name + " (" + rate_control_word(e->mode_) +
                    (e->device_ ? ", frames on the graphics card" : "") + ")";
  return e;
}

HevcEncoder::~HevcEncoder() { finish(); }

bool HevcEncoder::set_property(vp::CodecProperty property, vp::CodecValue value, const char* what) {
  auto s = codec_api_->set(property, value);
  if (!s) VARO_DEBUG(kLog, "encoder: {} did not take {}: {}", name_, what, s.error().text());
  return s.ok();
}

// Holds a single picture: a newer one replaces one that still waits, so an asynchronous transform
// short of credits gets the latest. A key-frame wish outlives the picture it came with.
void HevcEncoder::offer(Picture picture, bool key_frame) {
  if (key_frame) key_frame_wanted_ = true;
  waiting_ = std::move(picture);
}

// Hands the waiting picture to the transform, if there is one and, for an asynchronous transform,
// a credit to spend. With no credit the picture stays, and the feed() after the next NeedInput
// takes it.
void HevcEncoder::feed() {
  if (asynchronous_ && input_credits_ == 0) return;
  if (!waiting_) return;
  Picture picture = std::move(*waiting_);
  waiting_.reset();
  Instant t0 = MonoClock::now();
  bool was_texture = std::holds_alternative<std::shared_ptr<vp::Texture>>(picture.pixels);

  vp::MediaSample sample;
  if (auto bytes = std::get_if<std::vector<uint8_t>>(&picture.pixels)) {
    // NV12 is 12 bits a pixel: 1920x1080 needs 3,110,400 bytes, and P010 with its 16-bit samples
    // twice that, 6,220,800.
    uint32_t want = settings_.width * settings_.height * 3 / 2 * (settings_.hdr ? 2 : 1);
    if (bytes->size() != want) {
      VARO_WARN(kLog, "encoder: frame of {} bytes is not {}x{} {}; skipped", bytes->size(), settings_.width,
                settings_.height, settings_.hdr ? "P010" : "NV12");
      return;
    }
    sample.buffer.capacity = bytes->size();
    sample.buffer.data = std::move(*bytes);
  } else {
    if (!device_) {
      VARO_WARN(kLog, "encoder: a frame on the graphics card for an encoder that takes none; skipped");
      return;
    }
    sample.buffer.data = std::get<std::shared_ptr<vp::Texture>>(picture.pixels);
  }
  int64_t r = settings_.frame_rate ? settings_.frame_rate : 1;
  // Times are in units of 100 ns and worked out from the frame number, so rounding does not add
  // up: at 60 fps frame 60 is at exactly 10,000,000, while 60 durations of 166,666 make 9,999,960.
  // A repeat takes a number too, so times keep rising.
  sample.time = int64_t(frame_index_) * 10'000'000 / r;
  sample.duration = 10'000'000 / r;

  // Leaves key_frame_wanted_, the credit and the frame number as they were, so the next picture
  // carries the key-frame request and uses the same credit.
  auto failed = [&](varo::Error err) {
    VARO_WARN(kLog, "encoder: input refused: {}", err.text());
    if (was_texture || device_) figures_->texture_refused = true;
    note_device();
  };
  if (key_frame_wanted_ && codec_api_) {
    if (auto s = codec_api_->set(vp::CodecProperty::force_key_frame, 1u); !s) return failed(std::move(s).error());
  }
  auto micros = [](Instant t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  if (!asynchronous_) figures_->busy_since_us = micros(t0);
  // The transform copies the picture in; a copy stays for a repeat. Only a synchronous transform
  // in memory that may hold frames has frames that a repeat can push out.
  std::optional<Picture> keep;
  // Copied before process_input, which takes the sample away. A repeat needs no copy, since last_
  // already holds the same bytes.
  if (keeps_last_ && !was_texture && !repeating_) {
    auto& bytes = std::get<std::vector<uint8_t>>(sample.buffer.data);
    keep = Picture{bytes, picture.captured_at, picture.time_us, picture.grab_ms, picture.scale_ms, picture.copy_ms};
    figures_->kept += 1;
  }
  auto taken = transform_->process_input(std::move(sample));
  Instant now = MonoClock::now();
  if (!asynchronous_) {
    figures_->last_encode_us = micros(now) - micros(t0);
    figures_->busy_since_us = 0;
    // Called for a refused picture too, as the encoder is free again either way; free_mu is held
    // throughout, so on_free must not wait for it.
    std::lock_guard lk(figures_->free_mu);
    if (figures_->on_free) figures_->on_free();
  }
  if (!taken) return failed(std::move(taken).error());

  if (keep) last_ = std::move(keep);
  key_frame_wanted_ = false;
  frame_index_ += 1;
  if (input_credits_ > 0) input_credits_ -= 1;
  // A synchronous transform encodes inside its input call, so that call is the encoder's own
  // time ("encode", up to the frame's drain); an asynchronous one only takes the picture there
  // ("input") and encodes on its own time after it.
  pending_.push_back(InputRecord{picture.time_us, picture.grab_ms, picture.scale_ms, picture.copy_ms,
                                 ms_between(picture.captured_at, t0), asynchronous_ ? ms_between(t0, now) : 0.0,
                                 asynchronous_ ? now : t0, repeating_});
  if (repeating_) {
    figures_->repeated += 1;
    repeats_since_new_ += 1;
  } else {
    figures_->fed += 1;
    repeats_since_new_ = 0;
  }
}

// True when a synchronous transform still owes output for a real picture; run() then waits with a
// time limit instead of indefinitely.
bool HevcEncoder::holds_new_picture() const {
  // A transform that lost a frame leaves its record behind: a few repeats are enough for any
  // frame it really holds, and then the thread waits for a new picture.
  constexpr uint32_t kMostRepeats = 8;
  if (asynchronous_ || !last_ || repeats_since_new_ >= kMostRepeats) return false;
  // Records of repeats do not count, or each repeat would be the reason for another.
  return std::any_of(pending_.begin(), pending_.end(), [](const InputRecord& r) { return !r.repeat; });
}

// Feeds a copy of the last picture so that the transform lets go of the one it holds. The copy
// keeps the original time_us, but its captured_at is now, so the queue time does not grow with the
// wait.
void HevcEncoder::repeat_last() {
  if (!last_ || waiting_) return;
  // The picture's own figures were counted with its first frame.
  waiting_ = Picture{std::get<std::vector<uint8_t>>(last_->pixels), MonoClock::now(), last_->time_us, 0, 0, 0};
  // feed() reads this to skip the copy for last_ and to mark the record, which drain() passes on
  // as frame.repeat; it must be off again before the next real picture.
  repeating_ = true;
  feed();
  repeating_ = false;
}

// Fetches at most one output and passes it to the sink on this thread. True means call again, even
// where no frame came out, as after a type change; false means nothing more for now, or a failed
// output.
bool HevcEncoder::drain(const FrameSink& sink) {
  std::optional<vp::MediaSample> provided;
  if (!provides_samples_) {
    vp::MediaSample s;
    s.buffer.data = std::vector<uint8_t>();
    s.buffer.capacity = output_size_;
    provided = std::move(s);
  }
  auto out = transform_->process_output(std::move(provided));
  switch (out.status) {
    case vp::OutputStatus::need_more_input: return false;
    case vp::OutputStatus::stream_change:
      if (auto t = transform_->output_available_type(0)) (void)transform_->set_output_type(*t);
      return true;
    case vp::OutputStatus::failed:
      VARO_WARN(kLog, "encoder: output failed: {}", out.error ? out.error->text() : std::string("unknown error"));
      note_device();
      // The frame it held is lost; without a key frame the picture would stay broken.
      key_frame_wanted_ = true;
      return false;
    case vp::OutputStatus::ok: break;
  }
  if (!out.sample) return false;

  std::vector<uint8_t> bytes;
  if (auto v = std::get_if<std::vector<uint8_t>>(&out.sample->buffer.data)) {
    bytes = std::move(*v);
  } else {
    auto& texture = std::get<std::shared_ptr<vp::Texture>>(out.sample->buffer.data);
    auto read = texture ? texture->read() : varo::Result<std::vector<uint8_t>>(varo::Error("no buffer"));
    if (!read) {
      // With an unlimited GOP a lost frame would leave the client's picture broken until a key
      // frame that may never come, so the next picture becomes one.
      VARO_WARN(kLog, "encoder: a frame could not be read ({}); the next picture becomes a key frame",
                read.error().text());
      key_frame_wanted_ = true;
      // The lost output's record goes too, or the next frame would get its timings.
      if (!pending_.empty()) pending_.pop_front();
      return true;
    }
    bytes = std::move(*read);
  }

  std::optional<InputRecord> record;
  // The oldest record is taken as this output's input. That pairing holds only while pictures come
  // out in the order they went in, which is one reason create() asks for no B-frames.
  if (!pending_.empty()) {
    record = pending_.front();
    pending_.pop_front();
  }
  auto scan = varoproto::hevc::scan_nal_units(bytes);
  bool key = out.sample->clean_point || scan.key;
  EncodedFrame frame;
  if (key) {
    // A decoder can start at a key frame only with its parameter sets, so one that brings none
    // gets the last ones known, at first those from the output type.
    if (!scan.parameter_sets.empty()) parameter_sets_ = scan.parameter_sets;
    frame.parameter_sets = parameter_sets_;
  }
  // With no picture data left after the scan, nothing goes to the sink, but true lets a draining
  // loop go on.
  if (scan.data.empty()) return true;

  Instant now = MonoClock::now();
  if (record && record->repeat) figures_->repeats_produced += 1;
  else figures_->produced += 1;
  frame.data = std::move(scan.data);
  frame.repeat = record && record->repeat;
  frame.key_frame = key;
  frame.width = settings_.width;
  frame.height = settings_.height;
  frame.encoded_at = now;
  frame.quantizer = out.sample->quantizer;
  if (record) {
    frame.time_us = record->time_us;
    frame.grab_ms = record->grab_ms;
    frame.scale_ms = record->scale_ms;
    frame.copy_ms = record->copy_ms;
    frame.queue_ms = record->queue_ms;
    frame.input_ms = record->input_ms;
    frame.encode_ms = ms_between(record->handed_at, now);
  } else {
    frame.time_us = uint64_t(varoproto::clock::now_micros());
  }
  sink(std::move(frame));
  return true;
}

// Tells a lost device from a single refused picture or output. The flag is not cleared here, so
// the failure is logged once.
void HevcEncoder::note_device() {
  if (figures_->device_failed.load()) return;
  if (auto s = transform_->device_status(); !s) {
    VARO_WARN(kLog, "encoder: {} stopped working: {}", name_, s.error().text());
    figures_->device_failed = true;
  }
}

void HevcEncoder::set_bitrate(uint32_t b) {
  settings_.bitrate = b;
  if (!codec_api_) return;
  // The peak goes first: raising the mean from 20 to 40 million would otherwise pass the old peak
  // of 30 million.
  if (peak_mode(mode_)) {
    (void)codec_api_->set(vp::CodecProperty::max_bitrate, b + b / 2);
    (void)codec_api_->set(vp::CodecProperty::buffer_size, b / 8);
  }
  if (auto s = codec_api_->set(vp::CodecProperty::mean_bitrate, b); !s)
    VARO_WARN(kLog, "encoder: bitrate change to {} refused: {}", b, s.error().text());
}

// Both run() and the destructor call this, and the flag lets only the first call through.
// transform_ is null when activation failed in create().
void HevcEncoder::finish() {
  if (finished_ || !transform_) return;
  finished_ = true;
  (void)transform_->process_message(vp::TransformMessage::end_of_stream);
  (void)transform_->process_message(vp::TransformMessage::flush);
  (void)transform_->shutdown();
  // event_pump sits in next() until the events end, so joining before the shutdown above could
  // wait for ever.
  events_thread_.join();
  waiting_.reset();
  last_.reset();
}

}  // namespace varopane::host
