// The client's picture side at the decoder's pace: a moving 1080p stream at 60 pictures a
// second through the client's decoder thread into a real window on a private Xvfb (its
// OpenGL on the software renderer, as on a machine without a graphics card), each picture
// uploaded and drawn as the session's picture is. Beside it, the same stream through
// libavcodec alone and through the decoder thread without a window. Medians of every picture,
// as the machine may be shared.
//   figure window_decode_ms_1080p          the decoder's time for a picture in the window
//                                          (decoding and RGBA), as the client reports it
//   figure window_shown_fps_1080p          pictures the window drew a second
//   figure decoder_thread_ms_1080p         the decoder thread alone, at the same pace
//   figure libavcodec_ms_1080p             libavcodec alone (its own pictures, nothing else)
//   figure libavcodec_paced_ms_1080p       the same at 60 pictures a second
//   figure window_decode_ratio_to_libavcodec_1080p
//   figure window_cpu_ms_per_picture_1080p  the window process's processor time (all its
//                                          threads: decoder, window, drawing, software
//                                          renderer) for each picture shown
// The pictures go to the window as their planes, converted by the window's shader, as in the
// session; with --rgba they are converted to RGBA on the decoder's row team first (the path of
// an HDR picture tone-mapped for this window), for a comparison in the same run.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <filesystem>
#include <map>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <thread>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "client/picture/decoder.h"
#include "imgui.h"
#include "platform/gl/window.h"
#include "protocol/hevc.h"
#include "hevc_clip.h"
#include "libavcodec_alone.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 120;
constexpr auto kRun = 6s;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


std::optional<std::vector<varoproto::VideoFrame>> make_stream(const varo::testkit::TempDir& dir) {
  bench::write_gradients(dir / "raw.yuv", kWidth, kHeight, kFrames);
  auto cmd = bench::x265_clip_command(dir / "raw.yuv", kWidth, kHeight, kFrames, dir / "clip.hevc");
  auto encoded = varo::testkit::run_command(cmd);
  if (encoded.code != 0) {
    fmt::print(stderr, "{}: {}\n", cmd, encoded.output);
    return std::nullopt;
  }
  return bench::clip_frames(varo::testkit::read_file(dir / "clip.hevc"), kWidth, kHeight);
}

// libavcodec alone, as the decoder sets it up: the median time from a frame's packet to its
// picture, back to back over the clip twice, or paced once at 60 a second.
double libavcodec_alone(const std::vector<varoproto::VideoFrame>& frames, bool paced) {
  auto times = bench::libavcodec_alone(frames, kWidth, kHeight, paced, paced ? 1 : 2);
  return times ? median(times->per_picture) : -1;
}

// Pushes the clip, looped, at 60 frames a second until `until`.
void feed(varopane::client::Decoder& decoder, const std::vector<varoproto::VideoFrame>& frames, Clock::time_point until) {
  auto next = Clock::now();
  for (size_t i = 0; Clock::now() < until; ++i) {
    decoder.push(frames[i % frames.size()]);
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
}

// Processor time of this process's threads by name (llvmpipe's numbered threads as one), in ms.
std::map<std::string, double> thread_cpu_ms() {
  std::map<std::string, double> by_name;
  const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    if (name.rfind("llvmpipe-", 0) == 0) name = "llvmpipe";
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field && i <= 15; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    by_name[name] += (utime + stime) * tick_ms;
  }
  return by_name;
}

// What the decoder hands the window: the newest picture (older ones are never drawn, as in the
// session) and every picture's decode time.
struct Pictures {
  std::mutex mu;
  std::optional<varopane::client::DecodedPicture> newest;
  std::vector<double> decode_ms;
  std::shared_ptr<varoplatform::Repainter> repainter;
};

class PictureWindow final : public varoplatform::WindowApplication {
 public:
  PictureWindow(Pictures& pictures, Clock::time_point until) : pictures_(pictures), until_(until) {}
  void update(varoplatform::Frame& frame) override {
    if (Clock::now() >= until_) {
      // The window's threads (drawing, the software renderer's) end with it: counted here.
      if (threads_at_end.empty()) threads_at_end = thread_cpu_ms();
      frame.command(varoplatform::window_command::Close{});
      return;
    }
    std::optional<varopane::client::DecodedPicture> picture;
    {
      std::lock_guard lk(pictures_.mu);
      if (!pictures_.repainter) pictures_.repainter = frame.repainter();
      picture.swap(pictures_.newest);
    }
    if (picture) {
      texture_ = picture->yuv ? frame.hand_over_yuv(texture_, std::move(*picture->yuv))
                              : frame.hand_over_texture(texture_, std::move(picture->rgba), uint32_t(picture->width),
                                                        uint32_t(picture->height));
      ++shown;
    }
    if (texture_) {
      const ImVec2 size = ImGui::GetIO().DisplaySize;
      ImGui::GetBackgroundDrawList()->AddImage(ImTextureID(intptr_t(*texture_)), ImVec2(0, 0), size);
    }
    frame.repaint_after(20ms);  // the end comes even without pictures
  }
  uint64_t shown = 0;
  std::map<std::string, double> threads_at_end;

