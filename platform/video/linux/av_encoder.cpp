// The machine's HEVC encoders through libavcodec, behind the encoder-transform interface: the
// VA-API encoder of each render node whose driver offers HEVC, NVIDIA's NVENC, and libx265. One
// transform serves all three: the same codec context, the same settings (rate control, bitrate,
// no B-frames, an unlimited GOP, key frames on request, the encoder's low-latency switches), and
// for a hardware encoder each picture uploaded from memory into a frame of the device's own
// frames context. Every road is synchronous: a picture in, its packets out before the call ends.
//
// Bitrate: NVENC takes a new bitrate while it runs. FFmpeg 5.1's VA-API and libx265 encoders
// read theirs only when they open, so a change reopens the encoder at the next picture, which
// becomes a key frame (libx265 3.5 would not act on a bitrate told while streaming either).
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}
#include <x265.h>

#include "base/heap.h"
#include "base/thread.h"
#include "chroma_split.h"
#include "memory_encoder.h"
#include "platform/video/hevc_transform.h"
#include "platform/video/video_engines.h"

namespace varoplatform {

namespace {

enum class Road { vaapi, nvenc, software };

// What a device that failed while streaming left behind: later searches leave it out.
struct DeviceHealth {
  mutable std::mutex mu;
  std::optional<std::string> failure;
  void fail(const std::string& why) {
    std::lock_guard lk(mu);
    if (!failure) failure = why;
  }
  std::optional<std::string> failed() const {
    std::lock_guard lk(mu);
    return failure;
  }
};

struct Engine {
  Road road = Road::software;
  std::string codec;   // libavcodec's encoder name
  std::string device;  // the render node of a VA-API encoder
  bool main10 = true;  // offers 10-bit Main 10
  bool low_power = false;
  uint32_t frame_threads = 0;
  std::shared_ptr<DeviceHealth> health;
};

// Quality against speed, 0 fastest .. 100 best, as each encoder's own preset word.
std::string x265_preset(std::optional<uint32_t> speed) {
  X265Choice c;
  c.speed = speed;
  for (auto& [name, value] : x265_options(c))
    if (name == "preset") return value;
  return "ultrafast";
}

std::string nvenc_preset(std::optional<uint32_t> speed) {
  uint32_t s = std::min<uint32_t>(speed.value_or(50), 100);
  return s <= 50 ? "p1" : s <= 65 ? "p2" : s <= 75 ? "p3" : s <= 85 ? "p4" : s <= 94 ? "p5" : "p6";
}

class AvTransform final : public MemoryEncoder {
 public:
  // libx265 here, as on its own road, gives each picture's frame out in the call that takes it
  // with one frame thread and holds it with more; what a device's encoder does it does not say.
  explicit AvTransform(Engine engine)
      : MemoryEncoder(MemoryTransformAttributes(
            engine.road == Road::software
                ? std::optional<bool>((engine.frame_threads ? engine.frame_threads : X265Choice{}.frame_threads) > 1)
                : std::nullopt)),
        engine_(std::move(engine)) {}
  ~AvTransform() override { close(); }

  varo::Status device_status() const override {
    if (failure_) return varo::fail(*failure_);
    return varo::ok();
  }

 private:
  bool streaming() const override { return ctx_ != nullptr; }

  varo::Status takes_profile(HevcProfile profile) const override {
    if (profile == HevcProfile::main10 && !engine_.main10)
      return varo::fail(engine_.road == Road::software ? "libx265 was built without 10-bit support"
                                                       : "the driver offers no HEVC Main 10 encoding");
    return varo::ok();
  }

  void rate_changed() override {
    if (engine_.road == Road::nvenc) apply_rate(ctx_);  // NVENC reconfigures at its next frame
    else reopen_ = true;
  }

  varo::Status encode(const MediaSample& sample, const std::vector<uint8_t>& picture) override {
    if (reopen_) {
      // The frames the old encoder still held come out first.
      if (auto s = drain_into_ready(true); !s) return s;
      close_codec();
      if (auto s = open_codec(); !s) return device_failed(s.error().text());
      reopen_ = false;
      force_key_ = true;
    }
    auto frame = picture_frame(picture);
    if (!frame) return engine_.road == Road::software ? varo::fail(frame.error()) : device_failed(frame.error().text());
    AVFrame* f = *frame;
    f->pts = sample.time;
    f->pict_type = force_key_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    durations_[sample.time] = sample.duration;
    int rc = avcodec_send_frame(ctx_, f);
    if (rc == AVERROR(EAGAIN)) {
      if (auto s = drain_into_ready(false); !s) {
        av_frame_unref(in_frame_);
        return s;
      }
      rc = avcodec_send_frame(ctx_, f);
    }
    av_frame_unref(in_frame_);
    if (rc < 0) {
      durations_.erase(sample.time);
      std::string why = "libavcodec could not encode the picture: " + libav_text(rc);
      return engine_.road == Road::software ? varo::fail(why) : device_failed(why);
    }
    force_key_ = false;
    if (auto s = drain_into_ready(false); !s) return s;
    return varo::ok();
  }

