// The capture's conversion of a 1920x1080 desktop into pictures smaller than it (the usual
// stream when the client's window is smaller than the host's screen), on moving content: our
// scaler in bands on the copy's team, beside libswscale (the library we used before) on its
// own threads and on one, and whether each gives the same bytes in bands as in one piece.
// Medians of many pictures, as the machine may be shared.
//   figure scaled_conversion_ms_1080p             to 1840x1036, the largest the window asks for
//   figure scaled_conversion_ms_<w>x<h>           to each size
//   figure scaled_conversion_cpu_ms_<w>x<h>       the CPU time of all the team's threads a picture
//   figure scaled_one_thread_ms_<w>x<h>           our scaler alone in one piece on one thread
//   figure swscale_conversion_ms_<w>x<h>          libswscale, its rows on 8 threads
//   figure swscale_one_thread_ms_<w>x<h>          libswscale on one thread
//   figure scaled_conversion_seam_bytes_<w>x<h>   bytes that differ between our bands and one piece
//   figure swscale_seam_bytes_<w>x<h>             the same for libswscale's threads
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/clock.h"
#include "host/picture/duplication.h"
#include "host/picture/scaler.h"

namespace {

using namespace varopane::host;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kPictures = 120;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Picture `n` of a moving desktop: a black band with a sharp edge, gradients that slide, bands
// of colour that scroll and a block of text-like strokes that moves across.
void paint(std::vector<uint8_t>& desk, int n) {
  for (uint32_t y = 0; y < kHeight; ++y) {
    uint8_t* row = desk.data() + size_t(y) * kWidth * 4;
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = row + size_t(x) * 4;
      uint8_t r, g, b;
      if (x < 120) {
        r = g = b = 0;
      } else if (x < 960) {
        r = uint8_t(x + 3 * n), g = uint8_t(255 - r), b = uint8_t((y + 2 * n) / 5);
      } else {
        const uint32_t band = ((y + 4 * uint32_t(n)) / 90) % 8;
        const bool stroke = ((x + 5 * uint32_t(n)) % 11 < 2) && (y % 17 < 12);
        r = stroke ? 20 : uint8_t(band * 36), g = stroke ? 20 : uint8_t(255 - band * 30), b = uint8_t((band & 1) * 255);
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0xff;
    }
  }
}

// The CPU time of all of this process's threads, in milliseconds.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Figures {
  double ms = -1;
  double cpu_ms = -1;
  size_t seam_bytes = 0;
};

// Our conversion through the capture's own calls: each picture copied in and converted.
Figures ours(uint32_t w, uint32_t h) {
  DuplicationState s;
  s.clock = &varo::real_clock();
  s.width = w;
  s.height = h;
  if (!capture::prepare_conversion(s, kWidth, kHeight, varoplatform::DesktopFormat::bgra8)) return {};
  std::vector<uint8_t> desk(size_t(kWidth) * kHeight * 4);
  std::vector<double> times, cpu;
  Figures f;
  for (int n = -5; n < kPictures; ++n) {
    paint(desk, n);
    varoplatform::DesktopImage img;
    img.width = kWidth;
    img.height = kHeight;
    img.stride = size_t(kWidth) * 4;
    img.data = desk.data();
    if (!capture::copy_desktop(s, img)) return {};
    const double cpu_before = process_cpu_ms();
    auto t = Clock::now();
    auto got = capture::convert_copy(s, std::nullopt);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    const double cpu_ms = process_cpu_ms() - cpu_before;
    if (!got || !std::holds_alternative<capture::Converted>(*got)) return {};
    if (n >= 0) times.push_back(ms), cpu.push_back(cpu_ms);
    if (n == 0) {
      auto& bytes = std::get<std::vector<uint8_t>>(std::get<capture::Converted>(*got).pixels);
      Nv12Scaler one(kWidth, kHeight, w, h);
      std::vector<uint8_t> whole(bytes.size());
      one.convert_pairs(desk.data(), size_t(kWidth) * 4, whole.data(), whole.data() + size_t(w) * h, 0,
                        one.row_pairs());
      for (size_t i = 0; i < whole.size(); ++i) f.seam_bytes += whole[i] != bytes[i];
    }
  }
  f.ms = median(times);
  f.cpu_ms = median(cpu);
  return f;
}

