// The privacy covers' windows: black windows over this PC's monitors that stay on top, never
// take the focus and let the mouse through, and the capture exclusion that keeps them out of
// the picture the host streams. On X11 the covers are override-redirect windows with an empty
// input shape, words drawn with Xft; X11 has no capture exclusion, so its exclusion refuses.
// The simulated side records everything and fails where a test asks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

struct CoverRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  friend bool operator==(const CoverRect&, const CoverRect&) = default;
};

// The words a cover shows, while it shows them.
struct CoverWords {
  std::string text;
  int shift_sixths = 0;  // the band moves this many sixths of the height down (up when negative)
};

// The display affinity that leaves a window out of every capture.
inline constexpr uint32_t kExcludeFromCapture = 0x11;

// The windows of one covers thread; used by that thread alone.
class CoverWindows {
 public:
  using Id = uint64_t;
  virtual ~CoverWindows() = default;
  // Makes a black cover over `rect`, not shown yet.
  [[nodiscard]] virtual varo::Result<Id> create(const CoverRect& rect) = 0;
  // Shows it without giving it the focus.
  [[nodiscard]] virtual varo::Status show(Id cover) = 0;
  // Moves it over `rect` and puts it on top; failures are ignored.
  virtual void place(Id cover, const CoverRect& rect) = 0;
  virtual void raise(Id cover) = 0;
  virtual void destroy(Id cover) = 0;
  // Paints it black, with the words when given.
  virtual void paint(Id cover, const std::optional<CoverWords>& words) = 0;
  // A descriptor that turns readable when the window system has news; -1 when it never does.
  virtual int event_fd() = 0;
  struct Events {
    bool displays_changed = false;
    std::vector<Id> exposed;  // covers to paint again
  };
  virtual Events take_events() = 0;
};

// Opens the X server `display` (empty: $DISPLAY) for covers, with the unmapped control window
// "Varo Pane privacy".
[[nodiscard]] varo::Result<std::unique_ptr<CoverWindows>> x11_cover_windows(const std::string& display);

// Leaving a window out of the picture.
class CaptureExclusion {
 public:
  virtual ~CaptureExclusion() = default;
  [[nodiscard]] virtual varo::Status exclude(CoverWindows::Id window) = 0;
  // The affinity the window reads now.
  [[nodiscard]] virtual varo::Result<uint32_t> affinity(CoverWindows::Id window) = 0;
};

// X11's: every window is in the picture, so it refuses.
std::shared_ptr<CaptureExclusion> x11_capture_exclusion();

// Keeps the affinity it is given, or reads back `read_back` instead; `refuse` fails the call.
class SimCaptureExclusion final : public CaptureExclusion {
 public:
  varo::Status exclude(CoverWindows::Id window) override;
  varo::Result<uint32_t> affinity(CoverWindows::Id window) override;
  void set_refusal(std::optional<std::string> why);
  void set_read_back(std::optional<uint32_t> value);

 private:
  std::mutex mu_;
  std::map<CoverWindows::Id, uint32_t> affinity_;
  std::optional<std::string> refuse_;
  std::optional<uint32_t> read_back_;
};

// Windows in memory. Locked: a test may read it from another thread.
class SimCoverWindows final : public CoverWindows {
 public:
  struct Cover {
    CoverRect rect;
    bool shown = false;
    int raises = 0;
    std::optional<CoverWords> painted;  // the words of the last paint
    int paints = 0;
  };
  varo::Result<Id> create(const CoverRect& rect) override;
  varo::Status show(Id cover) override;
  void place(Id cover, const CoverRect& rect) override;
  void raise(Id cover) override;
  void destroy(Id cover) override;
  void paint(Id cover, const std::optional<CoverWords>& words) override;
  int event_fd() override { return -1; }
  Events take_events() override;

  // Creation over this rectangle fails.
  void fail_at(std::optional<CoverRect> rect);
  // The next take_events reports a display change.
  void change_displays();
  std::map<Id, Cover> covers() const;
  size_t destroyed() const;

 private:
  mutable std::mutex mu_;
  std::map<Id, Cover> covers_;
  Id next_ = 1;
  std::optional<CoverRect> fail_at_;
  bool changed_ = false;
  size_t destroyed_ = 0;
};

}  // namespace varoplatform
