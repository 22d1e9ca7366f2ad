// The client's HEVC decoder: the "varopane-decoder" thread that turns the host's video frames
// into pictures for the window (8-bit RGBA or NV12 planes, or raw P010 planes for the HDR
// picture window).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/thread.h"
#include "platform/core/yuv.h"
#include "protocol/video_frame.h"

namespace varopane::client {

// Raw HDR10 planes as the decoder gave them: the luma plane, then the interleaved chroma
// plane, 16-bit little-endian words whose top 10 bits carry the value.
struct P010Picture {
  std::vector<uint8_t> data;  // exactly stride * height * 3 / 2 bytes
  uint64_t stride = 0;        // bytes per row
  uint64_t width = 0;         // the decoder's output size, which may exceed the picture's
  uint64_t height = 0;
  bool full_range = false;
};

struct DecodedPicture {
  std::vector<uint8_t> rgba;  // width * height pixels, red, green, blue, alpha 255; empty with p010 or yuv
  std::optional<P010Picture> p010;
  // An 8-bit picture as the engine's NV12 planes, when the decoder was asked for planes.
  std::optional<varoplatform::YuvPlanes> yuv;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t frame_time = 0;  // the video frame's time, unchanged
  double decode_ms = 0;
  bool hdr = false;  // the stream is HDR10 (P010 with the PQ transfer function)
};

struct DecoderEvent {
  struct Status {
    std::string text;  // for the user: "waiting for a keyframe" or a failure
  };
  struct Picture {
    DecodedPicture picture;
  };
  std::variant<Status, Picture> value;
};

using DecoderSink = std::function<void(DecoderEvent)>;

struct DecoderInput {
  struct Frame {
    varoproto::VideoFrame frame;
  };
  // The size the first stream's pictures will have: the engine is made before its first frame.
  struct Prepare {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  struct Stop {};
  std::variant<Frame, Prepare, Stop> value;
};

// What a decoding engine says its output pictures look like.
enum class OutputSubtype : uint8_t { nv12, p010, other };
struct OutputFormat {
  OutputSubtype subtype = OutputSubtype::nv12;
  bool pq = false;          // SMPTE ST 2084 transfer function
  bool full_range = false;  // nominal range 0..255 rather than limited
  uint32_t width = 0;       // output size; may be larger than the picture (padded rows)
  uint32_t height = 0;
  std::optional<uint32_t> default_stride;  // bytes per row, as the engine reports it
};

// One output picture in one contiguous buffer: the luma plane of `height` rows of `stride`
// bytes, then the chroma plane of height/2 rows with U and V alternating.
struct OutputSample {
  std::vector<uint8_t> bytes;
};

// What one pull of output gives.
struct TransformOutput {
  enum class Kind : uint8_t { picture, need_more_input, stream_change };
  Kind kind = Kind::need_more_input;
  OutputSample sample;  // with picture
};

// One HEVC decoding engine for one picture size, fed Annex B access units.
class HevcTransform {
 public:
  virtual ~HevcTransform() = default;
  // The output format the engine offers now; changes are announced by stream_change.
  virtual varo::Result<OutputFormat> output_format() = 0;
  // The stride the caller settled on; later samples use it.
  virtual void set_output_stride(uint32_t stride) = 0;
  // Takes one access unit; times in units of 100 ns.
  virtual varo::Status push(std::span<const uint8_t> annex_b, int64_t time, int64_t duration) = 0;
  virtual varo::Result<TransformOutput> pull() = 0;
  // A picture's sample the caller is done with: an engine may lay the next picture out in its
  // buffer rather than in fresh memory.
  virtual void recycle(OutputSample) {}
};

// Makes an engine for a width and height; its error is shown after "no HEVC decoder: ".
using TransformMaker = std::function<varo::Result<std::unique_ptr<HevcTransform>>(uint32_t, uint32_t)>;

// HDR10 tone mapping tables, made once per engine.
struct ToneTables {
  std::vector<float> pq;        // 4096 entries: linear light of PQ code n/4095, 203 nits = 1.0
  std::vector<uint8_t> curve;   // 8976 entries: linear light to the 8-bit sRGB output value
  bool full_range = false;
};

// The decoder thread's one engine for one picture size.
struct DecoderState {
  uint32_t width = 0;  // the video frame's size it was made for
  uint32_t height = 0;
  uint32_t out_width = 0;
  uint32_t out_height = 0;
  uint64_t samples = 0;
  std::unique_ptr<ToneTables> tables;
  std::unique_ptr<HevcTransform> transform;
  uint32_t stride = 0;
  bool is_p010 = false;
  bool is_pq = false;
  bool full_range = false;
  bool p010_output = false;
  bool yuv_output = false;  // 8-bit pictures leave as their planes, not converted
};

// What an 8-bit picture leaves the decoder as: RGBA, or its NV12 planes for a window that
// converts them while drawing (HDR pictures are converted or passed as P010 either way).
enum class PictureForm : uint8_t { rgba, planes };

// The handle the window keeps: frames go in through push; dropping it decodes what is queued,
// then stops and joins the thread.
class Decoder {
 public:
  Decoder(varo::Channel<DecoderInput> frames, std::shared_ptr<std::atomic<bool>> p010_output,
          varo::NamedThread thread);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void push(varoproto::VideoFrame frame);
  // Makes the engine for pictures of this size ahead of the first frame, from any thread, so
  // that the first picture does not wait for it; nothing once an engine exists.
  std::function<void(int64_t width, int64_t height)> preparer() const;
  void set_p010_output(bool on);

