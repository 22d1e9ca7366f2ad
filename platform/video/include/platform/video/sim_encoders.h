// Simulated HEVC encoder transforms for tests: hardware ones that read device pictures,
// asynchronous ones with events, and ones that refuse a property, a mode, a type or a device.
// They "encode" each picture into a small access unit of made-up NAL units that carries the
// picture's number and a checksum of its pixels, so that tests can follow every picture.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/hevc_transform.h"

namespace varoplatform {

struct SimEncoderRecipe {
  std::optional<std::string> name;  // none: the name cannot be read
  bool hardware = false;
  std::optional<Luid> adapter;  // listed for this adapter (hardware entries)
  bool asynchronous = false;
  // Asynchronous: input requests raised at the start of the stream and after each output.
  uint32_t initial_input_requests = 1;
  bool request_after_output = true;
  bool reads_device = false;  // device aware
  bool attribute_store = true;
  bool codec_properties = true;
  std::vector<CodecProperty> refused_properties;
  std::vector<RateControlMode> refused_modes;
  bool refuse_device = false;
  bool refuse_textures = false;  // takes the device but cannot read a picture on it
  bool fail_activation = false;
  std::optional<VideoSubtype> refused_input;
  bool refuse_main10 = false;
  bool events_missing = false;  // asynchronous without an event source
  bool provides_samples = true;
  uint32_t stated_output_size = 0;
  // Synchronous: each picture's frame comes out only once the next picture has gone in, as
  // libx265's with more than one frame thread (the holds_frames attribute reads 1).
  bool lags_one_frame = false;
  // The encoder's own device stops working after this many pictures: every later picture is
  // refused, the transform says why, and the registry lists the encoder no more (as a GPU
  // encoder whose device failed while streaming is left out of later searches).
  std::optional<uint32_t> device_fails_after;
};

// What one activated transform was asked to do; tests read a copy.
struct SimTransformRecord {
  struct Property {
    CodecProperty property;
    CodecValue value;
    bool taken;
  };
  struct Input {
    int64_t time = 0;
    int64_t duration = 0;
    bool key_frame = false;
    bool texture = false;
    uint64_t checksum = 0;
  };
  std::string name;
  std::vector<Property> properties;
  std::vector<TransformMessage> messages;
  std::optional<MediaType> output_type;
  std::optional<MediaType> input_type;
  bool has_device = false;
  bool low_latency_attribute = false;
  bool unlocked = false;
  std::vector<Input> inputs;
  size_t outputs_taken = 0;
  bool shut_down = false;
};

// A live handle on one activated transform: its record and its asynchronous knobs.
class SimTransformHandle {
 public:
  SimTransformRecord record() const;
  // Asynchronous: raise `count` input requests now.
  void request_input(uint32_t count = 1);
  // The next output cannot be read / carries no NAL data.
  void unreadable_next_output();
  void empty_next_output();
  // Outputs that this many inputs produce are held back until release_outputs().
  void hold_outputs(bool hold);
  void release_outputs();

 private:
  friend class SimTransform;
  friend class SimEvents;
  friend class SimActivator;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SimTransformRecord record_;
  std::deque<TransformEvent> events_;
  bool ended_ = false;
  bool unreadable_next_ = false;
  bool empty_next_ = false;
  bool hold_ = false;
  size_t held_ = 0;
};

class SimEncoderRegistry final : public EncoderRegistry {
 public:
  void add(SimEncoderRecipe recipe);
  void fail_searches(bool fail);
  // Every transform activated so far, in order.
  std::vector<std::shared_ptr<SimTransformHandle>> activated() const;
  // Names of the entries whose activator was shut down, in order.
  std::vector<std::string> shut_down_entries() const;
  // What a hardware search left out: the encoders whose device failed.
  std::vector<LeftOutEncoder> left_out() const override;

  varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list(EncoderSearch search,
                                                                    VideoSubtype input) override;
  varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list_on(Luid adapter, VideoSubtype input) override;

 private:
  friend class SimActivator;
  mutable std::mutex mu_;
  std::vector<SimEncoderRecipe> specs_;
  std::vector<std::string> failed_;  // names of the encoders whose device failed
  bool fail_ = false;
  std::vector<std::shared_ptr<SimTransformHandle>> activated_;
  std::vector<std::string> shut_down_;
};

}  // namespace varoplatform
