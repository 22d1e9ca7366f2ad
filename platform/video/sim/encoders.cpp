// Simulated HEVC encoder transforms: each picture becomes a small made-up access unit (VPS, SPS
// and PPS with an IDR picture on key frames, a trailing picture otherwise) whose payload holds
// the picture's number and a checksum of its pixels; every request is recorded for tests.
#include <algorithm>
#include <functional>

#include "platform/video/sim_encoders.h"

namespace varoplatform {

namespace {

// Folds the bytes in one at a time, so their order counts as well as their values. An empty buffer
// gives the starting value.
uint64_t checksum(const std::vector<uint8_t>& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Payload bytes never hold zeros, so no start code can appear inside a unit.
void put_value(std::vector<uint8_t>& out, uint64_t v) {
  // Sixteen bytes, highest four bits first, each between 0x40 and 0x4F. The value 0x2A becomes
  // fourteen bytes of 0x40, then 0x42 and 0x4A.
  for (int i = 15; i >= 0; --i) out.push_back(uint8_t(0x40 | ((v >> (i * 4)) & 0xF)));
}

// Writes only the start code and the unit's first bytes; a caller with a payload appends it right
// after, before the next unit is opened.
void put_unit(std::vector<uint8_t>& out, std::initializer_list<uint8_t> head) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), head);
}

// Used both as the output type's sequence header and at the front of each key picture, so the two
// always agree.
std::vector<uint8_t> parameter_sets() {
  std::vector<uint8_t> out;
  put_unit(out, {0x40, 0x01, 0x0C, 0x01});  // VPS
  put_unit(out, {0x42, 0x01, 0x01, 0x21});  // SPS
  put_unit(out, {0x44, 0x01, 0xC1});        // PPS
  return out;
}

// Stands in for an output buffer whose contents can't be reached: it belongs to no device, and
// both reading and writing fail. process_output swaps it in when a test asked for an unreadable
// output.
class Unreadable final : public Texture {
 public:
  const TextureDesc& desc() const override { return desc_; }
  const GraphicsDevice* device() const override { return nullptr; }
  varo::Status write(std::span<const uint8_t>) override { return varo::fail("the buffer cannot be locked"); }
  varo::Result<std::vector<uint8_t>> read() const override { return varo::fail("the buffer cannot be locked"); }

 private:
  TextureDesc desc_;
};

}  // namespace

// Returns a copy, so a test can look at it while the transform goes on working. It takes mu_
// itself; call it without holding that lock.
SimTransformRecord SimTransformHandle::record() const {
  std::lock_guard lk(mu_);
  return record_;
}

void SimTransformHandle::request_input(uint32_t count) {
  std::lock_guard lk(mu_);
  for (uint32_t i = 0; i < count; ++i) events_.push_back(TransformEvent::need_input);
  cv_.notify_all();
}

// One-shot: the next output that is actually handed out uses it up. If an empty output was asked
// for too, the unreadable one goes first and the empty one waits for the output after it.
void SimTransformHandle::unreadable_next_output() {
  std::lock_guard lk(mu_);
  unreadable_next_ = true;
}

void SimTransformHandle::empty_next_output() {
  std::lock_guard lk(mu_);
  empty_next_ = true;
}

// While held, an asynchronous transform counts its finished pictures in held_ and sends no event
// for them, and a synchronous one answers that it needs more input. Turning the hold off doesn't
// announce pictures already counted; release_outputs does that.
void SimTransformHandle::hold_outputs(bool hold) {
  std::lock_guard lk(mu_);
  hold_ = hold;
}

// Queues one have_output for each picture counted while held. hold_ stays as it was, so later
// pictures are counted again until hold_outputs(false).
void SimTransformHandle::release_outputs() {
  std::lock_guard lk(mu_);
  for (; held_ > 0; --held_) events_.push_back(TransformEvent::have_output);
  cv_.notify_all();
}

