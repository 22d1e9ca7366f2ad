// Encoding speed of the host's picture path: the test pattern through the encoder thread
// (libx265, which gives each picture its frame before it takes the next, as a live stream
// runs), against the `x265` command on the same pictures from a file with the same settings.
// The machine may be busy with other work, so the two take turns, a few rounds each, and each
// side's best round is its figure: the speed it reaches when the machine lets it.
//   figure encode_fps_1080p / encode_fps_720p                  ours
//   figure x265_command_fps_1080p / x265_command_fps_720p      the command, as it reports its speed
//   figure encode_to_command_1080p / encode_to_command_720p    ours over the command
//   figure encode_to_command_worst_round_1080p / ..._720p      the lowest ratio of one round's pair
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <algorithm>
#include <thread>

#include "host/picture/capture.h"
#include "host/picture/pattern.h"
#include "testkit/testkit.h"

namespace {

using namespace varopane::host;
constexpr uint32_t kFrames = 300;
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
double ours(const Size& s, const std::vector<std::vector<uint8_t>>& pictures, std::vector<uint32_t>& quantizers) {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t made = 0;
  quantizers.clear();
  auto encoder = capture::start_encoder_thread(varoplatform::x265_registry(), settings_for(s), nullptr,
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

}  // namespace

int main() {
  const Size sizes[] = {{"1080p", 1920, 1080, 20'000'000}, {"720p", 1280, 720, 10'000'000}};
  auto dir = std::filesystem::temp_directory_path() / ("varopane-encode-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  for (auto& s : sizes) {
    std::vector<std::vector<uint8_t>> pictures;
    pictures.reserve(kFrames);
    for (uint32_t n = 0; n < kFrames; ++n) pictures.push_back(pattern::draw_sdr(s.width, s.height, n));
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
      std::fprintf(stderr, "encode %s round %d: ours %.1f fps, the command %.1f fps\n", s.label, round + 1, a, b);
      best_ours = std::max(best_ours, a);
      best_command = std::max(best_command, b);
      worst_round = std::min(worst_round, a / b);
    }
    std::filesystem::remove(input);
    std::printf("figure encode_fps_%s %.1f fps\n", s.label, best_ours);
    std::printf("figure x265_command_fps_%s %.1f fps\n", s.label, best_command);
    std::printf("figure encode_to_command_%s %.3f ratio\n", s.label, best_ours / best_command);
    std::printf("figure encode_to_command_worst_round_%s %.3f ratio\n", s.label, worst_round);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
