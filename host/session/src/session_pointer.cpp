// The session's pointer thread: about sixty times a second it reads the pointer, sends its
// shape as "cursor" (the PNG once per shape) and its place on the streamed picture as Cursor
// datagrams; and the one meaning of pointer positions: fractions of the picture that is sent.
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "base/log.h"
#include "host/system/desktop.h"
#include "host/picture/cursor.h"
#include "host/session/session.h"
#include "platform/x11/display_capture.h"
#include "protocol/datagram.h"

namespace varopane::host::session {

namespace {
constexpr const char* kTarget = "varopane::host::session";

// Clamping comes before the cast because converting a double outside the int32 range is undefined;
// NaN becomes 0. Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3.
int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(std::round(v), double(INT32_MIN), double(INT32_MAX)));
}

// Values outside 0 to 1 are held at the ends; 0.5 gives 32767.5, which rounds to 32768.
uint16_t fraction16(double f) {
  if (f > 1) return 65535;
  return uint16_t(std::round(std::max(f, 0.0) * 65535.0));
}
}  // namespace

// The size is rounded on its own and added to the rounded corner, and is at least one pixel each
// way. On a 1920 by 1080 display whose left is 1920, a region with x 0.25 and width 0.5 gives left
// 2400 and right 3360.
Area captured_area(const HostDisplay& display, const std::optional<varoproto::Region>& region) {
  Area a{display.left, display.top, display.right, display.bottom, display.scale};
  if (!region) return a;
  double w = double(display.width()), h = double(display.height());
  a.left = display.left + to_i32(region->x * w);
  a.top = display.top + to_i32(region->y * h);
  a.right = a.left + std::max(to_i32(region->width * w), 1);
  a.bottom = a.top + std::max(to_i32(region->height * h), 1);
  return a;
}

// Turns a fraction of the region into a fraction of the whole display. With region x 0.25 and
// width 0.5, an x of 65535 becomes 0.75 and so 49151.
std::pair<uint16_t, uint16_t> picture_to_display(uint16_t x, uint16_t y, const std::optional<varoproto::Region>& region) {
  if (!region) return {x, y};
  double fx = region->x + double(x) / 65535.0 * region->width;
  double fy = region->y + double(y) / 65535.0 * region->height;
  return {fraction16(fx), fraction16(fy)};
}

