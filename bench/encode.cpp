// Encoding speed of the host's picture path on moving content (ffmpeg's testsrc2: a picture
// that changes all over at every frame, as a video or a game does) and on the test pattern,
// which is almost still and costs the encoder next to nothing: the encoder thread (libx265,
// which gives each picture its frame before it takes the next, as a live stream runs) against
// the `x265` command on the same pictures from a file with the same settings. The machine may be
// busy with other work, so the two take turns, a few rounds each, and each side's best round is
// its figure: the speed it reaches when the machine lets it.
//   figure encode_fps_1080p / encode_fps_720p                  ours, moving content
//   figure x265_cli_fps_1080p / x265_cli_fps_720p              the command, as it reports its speed
//   figure encode_to_command_1080p / encode_to_command_720p    ours over the command
//   figure encode_to_command_worst_round_1080p / ..._720p      the lowest ratio of one round's pair
//   the same four with _test_pattern after the size, on the test pattern
//   figure encode_fps_<size>_libavcodec      libx265 through libavcodec's encoder class (the
//                                            road of the GPU encoders), moving content, taking
//                                            turns with ours directly
//   figure encode_libavcodec_to_direct_<size>  the one over the other, best rounds
//
//   bench_encode --table   the encoder's own threads measured on moving content: for frame
//                          threads, slices, block (CTU) size and wavefront, pictures arriving at
//                          60 a second with the newest taken when the encoder is free, the time
//                          from a picture's arrival to its frame, the frames a second, the
//                          pictures a frame comes late by, and the speed back to back
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include <x265.h>

#include "host/picture/capture.h"
#include "host/picture/pattern.h"
#include "testkit/testkit.h"

namespace {

using namespace varopane::host;
constexpr uint32_t kFrames = 120;
constexpr uint32_t kRate = 60;
constexpr int kRounds = 3;

struct Size {
  const char* label;
  uint32_t width, height, bitrate;
};

EncoderSettings settings_for(const Size& s) {
  EncoderSettings e;
  e.width = s.width;
  e.height = s.height;
  e.frame_rate = kRate;
  e.bitrate = s.bitrate;
  e.speed = 50;
  e.rate_control = RateControl::cbr;
  return e;
}

// Ours, in pictures a second; `quantizers` gets each picture's quantizer as the encoder's
// rate keeper chose it.
double ours(const Size& s, const std::vector<std::vector<uint8_t>>& pictures, std::vector<uint32_t>& quantizers,
            bool through_libavcodec = false) {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t made = 0;
  quantizers.clear();
  varoplatform::LibavcodecChoice road;
  road.hardware = false;
  road.software = varoplatform::LibavcodecChoice::Software::libavcodec;
  auto registry = through_libavcodec ? varoplatform::libavcodec_registry(road) : varoplatform::x265_registry();
  auto encoder = capture::start_encoder_thread(registry, settings_for(s), nullptr,
                                               [&](EncodedFrame f) {
                                                 std::lock_guard lk(mu);
                                                 ++made;
                                                 quantizers.push_back(f.quantizer.value_or(0));
                                                 cv.notify_all();
                                               });
  if (!encoder) {
    std::fprintf(stderr, "encode: %s\n", encoder.error().text().c_str());
    return 0;
  }
  // In a live stream whose encoder is its slowest stage, the next picture is already waiting
  // when a frame is done: the capture thread made it meanwhile. So the next picture is copied
  // and queued while the encoder works, once the encoder has taken the one before (a second
  // picture waiting would make it drop the first), as the command's reader thread reads ahead.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < kFrames; ++n) {
    Picture p;
    p.pixels = pictures[n];
    p.captured_at = std::chrono::steady_clock::now();
    (*encoder)->send_picture(std::move(p), n == 0);
    while ((*encoder)->in_flight() > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "encode: picture %u was not taken\n", n);
        return 0;
      }
      // A picture takes milliseconds to encode: a coarse look costs the encoder nothing.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return made == kFrames; })) {
      std::fprintf(stderr, "encode: %u of %u frames\n", made, kFrames);
      return 0;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kFrames / seconds;
}

// The command reads planar 4:2:0: each picture's chroma split into its two planes.
std::filesystem::path write_planar(const Size& s, const std::vector<std::vector<uint8_t>>& pictures,
                                   const std::filesystem::path& dir) {
  auto input = dir / (std::string("pattern-") + s.label + ".yuv");
  {
    std::ofstream f(input, std::ios::binary);
    size_t luma = size_t(s.width) * s.height;
    std::vector<uint8_t> u(luma / 4), v(luma / 4);
    for (auto& p : pictures) {
      for (size_t i = 0; i < luma / 4; ++i) {
        u[i] = p[luma + 2 * i];
        v[i] = p[luma + 2 * i + 1];
      }
      f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(luma));
      f.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size()));
      f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
    }
  }
  return input;
}

