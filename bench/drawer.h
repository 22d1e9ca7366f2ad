// The benchmarks' own X program of moving content: each 1/60 s the next picture of ffmpeg's
// testsrc2 (a picture that changes all over at every frame) with a marker of nine blocks, black
// or white, that spell its counter (eight bits and their parity), put on the root window of an
// X server through shared memory.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (Status, ...) would clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status

namespace varo::bench {

constexpr int kRate = 60;
constexpr int kBits = 8;
constexpr int kBlocks = kBits + 1;  // the counter's bits and their parity

inline int64_t micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The marker's blocks in the host's picture: a row across the middle.
struct Marker {
  int block, x0, y0;
  explicit Marker(int width, int height) : block(height / 12), x0(width / 2 - kBlocks * (height / 12) / 2),
                                           y0(height / 2 - height / 24) {}
  int centre_x(int i) const { return x0 + i * block + block / 2; }
  int centre_y() const { return y0 + block / 2; }
};

// Records when each counter's picture reached the server.
class Drawer {
 public:
  static std::unique_ptr<Drawer> open(const std::string& display, int width, int height) {
    std::unique_ptr<Drawer> d(new Drawer(width, height));
    d->display_ = XOpenDisplay(display.c_str());
    if (!d->display_ || !XShmQueryExtension(d->display_)) return nullptr;
    int screen = DefaultScreen(d->display_);
    d->image_ = XShmCreateImage(d->display_, DefaultVisual(d->display_, screen), 24, ZPixmap, nullptr, &d->shm_,
                                unsigned(width), unsigned(height));
    if (!d->image_) return nullptr;
    d->shm_.shmid = shmget(IPC_PRIVATE, size_t(d->image_->bytes_per_line) * height, IPC_CREAT | 0600);
    if (d->shm_.shmid < 0) return nullptr;
    d->shm_.shmaddr = d->image_->data = static_cast<char*>(shmat(d->shm_.shmid, nullptr, 0));
    d->shm_.readOnly = False;
    if (!XShmAttach(d->display_, &d->shm_)) return nullptr;
    XSync(d->display_, False);
    shmctl(d->shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    d->gc_ = XCreateGC(d->display_, DefaultRootWindow(d->display_), 0, nullptr);
    // Made ahead, so that a busy machine does not slow the drawing down: half a second of it,
    // shown over and over.
    FILE* source = popen(fmt::format("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size={}x{}:rate={} "
                                     "-frames:v {} -f rawvideo -pix_fmt bgra - 2>/dev/null",
                                     width, height, kRate, kLoop)
                             .c_str(),
                         "r");
    if (!source) return nullptr;
    for (int i = 0; i < kLoop; ++i) {
      std::vector<uint8_t> frame(size_t(width) * height * 4);
      if (fread(frame.data(), 1, frame.size(), source) != frame.size()) break;
      d->frames_.push_back(std::move(frame));
    }
    pclose(source);
    if (d->frames_.size() != size_t(kLoop) || d->image_->bytes_per_line != width * 4) return nullptr;
    for (auto& t : d->drawn_us_) t = 0;
    return d;
  }
  ~Drawer() {
    stop();
    if (display_) {
      if (image_) {
        XShmDetach(display_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
      }
      if (gc_) XFreeGC(display_, gc_);
      XCloseDisplay(display_);
    }
  }

  // The whole screen in one colour (0xRRGGBB), to find the picture on the client's screen.
  void fill(uint32_t rgb) {
    auto* p = reinterpret_cast<uint32_t*>(image_->data);
    std::fill(p, p + size_t(image_->bytes_per_line / 4) * height_, rgb);
    put();
  }
  // The picture of counter n.
  bool draw(uint64_t n) {
    const auto& frame = frames_[n % frames_.size()];
    std::copy(frame.begin(), frame.end(), image_->data);
    Marker m(width_, height_);
    int parity = 0;
    for (int i = 0; i < kBlocks; ++i) {
      bool on = i < kBits ? (n >> i) & 1 : parity;
      if (i < kBits) parity ^= int(on);
      uint32_t c = on ? 0xFFFFFFu : 0x000000u;
      for (int y = m.y0; y < m.y0 + m.block; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(image_->data + size_t(y) * image_->bytes_per_line);
        std::fill(row + m.x0 + i * m.block, row + m.x0 + (i + 1) * m.block, c);
      }
    }
    int64_t put_at = micros();
    put();
    int64_t now = micros();
    drawn_us_[n % 256] = now;
    put_us_ += now - put_at;
    ++drawn_;
    return true;
  }
  // When the picture of counter c (mod 256) was drawn; 0 when not yet.
  int64_t drawn_us(int c) const { return drawn_us_[size_t(c)]; }

  // Draws at 60 a second on a thread of its own until stopped; a late tick is skipped, so the
  // counter stays the tick's.
  void run() {
    stop_ = false;
    thread_ = std::thread([this] {
      auto start = std::chrono::steady_clock::now();
      uint64_t n = 0;
      while (!stop_) {
        if (!draw(n)) return;
        ++n;
        auto now = std::chrono::steady_clock::now();
        uint64_t next = uint64_t((now - start) / std::chrono::microseconds(1'000'000 / kRate)) + 1;
        if (next > n) {
          skipped_ += next - n;
          n = next;
        }
        std::this_thread::sleep_until(start + n * std::chrono::microseconds(1'000'000 / kRate));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t skipped() const { return skipped_; }
  uint64_t drawn() const { return drawn_; }
  // The time of all puts so far, each from the request to the server's answer: a picture's
  // damage notice to the host comes within it, before its drawn time.
  int64_t put_us() const { return put_us_; }

 private:
  Drawer(int w, int h) : width_(w), height_(h) {}
  void put() {
    XShmPutImage(display_, DefaultRootWindow(display_), gc_, image_, 0, 0, 0, 0, unsigned(width_), unsigned(height_),
                 False);
    XSync(display_, False);
  }
  int width_, height_;
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  GC gc_ = nullptr;
  static constexpr int kLoop = 30;
  std::vector<std::vector<uint8_t>> frames_;
  std::array<std::atomic<int64_t>, 256> drawn_us_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> drawn_{0};
  std::atomic<int64_t> put_us_{0};
};

}  // namespace varo::bench
