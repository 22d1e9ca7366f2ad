// The window operations over the window system: lists, front, keyboard, close, minimise, the
// question a program asks before closing, and window pictures.
#include "host/desktop/toplevel_windows.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/log.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "host/picture/duplication.h"
#include "protocol/window_previews.h"
#include "system_text.h"

namespace varopane::host::toplevel {

namespace {

using namespace std::chrono_literals;
using varoplatform::WindowRole;
constexpr const char* kLog = "varopane::host::toplevel";
constexpr size_t kTitleUnits = 512;

std::string hex(WindowId w) { return fmt::format("{:#x}", w); }

// Waits on the clock for `cond`, looking every 20 ms for up to `limit`.
bool wait_for(const WindowContext& c, varo::Clock::duration limit, const std::function<bool()>& cond) {
  // The condition is looked at before the deadline, so it runs at least once even with a limit of
  // zero, and a change during the last sleep still counts.
  auto end = c.clock->now() + limit;
  // Nothing sets this flag, so no stop is ever asked for and the wait ends only by the condition
  // or the limit.
  std::atomic<bool> never{false};
  for (;;) {
    if (cond()) return true;
    if (c.clock->now() >= end) return false;
    capture::sleep_unless_stopped(*c.clock, 20ms, never);
  }
}

// The area two boxes share, or 0 when they are apart or only touch. Each edge is widened to 64
// bits before the subtraction, so neither the sides nor their product overflow 32 bits. Spans
// 0..1920 and 1800..2600 share a width of 1920 - 1800 = 120.
int64_t overlap(const WindowBox& a, const WindowBox& b) {
  int64_t w = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
  int64_t h = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Climbs from a dialog to the window that owns it, and so on up, until one has no owner or names
// itself. The limit of 32 steps ends the climb if owners form a ring; the window reached by then
// is the answer.
WindowId root_owner(WindowSystem& s, WindowId w) {
  for (int depth = 0; depth < 32; ++depth) {
    auto o = s.owner(w);
    if (!o || *o == w) return w;
    w = *o;
  }
  return w;
}

// With no window in front the optional is empty and compares unequal, so the answer is false.
bool in_front(WindowSystem& s, WindowId w) { return s.foreground() == std::optional<WindowId>(w); }

}  // namespace

// The one test of what counts as a window for the client: visible, of an application role, without
// an owner and not cloaked. Closing, minimising, picturing and the choice of a keyboard window use
// it too, so a change here changes what all of them accept.
bool is_listed(WindowSystem& s, WindowId w) {
  if (!s.visible(w)) return false;
  auto role = s.role(w);
  if (role != WindowRole::application && role != WindowRole::app_frame) return false;
  if (s.owner(w)) return false;
  return !s.cloaked(w);
}

// Picks the monitor that shares the largest area with the window; on a tie the earlier monitor in
// the list stays. Empty when the window has no frame or there are no monitors. Callers compare the
// result edge for edge with other boxes to tell whether two things are on the same monitor.
std::optional<WindowBox> monitor_rect(WindowSystem& s, WindowId w) {
  auto frame = s.frame(w);
  if (!frame) return std::nullopt;
  auto monitors = s.monitors();
  if (monitors.empty()) return std::nullopt;
  const WindowBox* best = nullptr;
  int64_t most = 0;
  for (auto& m : monitors) {
    int64_t o = overlap(*frame, m);
    if (o > most) most = o, best = &m;
  }
  if (best) return *best;
  // Wholly off every monitor: the nearest one.
  auto distance = [&](const WindowBox& m) {
    // The gap on one axis, 0 where the spans meet. For a monitor spanning 0..1920 and a window
    // whose left edge is 2000, dx is 2000 - 1920 = 80. The squares are enough to compare, so no
    // root is taken.
    int64_t dx = std::max<int64_t>({0, int64_t(m.left) - frame->right, int64_t(frame->left) - m.right});
    int64_t dy = std::max<int64_t>({0, int64_t(m.top) - frame->bottom, int64_t(frame->top) - m.bottom});
    return dx * dx + dy * dy;
  };
  return *std::min_element(monitors.begin(), monitors.end(),
                           [&](auto& a, auto& b) { return distance(a) < distance(b); });
}

// A frame window goes by its own title; any other goes by its program's description, or by the
// file name without its extension when the description is missing or blank. Empty when the
// program's path is not known.
std::string app_name(WindowSystem& s, WindowId w) {
  if (s.role(w) == WindowRole::app_frame) return s.title(w);
  auto path = s.program_path(w);
  if (!path) return {};
  std::string stem = std::filesystem::path(*path).stem().string();
  auto description = s.program_description(*path);
  if (description && !varo::trim_white_space(*description).empty()) return *description;
  return stem;
}

std::vector<TopWindow> list_windows(WindowSystem& s, const std::vector<HostDisplay>& displays) {
  auto all = s.windows();
  auto front = s.foreground();
  // The window in front may be a dialog, which is not listed. The focus mark then goes to the
  // window at the top of its owners, so the list still shows which program has the keyboard.
  if (front && !is_listed(s, *front)) front = root_owner(s, *front);
  std::vector<TopWindow> out;
  for (auto w : all) {
    if (!is_listed(s, w)) continue;
    TopWindow t;
    // Any program sets its title to anything: a window's title is at most 512 units.
    t.title = system_text(s.title(w), kTitleUnits);
    if (t.title.empty()) continue;
    t.app = app_name(s, w);
    if (auto m = monitor_rect(s, w)) {
      for (auto& d : displays) {
        // A monitor has no id here, so it is matched to a display by all four edges. If none fits
        // exactly, the display field keeps its default value.
        if (d.left == m->left && d.top == m->top && d.right == m->right && d.bottom == m->bottom) {
          t.display = d.id;
          break;
        }
      }
    }
    t.id = w;
    t.focused = front == std::optional<WindowId>(w);
    t.minimized = s.minimised(w);
    out.push_back(std::move(t));
  }
  return out;
}

// The desktop, a hidden window and a minimised one do not count as a window in front, nor does one
// whose monitor cannot be told.
std::optional<std::pair<WindowId, WindowBox>> foreground_window(WindowSystem& s) {
  auto w = s.foreground();
  if (!w || s.minimised(*w) || !s.visible(*w) || s.role(*w) == WindowRole::desktop) return std::nullopt;
  auto m = monitor_rect(s, *w);
  if (!m) return std::nullopt;
  return std::pair{*w, *m};
}

// Restores the window, asks for the front and gives the monitor it is on. A result does not mean
// the window came to the front: a refusal is only logged, and the monitor is returned all the
// same.
std::optional<WindowBox> activate(const WindowContext& c, WindowId w) {
  WindowSystem& s = *c.system;
  if (!s.is_window(w)) return std::nullopt;
  if (s.minimised(w)) s.restore(w);
  // A dialog's owner may be minimised on its own account, so it is restored as well before the
  // request.
  WindowId top = root_owner(s, w);
  if (top != w && s.minimised(top)) s.restore(top);
  // The window manager acts after the request: each check gives it a moment.
  s.request_front(w);
  bool front = wait_for(c, 300ms, [&] { return in_front(s, w); });
  // Without a tap_alt the first refusal is final. With one, the request is made again after the
  // tap, so a refused window costs about 600 ms in all.
  if (!front && c.tap_alt) {
    c.tap_alt();
    s.request_front(w);
    front = wait_for(c, 300ms, [&] { return in_front(s, w); });
  }
  if (!front) VARO_WARN(kLog, "windows: the window manager did not let window {} to the front", hex(w));
  return monitor_rect(s, w);
}

// Moves the keyboard to the monitor the client looks at, unless the window in front is already
// there or fills its own monitor. If neither a usable window nor a taskbar is on that monitor, the
// front stays as it was.
void keyboard_follows_front(const WindowContext& c, const WindowBox& m) {
  WindowSystem& s = *c.system;
  if (auto front = s.foreground()) {
    auto its = monitor_rect(s, *front);
    if (its == std::optional<WindowBox>(m)) return;
    auto frame = s.frame(*front);
    // The frame must reach or pass all four edges of its monitor. The desktop does so too, but
    // holds no work to protect, so its role is excluded.
    if (frame && its && frame->left <= its->left && frame->top <= its->top && frame->right >= its->right &&
        frame->bottom >= its->bottom && s.role(*front) != WindowRole::desktop) {
      VARO_INFO(kLog, "windows: the window in front fills its monitor; the keyboard stays with it");
      return;
    }
  }
  auto all = s.windows();
  std::optional<WindowId> chosen;
  for (auto w : all) {
    if (is_listed(s, w) && !s.minimised(w) && monitor_rect(s, w) == std::optional<WindowBox>(m)) {
      chosen = w;
      break;
    }
  }
  // A taskbar's role keeps it out of the first search, so it is looked for separately and only
  // when the monitor has no open window.
  if (!chosen) {
    for (auto w : all) {
      if (s.role(w) == WindowRole::taskbar && monitor_rect(s, w) == std::optional<WindowBox>(m)) {
        chosen = w;
        break;
      }
    }
  }
  if (!chosen) return;
  VARO_INFO(kLog, "windows: the keyboard goes to window {}, on the monitor looked at", hex(*chosen));
  activate(c, *chosen);
}

// Acts only while the switcher is in front and Alt is held. A returned window means the switcher
// is up, not that it moved: a refused move still returns it.
std::optional<WindowId> bring_task_switcher(WindowSystem& s, const WindowBox& m) {
  auto w = s.foreground();
  if (!w || s.role(*w) != WindowRole::task_switcher) return std::nullopt;
  if (!s.alt_held()) return std::nullopt;
  if (monitor_rect(s, *w) == std::optional<WindowBox>(m)) return w;
  auto r = s.frame(*w);
  if (!r) return std::nullopt;
  // Centres the switcher on the monitor. On one spanning 1920..3840, a switcher 800 wide gets x =
  // 1920 + (1920 - 800) / 2 = 2480.
  int32_t x = int32_t(m.left + (m.width() - r->width()) / 2);
  int32_t y = int32_t(m.top + (m.height() - r->height()) / 2);
  if (x != r->left || y != r->top) {
    if (s.move(*w, x, y))
      VARO_INFO(kLog, "windows: the task switcher is brought to the monitor looked at, at ({}, {})", x, y);
    else
      VARO_INFO(kLog, "windows: the task switcher stays on its monitor: {}", "the window system refused the move");
  }
  return w;
}

// The window is checked again because the client's list may be old by now: the id must still name
// a listed window with a title.
bool close_window(WindowSystem& s, WindowId w) {
  if (!s.is_window(w) || !is_listed(s, w) || s.title(w).empty()) return false;
  return s.close(w);
}

bool minimize_window(WindowSystem& s, WindowId w) {
  if (!s.is_window(w) || !is_listed(s, w) || s.title(w).empty()) return false;
  s.minimise(w);
  return true;
}

// Called for a window that was asked to close, it looks every 40 ms for what keeps it open. Empty
// means the window went away, was hidden or lost its title; a popup with true is a dialog it owns;
// the window itself with false means it was still there after 800 ms. The last field tells whether
// the window still answers.
std::optional<BlockingPopup> blocking_popup(const WindowContext& c, WindowId w) {
  WindowSystem& s = *c.system;
  auto began = c.clock->now();
  std::atomic<bool> never{false};
  while (s.is_window(w)) {
    if (!is_listed(s, w) || s.title(w).empty()) return std::nullopt;
    // A modal dialog disables its owner, so a disabled window is the sign to look for a visible
    // one whose chain of owners ends at it. If none is found yet, the wait goes on.
    if (!s.enabled(w)) {
      for (auto other : s.windows()) {
        if (other != w && s.visible(other) && root_owner(s, other) == w)
          return BlockingPopup{other, true, !s.hung(w)};
      }
    }
    if (c.clock->now() - began >= 800ms) return BlockingPopup{w, false, !s.hung(w)};
    capture::sleep_unless_stopped(*c.clock, 40ms, never);
  }
  return std::nullopt;
}

varo::Result<std::vector<uint8_t>> scale_rgb(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                             uint32_t to_width, uint32_t to_height) {
  // The product is formed in size_t, so a large width and height do not wrap in 32 bits and let a
  // short buffer pass.
  if (width == 0 || height == 0 || to_width == 0 || to_height == 0 || rgb.size() < size_t(width) * height * 3)
    return varo::fail("the picture could not be scaled");
  SwsContext* sws = sws_getContext(int(width), int(height), AV_PIX_FMT_RGB24, int(to_width), int(to_height),
                                   AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (!sws) return varo::fail("the picture could not be scaled");
  varo::ScopeGuard free_sws([&] { sws_freeContext(sws); });
  std::vector<uint8_t> out(size_t(to_width) * to_height * 3);
  const uint8_t* src[4] = {rgb.data(), nullptr, nullptr, nullptr};
  // Rows are packed with no padding: a picture 100 wide has a stride of 300 bytes.
  int src_stride[4] = {int(width) * 3, 0, 0, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {int(to_width) * 3, 0, 0, 0};
  // The scaler gives the number of rows it wrote; fewer than asked would leave the rest of the
  // buffer zero.
  if (sws_scale(sws, src, src_stride, 0, int(height), dst, dst_stride) != int(to_height))
    return varo::fail("the picture could not be scaled");
  return out;
}

// Every reason for having no picture gives an empty result, and a failure in drawing or scaling
// also leaves a debug line. Minimised and hung windows are turned away before anything asks them
// to draw.
std::optional<WindowPicture> window_picture(WindowSystem& s, WindowId w, uint32_t longest_edge) {
  namespace wp = varoproto::window_previews;
  if (!s.is_window(w) || !is_listed(s, w) || s.title(w).empty() || s.minimised(w) || s.hung(w)) return std::nullopt;
  // The window's rectangle is its frame; what it draws of itself is the part pictured.
  auto frame = s.frame(w);
  if (!frame) return std::nullopt;
  const varoproto::PixelSize rect{frame->width(), frame->height()};
  if (!wp::picture_size(rect, rect, longest_edge)) return std::nullopt;  // too large or empty: not drawn
  auto fail = [&](const varo::Error& e) -> std::optional<WindowPicture> {
    VARO_DEBUG(kLog, "windows: no picture of window {}: {}", hex(w), e.text());
    return std::nullopt;
  };
  auto drawn = s.picture(w);
  if (!drawn) return fail(drawn.error());
  // The size is worked out again from what was really drawn, which can differ from the frame used
  // in the check above.
  auto size = wp::picture_size(rect, {int64_t(drawn->width), int64_t(drawn->height)}, longest_edge);
  if (!size) return fail(varo::Error("nothing was drawn"));
  const uint32_t width = uint32_t(size->width), height = uint32_t(size->height);
  auto scaled = scale_rgb(drawn->rgb, drawn->width, drawn->height, width, height);
  if (!scaled) return fail(scaled.error());
  // A picture whose bytes are all zero counts as not drawn, so a wholly black window gets no
  // picture either.
  if (std::all_of(scaled->begin(), scaled->end(), [](uint8_t b) { return b == 0; }))
    return fail(varo::Error("nothing was drawn"));
  return WindowPicture{std::move(*scaled), width, height};
}

std::optional<std::vector<uint8_t>> window_preview_jpeg(const std::vector<uint8_t>& rgb, uint32_t width,
                                                        uint32_t height) {
  return varoproto::window_previews::encode_within_limits([&](int quality) -> std::optional<varoproto::Bytes> {
    auto jpeg = encode_jpeg(rgb, width, height, quality);
    if (!jpeg) return std::nullopt;
    return std::move(*jpeg);
  });
}

}  // namespace varopane::host::toplevel
