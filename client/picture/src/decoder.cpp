// The "varopane-decoder" thread: one libavcodec HEVC engine per picture size, made at a key
// frame, each frame's pictures converted and handed to the window, every failure a status text.
#include "client/picture/decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/heap.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/video/video_engines.h"
#include "protocol/hevc.h"

namespace varopane::client {
namespace {

constexpr const char* kLog = "varopane::client::decoder";

using varoplatform::libav_text;

// Threads for one picture's wavefront rows. Pictures up to 1280x720 decode in a few
// milliseconds on one thread; a team only adds a wait for each of them to be scheduled, which
// on a busy machine held the first picture back by hundreds of milliseconds. Larger ones get a
// thread for each 960x540 of picture, as many as the machine has: a row waits on the row above
// at every block, so threads past what the wavefront keeps busy only add wake-ups. On 15
// cores (idle ones polling) a 1080p stream decoded 217-226 pictures a second on 4 threads,
// 141-145 on 2, and 125-135 on libavcodec's own choice of 16.
unsigned slice_threads(uint32_t width, uint32_t height) {
  const uint64_t pixels = uint64_t(width) * height;
  if (pixels <= 1280u * 720u) return 1;
  const unsigned machine = varo::usable_processors();
  return unsigned(std::clamp<uint64_t>(pixels / (960u * 540u), 1, machine));
}

// A VA-API render node whose driver decodes the stream's HEVC, and what happened to it here:
// a node that failed while decoding is not asked again by this decoder.
struct HardwareChoice {
  std::mutex mu;
  std::optional<std::string> node;    // the render node chosen, once asked
  bool asked = false;
  std::optional<std::string> failed;  // why the node stopped decoding
};

// libavcodec's HEVC decoder behind the engine interface, in software or, with a render node,
// through its VA-API hwaccel (each picture brought back to memory). Its output is laid out as
// NV12 or P010 so the conversions see one form whatever the engine.
class LibavcodecTransform final : public HevcTransform {
 public:
  static varo::Result<std::unique_ptr<HevcTransform>> open(uint32_t width, uint32_t height) {
    return open_on(width, height, nullptr);
  }

  static varo::Result<std::unique_ptr<HevcTransform>> open_on(uint32_t width, uint32_t height,
                                                               std::shared_ptr<HardwareChoice> hardware) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) return varo::fail("this system has no HEVC decoder here (libavcodec was built without one)");
    std::unique_ptr<LibavcodecTransform> t(new LibavcodecTransform);
    t->ctx_ = avcodec_alloc_context3(codec);
    t->packet_ = av_packet_alloc();
    t->frame_ = av_frame_alloc();
    t->memory_frame_ = av_frame_alloc();
    if (!t->ctx_ || !t->packet_ || !t->frame_ || !t->memory_frame_) return varo::fail("out of memory");
    if (hardware) {
      std::lock_guard lk(hardware->mu);
      if (hardware->node && !hardware->failed) {
        int rc = av_hwdevice_ctx_create(&t->ctx_->hw_device_ctx, AV_HWDEVICE_TYPE_VAAPI, hardware->node->c_str(),
                                        nullptr, 0);
        if (rc < 0) {
          hardware->failed = libav_text(rc);
          VARO_WARN(kLog, "decoder: {} did not open ({}); decoding in software", *hardware->node, *hardware->failed);
        } else {
          t->hardware_ = hardware;
          t->ctx_->get_format = &LibavcodecTransform::pick_format;
        }
      }
    }
    if (width == 0 || height == 0)
      return varo::fail(varo::Error(fmt::format("a picture size of {}x{}", width, height))
                            .context("the decoder refused HEVC input"));
    // Low delay: every picture leaves as soon as its frame went in (no frame threading).
    t->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    t->ctx_->thread_type = FF_THREAD_SLICE;
    t->ctx_->thread_count = int(slice_threads(width, height));
    t->ctx_->width = int(width);
    t->ctx_->height = int(height);
    int rc = avcodec_open2(t->ctx_, codec, nullptr);
    if (rc < 0) return varo::fail(varo::Error(libav_text(rc)).context("the decoder refused HEVC input"));
    // Until the first picture tells otherwise, the engine offers 8-bit output of the asked size.
    t->offered_.width = width;
    t->offered_.height = height;
    return std::unique_ptr<HevcTransform>(std::move(t));
  }

