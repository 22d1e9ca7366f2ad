// Decoder throughput: a 1080p x265 stream of moving content (ffmpeg's testsrc2, as the
// encoder benchmark and bench_glass use) through the client's decoder thread, decoding and
// conversion to RGBA included, as pictures a second; and the decoding engine alone (its
// pictures laid out as NV12, no RGBA), so each half is seen. The same two again on synthetic
// moving gradients with fine detail, the content this benchmark measured before.
//   figure decode_fps_1080p       decoder thread: decode and RGBA
//   figure decode_only_fps_1080p  the engine alone
//   figure decode_fps_1080p_gradients / decode_only_fps_1080p_gradients
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "client/picture/decoder.h"
#include "testkit/testkit.h"
#include "protocol/hevc.h"
#include "hevc_clip.h"

namespace hevc = varoproto::hevc;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 60, kRounds = 3;


// The engine without the decoder thread or the conversion: every frame pushed, every picture
// pulled and handed back.
double decode_only(const std::vector<varoproto::VideoFrame>& frames) {
  auto engine = varopane::client::decoder::software_transforms()(kWidth, kHeight);
  if (!engine) {
    std::fprintf(stderr, "decode only: %s\n", engine.error().text().c_str());
    return 0;
  }
  auto& t = **engine;
  t.set_output_stride(kWidth);
  size_t pictures = 0;
  int64_t time = 0;
  auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (auto& f : frames) {
      auto annex_b = hevc::to_annex_b(f.parameter_sets, f.data);
      if (!annex_b || !t.push(*annex_b, time, 166667)) return 0;
      time += 166667;
      for (;;) {
        auto out = t.pull();
        if (!out) return 0;
        if (out->kind == varopane::client::TransformOutput::Kind::need_more_input) break;
        if (out->kind == varopane::client::TransformOutput::Kind::picture) {
          ++pictures;
          t.recycle(std::move(out->sample));
        }
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (pictures != frames.size() * kRounds) {
    std::fprintf(stderr, "decode only: %zu of %zu pictures\n", pictures, frames.size() * kRounds);
    return 0;
  }
  return double(pictures) / seconds;
}

}  // namespace

// The two figures for the raw pictures in `dir`/raw.yuv; `tail` ends their names.
int measure(const varo::testkit::TempDir& dir, const std::string& tail) {
  auto cmd = bench::x265_clip_command(dir / "raw.yuv", kWidth, kHeight, kFrames, dir / "clip.hevc");
  auto encoded = varo::testkit::run_command(cmd);
  if (encoded.code != 0) {
    std::fprintf(stderr, "%s: %s\n", cmd.c_str(), encoded.output.c_str());
    return 1;
  }
  auto frames = bench::clip_frames(varo::testkit::read_file(dir / "clip.hevc"), kWidth, kHeight);

  std::mutex mu;
  size_t pictures = 0;
  std::string last_status;
  auto started = std::chrono::steady_clock::now();
  {
    auto decoder = varopane::client::decoder::start([&](varopane::client::DecoderEvent e) {
      std::lock_guard lk(mu);
      if (std::holds_alternative<varopane::client::DecoderEvent::Picture>(e.value)) ++pictures;
      else last_status = std::get<varopane::client::DecoderEvent::Status>(e.value).text;
    });
    for (int round = 0; round < kRounds; ++round)
      for (auto& f : frames) decoder->push(f);
  }  // the drop waits until every frame is decoded
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (pictures != frames.size() * kRounds) {
    std::fprintf(stderr, "decoded %zu of %zu frames (%s)\n", pictures, frames.size() * kRounds, last_status.c_str());
    return 1;
  }
  std::printf("figure decode_fps_1080p%s %.1f fps\n", tail.c_str(), double(pictures) / seconds);
  double alone = decode_only(frames);
  if (alone == 0) return 1;
  std::printf("figure decode_only_fps_1080p%s %.1f fps\n", tail.c_str(), alone);
  return 0;
}

int main() {
  varo::testkit::TempDir dir;
  auto made = varo::testkit::run_command(fmt::format(
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size={}x{}:rate=60 -frames:v {} -pix_fmt yuv420p "
      "-f rawvideo -y {} 2>&1",
      kWidth, kHeight, kFrames, (dir / "raw.yuv").string()));
  if (made.code != 0) {
    std::fprintf(stderr, "ffmpeg made no moving pictures: %s\n", made.output.c_str());
    return 1;
  }
  if (int failed = measure(dir, "")) return failed;
  bench::write_gradients(dir / "raw.yuv", kWidth, kHeight, kFrames);
  return measure(dir, "_gradients");
}
