// The host's pointer, clipboard sending and pen mapping of the live session.
#include "client/window/session/session_extras.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"
#include "imgui.h"
#include "platform/x11/clipboard.h"

namespace varopane::client {
namespace extras {
namespace {

// Links the live session to this computer's pointer, clipboard and pen. A background thread
// watches the local clipboard and leaves its latest read in a state shared under a mutex; the
// session picks it up from there and sends it on, at the latest just before a paste. Pen reports
// are gathered, matched to the area where the pen counts, and mapped through the drawn picture and
// the zoom to desktop fractions. The host's pointer is drawn from its cached image, or as a dot
// when there is none.
constexpr const char* kTarget = "varopane::client::app";

// Counts characters, not bytes, of a UTF-8 text.
size_t characters(std::string_view text) {
  // UTF-8 continuation bytes have the top bits 10 and are skipped. "é" is C3 A9: C3 counts, A9
  // does not, so the result is 1.
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// Adapts the platform's X11 clipboard, which it owns, to the interface the looker thread reads
// through.
class X11LocalClipboard final : public LocalClipboard {
 public:
  explicit X11LocalClipboard(std::unique_ptr<varoplatform::Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  uint64_t change_number() override { return clipboard_->sequence(); }
  std::optional<std::string> read_text() override { return clipboard_->read_text(varoproto::ClipboardSync::kMaxText); }
  varo::Status write_text(const std::string& text) override { return clipboard_->write_text(text); }

 private:
  std::unique_ptr<varoplatform::Clipboard> clipboard_;
};

}  // namespace

// Without an image or a known desktop width, the mark has no image and an empty rectangle at the
// given point, which the drawing takes as the sign to paint a dot.
PointerMark host_pointer_mark(const Session& s, float at_x, float at_y, float picture_left, float picture_right) {
  PointerMark mark;
  mark.rect = ViewRect{at_x, at_y, 0, 0};
  const CursorImage* image = nullptr;
  if (auto it = s.cursors.find(s.cursor); it != s.cursors.end()) image = &it->second;
  // The current cursor's image may not be in the cache; another cached one stands in for it.
  if (!image && !s.cursors.empty()) image = &s.cursors.begin()->second;
  if (!image || !s.stream || !(s.stream->desktopWidth > 0)) return mark;
  // Picture points per desktop pixel, but at least 0.75 so that the pointer stays visible. A 3840
  // wide desktop drawn 1920 wide gives 0.5, raised to 0.75, so a 32 pixel cursor is drawn 24 wide.
  const double scale = std::max(double(picture_right - picture_left) / s.stream->desktopWidth, 0.75);
  mark.image = *image;
  // The hot spot is scaled too, so the image's active pixel, not its corner, lands on the point.
  mark.rect = ViewRect{float(at_x - image->hot_x * scale), float(at_y - image->hot_y * scale),
                       float(image->width * scale), float(image->height * scale)};
  return mark;
}

void draw_host_pointer(const Session& s, float at_x, float at_y, float picture_left, float picture_right) {
  const PointerMark mark = host_pointer_mark(s, at_x, at_y, picture_left, picture_right);
  ImDrawList* d = ImGui::GetWindowDrawList();
  if (mark.image) {
    const auto& r = mark.rect;
    d->AddImage(ImTextureID(intptr_t(mark.image->texture)), ImVec2(r.x, r.y), ImVec2(r.x + r.width, r.y + r.height));
    return;
  }
  d->AddCircleFilled(ImVec2(at_x, at_y), 3, IM_COL32(255, 255, 255, 255));
  d->AddCircle(ImVec2(at_x, at_y), 3.5f, IM_COL32(0, 0, 0, 255), 0, 1);
}

}  // namespace extras

// State held jointly by the looker and its thread. The two callbacks at the top are set before the
// thread starts and are then used without the lock; mu guards the fields below it.
struct ClipboardLooker::Shared {
  std::shared_ptr<LocalClipboard> local;
  std::function<void()> wake;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  uint64_t asked = 0;     // reads asked for with read_now
  uint64_t answered = 0;  // the asks the latest read answers
  std::optional<Read> latest;  // not taken yet
  std::optional<std::string> last_text;
};

ClipboardLooker::ClipboardLooker(std::shared_ptr<LocalClipboard> local, std::function<void()> wake)
    : shared_(std::make_shared<Shared>()) {
  shared_->local = std::move(local);
  shared_->wake = std::move(wake);
  thread_ = std::thread([sh = shared_] {
    varo::set_current_thread_name("varopane-clip");
    std::optional<uint64_t> last;
    std::unique_lock lock(sh->mu);
    while (!sh->stop) {
      // Sampled before the read starts, so an ask that arrives during the read is not counted as
      // answered by it and causes another.
      const uint64_t asked = sh->asked;
      // The clipboard is read without the lock, so a slow owner of the selection does not hold up
      // callers of take or last_text.
      lock.unlock();
      // Taken before the text. If the clipboard changes between the two calls, the next pass sees
      // a different number and reads again.
      const uint64_t number = sh->local->change_number();
      const bool read = !last || number != *last || asked > sh->answered;
      std::optional<std::string> text;
      if (read) text = sh->local->read_text();
      lock.lock();
      if (read) {
        last = number;
        sh->latest = Read{number, text};
        sh->last_text = std::move(text);
        sh->answered = asked;
        sh->cv.notify_all();
        // Released so that the callback can itself call take without a deadlock.
        lock.unlock();
        if (sh->wake) sh->wake();
        lock.lock();
      }
      // Looks for changes about every 50 ms; an ask or a stop ends the wait early. The predicate
      // also catches one that was set while the lock was released.
      sh->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return sh->stop || sh->asked > sh->answered; });
    }
  });
}

ClipboardLooker::~ClipboardLooker() {
  {
    // Set under the lock, so the thread cannot miss it between testing the predicate and going to
    // sleep. The join then waits for any read in progress.
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  thread_.join();
}

// Hands out a read once. A newer read replaces one that was not taken, so only the latest is kept.
std::optional<ClipboardLooker::Read> ClipboardLooker::take() {
  std::lock_guard lock(shared_->mu);
  return std::exchange(shared_->latest, std::nullopt);
}

std::optional<ClipboardLooker::Read> ClipboardLooker::read_now(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  // With three asks made and answered, this ticket is 4, and the wait ends once a read that began
  // after ask 4 is in. After a timeout the ask still stands, and its read is left for take.
  const uint64_t ticket = ++shared_->asked;
  shared_->cv.notify_all();
  if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->answered >= ticket || shared_->stop; })) return std::nullopt;
  return std::exchange(shared_->latest, std::nullopt);
}