// The command on the same pictures with the same settings and, through a quantizer file,
// each picture at the quantizer ours gave it: the same work, picture by picture.
double command(const Size& s, const std::filesystem::path& input, const std::vector<uint32_t>& quantizers,
               const std::filesystem::path& dir) {
  auto qpfile = dir / "quantizers.txt";
  {
    std::ofstream f(qpfile);
    for (size_t n = 0; n < quantizers.size(); ++n) f << n << (n == 0 ? " I " : " P ") << quantizers[n] << "\n";
  }
  varoplatform::X265Choice c;
  c.width = s.width;
  c.height = s.height;
  c.frame_rate = kRate;
  c.bitrate = s.bitrate;
  c.max_bitrate = s.bitrate;
  c.speed = 50;
  std::string cmd = "x265 --input " + input.string() + " --input-depth 8 --input-csp i420 --frames " +
                    std::to_string(kFrames) + " --qpfile " + qpfile.string() + " --output " +
                    (dir / "out.hevc").string();
  for (auto& [name, value] : varoplatform::x265_options(c)) {
    if (name == "log-level") value = "info";  // its closing line carries the speed
    if (value == "true") cmd += " --" + name;
    else if (value == "false") cmd += " --no-" + name;
    else cmd += " --" + name + " " + value;
  }
  auto r = varo::testkit::run_command(cmd + " 2>&1");
  // "encoded 300 frames in 4.12s (72.81 fps), ..."
  auto at = r.output.find("encoded ");
  auto open = r.output.find('(', at == std::string::npos ? 0 : at);
  if (r.code != 0 || at == std::string::npos || open == std::string::npos) {
    std::fprintf(stderr, "encode: the x265 command failed: %s\n", r.output.c_str());
    return 0;
  }
  return std::stod(r.output.substr(open + 1));
}