  bool hardware() const { return engine_.road != Road::software; }
  uint32_t fps() const {
    uint32_t r = output_->frame_rate_den ? output_->frame_rate_num / output_->frame_rate_den : 0;
    return std::max(1u, r);
  }
  uint32_t bitrate() const { return std::max(1u, bitrate_ ? bitrate_ : output_->average_bitrate); }
  bool peak_mode() const { return mode_ != RateControlMode::cbr; }

  varo::Status device_failed(const std::string& why) {
    failure_ = why;
    if (engine_.health) engine_.health->fail(why);
    return varo::fail(why);
  }

  void apply_rate(AVCodecContext* c) const {
    uint32_t b = bitrate();
    c->bit_rate = b;
    if (peak_mode() && max_bitrate_) c->rc_max_rate = std::max(max_bitrate_, b);
    else c->rc_max_rate = b;
    // A buffer of a frame or so keeps each frame near its share; the peak modes use theirs.
    c->rc_buffer_size = int(std::min<uint64_t>(INT_MAX, peak_mode() && buffer_size_ ? buffer_size_ : b / 8));
  }

  // The encoder's own switches: rate control, preset, low latency and key frames on request.
  AVDictionary* options() const {
    AVDictionary* o = nullptr;
    switch (engine_.road) {
      case Road::vaapi:
        av_dict_set(&o, "rc_mode", peak_mode() ? "VBR" : "CBR", 0);
        av_dict_set(&o, "async_depth", "1", 0);
        if (engine_.low_power) av_dict_set(&o, "low_power", "1", 0);
        if (speed_) av_dict_set_int(&o, "compression_level", 7 - int64_t(std::min<uint32_t>(*speed_, 100)) * 6 / 100, 0);
        break;
      case Road::nvenc:
        av_dict_set(&o, "preset", nvenc_preset(speed_).c_str(), 0);
        av_dict_set(&o, "tune", "ull", 0);
        av_dict_set(&o, "rc", peak_mode() ? "vbr" : "cbr", 0);
        av_dict_set(&o, "zerolatency", "1", 0);
        av_dict_set(&o, "delay", "0", 0);
        av_dict_set(&o, "forced-idr", "1", 0);
        break;
      case Road::software: {
        av_dict_set(&o, "preset", x265_preset(speed_).c_str(), 0);
        av_dict_set(&o, "tune", "zerolatency", 0);
        av_dict_set(&o, "forced-idr", "1", 0);
        X265Choice c;
        c.width = output_->width;
        c.height = output_->height;
        c.frame_rate = fps();
        c.bitrate = bitrate();
        c.hdr = ten();
        if (engine_.frame_threads) c.frame_threads = engine_.frame_threads;
        // x265's own rate control keeps the bitrate here: the transform's constant quantizer
        // is left out, the buffer set as the codec context's.
        std::string params = fmt::format("vbv-maxrate={}:vbv-bufsize={}", std::max<int64_t>(1, ctx_rate_max() / 1000),
                                         std::max<int64_t>(1, ctx_buffer() / 1000));
        for (auto& [name, value] : x265_options(c)) {
          if (name == "preset" || name == "tune" || name == "profile" || name == "qp" || name == "input-res")
            continue;
          params += ":" + name + "=" + value;
        }
        av_dict_set(&o, "x265-params", params.c_str(), 0);
        break;
      }
    }
    return o;
  }
  int64_t ctx_rate_max() const { return peak_mode() && max_bitrate_ ? std::max(max_bitrate_, bitrate()) : bitrate(); }
  int64_t ctx_buffer() const { return peak_mode() && buffer_size_ ? buffer_size_ : bitrate() / 8; }