  ~LibavcodecTransform() override {
    av_frame_free(&memory_frame_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  varo::Result<OutputFormat> output_format() override { return offered_; }
  void set_output_stride(uint32_t stride) override { stride_ = stride; }
  void recycle(OutputSample sample) override { spare_ = std::move(sample.bytes); }

  varo::Status push(std::span<const uint8_t> annex_b, int64_t time, int64_t duration) override {
    av_packet_unref(packet_);
    int rc = av_new_packet(packet_, int(annex_b.size()));
    if (rc < 0) return varo::fail(libav_text(rc));
    if (!annex_b.empty()) std::memcpy(packet_->data, annex_b.data(), annex_b.size());
    packet_->pts = time;
    packet_->dts = time;
    packet_->duration = duration;
    rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (rc < 0) return varo::fail(hardware_failed(libav_text(rc)));
    return varo::ok();
  }

  varo::Result<TransformOutput> pull() override {
    TransformOutput out;
    if (!pending_) {
      int rc = avcodec_receive_frame(ctx_, frame_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return out;
      if (rc < 0) return varo::fail(hardware_failed(libav_text(rc)));
      if (frame_->hw_frames_ctx) {
        // The picture on the device, brought back to memory as NV12 or P010.
        av_frame_unref(memory_frame_);
        rc = av_hwframe_transfer_data(memory_frame_, frame_, 0);
        if (rc >= 0) rc = av_frame_copy_props(memory_frame_, frame_);  // its colour and range
        av_frame_unref(frame_);
        if (rc < 0) return varo::fail(hardware_failed("the picture did not come back from the device: " + libav_text(rc)));
        av_frame_move_ref(frame_, memory_frame_);
      }
      pending_ = true;
    }
    OutputFormat now = format_of(*frame_);
    if (now.subtype != offered_.subtype || now.pq != offered_.pq || now.full_range != offered_.full_range ||
        now.width != offered_.width || now.height != offered_.height) {
      offered_ = now;
      out.kind = TransformOutput::Kind::stream_change;
      return out;
    }
    pending_ = false;
    if (offered_.subtype == OutputSubtype::other) {
      av_frame_unref(frame_);
      return varo::fail("the picture came in a form the decoder did not offer");
    }
    out.kind = TransformOutput::Kind::picture;
    out.sample.bytes = std::move(spare_);
    lay_out(*frame_, out.sample.bytes);
    av_frame_unref(frame_);
    return out;
  }

 private:
  LibavcodecTransform() = default;

  // The device's frames where the hwaccel offers them for this stream, else software.
  static AVPixelFormat pick_format(AVCodecContext*, const AVPixelFormat* offered) {
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f)
      if (*f == AV_PIX_FMT_VAAPI) return *f;
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
      const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
      if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
  }

  // A failure on the device: the decoder starts over at the next key frame, in software.
  varo::Error hardware_failed(const std::string& why) {
    if (hardware_) {
      std::lock_guard lk(hardware_->mu);
      if (!hardware_->failed) {
        hardware_->failed = why;
        VARO_WARN(kLog, "decoder: {} stopped decoding ({}); decoding in software from the next key frame",
                  hardware_->node.value_or(""), why);
      }
    }
    return varo::Error(why);
  }

  static OutputFormat format_of(const AVFrame& f) {
    OutputFormat o;
    auto fmt = AVPixelFormat(f.format);
    o.subtype = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_NV12 ? OutputSubtype::nv12
                : fmt == AV_PIX_FMT_YUV420P10LE || fmt == AV_PIX_FMT_P010LE                    ? OutputSubtype::p010
                                                                                               : OutputSubtype::other;
    o.pq = f.color_trc == AVCOL_TRC_SMPTE2084;
    o.full_range = f.color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P;
    o.width = uint32_t(f.width);
    o.height = uint32_t(f.height);
    return o;
  }

  // The planar picture as one NV12 or P010 buffer with the settled stride.
  void lay_out(const AVFrame& f, std::vector<uint8_t>& bytes) const {
    const bool p010 = offered_.subtype == OutputSubtype::p010;
    const size_t w = size_t(f.width), h = size_t(f.height);
    const size_t stride = stride_;
    const size_t chroma_rows = (h + 1) / 2;
    // The bytes past each row's pixels are padding nobody reads; a reused buffer keeps its old
    // ones rather than being cleared for every picture.
    bytes.resize(stride * h + stride * chroma_rows);
    uint8_t* luma = bytes.data();
    uint8_t* chroma = bytes.data() + stride * h;
    auto fmt = AVPixelFormat(f.format);
    if (fmt == AV_PIX_FMT_NV12 || fmt == AV_PIX_FMT_P010LE) {
      // Already interleaved (and P010's samples already in the high bits): rows as they are.
      const size_t row = p010 ? 2 * w : w;
      const size_t chroma_row = p010 ? 4 * ((w + 1) / 2) : 2 * ((w + 1) / 2);
      for (size_t r = 0; r < h; ++r) std::memcpy(luma + r * stride, f.data[0] + r * size_t(f.linesize[0]), row);
      for (size_t r = 0; r < chroma_rows; ++r)
        std::memcpy(chroma + r * stride, f.data[1] + r * size_t(f.linesize[1]), chroma_row);
      return;
    }
    if (!p010) {
      for (size_t r = 0; r < h; ++r) std::memcpy(luma + r * stride, f.data[0] + r * size_t(f.linesize[0]), w);
      for (size_t r = 0; r < chroma_rows; ++r) {
        const uint8_t* u = f.data[1] + r * size_t(f.linesize[1]);
        const uint8_t* v = f.data[2] + r * size_t(f.linesize[2]);
        uint8_t* out = chroma + r * stride;
        size_t x = 0;
#if defined(__SSE2__)
        for (; x + 16 <= (w + 1) / 2; x += 16) {
          __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
          __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(us, vs));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(us, vs));
        }
#endif
        for (; x < (w + 1) / 2; ++x) {
          out[2 * x] = u[x];
          out[2 * x + 1] = v[x];
        }
      }
      return;
    }
    auto put = [](uint8_t* at, uint16_t value) {
      uint16_t word = uint16_t(value << 6);
      at[0] = uint8_t(word & 0xFF);
      at[1] = uint8_t(word >> 8);
    };
    for (size_t r = 0; r < h; ++r) {
      const uint16_t* y;
      y = reinterpret_cast<const uint16_t*>(f.data[0] + r * size_t(f.linesize[0]));
      uint8_t* out = luma + r * stride;
      for (size_t x = 0; x < w; ++x) put(out + 2 * x, y[x]);
    }
    for (size_t r = 0; r < chroma_rows; ++r) {
      auto u = reinterpret_cast<const uint16_t*>(f.data[1] + r * size_t(f.linesize[1]));
      auto v = reinterpret_cast<const uint16_t*>(f.data[2] + r * size_t(f.linesize[2]));
      uint8_t* out = chroma + r * stride;
      for (size_t x = 0; x < (w + 1) / 2; ++x) {
        put(out + 4 * x, u[x]);
        put(out + 4 * x + 2, v[x]);
      }
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* memory_frame_ = nullptr;  // a device's picture brought back
  std::shared_ptr<HardwareChoice> hardware_;
  OutputFormat offered_;
  std::vector<uint8_t> spare_;  // the last picture's buffer, handed back by the decoder
  uint32_t stride_ = 0;
  bool pending_ = false;
};

varo::Result<std::unique_ptr<DecoderState>> make_state(const TransformMaker& maker, uint32_t w, uint32_t h) {
  auto transform = maker(w, h);
  if (!transform) return varo::fail(std::move(transform).error());
  auto state = std::make_unique<DecoderState>();
  state->width = w;
  state->height = h;
  state->out_width = w;
  state->out_height = h;
  state->stride = w;
  state->transform = std::move(*transform);
  auto negotiated = decoder::negotiate_output(*state);
  if (!negotiated) return varo::fail(std::move(negotiated).error());
  return state;
}

void emit_status(const DecoderSink& sink, std::string text) {
  sink(DecoderEvent{DecoderEvent::Status{std::move(text)}});
}

varo::Status decode_frame(DecoderState& state, const varoproto::VideoFrame& frame, const DecoderSink& sink) {
  auto annex_b = varoproto::hevc::to_annex_b(frame.parameter_sets, frame.data);
  if (!annex_b) return varo::fail("a frame with bad NAL lengths");
  auto started = std::chrono::steady_clock::now();
  int64_t time = int64_t(state.samples) * decoder::kSampleDuration;
  ++state.samples;
  auto pushed = state.transform->push(*annex_b, time, decoder::kSampleDuration);
  if (!pushed) return std::move(pushed).context("the decoder refused a frame");
  for (int ask = 0; ask < 8; ++ask) {
    auto out = state.transform->pull();
    if (!out) return varo::fail("decoding failed: " + out.error().text());
    switch (out->kind) {
      case TransformOutput::Kind::need_more_input:
        return varo::ok();
      case TransformOutput::Kind::stream_change: {
        auto negotiated = decoder::negotiate_output(state);
        if (!negotiated) return negotiated;
        continue;
      }
      case TransformOutput::Kind::picture:
        break;
    }
    const auto& sample = out->sample.bytes;
    DecodedPicture picture;
    const bool hdr = state.is_p010 && state.is_pq;
    if (!state.is_p010 && state.yuv_output) {
      // The sample itself goes to the window; the engine lays the next one out in new memory.
      auto planes = decoder::take_planes(state, std::move(out->sample.bytes));
      if (!planes) return varo::fail(std::move(planes).error());
      picture.yuv = std::move(*planes);
    } else if (!hdr) {
      auto rgba = decoder::convert_nv12_rows(state, sample);
      if (!rgba) return varo::fail(std::move(rgba).error());
      picture.rgba = std::move(*rgba);
    } else if (!state.p010_output) {
      auto rgba = decoder::convert_picture(state, sample);
      if (!rgba) return varo::fail(std::move(rgba).error());
      picture.rgba = std::move(*rgba);
    } else {
      auto p010 = decoder::read_output(state, sample);
      if (!p010) return varo::fail(std::move(p010).error());
      picture.p010 = std::move(*p010);
    }
    state.transform->recycle(std::move(out->sample));
    picture.decode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    picture.width = state.width;
    picture.height = state.height;
    picture.frame_time = frame.time;
    picture.hdr = hdr;
    sink(DecoderEvent{DecoderEvent::Picture{std::move(picture)}});
  }
  return varo::ok();
}

}  // namespace

Decoder::Decoder(varo::Channel<DecoderInput> frames, std::shared_ptr<std::atomic<bool>> p010_output,
                 varo::NamedThread thread)
    : frames_(std::move(frames)), p010_output_(std::move(p010_output)), thread_(std::move(thread)) {}

Decoder::~Decoder() {
  // Stop queues behind the frames already pushed, so each of them is still reported.
  (void)frames_.try_send(DecoderInput{DecoderInput::Stop{}});
  thread_ = varo::NamedThread();
  frames_.close();
}

void Decoder::push(varoproto::VideoFrame frame) {
  (void)frames_.try_send(DecoderInput{DecoderInput::Frame{std::move(frame)}});
}

std::function<void(int64_t, int64_t)> Decoder::preparer() const {
  return [frames = frames_](int64_t width, int64_t height) mutable {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return;
    (void)frames.try_send(DecoderInput{DecoderInput::Prepare{uint32_t(width), uint32_t(height)}});
  };
}

void Decoder::set_p010_output(bool on) { p010_output_->store(on, std::memory_order_relaxed); }

namespace decoder {

TransformMaker software_transforms() { return &LibavcodecTransform::open; }

TransformMaker hardware_transforms(std::string render_nodes) {
  varoplatform::libav_messages_to_log();
  auto choice = std::make_shared<HardwareChoice>();
  return [choice, render_nodes](uint32_t width, uint32_t height) {
    {
      std::lock_guard lk(choice->mu);
      if (!choice->asked) {
        choice->asked = true;
        std::string why = "no render node in " + render_nodes;
        for (auto& node : varoplatform::render_nodes(render_nodes)) {
          if (node.failure) {
            why = node.path + ": its VA-API driver did not open (" + *node.failure + ")";
          } else if (!node.decodes_main) {
            why = node.path + ": the driver offers no HEVC decoding";
          } else {
            choice->node = node.path;
            VARO_INFO(kLog, "decoder: HEVC decoding on {} ({})", node.path, node.driver.substr(0, 120));
            break;
          }
        }
        if (!choice->node) VARO_INFO(kLog, "decoder: HEVC decoding in software ({})", why);
      }
    }
    return LibavcodecTransform::open_on(width, height, choice);
  };
}

std::unique_ptr<Decoder> start(DecoderSink sink, TransformMaker maker, PictureForm form) {
  // Each picture's planes and RGBA copy are megabytes, freed once the window has them.
  varo::keep_large_blocks_mapped();
  varo::Channel<DecoderInput> frames;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  varo::NamedThread thread;
  try {
    thread = varo::NamedThread("varopane-decoder", [frames, sink = std::move(sink), flag,
                                                    maker = std::move(maker), form](std::stop_token) mutable {
      run_decoder(std::move(frames), std::move(sink), std::move(flag), std::move(maker), form);
    });
  } catch (const std::system_error& e) {
    VARO_ERROR(kLog, "a thread for the decoder: {}", e.what());
    std::abort();
  }
  return std::make_unique<Decoder>(std::move(frames), std::move(flag), std::move(thread));
}

void run_decoder(varo::Channel<DecoderInput> frames, DecoderSink sink, std::shared_ptr<std::atomic<bool>> p010_output,
                 TransformMaker maker, PictureForm form) {
  std::unique_ptr<DecoderState> state;
  bool keyed = false;  // the engine has had its first key frame
  try {
    while (auto input = frames.receive_blocking()) {
      if (std::holds_alternative<DecoderInput::Stop>(input->value)) break;
      if (auto* early = std::get_if<DecoderInput::Prepare>(&input->value)) {
        // Only before the first stream: a later size waits for its key frame, as frames of the
        // old size may still come after the new stream was described.
        if (!state)
          if (auto made = make_state(maker, early->width, early->height)) state = std::move(*made);
        continue;
      }
      auto& frame = std::get<DecoderInput::Frame>(input->value).frame;
      const bool fits = state && state->width == frame.width && state->height == frame.height;
      if (!fits || !keyed) {
        if (!frame.key) {
          emit_status(sink, "waiting for a keyframe");
          continue;
        }
        if (!fits) {
          auto made = make_state(maker, frame.width, frame.height);
          if (!made) {
            state.reset();
            emit_status(sink, "no HEVC decoder: " + made.error().text());
            continue;
          }
          state = std::move(*made);
        }
        keyed = true;
      }
      state->p010_output = p010_output->load(std::memory_order_relaxed);
      state->yuv_output = form == PictureForm::planes;
      auto decoded = decode_frame(*state, frame, sink);
      if (!decoded) {
        state.reset();
        keyed = false;
        emit_status(sink, decoded.error().text());
      }
    }
  } catch (const std::exception& e) {
    // The owner joins the thread either way; a failure here must not take the window down.
    VARO_ERROR(kLog, "decoder: the thread ended: {}", e.what());
  }
  state.reset();
}

varo::Status negotiate_output(DecoderState& s) {
  auto offered = s.transform->output_format();
  if (!offered) return varo::fail(std::move(offered).error());
  if (offered->subtype == OutputSubtype::other) return varo::fail("the decoder offers neither NV12 nor P010 output");
  s.is_p010 = offered->subtype == OutputSubtype::p010;
  s.is_pq = offered->pq;
  s.full_range = offered->full_range;
  if (offered->width != 0 && offered->height != 0) {
    s.out_width = offered->width;
    s.out_height = offered->height;
  }
  uint32_t least = s.is_p010 ? s.out_width * 2 : s.out_width;
  if (offered->default_stride && *offered->default_stride <= 0x1FFFF)
    s.stride = std::max(least, *offered->default_stride);
  else
    s.stride = least;
  s.transform->set_output_stride(s.stride);
  VARO_INFO(kLog, "decoder: {}{} output, {}x{}", s.is_p010 ? "P010" : "NV12", s.is_pq ? " (HDR, PQ)" : "", s.out_width,
            s.out_height);
  if (s.full_range) VARO_INFO(kLog, "decoder: the stream is full range");
  return varo::ok();
}

}  // namespace decoder
}  // namespace varopane::client
