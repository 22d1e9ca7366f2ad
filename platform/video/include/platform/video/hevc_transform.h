// HEVC encoder transforms: a registry that lists the installed encoders (hardware per adapter,
// then software), entries that activate into transforms, and the transform's own controls —
// attributes, codec properties it may refuse, media types, samples in and out, and for
// asynchronous transforms the events that say when it wants input or has output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/core/graphics.h"

namespace varoplatform {

// Attributes in a transform's attribute store.
enum class TransformAttribute {
  asynchronous,         // reads nonzero on an asynchronous transform
  asynchronous_unlock,  // set to 1 before an asynchronous transform may be used
  low_latency,
  device_aware,  // reads nonzero when the transform reads textures of a device
  // Reads zero when a synchronous transform gives each picture's frame out in the call that
  // takes the picture; nonzero (or unknown) when it may keep it until a later picture goes in
  // (libx265 with more than one frame thread).
  holds_frames,
};

class TransformAttributes {
 public:
  virtual ~TransformAttributes() = default;
  virtual varo::Result<uint32_t> get(TransformAttribute key) const = 0;
  virtual varo::Status set(TransformAttribute key, uint32_t value) = 0;
};

enum class CodecProperty {
  rate_control_mode,  // a RateControlMode value
  mean_bitrate,
  max_bitrate,
  buffer_size,
  quality_vs_speed,  // 0 fastest .. 100 best
  b_picture_count,
  low_latency,  // a bool
  gop_size,     // 0xFFFFFFFF: unlimited
  force_key_frame,
};

// Codec rate-control modes by their codec values.
enum class RateControlMode : uint32_t { cbr = 0, peak_constrained_vbr = 1, low_delay_vbr = 4 };

using CodecValue = std::variant<uint32_t, bool>;

// A transform's codec properties. Each one may be refused.
class CodecProperties {
 public:
  virtual ~CodecProperties() = default;
  virtual varo::Status set(CodecProperty property, CodecValue value) = 0;
};

enum class VideoSubtype { hevc, nv12, p010 };

enum class HevcProfile : uint32_t { main = 1, main10 = 2 };

// A video media type; only the fields the host sets or reads.
struct MediaType {
  VideoSubtype subtype = VideoSubtype::hevc;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate_num = 0;
  uint32_t frame_rate_den = 1;
  uint32_t average_bitrate = 0;  // output only
  std::optional<HevcProfile> profile;  // output only
  uint32_t default_stride = 0;  // input only
  // Colour: BT.2020 primaries, SMPTE ST 2084 transfer, BT.2020 matrix, limited range.
  bool hdr10 = false;
  bool limited_range = false;
  // The output's sequence header (VPS, SPS, PPS in the byte-stream format), when known.
  std::vector<uint8_t> sequence_header;
};

struct OutputStreamInfo {
  uint32_t size = 0;  // bytes of one output buffer the transform asks for
  bool provides_samples = false;
};

// Bytes in memory or a texture on a device.
struct MediaBuffer {
  std::variant<std::vector<uint8_t>, std::shared_ptr<Texture>> data;
  size_t capacity = 0;  // for an empty output buffer: how many bytes it may take
};

struct MediaSample {
  MediaBuffer buffer;
  int64_t time = 0;      // 100-nanosecond units
  int64_t duration = 0;  // 100-nanosecond units
  bool clean_point = false;
  std::optional<uint32_t> quantizer;  // an output picture's quantizer, where the encoder tells it
};

enum class OutputStatus { ok, need_more_input, stream_change, failed };

struct OutputResult {
  OutputStatus status = OutputStatus::failed;
  std::optional<MediaSample> sample;  // on ok; may be absent
  std::optional<varo::Error> error;   // on failed
};

enum class TransformMessage {
  set_device,
  flush,
  begin_streaming,
  start_of_stream,
  end_of_stream,
};

enum class TransformEvent { need_input, have_output, other };

// The events of an asynchronous transform; next() blocks until one comes and fails once the
// transform is shut down.
class TransformEvents {
 public:
  virtual ~TransformEvents() = default;
  virtual varo::Result<TransformEvent> next() = 0;
};

// An activated transform. Only one thread calls it, apart from the events' next().
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  // Null when the transform has no attribute store / no codec properties.
  virtual TransformAttributes* attributes() = 0;
  virtual CodecProperties* codec_properties() = 0;
  // Hands the transform a device whose textures it is to read (set_device message).
  virtual varo::Status set_device(std::shared_ptr<GraphicsDevice> device) = 0;
  virtual varo::Status set_output_type(const MediaType& type) = 0;
  virtual varo::Status set_input_type(const MediaType& type) = 0;
  virtual varo::Result<MediaType> output_current_type() = 0;
  virtual varo::Result<MediaType> output_available_type(uint32_t index) = 0;
  virtual varo::Result<OutputStreamInfo> output_stream_info() = 0;
  virtual varo::Status process_message(TransformMessage message) = 0;
  virtual varo::Status process_input(MediaSample sample) = 0;
  // `provided` is an empty buffer of the caller's unless the transform provides samples.
  virtual OutputResult process_output(std::optional<MediaSample> provided) = 0;
  // Null for a synchronous transform.
  virtual std::shared_ptr<TransformEvents> events() = 0;
  // Ends the transform: a blocked events().next() returns a failure.
  virtual varo::Status shutdown() = 0;
  // Ok while the device the transform encodes on works; the reason once it failed. A transform
  // without a device of its own never fails here.
  virtual varo::Status device_status() const { return varo::ok(); }
};

