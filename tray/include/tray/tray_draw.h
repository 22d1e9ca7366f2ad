// Drawing of the tray's two panes (status and pairing) and of its icon, with Cairo and Pango.
// One routine measures and paints, so a pane's window size and its painted content agree; the
// buttons it drew come back with their rectangles for hit tests and for `--render` reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/host_records.h"

typedef struct _cairo cairo_t;
typedef struct _PangoFontDescription PangoFontDescription;

namespace varopane::tray::draw {

enum class PaneKind : std::uint8_t { Status = 0, Pairing = 1 };

// What a pane button does when clicked.
struct PaneAction {
  enum class Kind : std::uint8_t { Approve, Deny, ShowPairing, ClosePairing, CopyLink, Disconnect, Remove, Done };
  Kind kind = Kind::Done;
  std::string device_id;  // Approve, Deny and Remove only
  friend bool operator==(const PaneAction& a, const PaneAction& b);
};
// `Approve("7c21…")`, `ShowPairing`: the form `--render` reports use.
std::string action_text(const PaneAction& action);

struct PaneButton {
  PaneAction action;
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // client pixels, right and bottom exclusive
  bool enabled = true;
  bool holds(std::int32_t x, std::int32_t y) const { return left <= x && x < right && top <= y && y < bottom; }
};

// The first enabled button holding the point; disabled buttons are never hit.
const PaneButton* hit(const std::vector<PaneButton>& buttons, std::int32_t x, std::int32_t y);

// Fifteen colours, 0xRRGGBB, by role (0 background, 1 text, 2 secondary, ... 14 inactive).
struct Palette {
  std::uint32_t colour[15];
};
Palette palette(bool dark);

// The six fonts of one scale. Sizes are pixels at that scale; faces are DejaVu Sans and
// DejaVu Sans Mono.
class Fonts {
 public:
  explicit Fonts(double scale);
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  double scale() const { return scale_; }
  PangoFontDescription *body, *bold, *heading, *small, *mono, *code;

 private:
  double scale_;
};

// Everything one drawing of a pane reads.
struct PaneView {
  PaneKind kind = PaneKind::Status;
  std::optional<host::control::Snapshot> snapshot;
  bool waiting = false;  // no answer from the host yet
  std::optional<std::string> problem;
  std::optional<std::string> notice;
  std::optional<PaneAction> hover;
  std::optional<PaneAction> pressed;
  std::int32_t scroll = 0;
  bool approve_enabled = false;
  std::optional<std::int32_t> max_view_height;
};

struct Drawn {
  std::int32_t content_height = 0;
  std::vector<PaneButton> buttons;  // in drawing order
};

// Measures (paint false: nothing reaches `cr`, text is still measured on it) or paints a pane's
// content at the scale (DPI / 96).
Drawn draw_pane(cairo_t* cr, bool paint, double scale, const Fonts& fonts, const Palette& palette,
                const PaneView& view);

// The client width of a pane at a scale: 520 or 600 device-independent pixels.
std::int32_t pane_width(PaneKind kind, double scale);
// The scale of a DPI: DPI / 96, a DPI below 48 counting as 48.
double scale_of_dpi(std::uint32_t dpi);

// A picture of a pane as `--render` writes it: RGB bytes, top row first.
struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
  std::vector<PaneButton> buttons;
};
std::optional<Picture> render_pane(const PaneView& view, double scale, bool dark);

// ---- texts of the panes

// The first 16 bytes of an id (the whole id when it is not longer, or when byte 16 does not
// start a character), followed by "…".
std::string short_id(std::string_view id);
// A code of exactly six ASCII bytes as "482 915"; anything else unchanged.
std::string code_text(std::string_view code);
// A log line as the status pane shows it: timestamp, INFO level and the program's own target
// dropped.
std::string simplify_log_line(std::string_view line);
// The sentence shown for the service's complaint about this host.
std::string service_error_text(std::string_view error);
// "· 2 sessions"
std::string sessions_text(std::uint32_t sessions);
// The side of the QR code block: 544, or the maximum view height less 200, never below 180.
std::int32_t qr_side(std::optional<std::int32_t> max_view_height);
// The six sample log lines of the `--render` pictures.
std::vector<std::string> sample_log();

// ---- the icon

enum class IconKind : std::uint8_t { Off = 0, Idle = 1, Session = 2, Asking = 3 };
// N × N pixels in blue, green, red, alpha order (alpha not premultiplied), rows from the top:
// a filled front pane at the lower right and an outlined back pane at the upper left.
std::vector<std::uint8_t> icon_pixels(std::uint32_t n, IconKind kind, std::uint32_t colour);
// One icon pixel blended over a grey, packed 0xBBGGRR (the third plane in the top byte).
std::uint32_t blend_pixel(const std::vector<std::uint8_t>& planes, std::size_t index, double alpha, std::uint8_t grey);

}  // namespace varopane::tray::draw
