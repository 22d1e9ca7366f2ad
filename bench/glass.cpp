// Glass to glass on moving content: a host (`varopane run`) streams a private Xvfb on which this
// benchmark's own drawer shows a moving picture that changes every 1/60 s (ffmpeg's testsrc2)
// with a marker of nine blocks, black or white, that spell the picture's counter (eight bits and
// their parity); the client window runs on a second Xvfb, and the benchmark reads the marker back
// from the client's screen every millisecond.
//
// Users run host and client on two machines, so the benchmark splits this one in two: the host,
// its Xvfb and the drawer on one half of the processors it may use, the window, its Xvfb and
// llvmpipe (the window's threads) on the other (each process held there by its CPU affinity,
// which the host reads to size its encoder's threads), and the floor's stages measured on the
// same halves. The same figures follow for both on the whole machine, each name ending in
// `_one_machine`. For 1080p and 720p, each for 10 s after a warm-up:
//   figure glass_to_glass_ms_<size>        median time from a picture drawn to it shown
//   figure glass_to_glass_p99_ms_<size>
//   figure desktop_stream_fps_<size>       different pictures shown a second
//   figure desktop_drawn_fps_<size>        pictures the drawer put on the host's screen a second
//   figure host_cpu_cores_<size> / client_cpu_cores_<size>   processor time of each a second
//   figure host_capture_thread_cores_<size>   the host's capture thread's alone
//   figure glass_stage_<stage>_ms_<size>   where the median picture's time goes: the host's
//                                          grab, scale, copy, queue, input, encode, send (its
//                                          stats lines), the link, the client's decode (its
//                                          reports), the window's way to the screen and the
//                                          marker's sampling; they add up to its mean,
//                                          figure glass_to_glass_mean_ms_<size>
//   figure glass_stage_drawer_put_ms_<size> / glass_stage_drawer_interval_ms_<size>
// and at 1080p the floor, each stage measured alone on the same content in the same run:
//   figure glass_floor_capture_ms_1080p    the desktop's image taken, copied and converted
//   figure x265_command_fps_1080p          ffmpeg's libx265 with our settings, before and after
//                                          the stream (three rounds each, the median of all)
//   figure glass_floor_encode_ms_1080p     its time for one picture
//   figure glass_floor_wait_ms_1080p       a shown picture's wait for an encoder slower than
//                                          the screen: half the screen's interval (none when
//                                          the command keeps up with the screen's 60)
//   figure glass_floor_decode_ms_1080p     libavcodec alone on its stream
//   figure glass_floor_draw_ms_1080p       one picture uploaded and drawn in an OpenGL window
//   figure glass_floor_ms_1080p            their sum
//   figure glass_to_glass_ratio_to_floor_1080p
//   figure glass_to_glass_p99_to_median_1080p
//   figure desktop_stream_fps_to_command_1080p
//   figure glass_gap_ms_1080p              glass to glass's mean minus the floor, the same gap
//   figure glass_above_floor_<stage>_ms_1080p   stage by stage
// The machine may be shared: every figure is a median of many pictures, never a best case.
#include <sched.h>
#include <unistd.h>

#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/picture/decoder.h"
#include "host/picture/duplication.h"
#include "platform/video/hevc_transform.h"
#include "protocol/hevc.h"
#include "hevc_clip.h"
#include "libavcodec_alone.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
// Xlib last: its macros (Status, ...) would clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status
#include "drawer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varo::bench::Drawer;
using varo::bench::Marker;
using varo::bench::kBits;
using varo::bench::kBlocks;
using varo::bench::kRate;
using varo::bench::micros;

const std::string kVaropane = VARO_BINARY_DIR "/program/varopane";
constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 10s;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Where the two ends run: the processors of each, as a `taskset` list; both empty on one
// machine (no process held anywhere).
struct Placement {
  std::string suffix;  // of every figure's name
  std::vector<int> host, client;
  bool split() const { return !host.empty(); }
};

std::vector<int> allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

