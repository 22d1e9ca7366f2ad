// The real HEVC encoder on Linux: libx265 behind the encoder-transform interface. Software and
// synchronous, tuned for zero latency: no B-frames, no look-ahead, one frame thread unless the
// registry was asked for more (with one, a picture in gives its frame out at once; with two, at
// the next picture in), an unlimited GOP with key frames on request.
//
// Bitrate: libx265 3.5 takes a new bitrate through x265_encoder_reconfig but its rate control
// never acts on it (frames keep the old size), so the transform keeps the rate itself: x265 runs
// at a quantizer chosen per picture by a leaky-bucket controller below, which follows a new
// bitrate from the next picture on.
#include <sys/resource.h>
#include <unistd.h>
#include <x265.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "base/heap.h"
#include "base/thread.h"
#include "platform/video/hevc_transform.h"
#include "chroma_split.h"
#include "memory_encoder.h"

namespace varoplatform {

namespace {

// A first quantizer from the bits each pixel gets; the controller corrects it within frames.
int start_qp(const X265Choice& c) {
  double pixels_per_second = double(std::max(1u, c.width)) * std::max(1u, c.height) * std::max(1u, c.frame_rate);
  double bpp = std::max(1.0, double(c.bitrate)) / pixels_per_second;
  return int(std::lround(std::clamp(28.0 - 4.0 * std::log2(bpp / 0.1), 18.0, 45.0)));
}

// Picks each picture's quantizer so that the stream keeps to its bitrate: the error of the last
// frame against the per-frame budget moves the quantizer a little, and a bucket that drains at
// the peak rate pushes it up hard when frames come in above the buffer.
class RateKeeper {
 public:
  void start(double qp) { qp_ = qp; }
  int qp() const { return int(std::lround(std::clamp(qp_, 1.0, 51.0))); }
  void frame(size_t bytes, bool key, const X265Choice& c) {
    double fps = std::max(1u, c.frame_rate);
    double target = std::max(1.0, double(c.bitrate)) / fps;
    double drain = std::max(double(c.bitrate), double(c.max_bitrate)) / fps;
    double buffer = c.buffer_size ? double(c.buffer_size) : 2 * drain;
    double bits = double(bytes) * 8;
    fill_ = std::max(0.0, fill_ + bits - drain);
    // A key frame is large by nature; it fills the bucket but says little about the next frame.
    if (!key) qp_ += std::clamp(2.0 * std::log2(std::max(bits, 1.0) / target), -2.0, 3.0);
    if (fill_ > buffer) {
      qp_ += std::clamp(6.0 * std::log2(fill_ / buffer), 0.0, 4.0);
      fill_ = buffer;
    }
    qp_ = std::clamp(qp_, 1.0, 51.0);
  }

 private:
  double qp_ = 30;
  double fill_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> x265_options(const X265Choice& c) {
  // Quality against speed: 0 is fastest. Real-time desktop streams need the fast end.
  std::string preset = "ultrafast";
  if (c.speed) {
    uint32_t s = std::min<uint32_t>(*c.speed, 100);
    preset = s <= 50 ? "ultrafast" : s <= 65 ? "superfast" : s <= 75 ? "veryfast" : s <= 85 ? "faster"
           : s <= 94 ? "fast" : "medium";
  }
  uint32_t threads = c.threads ? c.threads : varo::usable_processors();
  // Parallel work inside one picture comes from wavefront rows; a second frame thread starts the
  // next picture while the rows of this one finish. libx265 3.5 then gives each frame out only
  // when a later picture goes in (one picture later for slices, one for each frame thread past
  // the first): at 60 a second that is a frame interval, at the encoder's own pace a whole
  // encode, and on a still screen the encoder thread pushes the last frame out with a repeat of
  // its picture. More slices would add that lateness without the pace.
  uint32_t fps = std::max(1u, c.frame_rate);
  std::vector<std::pair<std::string, std::string>> o = {
      {"preset", preset},
      {"tune", "zerolatency"},
      {"input-res", std::to_string(c.width) + "x" + std::to_string(c.height)},
      {"fps", std::to_string(fps)},
      {"bframes", "0"},
      {"rc-lookahead", "0"},
      {"frame-threads", std::to_string(std::max(1u, c.frame_threads))},
      {"pools", std::to_string(threads)},
      {"wpp", c.wavefront ? "true" : "false"},
      {"slices", std::to_string(std::max(1u, c.slices))},
      {"ctu", std::to_string(c.ctu)},
      {"keyint", "-1"},
      {"scenecut", "0"},
      {"open-gop", "false"},
      {"repeat-headers", "true"},
      {"qp", std::to_string(start_qp(c))},
      {"info", "false"},
      {"log-level", "error"},
  };
  if (c.hdr) {
    o.push_back({"profile", "main10"});
    o.push_back({"colorprim", "bt2020"});
    o.push_back({"transfer", "smpte2084"});
    o.push_back({"colormatrix", "bt2020nc"});
    o.push_back({"range", "limited"});
  } else {
    o.push_back({"profile", "main"});
  }
  return o;
}

namespace {

constexpr const char* kName = "x265 HEVC encoder";

class X265Transform final : public MemoryEncoder {
 public:
  // One frame thread encodes each picture inside its own call; more keep each frame until the
  // next picture goes in.
  explicit X265Transform(uint32_t frame_threads)
      : MemoryEncoder(MemoryTransformAttributes((frame_threads ? frame_threads : X265Choice{}.frame_threads) > 1)),
        frame_threads_(frame_threads) {}
  ~X265Transform() override { close(); }