 private:
  varo::Channel<DecoderInput> frames_;
  std::shared_ptr<std::atomic<bool>> p010_output_;
  varo::NamedThread thread_;
};

namespace decoder {

inline constexpr int64_t kSampleDuration = 166667;  // 1/60 s in 100 ns, whatever the real rate

// The libavcodec HEVC decoder.
TransformMaker software_transforms();
// Through libavcodec's VA-API hwaccel on the first render node whose driver decodes HEVC (in
// `render_nodes`), each picture brought back to memory; in software where there is none, for a
// stream the device does not take, and after the device failed.
TransformMaker hardware_transforms(std::string render_nodes = "/dev/dri");

std::unique_ptr<Decoder> start(DecoderSink sink, TransformMaker maker = software_transforms(),
                               PictureForm form = PictureForm::rgba);
// The body of "varopane-decoder".
void run_decoder(varo::Channel<DecoderInput> frames, DecoderSink sink, std::shared_ptr<std::atomic<bool>> p010_output,
                 TransformMaker maker, PictureForm form = PictureForm::rgba);

// Settles the output format with the engine, at creation and at every stream change.
[[nodiscard]] varo::Status negotiate_output(DecoderState& state);

// Picture conversion.
ToneTables make_tone_tables();
// The 8-bit value for linear light (1.0 = 203 nits) through the tables' curve.
uint8_t tone_curve(const ToneTables& tables, float light);
[[nodiscard]] varo::Result<std::vector<uint8_t>> convert_nv12_rows(const DecoderState& state,
                                                                   std::span<const uint8_t> sample);
[[nodiscard]] varo::Result<std::vector<uint8_t>> convert_picture(DecoderState& state,
                                                                 std::span<const uint8_t> sample);
[[nodiscard]] varo::Result<P010Picture> read_output(const DecoderState& state, std::span<const uint8_t> sample);
// The sample's bytes as the picture's planes, without a copy; an error when they do not fit.
[[nodiscard]] varo::Result<varoplatform::YuvPlanes> take_planes(const DecoderState& state, std::vector<uint8_t> sample);
// The threads of convert_picture: as many as the usable processors, at most 8 (4 when that is
// not known); how many rows each gets; all of them, made afresh for each picture and ended
// before it returns; and the work of one.
uint32_t tone_workers();
uint32_t rows_per_chunk(uint32_t height, uint32_t workers);
void run_row_workers(const DecoderState& state, std::span<const uint8_t> sample, std::span<uint8_t> rgba);
void convert_p010_rows(uint32_t first_row, uint32_t rows, uint32_t width, std::span<const uint8_t> luma,
                       std::span<const uint8_t> chroma, uint32_t stride, const ToneTables& tables,
                       std::span<uint8_t> rgba);

}  // namespace decoder
}  // namespace varopane::client