// One listed encoder.
class EncoderActivator {
 public:
  virtual ~EncoderActivator() = default;
  // The friendly name, or a failure when it cannot be read.
  virtual varo::Result<std::string> name() const = 0;
  // The adapter a hardware encoder belongs to, where the system tells it.
  virtual std::optional<Luid> adapter() const { return std::nullopt; }
  virtual varo::Result<std::unique_ptr<EncoderTransform>> activate() = 0;
  // Lets go of what activation made.
  virtual void shutdown() = 0;
};

enum class EncoderSearch { hardware, software };

// An encoder the search looked for and did not list, and why ("no render node").
struct LeftOutEncoder {
  std::string name;
  std::string reason;
};

// The installed HEVC encoders that take `input` pictures.
class EncoderRegistry {
 public:
  virtual ~EncoderRegistry() = default;
  // Hardware first, sorted; a failed search is an error that the caller may drop.
  virtual varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list(EncoderSearch search,
                                                                            VideoSubtype input) = 0;
  // The hardware encoders of one adapter.
  virtual varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list_on(Luid adapter,
                                                                               VideoSubtype input) = 0;
  // What the last hardware search left out, and why.
  virtual std::vector<LeftOutEncoder> left_out() const { return {}; }
};

// The real registry: the software x265 encoder (8-bit Main and 10-bit Main 10), synchronous,
// with `frame_threads` (0: `X265Choice`'s). With more than one, libx265 gives each frame out
// only when the next picture goes in, so its user feeds the last picture again when no new one
// comes (the host's encoder thread does).
std::shared_ptr<EncoderRegistry> x265_registry(uint32_t frame_threads = 0);

// The machine's encoders through libavcodec: `hevc_vaapi` on every VA-API render node whose
// driver offers HEVC encoding, `hevc_nvenc` where the NVIDIA encoder library loads (both
// hardware, synchronous, the pictures uploaded from memory into the device's frames), then the
// software encoder. A device that failed while streaming is left out of later searches.
struct LibavcodecChoice {
  bool hardware = true;
  enum class Software {
    x265,        // libx265 directly (`x265_registry`): its quantizer follows each bitrate change
    libavcodec,  // libx265 through libavcodec, the same road as the hardware encoders
    none,
  };
  Software software = Software::x265;
  uint32_t frame_threads = 0;  // the software encoder's (0: `X265Choice`'s)
  std::string render_nodes = "/dev/dri";  // where the render nodes are looked for
  std::string nvidia_library = "libnvidia-encode.so.1";
};
std::shared_ptr<EncoderRegistry> libavcodec_registry(LibavcodecChoice choice = {});

// The x265 options that the real transform applies for a stream, as name/value pairs that the
// `x265` command takes too (so a comparison runs the same settings): "--name value", or for the
// switches valued "true"/"false", "--name" / "--no-name".
struct X265Choice {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 60;
  uint32_t bitrate = 0;          // bit/s
  uint32_t max_bitrate = 0;      // bit/s
  uint32_t buffer_size = 0;      // bits
  std::optional<uint32_t> speed;  // 0 fastest .. 100 best
  bool hdr = false;
  uint32_t threads = 0;  // 0: this machine's cores
  // The encoder's own parallel work, chosen by measurement on moving content (`bench_encode
  // --table`, `bench_glass`, ARCHITECTURE.md): one frame thread, one slice, 32x32 blocks,
  // wavefront rows. Two frame threads work (the host's encoder thread pushes a held frame out)
  // but on the machine measured cost more glass to glass than their pace gained.
  uint32_t frame_threads = 1;
  uint32_t slices = 1;
  uint32_t ctu = 32;
  bool wavefront = true;
};
std::vector<std::pair<std::string, std::string>> x265_options(const X265Choice& choice);

}  // namespace varoplatform