  varo::Status open() override {
    // Its frames are megabytes, allocated during the first frames of each stream.
    varo::keep_large_blocks_mapped();
    if (hardware()) {
      auto type = engine_.road == Road::vaapi ? AV_HWDEVICE_TYPE_VAAPI : AV_HWDEVICE_TYPE_CUDA;
      int rc = av_hwdevice_ctx_create(&device_, type, engine_.device.empty() ? nullptr : engine_.device.c_str(),
                                      nullptr, 0);
      if (rc < 0) return varo::Error(libav_text(rc)).context("the device did not open");
      frames_ = av_hwframe_ctx_alloc(device_);
      if (!frames_) return varo::fail("no frames context for the device");
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames_->data);
      fc->format = engine_.road == Road::vaapi ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_CUDA;
      fc->sw_format = ten() ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
      fc->width = int(output_->width);
      fc->height = int(output_->height);
      fc->initial_pool_size = engine_.road == Road::vaapi ? 8 : 0;
      rc = av_hwframe_ctx_init(frames_);
      if (rc < 0) return varo::Error(libav_text(rc)).context("the device's frames context did not start");
    }
    return open_codec();
  }

  varo::Status open_codec() {
    const AVCodec* codec = avcodec_find_encoder_by_name(engine_.codec.c_str());
    if (!codec) return varo::fail("libavcodec has no " + engine_.codec);
    ctx_ = avcodec_alloc_context3(codec);
    packet_ = av_packet_alloc();
    if (!ctx_ || !packet_) return varo::fail("out of memory");
    ctx_->width = int(output_->width);
    ctx_->height = int(output_->height);
    ctx_->time_base = AVRational{1, 10'000'000};  // the samples' 100-nanosecond units
    ctx_->framerate = AVRational{int(fps()), 1};
    ctx_->max_b_frames = 0;
    ctx_->gop_size = 1 << 30;  // key frames only on request
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    if (ten()) {
      ctx_->color_primaries = AVCOL_PRI_BT2020;
      ctx_->color_trc = AVCOL_TRC_SMPTE2084;
      ctx_->colorspace = AVCOL_SPC_BT2020_NCL;
      ctx_->profile = FF_PROFILE_HEVC_MAIN_10;
    } else {
      ctx_->color_primaries = AVCOL_PRI_BT709;
      ctx_->color_trc = AVCOL_TRC_BT709;
      ctx_->colorspace = AVCOL_SPC_BT709;
      ctx_->profile = FF_PROFILE_HEVC_MAIN;
    }
    apply_rate(ctx_);
    if (hardware()) {
      ctx_->pix_fmt = engine_.road == Road::vaapi ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_CUDA;
      ctx_->hw_frames_ctx = av_buffer_ref(frames_);
      if (!ctx_->hw_frames_ctx) return varo::fail("out of memory");
    } else {
      ctx_->pix_fmt = ten() ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    }
    AVDictionary* o = options();
    int rc = avcodec_open2(ctx_, codec, &o);
    av_dict_free(&o);
    if (rc < 0) {
      close_codec();
      return varo::Error(libav_text(rc)).context(engine_.codec + " did not open with these settings");
    }
    return varo::ok();
  }

