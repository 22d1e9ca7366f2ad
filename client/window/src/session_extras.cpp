// The host's pointer, clipboard sending and pen mapping of the live session.
#include "client/window/session_extras.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/log.h"
#include "imgui.h"
#include "platform/clipboard.h"

namespace varopane::client::extras {
namespace {

// Serves a live session from three sides: it draws the host's pointer over the picture, offers
// local clipboard text to the host, and turns tablet reports into pen input for the host. Pointer
// drawing only reads the session. The pen path changes it: reports taken from the reader are
// recorded in the session's pen state, and the samples that come back are mapped through the
// picture and the zoom before they reach the input sink.
constexpr const char* kTarget = "varopane::client::app";

// Counts characters, not bytes, of a UTF-8 text.
size_t characters(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (0xC3 0xA9) counts as
  // 1.
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// Adapts the platform clipboard to LocalClipboard. It is the sole owner of the clipboard, which
// must not be null because each method dereferences it.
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

PointerMark host_pointer_mark(const Session& s, float at_x, float at_y, float picture_left, float picture_right) {
  PointerMark mark;
  mark.rect = ViewRect{at_x, at_y, 0, 0};
  const CursorImage* image = nullptr;
  if (auto it = s.cursors.find(s.cursor); it != s.cursors.end()) image = &it->second;
  // The current cursor id may have no stored image; another stored one then stands in.
  if (!image && !s.cursors.empty()) image = &s.cursors.begin()->second;
  if (!image || !s.stream || !(s.stream->desktopWidth > 0)) return mark;
  // The pointer shrinks with the picture, but not below 0.75: a 1920-wide desktop shown 960 points
  // wide gives 0.5, so 0.75 is used and a 32-pixel image is drawn 24 points wide.
  const double scale = std::max(double(picture_right - picture_left) / s.stream->desktopWidth, 0.75);
  mark.image = *image;
  // Shifting by the scaled hot spot keeps the image's active point exactly at at_x, at_y.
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
  // Without an image a white dot with a black ring marks the place, visible on light and dark
  // pictures alike.
  d->AddCircleFilled(ImVec2(at_x, at_y), 3, IM_COL32(255, 255, 255, 255));
  d->AddCircle(ImVec2(at_x, at_y), 3.5f, IM_COL32(0, 0, 0, 255), 0, 1);
}

void send_changes(Session::ClipboardWatch& watch, varoclient::ClientSession& client) {
  auto text = watch.local->read_text();
  if (!text) return;
  // The sync state decides whether this text goes out; an empty result ends the call with nothing
  // sent.
  auto out = watch.sync.outgoing(*text);
  if (!out) return;
  VARO_INFO(kTarget, "clipboard: sending {} character(s) to the host", characters(*out));
  if (out->size() <= varoproto::ClipboardSync::kMaxText)
    client.send(varoproto::ControlMessage(varoproto::ClipboardContent{std::move(*out)}));
}

// Returns null when the clipboard cannot be opened. send_changes dereferences its watch's
// clipboard unchecked, so a null one must not reach it.
std::shared_ptr<LocalClipboard> x11_local_clipboard() {
  auto opened = varoplatform::open_x11_clipboard("");
  if (!opened) {
    VARO_WARN(kTarget, "clipboard: not shared: {}", opened.error().text());
    return nullptr;
  }
  return std::make_shared<X11LocalClipboard>(std::move(*opened));
}

// Maps a sample from physical pixels to points, then to a fraction of the picture, then through
// the zoom. With 1.5 pixels per point, x 900 is point 600; in a picture at 100, 1000 wide, that is
// 0.5; with zoom origin 0.25 and scale 2 the result is 0.5. Nothing is clamped, so a point outside
// the picture maps outside the zoomed view.
std::pair<double, double> pen_point(const pen::PenSample& sample, const ViewRect& picture, float pixels_per_point,
                                    const varodesktop::Zoom& zoom) {
  float fx = 0, fy = 0;
  if (picture.width > 0 && picture.height > 0) {
    fx = (float(sample.x) / pixels_per_point - picture.x) / picture.width;
    fy = (float(sample.y) / pixels_per_point - picture.y) / picture.height;
  } else {
    // An empty picture would mean dividing by zero, so the view's top left corner is returned.
    return {zoom.origin_x, zoom.origin_y};
  }
  return {zoom.origin_x + double(fx) / zoom.scale, zoom.origin_y + double(fy) / zoom.scale};
}

namespace {

// A point's coordinate in physical pixels: rounded, kept within 32 bits, 0 when not a number.
int32_t to_pixels(float points, float pixels_per_point) {
  const double v = std::round(double(points) * pixels_per_point);
  // This must come before the clamp, which lets NaN through to an undefined integer conversion.
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

}  // namespace

void forward_pen(Session& s, uint64_t window, const AppWorld& world, std::optional<ViewRect> pen_area,
                 const ViewRect& picture, float pixels_per_point, varodesktop::input::InputSink& sink) {
  // Returning before pen_opened is set leaves the one attempt to open the reader for a call that
  // has a window handle.
  if (window == 0) return;
  if (!s.pen_opened) {
    // Set before the attempt, so a failed open is not retried on later calls.
    s.pen_opened = true;
    if (world.open_pen) {
      if (auto opened = world.open_pen(window)) s.pen_reader = std::move(*opened);
      else VARO_INFO(kTarget, "pen: stays with this computer: {}", opened.error().text());
    }
  }
  // Reports are recorded before install below, so the samples it returns can take them into
  // account.
  if (s.pen_reader)
    for (const auto& report : s.pen_reader->take()) (void)s.pen.record(report);
  std::optional<pen::Region> region;
  // The far edges are rounded from the sums, not from the size alone: x 0.4 and width 0.4 at scale
  // 1 give edges 0 and 1, where a separately rounded width would be 0.
  if (pen_area)
    region = pen::Region{to_pixels(pen_area->x, pixels_per_point), to_pixels(pen_area->y, pixels_per_point),
                         to_pixels(pen_area->x + pen_area->width, pixels_per_point),
                         to_pixels(pen_area->y + pen_area->height, pixels_per_point)};
  for (const auto& sample : s.pen.install(region)) {
    // A sample that is not captured is passed on as no pen at all, and its position is never
    // mapped.
    if (!sample.captured) {
      s.input.handle_pen(std::nullopt, sink);
      continue;
    }
    const auto [x, y] = pen_point(sample, picture, pixels_per_point, s.zoom);
    s.input.handle_pen(varodesktop::input::PenSample{x, y, sample.pressure, sample.tilt_x, sample.tilt_y,
                                                     sample.rotation, sample.contact, sample.eraser, sample.barrel},
                       sink);
  }
}

}  // namespace varopane::client::extras
