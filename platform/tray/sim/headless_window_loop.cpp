// The headless window loop: panes are records, time is a virtual clock, input is injected.
#include <algorithm>
#include <map>
#include <set>

#include "platform/tray/window_loop.h"
#include "platform/tray/window_loop_core.h"

namespace varoplatform {

namespace {

// What a frame adds around the client area, as a simple window manager would.
constexpr WindowRect kFrame{1, 24, 2, 25};

// Runs the same LoopCore as the real loops but without sleeping: drain works until nothing is left
// to do, and advance moves the clock from timer to timer. Pane calls only change records, which
// picture, activated and destroyed let a caller inspect.
class Headless final : public HeadlessWindowLoop {
 public:
  // No wake-up function is needed, as nothing here blocks. The clock goes to the core, so clock_
  // must stay declared before core_.
  Headless() : core_(clock_, nullptr) {}

  WindowId create_message_window(Procedure procedure) override { return core_.add(std::move(procedure)); }

  varo::Result<WindowId> create_pane(const PaneOptions& options, Procedure procedure) override {
    WindowId id = core_.add(std::move(procedure));
    Pane& p = panes_[id];
    // The rectangle is the frame's, as in place: a 300 by 200 pane becomes 302 by 225.
    p.rect = {40, 40, options.width + kFrame.width, options.height + kFrame.height};
    return id;
  }

  void destroy(WindowId window) override {
    core_.remove(window);
    panes_.erase(window);
    // The id is kept after the record is gone, so destroyed() can tell a destroyed window from one
    // that never existed.
    destroyed_.insert(window);
  }

  std::shared_ptr<LoopPoster> poster() override { return core_.poster(); }
  void set_timer(WindowId w, std::uint32_t id, std::chrono::milliseconds after) override { core_.set_timer(w, id, after); }
  void kill_timer(WindowId w, std::uint32_t id) override { core_.kill_timer(w, id); }

  void run() override { drain(); }
  // Asks done once, after draining, and does not wait or move time. False can therefore mean only
  // that a timer still lies ahead.
  bool run_until(const std::function<bool()>& done) override {
    drain();
    return done() && !core_.quitting();
  }
  void quit() override { core_.quit(); }

  void show(WindowId w, bool activate) override {
    if (auto* p = pane(w)) {
      p->visible = true;
      p->activated = activate;
      p->dirty = true;
    }
  }
  void hide(WindowId w) override {
    if (auto* p = pane(w)) p->visible = false;
  }
  bool visible(WindowId w) override {
    auto* p = pane(w);
    return p && p->visible;
  }
  WindowRect frame_rect(WindowId w) override {
    auto* p = pane(w);
    return p ? p->rect : WindowRect{};
  }
  WindowRect frame_extents(WindowId) override { return kFrame; }
  void place(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) override {
    if (auto* p = pane(w)) {
      p->rect = {x, y, width + kFrame.width, height + kFrame.height};
      p->dirty = true;
    }
  }
  WindowRect work_area() override { return work_; }
  std::uint32_t dpi(WindowId w) override {
    auto* p = pane(w);
    return p ? p->dpi : 96;
  }
  void invalidate(WindowId w) override {
    if (auto* p = pane(w)) p->dirty = true;
  }
  void present(WindowId w, const std::uint32_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t stride) override {
    auto* p = pane(w);
    if (!p) return;
    p->width = width;
    p->height = height;
    // Rows are stored packed whatever the stride, which counts bytes, so pixel x of row y is at y
    // * width + x.
    p->pixels.resize(std::size_t(width) * height);
    for (std::int32_t row = 0; row < height; ++row)
      std::copy_n(reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint8_t*>(pixels) + row * stride),
                  width, p->pixels.begin() + std::ptrdiff_t(row) * width);
  }
  const varo::Clock& clock() override { return clock_; }
  void set_clipboard(const std::string& text) override { clipboard_ = text; }
  void watch(int fd, std::function<bool()> ready) override { watches_[fd] = std::move(ready); }
  void unwatch(int fd) override { watches_.erase(fd); }
  const std::string& clipboard() override { return clipboard_; }

  // Drains after the dispatch, so posts and paints caused by the event have been handled when the
  // call returns, within the limit of drain.
  void inject(const LoopEvent& event) override {
    core_.dispatch(event);
    drain();
  }
  void drain() override {
    // The limit ends the call when work keeps creating work, such as a pane that invalidates
    // itself in each Paint. Work may then be left for the next drain.
    for (int round = 0; round < 1000 && !core_.quitting(); ++round) {
      bool any = core_.deliver_posts();
      any = core_.fire_timers() || any;
      for (auto& [fd, ready] : std::map(watches_)) any = ready() || any;
      for (auto& [id, p] : panes_)
        if (p.dirty && p.visible && !core_.quitting()) {
          // Cleared first, so that an invalidate during the Paint counts for the next round.
          p.dirty = false;
          any = true;
          LoopEvent e;
          e.kind = LoopEvent::Kind::Paint;
          e.window = id;
          core_.dispatch(e);
          break;  // the procedure may have changed the pane list
        }
      if (!any) return;
    }
  }
  // With a timer due at 100 ms that sets itself again for 200, advancing by 250 drains at 100, at
  // 200 and finally at 250.
  void advance(std::chrono::milliseconds by) override {
    auto end = clock_.now() + by;
    // Stop at every timer on the way, so a repeating timer ticks as often as it would.
    while (!core_.quitting()) {
      auto next = core_.next_deadline();
      // A timer due exactly at the end still fires inside the loop. With no timer set, the
      // deadline is the far maximum and the loop ends at once.
      if (next > end) break;
      clock_.advance_to(next);
      drain();
    }
    // The clock reaches the end even after a quit, though drain then does nothing.
    clock_.advance_to(end);
    drain();
  }
  void set_work_area(WindowRect area) override { work_ = area; }
  // Changes only the record and sends no event; a DpiChanged has to be injected separately.
  void set_dpi(WindowId w, std::uint32_t dpi) override {
    if (auto* p = pane(w)) p->dpi = dpi;
  }
  // Gives the pixels last presented, or an empty vector for an unknown pane, in which case the two
  // sizes are left untouched.
  std::vector<std::uint32_t> picture(WindowId w, std::int32_t* width, std::int32_t* height) override {
    auto* p = pane(w);
    if (!p) return {};
    if (width) *width = p->width;
    if (height) *height = p->height;
    return p->pixels;
  }
  bool activated(WindowId w) override {
    auto* p = pane(w);
    return p && p->activated;
  }
  bool destroyed(WindowId w) override { return destroyed_.count(w) != 0; }
  varo::VirtualClock& virtual_clock() override { return clock_; }

 private:
  struct Pane {
    WindowRect rect;
    bool visible = false;
    bool activated = false;
    bool dirty = false;
    std::uint32_t dpi = 96;
    std::int32_t width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
  };
  Pane* pane(WindowId w) {
    auto it = panes_.find(w);
    return it == panes_.end() ? nullptr : &it->second;
  }

  varo::VirtualClock clock_;
  LoopCore core_;
  std::map<WindowId, Pane> panes_;
  std::set<WindowId> destroyed_;
  WindowRect work_{0, 0, 1920, 1040};
  std::string clipboard_;
  std::map<int, std::function<bool()>> watches_;
};

}  // namespace

std::unique_ptr<HeadlessWindowLoop> make_headless_window_loop() { return std::make_unique<Headless>(); }

}  // namespace varoplatform