// Moving content: ffmpeg's testsrc2, planar 4:2:0 read back as NV12 pictures.
std::vector<std::vector<uint8_t>> moving_pictures(const Size& s, const std::filesystem::path& dir) {
  auto file = dir / "moving.yuv";
  auto r = varo::testkit::run_command("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" +
                                      std::to_string(s.width) + "x" + std::to_string(s.height) + ":rate=" +
                                      std::to_string(kRate) + " -frames:v " + std::to_string(kFrames) +
                                      " -pix_fmt yuv420p -f rawvideo -y " + file.string() + " 2>&1");
  std::vector<std::vector<uint8_t>> out;
  if (r.code != 0) {
    std::fprintf(stderr, "encode: ffmpeg made no moving pictures: %s\n", r.output.c_str());
    return out;
  }
  std::ifstream f(file, std::ios::binary);
  size_t luma = size_t(s.width) * s.height;
  std::vector<uint8_t> planar(luma * 3 / 2);
  while (out.size() < kFrames && f.read(reinterpret_cast<char*>(planar.data()), std::streamsize(planar.size()))) {
    std::vector<uint8_t> nv12(planar.begin(), planar.begin() + long(luma));
    nv12.resize(planar.size());
    for (size_t i = 0; i < luma / 4; ++i) {
      nv12[luma + 2 * i] = planar[luma + i];
      nv12[luma + 2 * i + 1] = planar[luma + luma / 4 + i];
    }
    out.push_back(std::move(nv12));
  }
  std::filesystem::remove(file);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Row {
  double fps = 0, median_ms = -1, p99_ms = -1, back_to_back_fps = 0;
  size_t late_by = 0;  // the most pictures a frame waited for behind it
};

// libx265 with the stream's options and the given threads, as a live stream drives it: a
// picture arrives each 1/60 s, the encoder takes the newest one when it is free, and a frame
// counts from its picture's arrival to the call that gives it out.
std::optional<Row> live(const Size& s, const std::vector<std::vector<uint8_t>>& pictures,
                        varoplatform::X265Choice c) {
  using Clock = std::chrono::steady_clock;
  const x265_api* api = x265_api_get(8);
  if (!api) return std::nullopt;
  x265_param* p = api->param_alloc();
  std::string preset = "ultrafast";
  for (auto& [name, value] : varoplatform::x265_options(c))
    if (name == "preset") preset = value;
  api->param_default_preset(p, preset.c_str(), "zerolatency");
  for (auto& [name, value] : varoplatform::x265_options(c)) {
    if (name == "preset" || name == "tune" || name == "profile") continue;
    if (api->param_parse(p, name.c_str(), value.c_str()) != 0) {
      api->param_free(p);
      return std::nullopt;
    }
  }
  if (c.ctu < 32) p->minCUSize = 8;  // the preset's 16 would leave nothing to split
  p->internalCsp = X265_CSP_I420;
  api->param_apply_profile(p, "main");
  x265_encoder* e = api->encoder_open(p);
  if (!e) {
    api->param_free(p);
    return std::nullopt;  // x265 refuses the combination (slices without wavefront)
  }
  size_t luma = size_t(s.width) * s.height;
  std::vector<uint8_t> u(luma / 4), v(luma / 4);
  auto encode = [&](const std::vector<uint8_t>& nv12, int64_t pts) {
    for (size_t i = 0; i < luma / 4; ++i) u[i] = nv12[luma + 2 * i], v[i] = nv12[luma + 2 * i + 1];
    x265_picture in, out;
    api->picture_init(p, &in);
    api->picture_init(p, &out);
    in.planes[0] = const_cast<uint8_t*>(nv12.data());
    in.planes[1] = u.data();
    in.planes[2] = v.data();
    in.stride[0] = int(s.width);
    in.stride[1] = in.stride[2] = int(s.width / 2);
    in.bitDepth = 8;
    in.colorSpace = X265_CSP_I420;
    in.pts = pts;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    return api->encoder_encode(e, &nals, &count, &in, &out);
  };
  Row row;
  {
    std::mutex mu;
    std::condition_variable cv;
    int64_t waiting = -1;
    Clock::time_point waiting_at;
    bool stop = false;
    auto t0 = Clock::now();
    const auto warm = t0 + std::chrono::seconds(1);
    const auto end = t0 + std::chrono::seconds(5);
    std::thread arrivals([&] {
      for (int64_t n = 0;; ++n) {
        std::this_thread::sleep_until(t0 + n * std::chrono::microseconds(1'000'000 / kRate));
        std::lock_guard lk(mu);
        if (Clock::now() >= end) {
          stop = true;
          cv.notify_all();
          return;
        }
        waiting = n;
        waiting_at = Clock::now();
        cv.notify_all();
      }
    });
    std::deque<Clock::time_point> inside;
    std::vector<double> ms;
    for (;;) {
      int64_t n;
      Clock::time_point at;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return waiting >= 0 || stop; });
        if (stop) break;
        n = waiting;
        at = waiting_at;
        waiting = -1;
      }
      inside.push_back(at);
      int got = encode(pictures[size_t(n) % pictures.size()], n);
      auto done = Clock::now();
      if (got > 0 && !inside.empty()) {
        if (inside.front() > warm) ms.push_back(std::chrono::duration<double, std::milli>(done - inside.front()).count());
        inside.pop_front();
      }
      row.late_by = std::max(row.late_by, inside.size());
    }
    arrivals.join();
    row.fps = double(ms.size()) / 4.0;
    row.median_ms = percentile(ms, 0.5);
    row.p99_ms = percentile(ms, 0.99);
  }
  auto b0 = Clock::now();
  int n = 0;
  for (; n < 90; ++n) encode(pictures[size_t(n) % pictures.size()], 100000 + n);
  row.back_to_back_fps = n / std::chrono::duration<double>(Clock::now() - b0).count();
  api->encoder_close(e);
  api->param_free(p);
  return row;
}