class SimEvents final : public TransformEvents {
 public:
  explicit SimEvents(std::shared_ptr<SimTransformHandle> h) : h_(std::move(h)) {}
  varo::Result<TransformEvent> next() override {
    std::unique_lock lk(h_->mu_);
    // The condition is tested before sleeping and after each wake, so an event queued before this
    // call isn't missed and a wake without news goes back to waiting.
    h_->cv_.wait(lk, [&] { return h_->ended_ || !h_->events_.empty(); });
    // The end wins over events still in the queue: after a shutdown nothing more is delivered.
    if (h_->ended_) return varo::fail("the transform was shut down");
    auto e = h_->events_.front();
    h_->events_.pop_front();
    return e;
  }

 private:
  std::shared_ptr<SimTransformHandle> h_;
};

// The attribute and property interfaces are private bases, so callers reach them only through
// attributes() and codec_properties(), which give null when the recipe lacks them. What tests may
// see or steer lives in the shared handle, under its lock, and outlives the transform.
class SimTransform final : public EncoderTransform, TransformAttributes, CodecProperties {
 public:
  SimTransform(SimEncoderRecipe recipe, std::shared_ptr<SimTransformHandle> h, std::function<void()> device_failed)
      : spec_(std::move(recipe)), h_(std::move(h)), on_device_failed_(std::move(device_failed)) {
    // events_ stays null for a synchronous transform, and also for an asynchronous one whose
    // recipe says the event source is missing.
    if (spec_.asynchronous && !spec_.events_missing) events_ = std::make_shared<SimEvents>(h_);
  }
  // Also wakes a thread blocked in next(), which holds the handle by its own shared pointer and so
  // can still finish its wait.
  ~SimTransform() override { shutdown_now(); }

  TransformAttributes* attributes() override { return spec_.attribute_store ? this : nullptr; }
  CodecProperties* codec_properties() override { return spec_.codec_properties ? this : nullptr; }

  varo::Result<uint32_t> get(TransformAttribute key) const override {
    switch (key) {
      case TransformAttribute::asynchronous: return uint32_t(spec_.asynchronous);
      case TransformAttribute::device_aware: return uint32_t(spec_.reads_device);
      case TransformAttribute::holds_frames: return uint32_t(spec_.lags_one_frame);
      default: return varo::fail("the attribute is not set");
    }
  }
  varo::Status set(TransformAttribute key, uint32_t value) override {
    std::lock_guard lk(h_->mu_);
    // process_input of an asynchronous transform refuses pictures until this has been set to a
    // nonzero value.
    if (key == TransformAttribute::asynchronous_unlock) h_->record_.unlocked = value != 0;
    else if (key == TransformAttribute::low_latency) h_->record_.low_latency_attribute = value != 0;
    else return varo::fail("the attribute cannot be set");
    return varo::ok();
  }

  varo::Status set(CodecProperty property, CodecValue value) override {
    bool refused = std::find(spec_.refused_properties.begin(), spec_.refused_properties.end(), property) !=
                   spec_.refused_properties.end();
    if (!refused && property == CodecProperty::rate_control_mode) {
      // A rate control mode can be refused by itself even though the property is accepted. The
      // value must hold a uint32_t here, or std::get throws.
      auto mode = RateControlMode(std::get<uint32_t>(value));
      refused = std::find(spec_.refused_modes.begin(), spec_.refused_modes.end(), mode) != spec_.refused_modes.end();
    }
    std::lock_guard lk(h_->mu_);
    // Recorded before the refusal is returned, with the last field false, so a test sees attempts
    // that failed too.
    h_->record_.properties.push_back({property, value, !refused});
    if (refused) return varo::fail("the parameter is incorrect");
    // Stays set until the next accepted picture uses it up; setting zero before then withdraws the
    // request.
    if (property == CodecProperty::force_key_frame) force_key_ = std::get<uint32_t>(value) != 0;
    return varo::ok();
  }

  varo::Status set_device(std::shared_ptr<GraphicsDevice> device) override {
    if (spec_.refuse_device) return varo::fail("the device is not supported");
    device_ = std::move(device);
    std::lock_guard lk(h_->mu_);
    h_->record_.has_device = true;
    return varo::ok();
  }

