// The controls, media types, messages and picture checks the encoders that take pictures in
// memory share.
#include "memory_encoder.h"

namespace varoplatform {

namespace {

// Keeps the settings, media types and frame queue of an HEVC encoder fed from memory and leaves
// the encoding to the derived class. The output type must come first, since it decides the pixel
// format and size the input type has to match; an accepted input type opens the encoder. Pictures
// then go through process_input() to encode(), which queues frames in ready_ for process_output()
// to hand out oldest first. Once streaming() is true, the types, rate control mode and speed are
// fixed, while the rates can still move.
constexpr const char* kInMemoryOnly = "this encoder takes pictures in memory only";

}  // namespace

varo::Status MemoryEncoder::set(CodecProperty property, CodecValue value) {
  auto u = std::get_if<uint32_t>(&value);
  auto b = std::get_if<bool>(&value);
  switch (property) {
    case CodecProperty::rate_control_mode:
      if (!u || (*u != 0 && *u != 1 && *u != 4)) return varo::fail("the rate control mode is not supported");
      if (streaming()) return varo::fail("the rate control mode cannot change while streaming");
      mode_ = RateControlMode(*u);
      return varo::ok();
    case CodecProperty::mean_bitrate:
    case CodecProperty::max_bitrate:
    case CodecProperty::buffer_size: {
      if (!u) return varo::fail("the value is not a number");
      uint32_t& field = property == CodecProperty::mean_bitrate ? bitrate_
                      : property == CodecProperty::max_bitrate  ? max_bitrate_
                                                                : buffer_size_;
      // An unchanged value stops here, so rate_changed() runs for real changes only: setting
      // 8000000 twice while streaming notifies the encoder at most once.
      if (field == *u) return varo::ok();
      field = *u;
      if (streaming()) rate_changed();
      return varo::ok();
    }
    case CodecProperty::quality_vs_speed:
      if (!u) return varo::fail("the value is not a number");
      if (streaming()) return varo::fail("the speed cannot change while streaming");
      speed_ = *u;
      return varo::ok();
    case CodecProperty::b_picture_count:
      if (!u || *u != 0) return varo::fail("this encoder runs without B-frames");
      return varo::ok();
    case CodecProperty::low_latency:
      if (!b || !*b) return varo::fail("this encoder runs in low-latency mode only");
      return varo::ok();
    case CodecProperty::gop_size:
      if (!u || *u != 0xFFFFFFFFu) return varo::fail("this encoder runs with an unlimited GOP only");
      return varo::ok();
    case CodecProperty::force_key_frame:
      if (!u) return varo::fail("the value is not a number");
      // The request stays until encode() clears it; X265Transform does so only after x265 took the
      // picture, so a failed one leaves it pending. Setting 0 withdraws it.
      force_key_ = *u != 0;
      return varo::ok();
  }
  return varo::fail("unknown property");
}

varo::Status MemoryEncoder::set_device(std::shared_ptr<GraphicsDevice>) { return varo::fail(kInMemoryOnly); }

varo::Status MemoryEncoder::set_output_type(const MediaType& type) {
  if (type.subtype != VideoSubtype::hevc) return varo::fail("not an HEVC type");
  // 4:2:0 chroma has half the width and height, so both must be even: 1366x768 passes, 1365x768
  // does not.
  if (type.width < 64 || type.height < 64 || type.width % 2 || type.height % 2)
    return varo::fail("unsupported picture size");
  if (streaming()) return varo::fail("the output type cannot change while streaming");
  // A missing profile counts as main, in line with ten(). output_ is assigned only after this
  // check, so a refused type leaves the earlier one in place.
  if (auto s = takes_profile(type.profile.value_or(HevcProfile::main)); !s) return s;
  output_ = type;
  return varo::ok();
}

varo::Status MemoryEncoder::set_input_type(const MediaType& type) {
  if (!output_) return varo::fail("the output type must be set first");
  if (type.subtype != (ten() ? VideoSubtype::p010 : VideoSubtype::nv12))
    return varo::fail("the input format does not match the profile");
  if (type.width != output_->width || type.height != output_->height)
    return varo::fail("the input size differs from the output size");
  if (streaming()) return varo::fail("the input type cannot change while streaming");
  input_ = type;
  // If open() fails, input_ stays set, but X265Transform's streaming() goes by the encoder itself,
  // so pictures are still refused and the type can be set again.
  return open();
}

varo::Result<MediaType> MemoryEncoder::output_current_type() {
  if (!output_) return varo::fail("no output type");
  return *output_;
}

varo::Result<MediaType> MemoryEncoder::output_available_type(uint32_t index) {
  if (index != 0 || !output_) return varo::fail("no more types");
  return *output_;
}

varo::Result<OutputStreamInfo> MemoryEncoder::output_stream_info() {
  if (!output_) return varo::fail("no output type");
  return OutputStreamInfo{output_->width * output_->height * 3 / 2, true};
}

varo::Status MemoryEncoder::process_message(TransformMessage message) {
  switch (message) {
    case TransformMessage::set_device: return varo::fail(kInMemoryOnly);
    case TransformMessage::flush: ready_.clear(); return varo::ok();
    case TransformMessage::begin_streaming:
    case TransformMessage::start_of_stream:
      // Opening already happened in set_input_type(), so these two messages only confirm it.
      if (!streaming()) return varo::fail("the media types are not set");
      return varo::ok();
    case TransformMessage::end_of_stream: return varo::ok();
  }
  return varo::fail("unknown message");
}

varo::Status MemoryEncoder::process_input(MediaSample sample) {
  if (auto s = device_status(); !s) return s;
  if (!streaming()) return varo::fail("the encoder is not streaming");
  auto bytes = std::get_if<std::vector<uint8_t>>(&sample.buffer.data);
  if (!bytes) return varo::fail(kInMemoryOnly);
  // X265Transform finds the planes by offsets computed from output_, so a shorter buffer would be
  // read past its end. At 1280x720, NV12 needs 921600 luma and 460800 chroma bytes.
  if (bytes->size() != picture_bytes(ten() ? PixelFormat::p010 : PixelFormat::nv12, output_->width, output_->height))
    return varo::fail("the picture's size does not match the input type");
  return encode(sample, *bytes);
}

OutputResult MemoryEncoder::process_output(std::optional<MediaSample>) {
  if (ready_.empty()) return OutputResult{OutputStatus::need_more_input, std::nullopt, std::nullopt};
  // The frame is moved out first because pop_front() destroys the slot.
  OutputResult r{OutputStatus::ok, std::move(ready_.front()), std::nullopt};
  ready_.pop_front();
  return r;
}

varo::Status MemoryEncoder::shutdown() {
  close();
  return varo::ok();
}

}  // namespace varoplatform
