// The HEVC encoder of one stream: finding an encoder transform in a fixed order of preference
// (hardware on the capture's adapter reading pictures on the device, then every encoder through
// memory, hardware before software), setting it up for low-latency streaming, and the
// "varopane-encoder" thread that feeds it only the newest picture and drains its frames.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/async.h"
#include "host/picture/gpu.h"
#include "host/picture/picture.h"
#include "host/picture/worker.h"
#include "platform/video/hevc_transform.h"

namespace varopane::host {

struct EncoderEntry {
  std::string name;
  std::shared_ptr<varoplatform::EncoderActivator> activate;
  bool hardware = false;
  std::optional<varoplatform::Luid> adapter;  // where the system tells it
};

using FrameSink = std::function<void(EncodedFrame)>;
using InFlight = std::shared_ptr<std::atomic<uint64_t>>;

// One picture handed to the transform and not yet matched by a frame.
struct InputRecord {
  uint64_t time_us = 0;
  double grab_ms = 0;
  double scale_ms = 0;
  double copy_ms = 0;
  double queue_ms = 0;
  double input_ms = 0;
  Instant handed_at;
  bool repeat = false;
};

class HevcEncoder {
 public:
  // Activates the entry and makes it ready to stream; `device` set means pictures come on it.
  static varo::Result<std::unique_ptr<HevcEncoder>> create(std::shared_ptr<varoplatform::EncoderActivator> activate,
                                                           std::string name, bool hardware, EncoderSettings settings,
                                                           varo::Channel<EncoderInput> events_out,
                                                           SharedDeviceHandle device,
                                                           std::shared_ptr<EncoderFigures> figures);
  ~HevcEncoder();
  HevcEncoder(const HevcEncoder&) = delete;
  HevcEncoder& operator=(const HevcEncoder&) = delete;

  const std::string& description() const { return description_; }
  bool hardware() const { return hardware_; }
  bool asynchronous() const { return asynchronous_; }
  bool takes_textures() const { return device_ != nullptr; }
  RateControl mode() const { return mode_; }

  // Makes `picture` the one waiting (dropping an older one); a key frame may be asked for.
  void offer(Picture picture, bool key_frame);
  void want_key_frame() { key_frame_wanted_ = true; }
  void add_input_credit() { ++input_credits_; }
  // Hands the waiting picture to the transform, if it may take one now.
  void feed();
  // Takes at most one output; true when it should be called again.
  bool drain(const FrameSink& sink);
  // True while a synchronous transform holds the frame of a new picture fed to it (libx265 with
  // two frame threads gives a frame out only when the next picture goes in).
  bool holds_new_picture() const;
  // Feeds the last picture in memory again, so that the frame held before it comes out; its own
  // frame is a repeat.
  void repeat_last();
  void set_bitrate(uint32_t bitrate);
  // End of stream, flush, shutdown, and the event thread joined. Frames inside are lost.
  void finish();

 private:
  HevcEncoder() = default;
  bool set_property(varoplatform::CodecProperty property, varoplatform::CodecValue value, const char* what);
  // Marks the figures when the transform's own device failed.
  void note_device();

  std::string name_;
  std::string description_;
  std::deque<InputRecord> pending_;
  std::vector<std::vector<uint8_t>> parameter_sets_;
  std::optional<Picture> waiting_;
  // The last picture fed of a synchronous transform in memory, for `repeat_last`; kept only
  // when the transform may hold frames.
  std::optional<Picture> last_;
  bool keeps_last_ = false;
  bool repeating_ = false;
  uint32_t repeats_since_new_ = 0;
  std::unique_ptr<varoplatform::EncoderTransform> transform_;
  std::shared_ptr<EncoderFigures> figures_;
  varoplatform::CodecProperties* codec_api_ = nullptr;
  uint64_t frame_index_ = 0;
  varo::NamedThread events_thread_;
  SharedDeviceHandle device_;
  EncoderSettings settings_;
  RateControl mode_ = RateControl::cbr;
  uint32_t output_size_ = 0;
  uint32_t input_credits_ = 0;
  bool hardware_ = false;
  bool asynchronous_ = false;
  bool provides_samples_ = false;
  bool key_frame_wanted_ = false;
  bool finished_ = true;  // until streaming began
};

// What the starter hands to the encoder thread.
struct EncoderStart {
  std::shared_ptr<varoplatform::EncoderRegistry> registry;
  EncoderSettings settings;
  SharedDeviceHandle device;
  varo::Channel<EncoderInput> input;  // also the event thread's way in
  varo::Channel<varo::Result<EncoderReady>> answer;
  std::shared_ptr<EncoderFigures> figures;
  InFlight in_flight;
  FrameSink sink;
};

namespace encoder {

varo::Result<std::vector<EncoderEntry>> list_hevc_encoders(varoplatform::EncoderRegistry& registry,
                                                           bool software_only);
varo::Result<std::vector<EncoderEntry>> list_hevc_encoders_on(varoplatform::EncoderRegistry& registry,
                                                              varoplatform::Luid adapter);
varo::Result<std::unique_ptr<HevcEncoder>> choose(varoplatform::EncoderRegistry& registry,
                                                  const EncoderSettings& settings, SharedDeviceHandle device,
                                                  varo::Channel<EncoderInput> events_out,
                                                  std::shared_ptr<EncoderFigures> figures);
// The body of "varopane-encoder".
void thread_main(EncoderStart start);
// The loop over the input until Stop, EventsEnded or every sender gone; then the shutdown.
// While the transform holds the frame of a new picture and no picture comes within a frame
// interval, the last picture goes in again to push that frame out.
void run(HevcEncoder& encoder, varo::Channel<EncoderInput>& input, const InFlight& in_flight, const FrameSink& sink,
         std::chrono::microseconds interval);
// The body of "varopane-encoder-events".
void event_pump(std::shared_ptr<varoplatform::TransformEvents> events, varo::Channel<EncoderInput> out);

}  // namespace encoder
}  // namespace varopane::host