int table() {
  const Size sizes[] = {{"1080p", 1920, 1080, 20'000'000}, {"720p", 1280, 720, 10'000'000}};
  varo::testkit::TempDir dir;
  for (auto& s : sizes) {
    auto pictures = moving_pictures(s, dir.path());
    if (pictures.empty()) return 1;
    std::printf("%s, moving content, pictures arriving at %u a second:\n", s.label, kRate);
    std::printf("| frame threads | slices | CTU | wavefront | frames/s | arrival to frame, median ms | p99 ms | "
                "frames late by | back to back, frames/s |\n|---|---|---|---|---|---|---|---|---|\n");
    struct Combo {
      uint32_t frame_threads, slices, ctu;
      bool wavefront;
    };
    std::vector<Combo> combos;
    for (uint32_t ft : {1u, 2u, 4u})
      for (uint32_t sl : {1u, 4u})
        for (uint32_t ctu : {16u, 32u, 64u}) combos.push_back({ft, sl, ctu, true});
    combos.push_back({1, 1, 32, false});
    combos.push_back({2, 1, 32, false});
    for (auto& k : combos) {
      varoplatform::X265Choice c;
      c.width = s.width;
      c.height = s.height;
      c.frame_rate = kRate;
      c.bitrate = s.bitrate;
      c.max_bitrate = s.bitrate;
      c.speed = 50;
      c.frame_threads = k.frame_threads;
      c.slices = k.slices;
      c.ctu = k.ctu;
      c.wavefront = k.wavefront;
      auto r = live(s, pictures, c);
      if (!r) {
        std::printf("| %u | %u | %u | %s | refused | | | | |\n", k.frame_threads, k.slices, k.ctu,
                    k.wavefront ? "yes" : "no");
        continue;
      }
      std::printf("| %u | %u | %u | %s | %.1f | %.1f | %.1f | %zu | %.1f |\n", k.frame_threads, k.slices, k.ctu,
                  k.wavefront ? "yes" : "no", r->fps, r->median_ms, r->p99_ms, r->late_by,
                  r->back_to_back_fps);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--table") return table();
  const Size sizes[] = {{"1080p", 1920, 1080, 20'000'000}, {"720p", 1280, 720, 10'000'000}};
  auto dir = std::filesystem::temp_directory_path() / ("varopane-encode-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (bool moving : {true, false}) {
    for (auto& s : sizes) {
      std::vector<std::vector<uint8_t>> pictures;
      if (moving) {
        pictures = moving_pictures(s, dir);
        if (pictures.size() < kFrames) {
          std::filesystem::remove_all(dir);
          return 1;
        }
      } else {
        pictures.reserve(kFrames);
        for (uint32_t n = 0; n < kFrames; ++n) pictures.push_back(pattern::draw_sdr(s.width, s.height, n));
      }
      std::string label = std::string(s.label) + (moving ? "" : "_test_pattern");
      auto input = write_planar(s, pictures, dir);
      double best_ours = 0, best_command = 0, worst_round = 1e9;
      std::vector<uint32_t> quantizers;
      for (int round = 0; round < kRounds; ++round) {
        // The command replays the quantizers of ours; in odd rounds it replays those of the
        // round before and goes first, so neither side always runs on the machine the other left.
        double a = 0, b = 0;
        if (round % 2 == 1 && !quantizers.empty()) {
          b = command(s, input, quantizers, dir);
          a = b == 0 ? 0 : ours(s, pictures, quantizers);
        } else {
          a = ours(s, pictures, quantizers);
          b = a == 0 ? 0 : command(s, input, quantizers, dir);
        }
        if (a == 0 || b == 0) {
          std::filesystem::remove_all(dir);
          return 1;
        }
        std::fprintf(stderr, "encode %s round %d: ours %.1f fps, the command %.1f fps\n", label.c_str(), round + 1,
                     a, b);
        best_ours = std::max(best_ours, a);
        best_command = std::max(best_command, b);
        worst_round = std::min(worst_round, a / b);
      }
      std::filesystem::remove(input);
      if (moving) {
        // The same encoder through libavcodec, in turns with ours directly.
        double best_direct = 0, best_libavcodec = 0;
        std::vector<uint32_t> unused;
        for (int round = 0; round < kRounds; ++round) {
          double d = ours(s, pictures, unused, false), l = ours(s, pictures, unused, true);
          std::fprintf(stderr, "encode %s round %d: directly %.1f fps, through libavcodec %.1f fps\n", label.c_str(),
                       round + 1, d, l);
          best_direct = std::max(best_direct, d);
          best_libavcodec = std::max(best_libavcodec, l);
        }
        std::printf("figure encode_fps_%s_libavcodec %.1f fps\n", label.c_str(), best_libavcodec);
        std::printf("figure encode_libavcodec_to_direct_%s %.3f ratio\n", label.c_str(),
                    best_direct > 0 ? best_libavcodec / best_direct : 0.0);
      }
      std::printf("figure encode_fps_%s %.1f fps\n", label.c_str(), best_ours);
      std::printf("figure x265_cli_fps_%s %.1f fps\n", label.c_str(), best_command);
      std::printf("figure encode_to_command_%s %.3f ratio\n", label.c_str(), best_ours / best_command);
      std::printf("figure encode_to_command_worst_round_%s %.3f ratio\n", label.c_str(), worst_round);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