std::optional<std::string> ClipboardLooker::last_text() const {
  std::lock_guard lock(shared_->mu);
  return shared_->last_text;
}

namespace extras {

void take_reads(Session::ClipboardWatch& watch) {
  auto read = watch.looker->take();
  if (!read) return;
  // The first read only sets the starting point: text that was on the clipboard before the watch
  // began is not queued for sending.
  if (!watch.seen) watch.seen = read->number;
  else if (read->number != *watch.seen) watch.unsent = std::move(*read);
}

// Called ahead of a paste so that the host gets the newest text first. A read already waiting is
// used at once; the looker is asked, for at most 40 ms, only while an offer is pending.
void send_before_paste(Session::ClipboardWatch& watch, varopane::client::session::ClientSession& client) {
  take_reads(watch);
  std::optional<ClipboardLooker::Read> read = std::exchange(watch.unsent, std::nullopt);
  if (!read) {
    if (!watch.offer_pending) return;
    read = watch.looker->read_now(std::chrono::milliseconds(40));
    // The pending offer stays set after a timeout, so the next paste tries again.
    if (!read) return;
  }
  watch.seen = read->number;
  watch.offer_pending = false;
  send_text(watch, read->text, client);
}

void send_text(Session::ClipboardWatch& watch, const std::optional<std::string>& text, varopane::client::session::ClientSession& client) {
  if (!text) return;
  auto out = watch.sync.outgoing(*text);
  if (!out) return;
  VARO_INFO(kTarget, "clipboard: sending {} character(s) to the host", characters(*out));
  if (out->size() <= varoproto::ClipboardSync::kMaxText)
    client.send(varoproto::ControlMessage(varoproto::ClipboardContent{std::move(*out)}));
}

std::shared_ptr<LocalClipboard> x11_local_clipboard() {
  auto opened = varoplatform::open_x11_clipboard("");
  if (!opened) {
    VARO_WARN(kTarget, "clipboard: not shared: {}", opened.error().text());
    return nullptr;
  }
  return std::make_shared<X11LocalClipboard>(std::move(*opened));
}

std::pair<double, double> pen_point(const pen::PenSample& sample, const ViewRect& picture, float pixels_per_point,
                                    const varopane::client::book::Zoom& zoom) {
  float fx = 0, fy = 0;
  if (picture.width > 0 && picture.height > 0) {
    // Physical pixels to points, then to a fraction of the picture. Pixel 1000 at 2 pixels per
    // point is 500; in a picture at 100 and 800 wide that is 0.5. A zoom of 2 from origin 0.25
    // makes it 0.25 + 0.5 / 2 = 0.5. A point outside the picture gives a fraction outside the
    // visible part.
    fx = (float(sample.x) / pixels_per_point - picture.x) / picture.width;
    fy = (float(sample.y) / pixels_per_point - picture.y) / picture.height;
  } else {
    return {zoom.origin_x, zoom.origin_y};
  }
  return {zoom.origin_x + double(fx) / zoom.scale, zoom.origin_y + double(fy) / zoom.scale};
}

namespace {

// A point's coordinate in physical pixels: rounded, kept within 32 bits, 0 when not a number.
int32_t to_pixels(float points, float pixels_per_point) {
  const double v = std::round(double(points) * pixels_per_point);
  if (std::isnan(v)) return 0;
  // Clamped before the cast, because converting a double outside the 32-bit range is undefined.
  return int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

void forward_pen(Session& s, uint64_t window, const AppWorld& world, std::optional<ViewRect> pen_area,
                 const ViewRect& picture, float pixels_per_point, varopane::client::book::input::InputSink& sink) {
  // Leaves before the flag below is set, so the pen is opened once a window exists.
  if (window == 0) return;
  if (!s.pen_opened) {
    // Set before the attempt, so a failure is logged once and not retried on the next call.
    s.pen_opened = true;
    if (world.open_pen) {
      if (auto opened = world.open_pen(window)) s.pen_reader = std::move(*opened);
      else VARO_INFO(kTarget, "pen: stays with this computer: {}", opened.error().text());
    }
  }
  // Reports are recorded before install runs, so the samples it returns can include this frame's.
  if (s.pen_reader)
    for (const auto& report : s.pen_reader->take()) (void)s.pen.record(report);
  std::optional<pen::Region> region;
  if (pen_area)
    region = pen::Region{to_pixels(pen_area->x, pixels_per_point), to_pixels(pen_area->y, pixels_per_point),
                         to_pixels(pen_area->x + pen_area->width, pixels_per_point),
                         to_pixels(pen_area->y + pen_area->height, pixels_per_point)};
  // A call with no picture (the pen let go of) places what came since the last frame where that
  // frame drew the picture.
  if (picture.width > 0 && picture.height > 0) s.pen_picture = picture;
  for (const auto& sample : s.pen.install(region)) {
    if (!sample.captured) {
      // An uncaptured sample has no place on the host, so the input is told that there is no pen.
      s.input.handle_pen(std::nullopt, sink);
      continue;
    }
    const auto [x, y] = pen_point(sample, s.pen_picture, pixels_per_point, s.zoom);
    s.input.handle_pen(varopane::client::book::input::PenSample{x, y, sample.pressure, sample.tilt_x, sample.tilt_y,
                                                     sample.rotation, sample.contact, sample.eraser, sample.barrel},
                       sink);
  }
}

}  // namespace extras
}  // namespace varopane::client