 private:
  Pictures& pictures_;
  Clock::time_point until_;
  std::optional<varoplatform::TextureId> texture_;
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const auto form = argc > 1 && std::string_view(argv[1]) == "--rgba" ? varopane::client::PictureForm::rgba
                                                                       : varopane::client::PictureForm::planes;
  fmt::print("pictures to the window as {}\n", form == varopane::client::PictureForm::rgba ? "RGBA" : "planes");
  varo::testkit::TempDir dir;
  auto frames = make_stream(dir);
  if (!frames) return 1;

  const double engine_ms = libavcodec_alone(*frames, false);
  const double paced_ms = libavcodec_alone(*frames, true);
  if (engine_ms < 0) {
    fmt::print(stderr, "libavcodec would not decode the clip\n");
    return 1;
  }

  // The decoder thread alone, at the window's pace.
  std::vector<double> alone;
  {
    std::mutex mu;
    auto decoder = varopane::client::decoder::start([&](varopane::client::DecoderEvent e) {
      if (auto* p = std::get_if<varopane::client::DecoderEvent::Picture>(&e.value)) {
        std::lock_guard lk(mu);
        alone.push_back(p->picture.decode_ms);
      }
    }, varopane::client::decoder::software_transforms(), form);
    feed(*decoder, *frames, Clock::now() + kRun / 2);
  }

  std::string why;
  auto x = varo::testkit::Xvfb::start(kWidth, kHeight, &why);
  if (!x) {
    fmt::print(stderr, "no Xvfb: {}\n", why);
    return 1;
  }
  ::setenv("DISPLAY", x->display().c_str(), 1);
  Pictures pictures;
  const auto until = Clock::now() + kRun + 2s;  // the window's start-up, then the run
  uint64_t shown = 0;
  std::atomic<bool> window_up{false};
  auto decoder = varopane::client::decoder::start([&](varopane::client::DecoderEvent e) {
    auto* p = std::get_if<varopane::client::DecoderEvent::Picture>(&e.value);
    if (!p) return;
    std::shared_ptr<varoplatform::Repainter> repaint;
    {
      std::lock_guard lk(pictures.mu);
      pictures.decode_ms.push_back(p->picture.decode_ms);
      pictures.newest = std::move(p->picture);
      repaint = pictures.repainter;
    }
    if (repaint) repaint->repaint();
  }, varopane::client::decoder::software_transforms(), form);
  std::thread feeder([&] {
    while (!window_up && Clock::now() < until) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lk(pictures.mu);
      pictures.decode_ms.clear();
    }
    feed(*decoder, *frames, until);
  });
  varoplatform::WindowSettings settings;
  settings.title = "Varo Pane picture bench";
  settings.width = kWidth;
  settings.height = kHeight;
  settings.position = std::make_pair(0.0f, 0.0f);
  settings.transparent = false;
  auto started = Clock::now();
  double cpu_started = 0;
  std::map<std::string, double> threads_started, threads_ended;
  auto ran = varoplatform::run_native_window(settings, [&](varoplatform::Frame&) {
    window_up = true;
    started = Clock::now();
    cpu_started = process_cpu_ms();
    threads_started = thread_cpu_ms();
    auto app = std::make_unique<PictureWindow>(pictures, until);
    struct Counted final : varoplatform::WindowApplication {
      std::unique_ptr<PictureWindow> inner;
      uint64_t* out;
      std::map<std::string, double>* threads;
      void update(varoplatform::Frame& f) override {
        inner->update(f);
        *out = inner->shown;
        if (threads->empty()) *threads = inner->threads_at_end;
      }
    };
    auto counted = std::make_unique<Counted>();
    counted->inner = std::move(app);
    counted->out = &shown;
    counted->threads = &threads_ended;
    return counted;
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu_ms = process_cpu_ms() - cpu_started;
  feeder.join();
  decoder.reset();
  if (!ran) {
    fmt::print(stderr, "the window did not run: {}\n", ran.error().text());
    return 1;
  }
  std::vector<double> in_window;
  {
    std::lock_guard lk(pictures.mu);
    in_window = pictures.decode_ms;
  }
  if (in_window.empty() || alone.empty()) {
    fmt::print(stderr, "no pictures decoded\n");
    return 1;
  }
  const double window_ms = median(in_window);
  fmt::print("figure window_decode_ms_1080p {:.2f} ms\n", window_ms);
  fmt::print("figure window_shown_fps_1080p {:.1f} fps\n", double(shown) / std::max(seconds, 0.001));
  fmt::print("figure decoder_thread_ms_1080p {:.2f} ms\n", median(alone));
  fmt::print("figure libavcodec_ms_1080p {:.2f} ms\n", engine_ms);
  fmt::print("figure libavcodec_paced_ms_1080p {:.2f} ms\n", paced_ms);
  fmt::print("figure window_decode_ratio_to_libavcodec_1080p {:.2f} x\n", window_ms / engine_ms);
  // Threads that ended before (a run's helpers) are not in the table; the share is of those left.
  for (const auto& [name, ms] : threads_ended) {
    auto before = threads_started.find(name);
    const double used = ms - (before == threads_started.end() ? 0 : before->second);
    if (used > 0) fmt::print("  {:<16} {:.2f} ms a picture\n", name, used / double(std::max<uint64_t>(shown, 1)));
  }
  fmt::print("figure window_cpu_ms_per_picture_1080p {:.2f} ms\n", cpu_ms / double(std::max<uint64_t>(shown, 1)));
  return 0;
}