  varo::Status set_output_type(const MediaType& type) override {
    if (type.subtype != VideoSubtype::hevc) return varo::fail("the type is not supported");
    if (spec_.refuse_main10 && type.profile == HevcProfile::main10) return varo::fail("the type is not supported");
    output_ = type;
    // Replaces any header the caller passed in, so reading the current type back gives this
    // encoder's own parameter sets.
    output_->sequence_header = parameter_sets();
    std::lock_guard lk(h_->mu_);
    h_->record_.output_type = output_;
    return varo::ok();
  }

  varo::Status set_input_type(const MediaType& type) override {
    // The output type must come first; it is what an input type is accepted against.
    if (!output_) return varo::fail("the output type is not set");
    if (spec_.refused_input == type.subtype) return varo::fail("the type is not supported");
    input_ = type;
    std::lock_guard lk(h_->mu_);
    h_->record_.input_type = type;
    return varo::ok();
  }

  varo::Result<MediaType> output_current_type() override {
    if (!output_) return varo::fail("the output type is not set");
    return *output_;
  }
  varo::Result<MediaType> output_available_type(uint32_t index) override {
    if (!output_ || index > 0) return varo::fail("no more types");
    return *output_;
  }
  varo::Result<OutputStreamInfo> output_stream_info() override {
    return OutputStreamInfo{spec_.stated_output_size, spec_.provides_samples};
  }

  varo::Status process_message(TransformMessage message) override {
    std::lock_guard lk(h_->mu_);
    h_->record_.messages.push_back(message);
    // Only an asynchronous transform asks for input by events, so the first requests are queued
    // when the stream starts.
    if (message == TransformMessage::start_of_stream && spec_.asynchronous) {
      for (uint32_t i = 0; i < spec_.initial_input_requests; ++i) h_->events_.push_back(TransformEvent::need_input);
      h_->cv_.notify_all();
    }
    // Drops finished pictures not yet taken; the record of inputs stays, so picture numbers
    // continue and the next picture isn't a key frame on that account.
    if (message == TransformMessage::flush) ready_.clear();
    return varo::ok();
  }

  // Checks everything before it changes the stream's state: a refused picture gets no number,
  // isn't recorded and leaves a pending key frame request in place.
  varo::Status process_input(MediaSample sample) override {
    if (!input_) return varo::fail("the input type is not set");
    if (device_failed_) return varo::fail("the device stopped responding");
    // Counts accepted pictures: with a limit of 3, pictures 0 to 2 pass and the fourth call fails.
    // record() locks the handle itself, so it is called before the lock is taken further down.
    if (spec_.device_fails_after && h_->record().inputs.size() >= *spec_.device_fails_after) {
      device_failed_ = true;
      // Runs once, since device_failed_ turns later calls away above, and without the handle's
      // lock held, because the callback takes the registry's.
      if (on_device_failed_) on_device_failed_();
      return varo::fail("the device stopped responding");
    }
    if (spec_.asynchronous && !h_->record().unlocked) return varo::fail("the transform is locked");
    std::vector<uint8_t> pixels;
    bool texture = false;
    if (auto bytes = std::get_if<std::vector<uint8_t>>(&sample.buffer.data)) {
      pixels = std::move(*bytes);
    } else {
      auto& t = std::get<std::shared_ptr<Texture>>(sample.buffer.data);
      if (!device_) return varo::fail("this encoder reads pictures in memory only");
      // The very same device object is required, compared by address; an equal device in another
      // object is refused.
      if (!t || t->device() != device_.get()) return varo::fail("the picture is not on this encoder's device");
      if (spec_.refuse_textures) return varo::fail("the picture on the device cannot be read");
      auto read = t->read();
      if (!read) return varo::fail(read.error());
      pixels = std::move(*read);
      texture = true;
    }
    auto format = input_->subtype == VideoSubtype::p010 ? PixelFormat::p010 : PixelFormat::nv12;
    if (pixels.size() != picture_bytes(format, input_->width, input_->height))
      return varo::fail("the buffer's length does not match the type");

    std::lock_guard lk(h_->mu_);
    // Must be worked out before the picture is recorded below, as an empty record is what marks
    // the first picture.
    bool key = force_key_ || h_->record_.inputs.empty();
    force_key_ = false;
    uint64_t sum = checksum(pixels);
    h_->record_.inputs.push_back({sample.time, sample.duration, key, texture, sum});

    MediaSample out;
    std::vector<uint8_t> au;
    if (key) au = parameter_sets();
    if (key) put_unit(au, {0x26, 0x01});  // IDR_W_RADL
    else put_unit(au, {0x02, 0x01});      // TRAIL_R
    // The picture is already in the record, so its number is the size less one: 0 for the first. A
    // key picture comes to 23 bytes of parameter sets, 6 of unit start and 32 of values, 61 in
    // all; a trailing one to 38.
    put_value(au, h_->record_.inputs.size() - 1);
    put_value(au, sum);
    out.time = sample.time;
    out.duration = sample.duration;
    out.clean_point = key;
    // Read before the bytes are moved away on the next line.
    out.buffer.capacity = au.size();
    out.buffer.data = std::move(au);
    ready_.push_back(std::move(out));
    if (spec_.asynchronous) {
      if (h_->hold_) ++h_->held_;
      else h_->events_.push_back(TransformEvent::have_output);
      h_->cv_.notify_all();
    }
    return varo::ok();
  }