 private:
  bool streaming() const override { return encoder_ != nullptr; }

  varo::Status takes_profile(HevcProfile profile) const override {
    if (profile == HevcProfile::main10) {
      if (!x265_api_get(10)) return varo::fail("x265 was built without 10-bit support");
    } else if (!x265_api_get(8)) {
      return varo::fail("no 8-bit x265");
    }
    return varo::ok();
  }

  varo::Status encode(const MediaSample& sample, const std::vector<uint8_t>& picture) override {
    uint32_t w = output_->width, h = output_->height;

    // x265 takes planar chroma: split the interleaved pairs. P010 keeps its samples in the
    // high bits, which x265 shifts down itself when told the samples are 16 bits deep.
    size_t depth = ten() ? 2 : 1;
    size_t luma = size_t(w) * h * depth;
    size_t plane = luma / 4;
    chroma_.resize(plane * 2);
    const uint8_t* uv = picture.data() + luma;
    if (ten()) split_chroma16(uv, plane / 2, chroma_.data(), chroma_.data() + plane);
    else split_chroma8(uv, plane, chroma_.data(), chroma_.data() + plane);
    x265_picture pic;
    api_->picture_init(param_, &pic);
    pic.colorSpace = X265_CSP_I420;
    pic.bitDepth = ten() ? 16 : 8;
    pic.planes[0] = const_cast<uint8_t*>(picture.data());
    pic.planes[1] = chroma_.data();
    pic.planes[2] = chroma_.data() + plane;
    pic.stride[0] = int(w * depth);
    pic.stride[1] = pic.stride[2] = int(w / 2 * depth);
    pic.pts = sample.time;
    const int qp = rate_.qp();
    pic.forceqp = qp + 1;  // 0 would leave the quantizer to x265
    if (force_key_) pic.sliceType = X265_TYPE_IDR;

    x265_nal* nals = nullptr;
    uint32_t count = 0;
    x265_picture out;
    api_->picture_init(param_, &out);
    int got = api_->encoder_encode(encoder_, &nals, &count, &pic, &out);
    if (got < 0) return varo::fail("x265 could not encode the picture");
    force_key_ = false;
    if (got > 0 && count > 0) {
      MediaSample frame;
      std::vector<uint8_t> au;
      for (uint32_t i = 0; i < count; ++i) au.insert(au.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      frame.time = out.pts;
      frame.duration = sample.duration;
      frame.clean_point = IS_X265_TYPE_I(out.sliceType);
      frame.quantizer = uint32_t(qp);
      rate_.frame(au.size(), frame.clean_point, choice());
      frame.buffer.capacity = au.size();
      frame.buffer.data = std::move(au);
      ready_.push_back(std::move(frame));
    }
    return varo::ok();
  }

  X265Choice choice() const {
    X265Choice c;
    c.width = output_->width;
    c.height = output_->height;
    c.frame_rate = output_->frame_rate_den ? output_->frame_rate_num / output_->frame_rate_den : 0;
    c.bitrate = bitrate_ ? bitrate_ : output_->average_bitrate;
    c.max_bitrate = mode_ == RateControlMode::cbr || !max_bitrate_ ? c.bitrate : max_bitrate_;
    c.buffer_size = mode_ == RateControlMode::cbr ? 0 : buffer_size_;
    c.speed = speed_;
    c.hdr = output_->profile == HevcProfile::main10;
    if (frame_threads_) c.frame_threads = frame_threads_;
    return c;
  }

  varo::Status apply(x265_param* p, const X265Choice& c) {
    std::string profile;
    for (auto& [name, value] : x265_options(c)) {
      if (name == "preset" || name == "tune") continue;
      if (name == "profile") {
        profile = value;
        continue;
      }
      if (api_->param_parse(p, name.c_str(), value.c_str()) != 0)
        return varo::fail("x265 refused " + name + " " + value);
    }
    if (!profile.empty() && api_->param_apply_profile(p, profile.c_str()) != 0)
      return varo::fail("x265 refused the profile " + profile);
    return varo::ok();
  }

  varo::Status open() override {
    // Its frames are tens of megabytes, allocated during the first frames of each stream.
    varo::keep_large_blocks_mapped();
    api_ = x265_api_get(ten() ? 10 : 8);
    if (!api_) return varo::fail("no x265 for this bit depth");
    param_ = api_->param_alloc();
    if (!param_) return varo::fail("x265 has no memory");
    auto c = choice();
    std::string preset;
    for (auto& [name, value] : x265_options(c))
      if (name == "preset") preset = value;
    if (api_->param_default_preset(param_, preset.c_str(), "zerolatency") != 0) {
      close();
      return varo::fail("x265 refused the preset");
    }
    if (auto s = apply(param_, c); !s) {
      close();
      return s;
    }
    param_->internalCsp = X265_CSP_I420;
    param_->sourceWidth = int(c.width);
    param_->sourceHeight = int(c.height);
    rate_.start(start_qp(c));
    encoder_ = api_->encoder_open(param_);
    if (!encoder_) {
      close();
      return varo::fail("x265 could not open an encoder with these settings");
    }
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (api_->encoder_headers(encoder_, &nals, &count) >= 0) {
      output_->sequence_header.clear();
      for (uint32_t i = 0; i < count; ++i)
        output_->sequence_header.insert(output_->sequence_header.end(), nals[i].payload,
                                        nals[i].payload + nals[i].sizeBytes);
    }
    return varo::ok();
  }

  void close() override {
    if (encoder_) api_->encoder_close(encoder_);
    encoder_ = nullptr;
    if (param_) api_->param_free(param_);
    param_ = nullptr;
    ready_.clear();
  }

  uint32_t frame_threads_ = 0;
  const x265_api* api_ = nullptr;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  RateKeeper rate_;  // takes a new bitrate, peak or buffer from the next picture on
  std::vector<uint8_t> chroma_;
};

class X265Activator final : public EncoderActivator {
 public:
  explicit X265Activator(uint32_t frame_threads) : frame_threads_(frame_threads) {}
  varo::Result<std::string> name() const override { return std::string(kName); }
  varo::Result<std::unique_ptr<EncoderTransform>> activate() override {
    return std::unique_ptr<EncoderTransform>(std::make_unique<X265Transform>(frame_threads_));
  }
  void shutdown() override {}