// Our scaler alone, the whole picture in one piece on this thread: the CPU time a picture
// costs, which a shared machine disturbs less than the team's wall time.
double one_thread(uint32_t w, uint32_t h) {
  std::vector<uint8_t> desk(size_t(kWidth) * kHeight * 4);
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  Nv12Scaler scaler(kWidth, kHeight, w, h);
  std::vector<double> times;
  for (int n = -5; n < kPictures / 2; ++n) {
    paint(desk, n);
    auto t = Clock::now();
    scaler.convert_pairs(desk.data(), size_t(kWidth) * 4, out.data(), out.data() + size_t(w) * h, 0,
                         scaler.row_pairs());
    if (n >= 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return median(times);
}

SwsContext* swscale(uint32_t w, uint32_t h, int threads) {
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  bool set = av_opt_set_int(c, "srcw", kWidth, 0) >= 0 && av_opt_set_int(c, "srch", kHeight, 0) >= 0 &&
             av_opt_set_int(c, "src_format", AV_PIX_FMT_BGRA, 0) >= 0 && av_opt_set_int(c, "dstw", w, 0) >= 0 &&
             av_opt_set_int(c, "dsth", h, 0) >= 0 && av_opt_set_int(c, "dst_format", AV_PIX_FMT_NV12, 0) >= 0 &&
             av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
  if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
    sws_freeContext(c);
    return nullptr;
  }
  sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  return c;
}

void keep_bytes(void*, uint8_t*) {}

// libswscale's frame call (the one that shares rows among its threads) into `out`.
bool sws_once(SwsContext* c, std::vector<uint8_t>& desk, uint32_t w, uint32_t h, std::vector<uint8_t>& out) {
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  src->format = AV_PIX_FMT_BGRA;
  src->width = int(kWidth);
  src->height = int(kHeight);
  src->data[0] = desk.data();
  src->linesize[0] = int(kWidth * 4);
  src->buf[0] = av_buffer_create(desk.data(), desk.size(), keep_bytes, nullptr, AV_BUFFER_FLAG_READONLY);
  dst->format = AV_PIX_FMT_NV12;
  dst->width = int(w);
  dst->height = int(h);
  dst->data[0] = out.data();
  dst->data[1] = out.data() + size_t(w) * h;
  dst->linesize[0] = dst->linesize[1] = int(w);
  dst->buf[0] = av_buffer_create(out.data(), out.size(), keep_bytes, nullptr, 0);
  bool ok = sws_scale_frame(c, dst, src) >= 0;
  av_frame_free(&src);
  av_frame_free(&dst);
  return ok;
}

Figures library(uint32_t w, uint32_t h, int threads, std::vector<uint8_t>* picture) {
  SwsContext* c = swscale(w, h, threads);
  if (!c) return {};
  std::vector<uint8_t> desk(size_t(kWidth) * kHeight * 4);
  paint(desk, 0);
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  std::vector<double> times;
  for (int n = -5; n < kPictures / 2; ++n) {
    auto t = Clock::now();
    if (!sws_once(c, desk, w, h, out)) break;
    if (n >= 0) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  sws_once(c, desk, w, h, out);
  sws_freeContext(c);
  if (picture) *picture = out;
  return Figures{median(times), 0};
}

}  // namespace

int main() {
  struct Size {
    uint32_t w, h;
  };
  const Size sizes[] = {{1840, 1036}, {1156, 650}, {1280, 720}};
  bool ok = true;
  double headline = -1;
  for (auto [w, h] : sizes) {
    auto f = ours(w, h);
    const double alone = one_thread(w, h);
    std::vector<uint8_t> threaded, single;
    auto lib = library(w, h, 8, &threaded);
    auto one = library(w, h, 1, &single);
    size_t lib_seams = 0;
    for (size_t i = 0; i < threaded.size() && i < single.size(); ++i) lib_seams += threaded[i] != single[i];
    if (f.ms < 0 || lib.ms < 0 || one.ms < 0) {
      fmt::print(stderr, "bench convert: {}x{} did not convert\n", w, h);
      ok = false;
      continue;
    }
    if (headline < 0) headline = f.ms;
    fmt::print("figure scaled_conversion_ms_{}x{} {:.2f} ms\n", w, h, f.ms);
    fmt::print("figure scaled_conversion_cpu_ms_{}x{} {:.2f} ms\n", w, h, f.cpu_ms);
    fmt::print("figure scaled_one_thread_ms_{}x{} {:.2f} ms\n", w, h, alone);
    fmt::print("figure swscale_conversion_ms_{}x{} {:.2f} ms\n", w, h, lib.ms);
    fmt::print("figure swscale_one_thread_ms_{}x{} {:.2f} ms\n", w, h, one.ms);
    fmt::print("figure scaled_conversion_seam_bytes_{}x{} {} bytes\n", w, h, f.seam_bytes);
    fmt::print("figure swscale_seam_bytes_{}x{} {} bytes\n", w, h, lib_seams);
  }
  if (headline >= 0) fmt::print("figure scaled_conversion_ms_1080p {:.2f} ms\n", headline);
  return ok ? 0 : 1;
}