  OutputResult process_output(std::optional<MediaSample> provided) override {
    std::lock_guard lk(h_->mu_);
    // With a one-frame lag, a synchronous transform needs two finished pictures before it gives
    // the older: after picture 0 it asks for more, and after picture 1 it hands out picture 0.
    if (ready_.empty() || (!spec_.asynchronous && h_->hold_) ||
        (!spec_.asynchronous && spec_.lags_one_frame && ready_.size() < 2))
      return OutputResult{OutputStatus::need_more_input, std::nullopt, std::nullopt};
    if (!spec_.provides_samples) {
      if (!provided) return OutputResult{OutputStatus::failed, std::nullopt, varo::Error("no output sample")};
      // Queued pictures always hold bytes, since replacements are made only after a picture leaves
      // the queue. A failure here leaves the picture queued, so the caller can try again with a
      // larger buffer.
      size_t need = std::get<std::vector<uint8_t>>(ready_.front().buffer.data).size();
      if (provided->buffer.capacity < need)
        return OutputResult{OutputStatus::failed, std::nullopt, varo::Error("the output buffer is too small")};
    }
    // A provided sample is only measured; the result carries the transform's own sample.
    MediaSample s = std::move(ready_.front());
    ready_.pop_front();
    ++h_->record_.outputs_taken;
    // Only the data is replaced; the time, duration and key frame mark remain those of the real
    // picture.
    if (h_->unreadable_next_) {
      s.buffer.data = std::shared_ptr<Texture>(std::make_shared<Unreadable>());
      h_->unreadable_next_ = false;
    } else if (h_->empty_next_) {
      s.buffer.data = std::vector<uint8_t>{0, 0, 0, 1, 0x46, 0x01, 0x50};  // an access unit delimiter alone
      h_->empty_next_ = false;
    }
    if (spec_.asynchronous && spec_.request_after_output) {
      h_->events_.push_back(TransformEvent::need_input);
      h_->cv_.notify_all();
    }
    return OutputResult{OutputStatus::ok, std::move(s), std::nullopt};
  }

  std::shared_ptr<TransformEvents> events() override { return events_; }

  varo::Status device_status() const override {
    if (device_failed_) return varo::fail("the device stopped responding");
    return varo::ok();
  }

  varo::Status shutdown() override {
    shutdown_now();
    return varo::ok();
  }

 private:
  // Shared by shutdown() and the destructor; running it twice changes nothing further.
  void shutdown_now() {
    std::lock_guard lk(h_->mu_);
    h_->ended_ = true;
    h_->record_.shut_down = true;
    h_->cv_.notify_all();
  }

  SimEncoderRecipe spec_;
  std::shared_ptr<SimTransformHandle> h_;
  std::shared_ptr<TransformEvents> events_;
  std::shared_ptr<GraphicsDevice> device_;
  std::optional<MediaType> output_, input_;
  // Finished pictures in input order, guarded by the handle's lock.
  std::deque<MediaSample> ready_;
  bool force_key_ = false;
  bool device_failed_ = false;
  std::function<void()> on_device_failed_;
};