 private:
  uint32_t frame_threads_;
};

class X265Registry final : public EncoderRegistry {
 public:
  explicit X265Registry(uint32_t frame_threads) : frame_threads_(frame_threads) {}
  varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list(EncoderSearch search, VideoSubtype input) override {
    std::vector<std::shared_ptr<EncoderActivator>> found;
    if (search == EncoderSearch::software && input == VideoSubtype::nv12 && x265_api_get(8))
      found.push_back(std::make_shared<X265Activator>(frame_threads_));
    return found;
  }
  varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list_on(Luid, VideoSubtype) override {
    return std::vector<std::shared_ptr<EncoderActivator>>{};
  }

 private:
  uint32_t frame_threads_;
};

}  // namespace

std::shared_ptr<EncoderRegistry> x265_registry(uint32_t frame_threads) {
  return std::make_shared<X265Registry>(frame_threads);
}

}  // namespace varoplatform

// libx265's pool threads call nice(10) as they start, so that an offline encode leaves the
// machine to others. A live stream must not: on a PC busy with anything else (a game, a build)
// the nice'd threads got a tenth of their share, the rows of each picture waited on them, and
// a 720p picture took 220-320 ms instead of 12-25 ms (a few frames a second, the first one
// seconds late). Lowering it back needs a privilege the host does not have, so the call is
// answered here, ahead of the C library's: nothing in the programs that link the encoder
// lowers a thread's priority, and the answer is the thread's niceness as the call defines.
extern "C" int nice(int) noexcept {
  errno = 0;
  return getpriority(PRIO_PROCESS, 0);
}

// libx265's pool threads also move themselves onto every processor of their NUMA node as they
// start (through libnuma), out of the processors the host was given (`taskset`, a service's
// CPUAffinity): a host held to half of a machine then ran its encoder on all of it, beside
// whatever the other half was for. Answered here, so each pool thread keeps the affinity it
// was started with (the encoder thread's, and so the process's); libx265 goes on as after a
// successful call.
struct bitmask;
extern "C" int numa_run_on_node_mask(struct bitmask*) noexcept { return 0; }