std::string processor_list(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// Holds every thread a process has now to `cpus` (the threads it makes later inherit it).
void hold_process(int pid, const std::vector<int>& cpus) {
  if (cpus.empty() || pid <= 0) return;
  cpu_set_t set = set_of(cpus);
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    sched_setaffinity(pid_t(std::stoi(t.path().filename().string())), sizeof set, &set);
}

// Holds the calling thread to `cpus` while it lives (what it starts meanwhile stays there).
class HeldThread {
 public:
  explicit HeldThread(const std::vector<int>& cpus) : held_(!cpus.empty()) {
    if (!held_) return;
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set = set_of(cpus);
    sched_setaffinity(0, sizeof set, &set);
  }
  ~HeldThread() {
    if (held_) sched_setaffinity(0, sizeof before_, &before_);
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

 private:
  bool held_;
  cpu_set_t before_{};
};

// A program's words run under `taskset` on `cpus`, as they are without.
std::vector<std::string> held_to(const std::vector<int>& cpus, std::vector<std::string> argv) {
  if (cpus.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", processor_list(cpus)});
  return argv;
}

// A command line run under `taskset` on `cpus`; libx265 inside it keeps to them too.
std::string held_command(const std::vector<int>& cpus, const std::string& command) {
  if (cpus.empty()) return command;
  return "LD_PRELOAD=" VARO_KEEP_AFFINITY " taskset -c " + processor_list(cpus) + " " + command;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Where the picture is on the client's screen: the box of the drawer's magenta.
std::optional<Rect> find_picture(Display* d, int width, int height) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  int x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      int r = int(p >> 16) & 255, g = int(p >> 8) & 255, b = int(p) & 255;
      if (r > 200 && g < 70 && b > 200) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  XDestroyImage(img);
  if (x1 < 0 || x1 - x0 < 100 || y1 - y0 < 100) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Reads the marker from the client's screen; the counter (0..255), or -1 when it does not read
// (a picture without the marker yet, or a parity that does not hold).
class Reader {
 public:
  Reader(Display* d, Rect picture, int width, int height) : d_(d) {
    Marker m(width, height);
    auto sx = [&](int x) { return picture.x + int(double(x) * picture.w / width); };
    y_ = picture.y + int(double(m.centre_y()) * picture.h / height);
    x0_ = sx(m.centre_x(0));
    for (int i = 0; i < kBlocks; ++i) xs_[size_t(i)] = sx(m.centre_x(i)) - x0_;
    w_ = xs_[kBlocks - 1] + 1;
  }
  int read() {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x0_, y_, unsigned(w_), 1, AllPlanes, ZPixmap);
    if (!img) return -1;
    int value = 0, parity = 0, check = 0;
    for (int i = 0; i < kBlocks; ++i) {
      unsigned long p = XGetPixel(img, xs_[size_t(i)], 0);
      int luma = (int(p >> 16 & 255) * 2 + int(p >> 8 & 255) * 5 + int(p & 255)) / 8;
      int dark = luma < 64, light = luma > 192;
      if (!dark && !light) {
        XDestroyImage(img);
        return -1;
      }
      if (i < kBits) {
        value |= light << i;
        parity ^= light;
      } else {
        check = light;
      }
    }
    XDestroyImage(img);
    return parity == check ? value : -1;
  }

 private:
  Display* d_;
  int x0_ = 0, y_ = 0, w_ = 1;
  std::array<int, kBlocks> xs_{};
};

// Processor seconds a process used so far (all its threads), or with `thread` only those of
// its threads whose name begins so (the kernel keeps 15 characters of a name).
double cpu_seconds_in(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double cpu_seconds(int pid, const std::string& thread = {}) {
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  if (thread.empty()) return cpu_seconds_in(proc / "stat");
  double sum = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator(proc / "task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(thread.substr(0, 15))) sum += cpu_seconds_in(t.path() / "stat");
  }
  return sum;
}

std::vector<std::string> lines_with(const std::filesystem::path& log, const std::string& has) {
  std::istringstream in(varo::testkit::read_file(log));
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);)
    if (line.find(has) != std::string::npos) found.push_back(line);
  return found;
}

std::string last_lines(const std::filesystem::path& log, const std::string& has, size_t count) {
  auto found = lines_with(log, has);
  std::string out;
  for (size_t i = found.size() > count ? found.size() - count : 0; i < found.size(); ++i) out += found[i] + "\n";
  return out;
}

// Each stage's median over the stats lines the host logged in the window (one a second, each
// the mean of that second's pictures): the host's own stages of a picture, the client's decode
// and frame age as it reports them to the host.
struct Stages {
  double grab = -1, scale = -1, copy = -1, queue = -1, input = -1, encode = -1, send = -1, host = -1;
  double decode = -1, age = -1;
  double put = -1, sampling = -1, interval = -1;  // the drawer's put, the marker's read, one drawn interval
};

Stages parse_stages(const std::vector<std::string>& lines) {
  std::array<std::vector<double>, 10> v;
  for (auto& line : lines) {
    auto h = line.find("host ms: grab ");
    auto c = line.find("| client: ");
    if (h == std::string::npos || c == std::string::npos) continue;
    double m[8], fps, decode, age;
    if (std::sscanf(line.c_str() + h,
                    "host ms: grab %lf, scale %lf, copy %lf, queue %lf, input %lf, encode %lf, send %lf = %lf",
                    &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7]) != 8 ||
        std::sscanf(line.c_str() + c, "| client: %lf fps, decode %lf ms, frame age %lf ms", &fps, &decode, &age) != 3 ||
        fps <= 0)
      continue;
    for (int i = 0; i < 8; ++i) v[size_t(i)].push_back(m[i]);
    v[8].push_back(decode);
    v[9].push_back(age);
  }
  Stages s;
  double* out[] = {&s.grab, &s.scale, &s.copy, &s.queue, &s.input, &s.encode, &s.send, &s.host, &s.decode, &s.age};
  for (size_t i = 0; i < v.size(); ++i) *out[i] = percentile(v[i], 0.5);
  return s;
}

struct GlassFigures {
  double median = -1, p99 = -1, mean = -1, fps = 0, host_cores = 0, client_cores = 0, drawn_fps = 0;
  double capture_cores = 0;  // the host's capture thread alone
  Stages stages;
};

// One size: host and window started, paired, the stream measured.
std::optional<GlassFigures> glass(const std::string& label, int width, int height, varo::testkit::Xvfb& host_x,
                                  Drawer& drawer, const std::string& service, const Placement& place) {
  std::string why;
  constexpr int kTitle = 64;  // room for the window's own title bar above a picture at 1:1
  auto client_x = varo::testkit::Xvfb::start(width, height + kTitle, &why);
  if (!client_x) {
    fmt::print(stderr, "glass {}: no Xvfb for the window: {}\n", label, why);
    return std::nullopt;
  }
  hold_process(client_x->pid(), place.client);
  varo::testkit::TempDir dir;
  drawer.fill(0xFF00FF);
  varo::testkit::Child host(held_to(place.host, {kVaropane, "run", "--state", (dir / "host").string(), "--service", service, "--source",
                             "display", "--name", "Glass host", "--allow-loopback", "--pair", "--auto-approve-pairing"}),
                            dir / "host.log", {"DISPLAY=" + host_x.display(), "NO_COLOR=1", "VARO_LOG=info"}, true);
  std::string link;
  varo::testkit::wait_until(
      [&] {
        std::istringstream in(varo::testkit::read_file(dir / "host.log"));
        for (std::string line; std::getline(in, line);)
          if (line.starts_with("varopane://pair?")) link = line;
        return !link.empty();
      },
      30s);
  if (link.empty()) {
    fmt::print(stderr, "glass {}: the host offered no pairing link:\n{}", label,
               varo::testkit::read_file(dir / "host.log"));
    return std::nullopt;
  }
  varo::testkit::Child window(held_to(place.client, {kVaropane, "--state", (dir / "client").string(), "--link", link,
                                                     "--loopback", "--window",
                                                     fmt::format("0,0,{}x{}", width, height + kTitle)}),
                              dir / "window.log", {"DISPLAY=" + client_x->display(), "NO_COLOR=1"});
  Display* d = XOpenDisplay(client_x->display().c_str());
  if (!d) return std::nullopt;
  struct Closer {
    Display* d;
    ~Closer() { XCloseDisplay(d); }
  } closer{d};
  std::optional<Rect> picture;
  varo::testkit::wait_until([&] { return (picture = find_picture(d, width, height + kTitle)).has_value(); }, 40s);
  if (!picture) {
    fmt::print(stderr, "glass {}: the window showed no picture:\n{}{}", label,
               varo::testkit::read_file(dir / "window.log"), last_lines(dir / "host.log", "", 30));
    return std::nullopt;
  }
  fmt::print(stderr, "glass {}: the picture is {}x{} at {},{} on the client's screen\n", label, picture->w,
             picture->h, picture->x, picture->y);
  Reader reader(d, *picture, width, height);
  {
    // The drawer's thread draws on the host's half; this one reads the client's screen.
    HeldThread on_host(place.host);
    drawer.run();
  }
  HeldThread on_client(place.client);

  GlassFigures out;
  std::vector<double> latencies;
  uint64_t shown = 0, unread = 0, reads = 0;
  int last = -1;
  auto measure = [&](Clock::duration span, bool keep) {
    auto end = Clock::now() + span;
    while (Clock::now() < end) {
      int c = reader.read();
      ++reads;
      int64_t now = micros();
      if (c < 0) {
        ++unread;
      } else if (c != last) {
        last = c;
        int64_t drawn = drawer.drawn_us(c);
        // A counter seen again a turn of 256 later would read as a long delay: only pictures
        // drawn in the last two seconds count.
        if (keep && drawn > 0 && now - drawn < 2'000'000) {
          latencies.push_back(double(now - drawn) / 1000.0);
          ++shown;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  measure(kWarmUp, false);
  double host0 = cpu_seconds(host.pid()), client0 = cpu_seconds(window.pid());
  double capture0 = cpu_seconds(host.pid(), "varopane-capture");
  uint64_t drawn0 = drawer.drawn();
  int64_t put0 = drawer.put_us();
  size_t stats0 = lines_with(dir / "host.log", "stats:").size();
  auto t0 = Clock::now();
  unread = 0;
  reads = 0;
  measure(kWindow, true);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto stats = lines_with(dir / "host.log", "stats:");
  stats.erase(stats.begin(), stats.begin() + long(std::min(stats0, stats.size())));
  out.stages = parse_stages(stats);
  uint64_t drawn = drawer.drawn() - drawn0;
  if (drawn) {
    out.stages.put = double(drawer.put_us() - put0) / 1000.0 / double(drawn);
    out.stages.interval = seconds * 1000.0 / double(drawn);
  }
  // A change is seen on average half a read's turn after it reached the client's screen.
  if (reads) out.stages.sampling = seconds * 1000.0 / double(reads) / 2;
  out.host_cores = (cpu_seconds(host.pid()) - host0) / seconds;
  out.client_cores = (cpu_seconds(window.pid()) - client0) / seconds;
  out.capture_cores = (cpu_seconds(host.pid(), "varopane-capture") - capture0) / seconds;
  out.drawn_fps = double(drawer.drawn() - drawn0) / seconds;
  drawer.stop();
  out.median = percentile(latencies, 0.5);
  out.p99 = percentile(latencies, 0.99);
  if (!latencies.empty()) out.mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) / double(latencies.size());
  out.fps = double(shown) / seconds;
  fmt::print(stderr, "glass {}: {} pictures shown, {} reads without a marker, the drawer skipped {} ticks\n", label,
             shown, unread, drawer.skipped());
  fmt::print(stderr, "glass {}: the host's last figures:\n{}", label, last_lines(dir / "host.log", "stats:", 3));
  if (out.stages.age < 0)
    fmt::print(stderr, "glass {}: no stats line in the window had the host's stages and the client's figures\n", label);
  if (const char* keep = std::getenv("VARO_BENCH_GLASS_LOGS")) {
    std::filesystem::create_directories(keep);
    std::filesystem::copy_file(dir / "host.log", std::filesystem::path(keep) / ("host-" + label + ".log"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir / "window.log", std::filesystem::path(keep) / ("window-" + label + ".log"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  if (latencies.empty()) return std::nullopt;
  return out;
}

// Where a picture's time goes, stage by stage. The host's stages run from the X server's damage
// notice (within the drawer's put, so up to a put before the drawn time) to the frame handed to
// the link; the client's frame age from that same notice to the decoded picture in the window's
// loop. The link is what the age has beyond the host's stages and the decode (QUIC on loopback,
// the client's reading and ordering, the decoder's queue); the window is what glass to glass has
// beyond the age and the marker's sampling: the upload, the draw, the swap, the X server.
// The processes give each second's mean, so the stages add up to glass to glass's mean
// (printed beside), which a slow picture's tail puts above the median.
struct StageRow {
  const char* name;
  double ms;
};

std::vector<StageRow> stage_rows(const GlassFigures& f) {
  const auto& s = f.stages;
  double link = s.age - s.host - s.decode;
  double window = f.mean - s.age - s.sampling;
  return {{"grab", s.grab},     {"scale", s.scale}, {"copy", s.copy},     {"queue", s.queue},
          {"input", s.input},   {"encode", s.encode}, {"send", s.send},   {"link", link},
          {"decode", s.decode}, {"window", window}, {"sampling", s.sampling}};
}

void print_stages(const char* label, const GlassFigures& f) {
  if (f.stages.age < 0) return;
  std::string shares;
  for (auto& r : stage_rows(f)) {
    fmt::print("figure glass_stage_{}_ms_{} {:.2f} ms\n", r.name, label, r.ms);
    shares += fmt::format(" {} {:.0f}%", r.name, 100 * r.ms / f.mean);
  }
  // Not stages of their own: the put lies within the grab, and a 60 Hz drawer sampled by a
  // slower encoder leaves the newest picture up to one interval old at the capture's turn
  // (half of one on average), which the grab counts too.
  fmt::print("figure glass_stage_drawer_put_ms_{} {:.2f} ms\n", label, f.stages.put);
  fmt::print("figure glass_stage_drawer_interval_ms_{} {:.2f} ms\n", label, f.stages.interval);
  fmt::print("figure glass_to_glass_mean_ms_{} {:.1f} ms\n", label, f.mean);
  fmt::print(stderr, "glass {}: shares of the mean {:.1f} ms:{}\n", label, f.mean, shares);
}

// --- The floor, stage by stage -------------------------------------------------------------

// The desktop's image taken, copied and converted, as the host's capture does, for pictures the
// drawer puts one at a time.
double capture_floor(const std::string& display, Drawer& drawer, int width, int height, const Placement& place) {
  using namespace varopane::host;
  HeldThread on_host(place.host);
  auto displays = varoplatform::x11_display_capture(display);
  auto state = capture::open_duplication(*displays, varo::real_clock(), CaptureDisplay{}, uint32_t(width),
                                         uint32_t(height), kRate, nullptr, nullptr, false);
  if (!state) {
    fmt::print(stderr, "glass floor: capture: {}\n", state.error().text());
    return -1;
  }
  std::vector<double> ms;
  for (int i = -10; i < 120; ++i) {
    if (!drawer.draw(uint64_t(i + 10))) return -1;
    auto t = Clock::now();
    varo::Result<varoplatform::Acquired> got;
    do {
      got = state->duplication->acquire_next_frame(1000ms);
    } while (got && got->kind == varoplatform::AcquireKind::frame && !got->frame.image);
    if (!got || got->kind != varoplatform::AcquireKind::frame) return -1;
    auto ok = capture::prepare_conversion(*state, got->frame.image->width, got->frame.image->height,
                                          got->frame.image->format);
    if (ok) ok = capture::copy_desktop(*state, *got->frame.image);
    state->duplication->release_frame();
    if (!ok) return -1;
    auto picture = capture::convert_copy(*state, std::nullopt);
    if (!picture || !std::holds_alternative<capture::Converted>(*picture)) return -1;
    if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return percentile(ms, 0.5);
}

// The x265 options of the host's stream, as libx265's own parameter string for ffmpeg.
std::string x265_params(int width, int height, uint32_t threads) {
  varoplatform::X265Choice c;
  c.threads = threads;
  c.width = uint32_t(width);
  c.height = uint32_t(height);
  c.frame_rate = kRate;
  c.bitrate = 20'000'000;
  c.max_bitrate = c.bitrate;
  c.speed = 50;
  std::string params;
  for (auto& [name, value] : varoplatform::x265_options(c)) {
    if (name == "preset" || name == "tune" || name == "input-res" || name == "fps" || name == "profile" ||
        name == "log-level")
      continue;
    std::string v = value == "true" ? "1" : value == "false" ? "0" : value;
    params += (params.empty() ? "" : ":") + name + "=" + v;
  }
  return params;
}

uint32_t frame_threads() {
  varoplatform::X265Choice c;
  c.width = 1920, c.height = 1080;
  for (auto& [name, value] : varoplatform::x265_options(c))
    if (name == "frame-threads") return uint32_t(std::stoul(value));
  return 1;
}

struct CommandFigures {
  double fps = 0, ms = -1;
  std::vector<double> rates;  // each round's
};

// ffmpeg's libx265 with our settings on the same moving pictures (read from a file, so that
// making them costs the command nothing): its pictures a second and one picture's time.
CommandFigures x265_command(const varo::testkit::TempDir& dir, int width, int height, const Placement& place) {
  constexpr int kPictures = 300;
  auto raw = dir / "moving.yuv";
  auto made = varo::testkit::run_command(
      fmt::format("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size={}x{}:rate={} -frames:v 60 -pix_fmt "
                  "yuv420p -f rawvideo -y {} 2>&1",
                  width, height, kRate, raw.string()));
  if (made.code != 0) {
    fmt::print(stderr, "glass floor: the pictures for the command: {}\n", made.output);
    return {};
  }
  // Its threads as the host's encoder chooses them: one for each processor the host may use.
  std::string params = x265_params(width, height, uint32_t(place.host.size()));
  std::vector<double> rates;
  for (int round = 0; round < 3; ++round) {
    auto r = varo::testkit::run_command(held_command(place.host, fmt::format(
        "ffmpeg -nostdin -benchmark -stream_loop 4 -f rawvideo -pix_fmt yuv420p -s {}x{} -r {} -i {} -frames:v {} "
        "-c:v libx265 -preset ultrafast -tune zerolatency -x265-params {} -f hevc -y {} 2>&1",
        width, height, kRate, raw.string(), kPictures, params, (dir / "moving.hevc").string())));
    auto at = r.output.find("rtime=");
    if (r.code != 0 || at == std::string::npos) {
      fmt::print(stderr, "glass floor: the x265 command failed:\n{}\n", r.output);
      return {};
    }
    rates.push_back(kPictures / std::stod(r.output.substr(at + 6)));
  }
  std::filesystem::remove(raw);
  CommandFigures f;
  f.rates = rates;
  f.fps = percentile(rates, 0.5);
  // With more than one frame thread a picture is in the encoder for that many turns.
  f.ms = 1000.0 * frame_threads() / f.fps;
  fmt::print(stderr, "glass floor: x265 -x265-params {}: {:.1f} {:.1f} {:.1f} fps\n", params, rates[0], rates[1],
             rates[2]);
  return f;
}

// libavcodec alone (the client's engine, its pictures as NV12) on the command's stream, back to
// back: the whole run's time a picture.
double decode_floor(const std::filesystem::path& stream_file, int width, int height, const Placement& place) {
  HeldThread on_client(place.client);
  auto frames = bench::clip_frames(varo::testkit::read_file(stream_file), width, height);
  auto times = bench::libavcodec_alone(frames, width, height, false);
  if (!times || times->per_picture.empty()) return -1;
  return times->elapsed_ms / double(times->per_picture.size());
}

// One picture uploaded into a texture and drawn over an OpenGL window of its size, swapped and
// finished: what the window's drawing thread does for a picture, on the same software renderer.
double draw_floor(int width, int height, const Placement& place) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(width, height, &why);
  if (!x) return -1;
  hold_process(x->pid(), place.client);
  HeldThread on_client(place.client);
  setenv("DISPLAY", x->display().c_str(), 1);
  if (!glfwInit()) return -1;
  GLFWwindow* w = glfwCreateWindow(width, height, "glass floor", nullptr, nullptr);
  if (!w) {
    glfwTerminate();
    return -1;
  }
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  std::vector<uint32_t> pixels(size_t(width) * height);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  glEnable(GL_TEXTURE_2D);
  glViewport(0, 0, width, height);
  std::vector<double> ms;
  for (int i = -10; i < 60; ++i) {
    for (size_t p = 0; p < pixels.size(); p += 61) pixels[p] = uint32_t(i * 2654435761u + p);
    auto t = Clock::now();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1), glVertex2f(-1, -1);
    glTexCoord2f(1, 1), glVertex2f(1, -1);
    glTexCoord2f(1, 0), glVertex2f(1, 1);
    glTexCoord2f(0, 0), glVertex2f(-1, 1);
    glEnd();
    glfwSwapBuffers(w);
    glFinish();
    if (i >= 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  glDeleteTextures(1, &texture);
  glfwDestroyWindow(w);
  glfwTerminate();
  return percentile(ms, 0.5);
}

// One placement's run: both sizes, and at 1080p the floor on the same halves.
int run_placement(const Placement& place, const std::string& service) {
  struct Size {
    std::string label;
    int width, height;
  };
  int failed = 0;
  for (auto s : {Size{"1080p", 1920, 1080}, Size{"720p", 1280, 720}}) {
    const std::string label = s.label + place.suffix;
    std::string why;
    auto host_x = varo::testkit::Xvfb::start(s.width, s.height, &why);
    if (host_x) hold_process(host_x->pid(), place.host);
    std::unique_ptr<Drawer> drawer;
    if (host_x) {
      HeldThread on_host(place.host);
      drawer = Drawer::open(host_x->display(), s.width, s.height);
    }
    if (!drawer) {
      fmt::print(stderr, "glass {}: no Xvfb or no drawer on it: {}\n", label, why);
      return 1;
    }
    // At 1080p the command runs before the stream and again after it, and its figure is the
    // median of both turns: the machine's load moves between them.
    varo::testkit::TempDir dir;
    CommandFigures before;
    if (s.height == 1080) before = x265_command(dir, s.width, s.height, place);
    auto f = glass(label, s.width, s.height, *host_x, *drawer, service, place);
    if (!f) {
      failed = 1;
      continue;
    }
    fmt::print("figure glass_to_glass_ms_{} {:.1f} ms\n", label, f->median);
    fmt::print("figure glass_to_glass_p99_ms_{} {:.1f} ms\n", label, f->p99);
    fmt::print("figure glass_to_glass_p99_to_median_{} {:.2f} ratio\n", label, f->p99 / f->median);
    fmt::print("figure desktop_stream_fps_{} {:.1f} fps\n", label, f->fps);
    // Below 60 when the machine left the drawer short too.
    fmt::print("figure desktop_drawn_fps_{} {:.1f} fps\n", label, f->drawn_fps);
    fmt::print("figure host_cpu_cores_{} {:.2f} cores\n", label, f->host_cores);
    fmt::print("figure client_cpu_cores_{} {:.2f} cores\n", label, f->client_cores);
    fmt::print("figure host_capture_thread_cores_{} {:.2f} cores\n", label, f->capture_cores);
    print_stages(label.c_str(), *f);
    std::fflush(stdout);
    if (s.height != 1080) continue;
    // The floor, with the stream's processes gone.
    double capture = capture_floor(host_x->display(), *drawer, s.width, s.height, place);
    auto command = x265_command(dir, s.width, s.height, place);
    if (command.fps > 0 && before.fps > 0) {
      command.rates.insert(command.rates.end(), before.rates.begin(), before.rates.end());
      command.fps = percentile(command.rates, 0.5);
      command.ms = 1000.0 * frame_threads() / command.fps;
    }
    double decode = command.fps > 0 ? decode_floor(dir / "moving.hevc", s.width, s.height, place) : -1;
    double draw = draw_floor(s.width, s.height, place);
    if (capture < 0 || command.fps <= 0 || decode < 0 || draw < 0) {
      fmt::print(stderr, "glass floor: a stage could not be measured ({:.2f} {:.2f} {:.2f} {:.2f})\n", capture,
                 command.ms, decode, draw);
      failed = 1;
      continue;
    }
    // An encoder slower than the screen takes the newest picture at each of its turns, so the
    // picture shown was drawn anywhere within the screen's last interval before that turn: half
    // of one on average, whatever the encoder's own interval (the pictures drawn meanwhile are
    // never shown and count nowhere). A faster encoder takes each change as it comes.
    double wait = command.fps < kRate ? 500.0 / kRate : 0.0;
    double floor_ms = capture + wait + command.ms + decode + draw;
    fmt::print("figure glass_floor_capture_ms_{} {:.2f} ms\n", label, capture);
    fmt::print("figure x265_command_fps_{} {:.1f} fps\n", label, command.fps);
    fmt::print("figure glass_floor_wait_ms_{} {:.2f} ms\n", label, wait);
    fmt::print("figure glass_floor_encode_ms_{} {:.2f} ms\n", label, command.ms);
    fmt::print("figure glass_floor_decode_ms_{} {:.2f} ms\n", label, decode);
    fmt::print("figure glass_floor_draw_ms_{} {:.2f} ms\n", label, draw);
    fmt::print("figure glass_floor_ms_{} {:.2f} ms\n", label, floor_ms);
    fmt::print("figure glass_to_glass_ratio_to_floor_{} {:.2f} ratio\n", label, f->median / floor_ms);
    fmt::print("figure desktop_stream_fps_to_command_{} {:.2f} ratio\n", label, f->fps / command.fps);
    // The gap above the floor, stage by stage: each measured stage beyond its floor, and the
    // stages the floor has none of (the queue, the link, the sampling) whole. They add up to
    // glass to glass's mean minus the floor.
    if (f->stages.age >= 0) {
      std::map<std::string, double> ms;
      for (auto& r : stage_rows(*f)) ms[r.name] = r.ms;
      fmt::print("figure glass_gap_ms_{} {:.2f} ms\n", label, f->mean - floor_ms);
      const StageRow above[] = {{"grab", ms["grab"] - wait},
                                {"capture", ms["scale"] + ms["copy"] - capture},
                                {"queue", ms["queue"] + ms["input"]},
                                {"encode", ms["encode"] - command.ms},
                                {"send", ms["send"]},
                                {"link", ms["link"]},
                                {"decode", ms["decode"] - decode},
                                {"window", ms["window"] - draw},
                                {"sampling", ms["sampling"]}};
      for (auto& r : above) fmt::print("figure glass_above_floor_{}_ms_{} {:.2f} ms\n", r.name, label, r.ms);
    }
    std::fflush(stdout);
  }
  return failed;
}

}  // namespace

int main() {
  varo::testkit::SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}});
  if (!svc.started()) {
    fmt::print(stderr, "glass: the signalling service did not start\n{}", svc.output());
    return 1;
  }
  // Two machines on one: the host on the first half of the processors, the client on the rest.
  auto cpus = allowed_processors();
  Placement two{"", {}, {}};
  int failed = 0;
  if (cpus.size() >= 2) {
    size_t half = (cpus.size() + 1) / 2;
    two.host.assign(cpus.begin(), cpus.begin() + long(half));
    two.client.assign(cpus.begin() + long(half), cpus.end());
    fmt::print(stderr, "glass: the host on processors {}, the client on {}\n", processor_list(two.host),
               processor_list(two.client));
    fmt::print("figure glass_host_processors {} cores\n", two.host.size());
    fmt::print("figure glass_client_processors {} cores\n", two.client.size());
    failed |= run_placement(two, svc.url());
  } else {
    fmt::print(stderr, "glass: one processor, no two halves to split\n");
  }
  failed |= run_placement(Placement{"_one_machine", {}, {}}, svc.url());
  return failed;
}
