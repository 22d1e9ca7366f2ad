// What every synchronous HEVC encoder that takes its pictures in memory does alike: the codec
// properties it keeps and those it refuses, the media types and their order, the messages, the
// checks on each picture, and the queue its frames wait in until they are asked for. An encoder
// derives from it and adds its own opening, picture and closing.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/video/hevc_transform.h"
#include "transform_attributes.h"

namespace varoplatform {

class MemoryEncoder : public EncoderTransform, CodecProperties {
 public:
  TransformAttributes* attributes() override { return &attributes_; }
  CodecProperties* codec_properties() override { return this; }

  varo::Status set(CodecProperty property, CodecValue value) override;
  varo::Status set_device(std::shared_ptr<GraphicsDevice>) override;
  varo::Status set_output_type(const MediaType& type) override;
  // Opens the encoder once the input type matches the output type.
  varo::Status set_input_type(const MediaType& type) override;
  varo::Result<MediaType> output_current_type() override;
  varo::Result<MediaType> output_available_type(uint32_t index) override;
  varo::Result<OutputStreamInfo> output_stream_info() override;
  varo::Status process_message(TransformMessage message) override;
  // A picture of the input type's size in memory, handed to encode(); refused while
  // device_status() says the device failed.
  varo::Status process_input(MediaSample sample) override;
  OutputResult process_output(std::optional<MediaSample>) override;
  std::shared_ptr<TransformEvents> events() override { return nullptr; }
  varo::Status shutdown() override;

 protected:
  explicit MemoryEncoder(MemoryTransformAttributes attributes = MemoryTransformAttributes())
      : attributes_(std::move(attributes)) {}

  // Whether the encoder is open (the media types are set and it took them).
  virtual bool streaming() const = 0;
  // Refuses an output profile the encoder cannot encode.
  virtual varo::Status takes_profile(HevcProfile profile) const = 0;
  // Opens the encoder for output_ (the input type matched it).
  virtual varo::Status open() = 0;
  // Encodes one picture of the input type; its frames go to ready_.
  virtual varo::Status encode(const MediaSample& sample, const std::vector<uint8_t>& picture) = 0;
  // The bitrate, its peak or the buffer changed while streaming.
  virtual void rate_changed() {}
  // Lets go of the encoder and of every frame it gave.
  virtual void close() = 0;

  bool ten() const { return output_ && output_->profile == HevcProfile::main10; }

  std::optional<MediaType> output_;
  std::optional<MediaType> input_;
  RateControlMode mode_ = RateControlMode::cbr;
  uint32_t bitrate_ = 0, max_bitrate_ = 0, buffer_size_ = 0;
  std::optional<uint32_t> speed_;
  bool force_key_ = false;  // the next picture becomes a key frame
  std::deque<MediaSample> ready_;

 private:
  MemoryTransformAttributes attributes_;
};

}  // namespace varoplatform