  // The picture as the encoder's frame: planes of a software frame (libx265 takes planar
  // chroma), or a frame of the device's pool the picture is uploaded into.
  varo::Result<AVFrame*> picture_frame(const std::vector<uint8_t>& bytes) {
    const uint32_t w = output_->width, h = output_->height;
    const size_t depth = ten() ? 2 : 1;
    const uint8_t* luma = bytes.data();
    const uint8_t* uv = bytes.data() + size_t(w) * h * depth;
    if (!in_frame_) in_frame_ = av_frame_alloc();
    if (!in_frame_) return varo::fail("out of memory");
    if (!hardware()) {
      if (!soft_frame_) {
        soft_frame_ = av_frame_alloc();
        if (!soft_frame_) return varo::fail("out of memory");
        soft_frame_->format = ctx_->pix_fmt;
        soft_frame_->width = int(w);
        soft_frame_->height = int(h);
        if (int rc = av_frame_get_buffer(soft_frame_, 0); rc < 0) return varo::fail(libav_text(rc));
      }
      // The encoder may still hold the last one (a frame thread's picture): then a new buffer.
      if (int rc = av_frame_make_writable(soft_frame_); rc < 0) return varo::fail(libav_text(rc));
      for (uint32_t r = 0; r < h; ++r)
        std::memcpy(soft_frame_->data[0] + size_t(r) * soft_frame_->linesize[0], luma + size_t(r) * w * depth,
                    w * depth);
      for (uint32_t r = 0; r < h / 2; ++r) {
        const uint8_t* row = uv + size_t(r) * w * depth;
        uint8_t* u = soft_frame_->data[1] + size_t(r) * soft_frame_->linesize[1];
        uint8_t* v = soft_frame_->data[2] + size_t(r) * soft_frame_->linesize[2];
        if (ten()) split_chroma16(row, w / 2, u, v);
        else split_chroma8(row, w / 2, u, v);
      }
      av_frame_unref(in_frame_);
      if (int rc = av_frame_ref(in_frame_, soft_frame_); rc < 0) return varo::fail(libav_text(rc));
      return in_frame_;
    }
    // The picture's own bytes are the upload's source: NV12 and P010 as the device keeps them.
    AVFrame src{};
    src.format = ten() ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    src.width = int(w);
    src.height = int(h);
    src.data[0] = const_cast<uint8_t*>(luma);
    src.data[1] = const_cast<uint8_t*>(uv);
    src.linesize[0] = src.linesize[1] = int(w * depth);
    av_frame_unref(in_frame_);
    if (int rc = av_hwframe_get_buffer(frames_, in_frame_, 0); rc < 0)
      return varo::Error(libav_text(rc)).context("no frame of the device for the picture");
    if (int rc = av_hwframe_transfer_data(in_frame_, &src, 0); rc < 0)
      return varo::Error(libav_text(rc)).context("the picture was not uploaded to the device");
    return in_frame_;
  }

  // Every packet the encoder has ready; with `finish`, also what it still holds.
  varo::Status drain_into_ready(bool finish) {
    if (!ctx_) return varo::ok();
    if (finish) avcodec_send_frame(ctx_, nullptr);
    for (;;) {
      int rc = avcodec_receive_packet(ctx_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return varo::ok();
      if (rc < 0) {
        std::string why = "libavcodec gave no frame: " + libav_text(rc);
        return hardware() ? device_failed(why) : varo::fail(why);
      }
      MediaSample frame;
      std::vector<uint8_t> au(packet_->data, packet_->data + packet_->size);
      frame.time = packet_->pts;
      if (auto d = durations_.find(packet_->pts); d != durations_.end()) {
        frame.duration = d->second;
        durations_.erase(durations_.begin(), std::next(d));
      }
      frame.clean_point = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      size_t stats_size = 0;
      if (const uint8_t* stats = av_packet_get_side_data(packet_, AV_PKT_DATA_QUALITY_STATS, &stats_size);
          stats && stats_size >= 4) {
        int32_t quality;
        std::memcpy(&quality, stats, 4);
        if (quality > 0) frame.quantizer = uint32_t(quality / FF_QP2LAMBDA);
      }
      frame.buffer.capacity = au.size();
      frame.buffer.data = std::move(au);
      ready_.push_back(std::move(frame));
      av_packet_unref(packet_);
    }
  }

  void close_codec() {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&soft_frame_);
    av_frame_free(&in_frame_);
  }

  void close() override {
    close_codec();
    av_buffer_unref(&frames_);
    av_buffer_unref(&device_);
    ready_.clear();
    durations_.clear();
  }

  Engine engine_;
  bool reopen_ = false;
  std::optional<std::string> failure_;
  AVBufferRef* device_ = nullptr;
  AVBufferRef* frames_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* soft_frame_ = nullptr;
  AVFrame* in_frame_ = nullptr;
  std::map<int64_t, int64_t> durations_;  // each picture's duration by its time, until its frame
};

class AvActivator final : public EncoderActivator {
 public:
  AvActivator(std::string name, Engine engine) : name_(std::move(name)), engine_(std::move(engine)) {}
  varo::Result<std::string> name() const override { return name_; }
  varo::Result<std::unique_ptr<EncoderTransform>> activate() override {
    if (engine_.health)
      if (auto why = engine_.health->failed()) return varo::fail("the device failed while streaming: " + *why);
    return std::unique_ptr<EncoderTransform>(std::make_unique<AvTransform>(engine_));
  }
  void shutdown() override {}

 private:
  std::string name_;
  Engine engine_;
};

bool x265_has_ten_bits() { return x265_api_get(10) != nullptr; }

class AvRegistry final : public EncoderRegistry {
 public:
  explicit AvRegistry(LibavcodecChoice choice) : choice_(std::move(choice)) {
    if (choice_.software == LibavcodecChoice::Software::x265) x265_ = x265_registry(choice_.frame_threads);
  }

  varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list(EncoderSearch search,
                                                                    VideoSubtype input) override {
    std::vector<std::shared_ptr<EncoderActivator>> found;
    if (input != VideoSubtype::nv12) return found;
    if (search == EncoderSearch::software) {
      if (x265_) return x265_->list(search, input);
      if (choice_.software == LibavcodecChoice::Software::libavcodec && avcodec_find_encoder_by_name("libx265")) {
        Engine e;
        e.codec = "libx265";
        e.main10 = x265_has_ten_bits();
        e.frame_threads = choice_.frame_threads;
        found.push_back(std::make_shared<AvActivator>("libx265 HEVC encoder through libavcodec", e));
      }
      return found;
    }
    std::vector<LeftOutEncoder> left;
    if (choice_.hardware) {
      search_vaapi(found, left);
      search_nvenc(found, left);
    }
    std::lock_guard lk(mu_);
    left_out_ = std::move(left);
    return found;
  }

  varo::Result<std::vector<std::shared_ptr<EncoderActivator>>> list_on(Luid, VideoSubtype) override {
    // The capture's adapter is the processor's; every encoder here takes pictures in memory.
    return std::vector<std::shared_ptr<EncoderActivator>>{};
  }

  std::vector<LeftOutEncoder> left_out() const override {
    std::lock_guard lk(mu_);
    return left_out_;
  }

 private:
  std::shared_ptr<DeviceHealth> health_of(const std::string& key) {
    std::lock_guard lk(mu_);
    auto& h = health_[key];
    if (!h) h = std::make_shared<DeviceHealth>();
    return h;
  }

  void search_vaapi(std::vector<std::shared_ptr<EncoderActivator>>& found, std::vector<LeftOutEncoder>& left) {
    if (!avcodec_find_encoder_by_name("hevc_vaapi")) {
      left.push_back({"hevc_vaapi", "libavcodec was built without it"});
      return;
    }
    auto nodes = render_nodes(choice_.render_nodes);
    if (nodes.empty()) left.push_back({"hevc_vaapi", "no render node in " + choice_.render_nodes});
    for (auto& node : nodes) {
      std::string what = "hevc_vaapi on " + node.path;
      auto health = health_of(node.path);
      if (node.failure) left.push_back({what, "its VA-API driver did not open (" + *node.failure + ")"});
      else if (!node.encodes_main) left.push_back({what, "the driver offers no HEVC encoding"});
      else if (auto why = health->failed()) left.push_back({what, "it failed while streaming (" + *why + ")"});
      else {
        Engine e;
        e.road = Road::vaapi;
        e.codec = "hevc_vaapi";
        e.device = node.path;
        e.main10 = node.encodes_main10;
        e.low_power = node.encodes_low_power_only;
        e.health = health;
        std::string node_name = node.path.substr(node.path.rfind('/') + 1);
        found.push_back(std::make_shared<AvActivator>(
            fmt::format("VA-API HEVC encoder on {} ({})", node_name, node.driver.substr(0, 120)), e));
      }
    }
  }

  void search_nvenc(std::vector<std::shared_ptr<EncoderActivator>>& found, std::vector<LeftOutEncoder>& left) {
    if (!avcodec_find_encoder_by_name("hevc_nvenc")) {
      left.push_back({"hevc_nvenc", "libavcodec was built without it"});
      return;
    }
    if (library_missing(choice_.nvidia_library)) {
      left.push_back({"hevc_nvenc", "the NVIDIA encoder library (" + choice_.nvidia_library + ") was not found"});
      return;
    }
    auto health = health_of("nvenc");
    if (auto why = health->failed()) {
      left.push_back({"hevc_nvenc", "it failed while streaming (" + *why + ")"});
      return;
    }
    Engine e;
    e.road = Road::nvenc;
    e.codec = "hevc_nvenc";
    e.health = health;
    found.push_back(std::make_shared<AvActivator>("NVIDIA NVENC HEVC encoder", e));
  }

  LibavcodecChoice choice_;
  std::shared_ptr<EncoderRegistry> x265_;
  mutable std::mutex mu_;
  std::vector<LeftOutEncoder> left_out_;
  std::map<std::string, std::shared_ptr<DeviceHealth>> health_;
};

}  // namespace

std::shared_ptr<EncoderRegistry> libavcodec_registry(LibavcodecChoice choice) {
  libav_messages_to_log();
  return std::make_shared<AvRegistry>(std::move(choice));
}

}  // namespace varoplatform