void run_pointer_loop(const std::shared_ptr<HostSession>& session) {
  auto& s = *session;
  auto source = s.neighbours.services->pointer_source();
  bool dry_run = s.injector->mode() == InputMode::dry_run;
  uint64_t iteration = 0;
  // Shape handles map to small ids counted from 1, which leaves 0 for "no shape sent yet". The map
  // outlives a resend, so a shape keeps its id; only sent_ids forgets.
  std::map<uint64_t, uint32_t> ids;
  std::set<uint32_t> sent_ids;
  std::optional<uint64_t> last_shape;
  uint32_t shape_in_use = 0;
  std::optional<std::pair<int32_t, int32_t>> last_raw;
  std::optional<varo::Clock::time_point> moved_at;
  bool last_logged = false;
  struct Sent {
    uint16_t x, y;
    bool on_display, in_picture;
    bool operator==(const Sent&) const = default;
  };
  std::optional<Sent> last_sent;
  while (!s.ended.load()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(16'600'000));
    Area area;
    PointerSeen seen;
    bool running, awaiting, resend, active;
    {
      // One lock covers the whole snapshot, so the area and the key frame flag belong to the same
      // stream.
      std::lock_guard lk(s.mu);
      running = s.state.running_stream.has_value();
      if (running) {
        auto& r = *s.state.running_stream;
        area = {r.left, r.top, r.right, r.bottom, r.scale};
        if (r.source) seen = capture::pointer_area(*r.source);
      } else {
        area = captured_area(s.state.display, std::nullopt);
      }
      awaiting = s.state.awaiting_key_frame;
      resend = std::exchange(s.state.resend_pointer_shape, false);
      active = s.state.live();
    }
    ++iteration;
    if (!active) continue;
    // Forgetting what was sent makes this pass send the shape with its PNG, and the position even
    // if it has not moved.
    if (resend) {
      sent_ids.clear();
      last_shape.reset();
      last_sent.reset();
    }
    desktop::follow_input_desktop();  // the pointer of the desktop that takes input
    std::optional<varoplatform::PointerState> pointer;
    if (source) {
      auto read = source->pointer();
      if (read) pointer = *read;
    }
    // Shapes are looked at on passes 1, 7, 13 and so on, about ten times a second; a resend does
    // not wait for its turn.
    if (pointer && (iteration % 6 == 1 || resend) && pointer->shape != 0 && last_shape != pointer->shape) {
      auto [it, fresh] = ids.try_emplace(pointer->shape, uint32_t(ids.size() + 1));
      uint32_t id = it->second;
      if (auto image = cursor::pointer_shape(*source, pointer->shape)) {
        // True only for the first sending since the start or the last resend; later messages name
        // the id and leave the PNG out.
        bool first = sent_ids.insert(id).second;
        varoproto::CursorShape shape;
        shape.id = id;
        // Sizes and hot spot are divided by the display's scale: 48 pixels at scale 1.5 are sent
        // as 32.
        shape.width = image->width / area.scale;
        shape.height = image->height / area.scale;
        shape.hotX = image->hot_x / area.scale;
        shape.hotY = image->hot_y / area.scale;
        if (first) shape.png = std::move(image->png);
        send_control(s, varoproto::ControlMessage(shape));
        // Set only once the image was read, so a shape that could not be read is tried again on a
        // later pass.
        last_shape = pointer->shape;
        shape_in_use = id;
      }
    }
    // Widened before subtracting so the difference cannot overflow; an empty area is skipped
    // because the fractions below divide by it.
    int64_t width = int64_t(area.right) - area.left, height = int64_t(area.bottom) - area.top;
    if (width <= 0 || height <= 0) continue;
    if (running && awaiting) continue;
    std::pair<int32_t, int32_t> raw;
    bool showing;
    if (dry_run) {
      raw = s.injector->pointer_position();
      showing = true;
    } else {
      if (!pointer) continue;
      raw = {pointer->x, pointer->y};
      // A system host on a desktop other than the ordinary one (the lock screen, a consent
      // prompt) reads the pointer there as hidden; the person at the PC sees it all the same.
      showing = pointer->showing || (desktop::follow_desktops() && desktop::input_desktop_known() &&
                                     !desktop::input_is_default());
    }
    // Measured from the captured area: with left 1920 and width 1920, x 2400 gives 0.25. A pointer
    // outside gives a fraction below 0 or above 1, and on_display stays false.
    double nx = double(raw.first - area.left) / double(width);
    double ny = double(raw.second - area.top) / double(height);
    Sent now_sent{fraction16(nx), fraction16(ny), false, false};
    if (showing && nx >= 0 && nx <= 1 && ny >= 0 && ny <= 1) {
      now_sent.on_display = true;
      auto now = s.clock().now();
      if (!last_raw || *last_raw != raw) moved_at = now;
      // Only a source that reports pointer updates can say whether the picture shows the
      // pointer; X11 images and the pattern never do, so the client always draws it there.
      if (!dry_run && seen.at) {
        // A source that reports the pointer as not visible apart from the image means it is in the
        // picture. A "visible" report is overruled when it is more than 100 ms older than the last
        // move and the pointer has rested for 250 ms: moved at 1000 ms and last reported at 850
        // ms, it counts as in the picture from 1250 ms.
        bool candidate = !seen.visible;
        bool in_picture = candidate;
        if (moved_at) {
          auto at = varo::Clock::time_point(std::chrono::duration_cast<varo::Clock::duration>(
              seen.at->time_since_epoch()));
          bool reported_since = at + std::chrono::milliseconds(100) >= *moved_at;
          bool recent = now - *moved_at < std::chrono::milliseconds(250);
          if (!reported_since && !recent) in_picture = true;
        }
        now_sent.in_picture = in_picture;
      }
    }
    if (now_sent.in_picture != last_logged) {
      VARO_INFO(kTarget, "cursor: {}",
                now_sent.in_picture
                    ? "the pointer is in the picture on this display (drawn by the X server): the client draws none"
                    : "the client draws the pointer");
      last_logged = now_sent.in_picture;
    }
    // Stored before the skip below, so movement is judged between passes and not between sent
    // datagrams.
    last_raw = raw;
    // An unchanged state is still sent on every sixtieth pass, about once a second, since a
    // datagram may have been lost.
    if (last_sent && *last_sent == now_sent && iteration % 60 != 0) continue;
    uint16_t seq;
    {
      std::lock_guard lk(s.mu);
      // Only passes that send take a number; it has 16 bits and goes back to 0 after 65535.
      seq = s.state.pointer_seq++;
    }
    varoproto::Datagram d{seq, varoproto::Cursor{now_sent.x, now_sent.y, now_sent.on_display, now_sent.in_picture,
                                                 shape_in_use}};
    s.link->send_datagram(d.encode());
    last_sent = now_sent;
  }
}

}  // namespace varopane::host::session