// Keeps its own copy of the recipe but a plain pointer to the registry, which must outlive the
// activators and the transforms made from them.
class SimActivator final : public EncoderActivator {
 public:
  SimActivator(SimEncoderRegistry* registry, SimEncoderRecipe recipe) : registry_(registry), spec_(std::move(recipe)) {}
  varo::Result<std::string> name() const override {
    if (!spec_.name) return varo::fail("the name cannot be read");
    return *spec_.name;
  }
  std::optional<Luid> adapter() const override { return spec_.adapter; }
  varo::Result<std::unique_ptr<EncoderTransform>> activate() override {
    if (spec_.fail_activation) return varo::fail("the class is not registered");
    auto h = std::make_shared<SimTransformHandle>();
    // Set before the handle is shared through the registry, so no lock is needed yet.
    h->record_.name = spec_.name.value_or("");
    {
      std::lock_guard lk(registry_->mu_);
      registry_->activated_.push_back(h);
    }
    // Holds the name by value, so it still works once the activator is gone.
    auto failed = [registry = registry_, name = spec_.name.value_or("")] {
      std::lock_guard lk(registry->mu_);
      registry->failed_.push_back(name);
    };
    return std::unique_ptr<EncoderTransform>(std::make_unique<SimTransform>(spec_, h, failed));
  }
  // Only notes the entry's name for tests; transforms already activated keep running.
  void shutdown() override {
    std::lock_guard lk(registry_->mu_);
    registry_->shut_down_.push_back(spec_.name.value_or(""));
  }

 private:
  SimEncoderRegistry* registry_;
  SimEncoderRecipe spec_;
};

void SimEncoderRegistry::add(SimEncoderRecipe recipe) {
  std::lock_guard lk(mu_);
  specs_.push_back(std::move(recipe));
}

// Applies to both list and list_on until it is turned off again.
void SimEncoderRegistry::fail_searches(bool fail) {
  std::lock_guard lk(mu_);
  fail_ = fail;
}

std::vector<std::shared_ptr<SimTransformHandle>> SimEncoderRegistry::activated() const {
  std::lock_guard lk(mu_);
  return activated_;
}

std::vector<std::string> SimEncoderRegistry::shut_down_entries() const {
  std::lock_guard lk(mu_);
  return shut_down_;
}

// Offers the hardware entries or the others, depending on the search, in the order they were
// added; the subtype plays no part.
varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> SimEncoderRegistry::list(EncoderSearch search,
                                                                                      VideoSubtype) {
  std::lock_guard lk(mu_);
  if (fail_) return varo::fail("the search failed");
  std::vector<std::shared_ptr<EncoderActivator>> out;
  for (auto& s : specs_) {
    // Failures are matched by name, so one failure hides each entry with that name, and entries
    // without a name count as sharing the empty one.
    bool failed = std::find(failed_.begin(), failed_.end(), s.name.value_or("")) != failed_.end();
    if (s.hardware == (search == EncoderSearch::hardware) && !failed)
      out.push_back(std::make_shared<SimActivator>(this, s));
  }
  return out;
}

std::vector<LeftOutEncoder> SimEncoderRegistry::left_out() const {
  std::lock_guard lk(mu_);
  std::vector<LeftOutEncoder> out;
  // One entry per recorded failure, so a name that failed twice appears twice.
  for (auto& name : failed_) out.push_back({name, "it failed while streaming (the device stopped responding)"});
  return out;
}

// Picks hardware entries by adapter alone; recorded failures aren't consulted here, as they are in
// list.
varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> SimEncoderRegistry::list_on(Luid adapter, VideoSubtype) {
  std::lock_guard lk(mu_);
  if (fail_) return varo::fail("the search failed");
  std::vector<std::shared_ptr<EncoderActivator>> out;
  for (auto& s : specs_)
    if (s.hardware && s.adapter == adapter) out.push_back(std::make_shared<SimActivator>(this, s));
  return out;
}

}  // namespace varoplatform
