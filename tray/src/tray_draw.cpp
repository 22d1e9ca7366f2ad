// Pane and icon drawing on Cairo image surfaces, text through Pango.
#include "tray/tray_draw.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace varopane::tray::draw {

// Lays out and paints the tray's panes with Cairo and Pango, and computes the pixels of its icon.
// draw_pane sets up one Ctx, and the content functions move its y cursor down the pane while they
// draw texts and collect button rectangles. With painting off the same code runs without drawing,
// so render_pane first learns the height, then makes a surface of that size and runs it again to
// paint. The collected buttons go back to the caller, and hit finds the one under a point. The
// icon needs no Cairo: each pixel is sampled from two rounded boxes.
bool operator==(const PaneAction& a, const PaneAction& b) {
  if (a.kind != b.kind) return false;
  using K = PaneAction::Kind;
  // The device id counts only for the kinds that act on one device. Two Done actions are equal
  // whatever their ids, while Remove for two devices differs, which lets button() highlight just
  // one row.
  bool with_id = a.kind == K::Approve || a.kind == K::Deny || a.kind == K::Remove;
  return !with_id || a.device_id == b.device_id;
}

std::string action_text(const PaneAction& action) {
  using K = PaneAction::Kind;
  switch (action.kind) {
    case K::Approve: return "Approve(\"" + action.device_id + "\")";
    case K::Deny: return "Deny(\"" + action.device_id + "\")";
    case K::ShowPairing: return "ShowPairing";
    case K::ClosePairing: return "ClosePairing";
    case K::CopyLink: return "CopyLink";
    case K::Disconnect: return "Disconnect";
    case K::Remove: return "Remove(\"" + action.device_id + "\")";
    case K::Done: return "Done";
  }
  // The switch has no default, so a compiler can warn when a new kind is added; this line serves a
  // value outside the enumerators.
  return "Done";
}

// Returns a pointer into the caller's vector, valid only while that vector is unchanged. A
// disabled button is passed over, so a point on it gives null unless an enabled one also holds the
// point.
const PaneButton* hit(const std::vector<PaneButton>& buttons, std::int32_t x, std::int32_t y) {
  for (const auto& b : buttons)
    if (b.enabled && b.holds(x, y)) return &b;
  return nullptr;
}

// The order is the contract, as Ctx::c takes bare indexes: 0 background, 1 text, 2 secondary text,
// 3 rules and disabled borders, 4 accent, 5 ink on accent, 6 request card, 7 to 9 button at rest,
// hovered and pressed, 10 button border, 11 problems, 12 paused video, 13 the good dot, 14
// disabled ink and the other dot. Both lists must keep it.
Palette palette(bool dark) {
  if (dark)
    return {{0x202020, 0xF2F2F2, 0xABABAB, 0x3A3A3A, 0x2B88D8, 0xFFFFFF, 0x1F3347, 0x2D2D2D, 0x383838, 0x272727,
             0x484848, 0xFF99A4, 0xF2C661, 0x6CCB5F, 0x717171}};
  return {{0xF3F3F3, 0x1B1B1B, 0x5C5C5C, 0xDCDCDC, 0x0F6CBD, 0xFFFFFF, 0xDFEBF8, 0xFBFBFB, 0xEFEFEF, 0xE4E4E4,
           0xCCCCCC, 0xC42B1C, 0x9D5D00, 0x0F7B0F, 0xA0A0A0}};
}

namespace {

PangoFontDescription* make_font(const char* family, double size, double scale, PangoWeight weight) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, family);
  pango_font_description_set_weight(d, weight);
  // An absolute size is in device pixels, not points, so the screen's font resolution does not
  // scale it a second time. It is rounded to whole pixels: 14 at scale 1.25 is 17.5 and becomes
  // 18.
  pango_font_description_set_absolute_size(d, double(std::lround(size * scale)) * PANGO_SCALE);
  return d;
}

}  // namespace

// The sizes are fixed for this scale, so another scale needs another Fonts. Each description made
// here must also be in the destructor's list, or it leaks.
Fonts::Fonts(double scale) : scale_(scale) {
  body = make_font("DejaVu Sans", 14, scale, PANGO_WEIGHT_NORMAL);
  bold = make_font("DejaVu Sans", 14, scale, PANGO_WEIGHT_SEMIBOLD);
  heading = make_font("DejaVu Sans", 15, scale, PANGO_WEIGHT_SEMIBOLD);
  small = make_font("DejaVu Sans", 12, scale, PANGO_WEIGHT_NORMAL);
  mono = make_font("DejaVu Sans Mono", 12, scale, PANGO_WEIGHT_NORMAL);
  code = make_font("DejaVu Sans Mono", 36, scale, PANGO_WEIGHT_SEMIBOLD);
}

Fonts::~Fonts() {
  for (auto* d : {body, bold, heading, small, mono, code}) pango_font_description_free(d);
}

// Anything below 48 dpi counts as 48, so the scale is at least 0.5 even for a dpi of 0; 96 gives 1
// and 144 gives 1.5.
double scale_of_dpi(std::uint32_t dpi) { return double(std::max<std::uint32_t>(dpi, 48)) / 96.0; }

// The height follows from the content, but the width is fixed by the kind: at scale 1.25 a status
// pane is 650 pixels wide, the other 750.
std::int32_t pane_width(PaneKind kind, double scale) {
  return std::int32_t(std::lround((kind == PaneKind::Status ? 520 : 600) * scale));
}

// ---- texts

std::string short_id(std::string_view id) {
  // Byte 16 starts a character unless it is a UTF-8 continuation byte.
  if (id.size() <= 16 || (static_cast<unsigned char>(id[16]) & 0xC0) == 0x80) return std::string(id) + "…";
  return std::string(id.substr(0, 16)) + "…";
}

// Splits a six-digit code for reading: "123456" becomes "123 456". The cut counts bytes, so a text
// with any non-ASCII byte is returned unchanged rather than risk splitting a character.
std::string code_text(std::string_view code) {
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

namespace {
// A fixed ASCII set, unlike std::isspace, does not depend on the locale and takes bytes above
// 0x7F, which are negative where char is signed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim_front(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}
}  // namespace

// Shortens a log line for the pane: "2026-12-01T03:59:10.252123Z  INFO varopane: stats: 59.0 fps"
// becomes "stats: 59.0 fps". A part that does not have the expected form is left in.
std::string simplify_log_line(std::string_view line) {
  std::string_view text = trim(line);
  std::string_view first = text.substr(0, text.find(' '));
  // The length test comes first because it makes first[10], where the T between date and time
  // stands, a valid index.
  if (first.size() > 19 && first[10] == 'T' && first.back() == 'Z') text = trim_front(text.substr(first.size()));
  std::string_view word = text.substr(0, text.find(' '));
  // A line whose first word is not one of these four levels, WARN for instance, ends here with
  // only its timestamp removed.
  if (word != "INFO" && word != "ERROR" && word != "DEBUG" && word != "TRACE") return std::string(text);
  std::string_view message = trim_front(text.substr(word.size()));
  // The search is for a colon followed by a space, so the double colons inside a target such as
  // varopane::tray do not end it early.
  auto colon = message.find(": ");
  if (colon != std::string_view::npos) {
    std::string_view target = message.substr(0, colon);
    // Only a single word starting with "varo" is taken for a target; in "could not open: denied"
    // the part before the colon is message text and stays.
    if (target.starts_with("varo") && target.find(' ') == std::string_view::npos) message.remove_prefix(colon + 2);
  }
  // INFO is the ordinary case and is dropped; the other three levels stay in front of the message.
  if (word == "INFO") return std::string(message);
  return std::string(word) + " " + std::string(message);
}

std::string service_error_text(std::string_view error) {
  if (error == "forbidden")
    return "The service refused this host. Is this PC's clock right? It tries again every minute.";
  if (error == "replaced")
    return "Another host with this PC's identity took its place at the service. This one stays away until it is "
           "started again.";
  // An unknown error is shown as the service gave it, so a new one still reaches the user.
  return "The service does not take this host: " + std::string(error) + ".";
}

std::string sessions_text(std::uint32_t sessions) {
  return "· " + std::to_string(sessions) + " session" + (sessions == 1 ? "" : "s");
}

// The side of the QR square: 200 less than the view's height, held between 180 and 544. A view 600
// high gives 400, one 300 high gives 180, and no height gives 544. The lower bound is applied
// last, so it wins in a low view.
std::int32_t qr_side(std::optional<std::int32_t> max_view_height) {
  std::int32_t e = 544;
  if (max_view_height) e = std::min(e, *max_view_height - 200);
  return std::max(e, 180);
}

// The lines have the timestamp, level and target that simplify_log_line removes, so they show its
// effect. The loop index fills the last digit of the seconds and of the frame rate, from 59.0 to
// 59.5.
std::vector<std::string> sample_log() {
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i)
    lines.push_back("2026-12-01T03:59:1" + std::to_string(i) + ".252123Z  INFO varopane: stats: 3392x1908 display, 59." +
                    std::to_string(i) + " fps, 18420 kbps, encode 4.7 ms, dropped 0, rtt 3 ms via DirectLocal");
  return lines;
}

// ---- drawing

namespace {

// Only Wrapped may take several lines. LineEllipsis and CentredLine cut with an ellipsis;
// ButtonLabel and CentreLine centre across; ButtonLabel, CentredLine and VCentreLine centre down.
// CentredLine therefore still starts at the left edge.
enum class Format { Wrapped, Line, LineEllipsis, CentredLine, ButtonLabel, CentreLine, VCentreLine };

struct Size {
  int w = 0, h = 0;
};
// Right and bottom lie just outside the box, so width is right minus left.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

void set_colour(cairo_t* cr, std::uint32_t c) {
  cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

// The state of one pass over one pane. It keeps references to the caller's fonts, palette and
// view, so it must not outlive them, and draw_pane fills the first six fields by position, so
// their order matters. With paint false the drawing is skipped, but y and buttons must still
// advance exactly as when painting.
struct Ctx {
  cairo_t* cr;
  bool paint;
  double scale;
  const Fonts& fonts;
  const Palette& pal;
  const PaneView& view;
  int left = 0;
  int width = 0;
  int y = 0;
  std::vector<PaneButton> buttons;

  // Each distance is rounded on its own, so sums depend on how they are split: at scale 1.3, px(4)
  // + px(8) is 15 but px(12) is 16. Code that must agree on a height has to use the same terms.
  int px(double dip) const { return int(std::lround(dip * scale)); }
  std::uint32_t c(int index) const { return pal.colour[index]; }

  // The caller owns the layout returned and must release it with g_object_unref.
  PangoLayout* layout(std::string_view text, PangoFontDescription* font, Format format, int limit) const {
    PangoLayout* l = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(l, font);
    // The length is passed because a string_view need not end in a zero byte. An empty text
    // becomes one space, so measuring it still gives a line's height.
    pango_layout_set_text(l, text.empty() ? " " : text.data(), text.empty() ? 1 : int(text.size()));
    if (format == Format::Wrapped) {
      // Pango reads a negative width as no limit at all, so a column with no room left is held at
      // one pixel.
      pango_layout_set_width(l, std::max(limit, 1) * PANGO_SCALE);
      // Breaks between words where possible and inside a word when it alone is too wide, as a long
      // pairing link can be.
      pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    } else {
      // A line break inside a name or log line is shown as a character instead of starting a
      // second line that the row has no height for.
      pango_layout_set_single_paragraph_mode(l, TRUE);
      if (format == Format::LineEllipsis || format == Format::CentredLine) {
        pango_layout_set_width(l, std::max(limit, 1) * PANGO_SCALE);
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
      }
    }
    return l;
  }

  Size measure(std::string_view text, PangoFontDescription* font, int limit, Format format) const {
    // A single line is measured whole, as wide as it is; only wrapping uses the limit.
    PangoLayout* l = layout(text, font, format == Format::Wrapped ? Format::Wrapped : Format::Line, limit);
    Size s;
    pango_layout_get_pixel_size(l, &s.w, &s.h);
    g_object_unref(l);
    return s;
  }

  // Draws inside r and leaves y alone; the caller moves the cursor, so the height is the same
  // whether or not anything is painted.
  void text(std::string_view t, PangoFontDescription* font, std::uint32_t colour, Rect r, Format format) const {
    if (!paint || t.empty()) return;
    int w = r.right - r.left, h = r.bottom - r.top;
    PangoLayout* l = layout(t, font, format, w);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(l, &tw, &th);
    double x = r.left, yy = r.top;
    if (format == Format::ButtonLabel || format == Format::CentreLine) x = r.left + (w - tw) / 2;
    if (format == Format::ButtonLabel || format == Format::CentredLine || format == Format::VCentreLine)
      yy = r.top + (h - th) / 2;
    // The clip keeps a text that is too long off its neighbours, as plain Line and button labels
    // have no width limit of their own. Without the save and restore it would stay in force for
    // whatever is drawn next.
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, w, h);
    cairo_clip(cr);
    set_colour(cr, colour);
    cairo_move_to(cr, x, yy);
    pango_cairo_show_layout(cr, l);
    cairo_restore(cr);
    g_object_unref(l);
  }

  void round_rect(Rect r, std::uint32_t fill, std::uint32_t border, double radius) const {
    if (!paint) return;
    double w = r.right - r.left, h = r.bottom - r.top;
    // A rule is one pixel high, and the path through pixel centres below would give it no height
    // at all, so a plain solid box is filled directly.
    if (radius == 0 && fill == border) {
      set_colour(cr, fill);
      cairo_rectangle(cr, r.left, r.top, w, h);
      cairo_fill(cr);
      return;
    }
    // The path runs through pixel centres so the 1-pixel border stays sharp.
    double x0 = r.left + 0.5, y0 = r.top + 0.5, x1 = r.right - 0.5, y1 = r.bottom - 0.5;
    // The radius is limited to half the shorter side, so that opposite corners cannot overlap.
    double rr = std::min({radius, (x1 - x0) / 2, (y1 - y0) / 2});
    cairo_new_sub_path(cr);
    // Cairo's y axis points down, so these angles run clockwise from the top right corner, and
    // each arc is joined to the one before it by a straight edge.
    cairo_arc(cr, x1 - rr, y0 + rr, rr, -M_PI / 2, 0);
    cairo_arc(cr, x1 - rr, y1 - rr, rr, 0, M_PI / 2);
    cairo_arc(cr, x0 + rr, y1 - rr, rr, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + rr, y0 + rr, rr, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    set_colour(cr, fill);
    // Preserving the path lets the border be stroked along the same outline.
    cairo_fill_preserve(cr);
    set_colour(cr, border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }

  // A text across the content width: measured wrapped, drawn, y grows by its height and the gap.
  void line(std::string_view t, PangoFontDescription* font, int colour_index, double gap,
            Format format = Format::Wrapped) {
    Size s = measure(t, font, width, format);
    text(t, font, c(colour_index), {left, y, left + width, y + s.h}, format);
    y += s.h + px(gap);
  }

  // The gap below is counted from the top of the rule, which stays one pixel thick at every scale.
  void rule() {
    y += px(10);
    if (paint) round_rect({left, y, left + width, y + 1}, c(3), c(3), 0);
    y += px(12);
  }

  void heading(std::string_view t) {
    Size s = measure(t, fonts.heading, width, Format::Wrapped);
    text(t, fonts.heading, c(1), {left, y, left + width, y + s.h}, Format::Wrapped);
    y += s.h + px(4) + px(2);
  }

  // Call sites fill this by position, as in {action, "Done", true, true}, so the order of the
  // fields matters.
  struct ButtonLook {
    PaneAction action;
    std::string label;
    bool enabled = true;
    bool primary = false;
  };

  // Applies f to red, green and blue separately and holds each result to 0 to 255. Pressing the
  // light accent 0x0F6CBD multiplies by 0.75: 15, 108 and 189 become 11, 81 and 142, which is
  // 0x0B518E.
  std::uint32_t mix(std::uint32_t colour, double (*f)(double)) const {
    std::uint32_t out = 0;
    for (int shift : {16, 8, 0}) {
      double v = std::max(0.0, std::round(f(double((colour >> shift) & 0xFF))));
      out |= std::uint32_t(std::min(v, 255.0)) << shift;
    }
    return out;
  }

  // Draws one button with its left edge (right_aligned false) or right edge at x; returns it.
  Rect button(const ButtonLook& look, int x, int top, bool right_aligned) {
    // The 4000 has no effect, since a single line is measured without a limit.
    Size label = measure(look.label, fonts.body, 4000, Format::Line);
    int w = label.w + px(28), h = px(30);
    Rect r = right_aligned ? Rect{x - w, top, x, top + h} : Rect{x, top, x + w, top + h};
    std::uint32_t fill, border, ink;
    // Matched by action, not by position, so the highlight follows a button when the layout
    // shifts. A disabled button shows neither state, and pressed is tested before hover below.
    bool pressed = look.enabled && view.pressed && *view.pressed == look.action;
    bool hover = look.enabled && view.hover && *view.hover == look.action;
    if (!look.enabled) {
      fill = c(7), border = c(3), ink = c(14);
    } else if (!look.primary) {
      fill = pressed ? c(9) : hover ? c(8) : c(7);
      border = c(10), ink = c(1);
    } else {
      std::uint32_t accent = c(4);
      fill = pressed ? mix(accent, [](double v) { return v * 0.75; })
             : hover ? mix(accent, [](double v) { return v + (255 - v) * 0.12; })
                     : accent;
      border = accent, ink = c(5);
    }
    round_rect(r, fill, border, px(5));
    text(look.label, fonts.body, ink, r, Format::ButtonLabel);
    // Recorded in the measuring pass too, and also when disabled, for hit to skip. The rectangle
    // includes the scroll offset, so it is in the coordinates of the visible view.
    buttons.push_back({look.action, r.left, r.top, r.right, r.bottom, look.enabled});
    return r;
  }

  // Laid out from the right edge leftward, drawn (and listed) left to right.
  void button_row(const std::vector<ButtonLook>& looks) {
    int x = left + width;
    std::vector<int> rights(looks.size());
    // Testing before the decrement ends the loop at 0 without the unsigned index wrapping round.
    for (std::size_t i = looks.size(); i-- > 0;) {
      rights[i] = x;
      // This must repeat the width that button() works out, or the buttons overlap or drift apart.
      // With widths of 100 and 80 and the right edge at 580, the last button ends at 580 and the
      // first at 492.
      x -= measure(looks[i].label, fonts.body, 4000, Format::Line).w + px(28) + px(8);
    }
    for (std::size_t i = 0; i < looks.size(); ++i) button(looks[i], rights[i], y, true);
    // The button's own height of 30 and a gap of 4.
    y += px(34);
  }

  void status_line(bool good, std::string_view t, std::optional<std::string> secondary) {
    Size s = measure(t, fonts.body, width, Format::Line);
    int d = px(8);
    if (paint) {
      // Centres the dot on the line's height, one pixel lower.
      double top = y + (s.h - d) / 2 + 1;
      set_colour(cr, good ? c(13) : c(14));
      cairo_arc(cr, left + d / 2.0, top + d / 2.0, d / 2.0, 0, 2 * M_PI);
      cairo_fill(cr);
    }
    int tx = left + 2 * d;
    text(t, fonts.body, c(1), {tx, y, left + width, y + s.h}, Format::Line);
    if (secondary) {
      // The secondary text follows the primary's measured width and is cut with an ellipsis at the
      // column's edge.
      int sx = tx + s.w + px(6);
      text(*secondary, fonts.body, c(2), {sx, y, left + width, y + s.h}, Format::LineEllipsis);
    }
    y += s.h + px(4);
  }
};

PaneAction act(PaneAction::Kind kind, std::string id = {}) { return PaneAction{kind, std::move(id)}; }
using K = PaneAction::Kind;

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}
std::string fixed0(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

void status_content(Ctx& x) {
  x.heading("Link");
  // Without a snapshot there is nothing for the other sections to show, so the pane ends after
  // this one.
  if (!x.view.snapshot) {
    if (x.view.waiting) {
      x.status_line(false, "Asking the Varo Pane host…", std::nullopt);
    } else {
      x.status_line(false, "The Varo Pane host is not running", std::nullopt);
      x.line("This window fills in as soon as it runs.", x.fonts.small, 2, 4);
    }
    return;
  }
  const host::control::Snapshot& s = *x.view.snapshot;
  x.line(s.as_service ? "Kept running by the system service varopane-host: also while this PC is locked, and "
                        "before anyone signs in."
                      : "Running as you, while you are signed in.",
         x.fonts.body, 2, 4);
  x.line("Service  " + s.service_url, x.fonts.mono, 2, 4);
  {
    std::string t = "This PC  " + s.host_name + " · device id " + short_id(s.device_id);
    Size sz = x.measure(t, x.fonts.mono, x.width, Format::Wrapped);
    x.text(t, x.fonts.mono, x.c(2), {x.left, x.y, x.left + x.width, x.y + sz.h}, Format::Wrapped);
    x.y += sz.h + x.px(4) + x.px(4);
  }
  if (s.service_connected)
    x.status_line(true, "Connected to the service", sessions_text(s.sessions));
  else
    x.status_line(false, "Connecting to the service…", sessions_text(s.sessions));
  // Shown in addition to the connection line, not in its place.
  if (s.service_error) x.line(service_error_text(*s.service_error), x.fonts.body, 11, 4);

  x.rule();
  x.heading("Connected device");
  if (!s.session) {
    x.line("None", x.fonts.body, 2, 4);
  } else {
    const host::control::SessionInfo& session = *s.session;
    // The button is placed first because its left edge limits how far the name and the texts after
    // it may run.
    Rect b = x.button({act(K::Disconnect), "Disconnect"}, x.left + x.width, x.y, true);
    int limit = b.left - x.px(10);
    Rect name_rect{x.left, b.top, limit, b.bottom};
    Size name = x.measure(session.client_name, x.fonts.bold, x.width, Format::Line);
    x.text(session.client_name, x.fonts.bold, x.c(1), name_rect, Format::CentredLine);
    // Name, path and pause note share the row, each starting after the one before. A name that
    // fills the row puts this 6 units past limit, so the path and the pause note are left out
    // rather than drawn over the button.
    int after = std::min(x.left + name.w, limit) + x.px(6);
    std::string via = "via " + session.path;
    Size via_size = x.measure(via, x.fonts.body, x.width, Format::Line);
    if (after < limit) x.text(via, x.fonts.body, x.c(2), {after, b.top, limit, b.bottom}, Format::CentredLine);
    if (session.paused) {
      int p = std::min(after + via_size.w, limit) + x.px(6);
      if (p < limit)
        x.text(" · video paused", x.fonts.body, x.c(12), {p, b.top, limit, b.bottom}, Format::CentredLine);
    }
    x.y = b.bottom + x.px(6);
    if (session.stream) {
      const host::control::StreamInfo& st = *session.stream;
      x.line(std::to_string(st.width) + "×" + std::to_string(st.height) + " px · " + st.source + " " +
                 std::to_string(st.display) + " · target " + std::to_string(st.bitrate / 1000) + " kbps",
             x.fonts.body, 1, 4);
      x.line("Sending " + fixed1(st.fps) + " fps, " + fixed0(st.kbps) + " kbps · RTT " +
                 std::to_string(session.rtt_ms) + " ms",
             x.fonts.body, 1, 4);
    }
    // Either of the first two figures brings up the line, and a missing one then reads 0.0. A
    // frame age alone does not.
    if (session.client_fps || session.client_decode_ms)
      x.line("Client shows " + fixed1(session.client_fps.value_or(0)) + " fps · decode " +
                 fixed1(session.client_decode_ms.value_or(0)) + " ms · frame age " +
                 fixed1(session.client_frame_age_ms.value_or(0)) + " ms",
             x.fonts.body, 1, 4);
  }

  x.rule();
  x.heading("Capture");
  x.line("Source: " + s.source + " · Input: " + s.input, x.fonts.body, 2, 4);

  x.rule();
  x.heading("Pairing");
  {
    Rect b = x.button({act(K::ShowPairing), "Show pairing code…"}, x.left, x.y, false);
    if (s.pairing_open)
      x.text("Pairing is open.", x.fonts.body, x.c(2), {b.right + x.px(10), b.top, x.left + x.width, b.bottom},
             Format::VCentreLine);
    x.y = b.bottom + x.px(6);
    // The button above stays enabled; this only tells the user that a prompt will come first.
    if (!s.may_manage)
      x.line("The system asks for an administrator first: a device paired with this host can also use the lock "
             "screen and answer its prompts.",
             x.fonts.small, 2, 4);
  }

  x.rule();
  x.heading("Paired devices");
  if (s.paired.empty()) {
    x.line("None. Show a pairing code and scan it with Varo Pane.", x.fonts.body, 2, 4);
  } else {
    // At most six rows are drawn, to bound the pane's height: with eight devices the line below
    // the list says "And 2 more".
    std::size_t shown = std::min<std::size_t>(s.paired.size(), 6);
    for (std::size_t i = 0; i < shown; ++i) {
      const host::control::Device& d = s.paired[i];
      // Carrying the device id makes each row's button a distinct action for hover, press and
      // click.
      Rect b = x.button({act(K::Remove, d.device_id), "Remove"}, x.left + x.width, x.y, true);
      int limit = b.left - x.px(10);
      Size name = x.measure(d.name, x.fonts.body, x.width, Format::Line);
      x.text(d.name, x.fonts.body, x.c(1), {x.left, x.y, limit, x.y + name.h}, Format::LineEllipsis);
      std::string second = short_id(d.device_id);
      if (d.paired_at)
        if (auto when = varo::format_local_time(*d.paired_at)) second += " · paired " + *when;
      Size mono = x.measure(second, x.fonts.mono, x.width, Format::Line);
      int top2 = x.y + name.h;
      x.text(second, x.fonts.mono, x.c(2), {x.left, top2, limit, top2 + mono.h}, Format::LineEllipsis);
      // The next row starts below whichever is lower, the two lines of text or the button.
      x.y = std::max(top2 + mono.h, b.bottom) + x.px(6);
    }
    if (s.paired.size() > 6)
      x.line("And " + std::to_string(s.paired.size() - 6) + " more: `varopane devices` lists them all.", x.fonts.small,
             2, 4);
  }

  if (!s.log.empty()) {
    x.rule();
    x.heading("Log");
    // One letter's height serves as the height of each log row, so lines are spaced evenly and
    // need no measuring of their own.
    Size letter = x.measure("X", x.fonts.mono, x.width, Format::Line);
    for (const auto& raw : s.log) {
      x.text(simplify_log_line(raw), x.fonts.mono, x.c(2), {x.left, x.y, x.left + x.width, x.y + letter.h},
             Format::LineEllipsis);
      x.y += letter.h + x.px(1);
    }
  }
}

void qr_block(Ctx& x, const std::string& link) {
  // The square takes the same room whether or not the code is painted or can be encoded, since y
  // grows by d either way. If encoding fails the square stays empty, and the link below can still
  // be pasted.
  int d = qr_side(x.view.max_view_height);
  if (x.paint) {
    // Version 0 lets the library pick the smallest size that holds the link. The final 1 keeps
    // upper and lower case apart.
    QRcode* qr = QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (qr) {
      int n = qr->width;
      // Modules are whole pixels so their edges stay sharp, and n + 6 leaves a white margin of
      // three on each side. For n = 41 and d = 544, m is 11 and s is 517, and the 27 pixels left
      // over are split around the code.
      int m = d / (n + 6);
      int s = (n + 6) * m;
      int left = x.left + (x.width - d) / 2 + (d - s) / 2;
      int top = x.y + (d - s) / 2;
      // Black on white in both palettes, as scanners expect; the dark theme must not reach the
      // code.
      set_colour(x.cr, 0xFFFFFF);
      cairo_rectangle(x.cr, left, top, s, s);
      cairo_fill(x.cr);
      set_colour(x.cr, 0x000000);
      // The low bit of each byte in the library's data says whether the module is dark; the other
      // bits are flags about its role. The squares gather in one path, filled once after the
      // loops.
      for (int r = 0; r < n; ++r)
        for (int col = 0; col < n; ++col)
          if (qr->data[r * n + col] & 1) cairo_rectangle(x.cr, left + m * (col + 3), top + m * (r + 3), m, m);
      cairo_fill(x.cr);
      QRcode_free(qr);
    }
  }
  x.y += d + x.px(10);
  x.line("Scan with Varo Pane, or paste this link there:", x.fonts.body, 1, 4);
  x.line(link, x.fonts.mono, 2, 4);
  x.line("Open for 10 minutes, for one device.", x.fonts.small, 2, 0);
  x.y += x.px(4) + x.px(8);
  x.button_row({{act(K::CopyLink), "Copy link"}, {act(K::ClosePairing), "Close pairing"}});
}

// Draws the request inside a margin of 14 by narrowing the column, which it must restore before it
// returns. pairing_content runs it twice for each pass, so it may change nothing but y and
// buttons.
void request_block(Ctx& x, const host::control::Request& request) {
  int outer_left = x.left, outer_width = x.width;
  x.left += x.px(14);
  x.width -= 2 * x.px(14);
  x.y += x.px(14);
  x.line("“" + request.name + "” wants to pair with this PC.", x.fonts.bold, 1, 4);
  x.line("Approve only if the device shows this code:", x.fonts.body, 1, 4);
  {
    std::string code = code_text(request.code);
    Size s = x.measure(code, x.fonts.code, x.width, Format::Line);
    x.text(code, x.fonts.code, x.c(1), {x.left, x.y, x.left + x.width, x.y + s.h}, Format::CentreLine);
    x.y += s.h + x.px(4);
  }
  x.line("Device " + short_id(request.device_id) + " · expires in " + std::to_string(request.seconds_left) +
             " second" + (request.seconds_left == 1 ? "" : "s"),
         x.fonts.small, 2, 4);
  x.y += x.px(6);
  x.button_row({{act(K::Deny, request.device_id), "Deny"},
                {act(K::Approve, request.device_id), "Approve", x.view.approve_enabled, true}});
  x.left = outer_left;
  x.width = outer_width;
  // The button row left a gap of 4 under its buttons, so this brings the margin at the foot to 14,
  // like the one at the top.
  x.y += x.px(14) - x.px(4);
}

// The order of the tests is the priority: no host, no right to manage, a waiting request, an open
// link, a notice, waiting, and closed last. A request thus replaces the QR code even while the
// link is still there.
void pairing_content(Ctx& x) {
  auto message_and_close = [&](std::string_view text) {
    x.line(text, x.fonts.body, 1, 0);
    x.y += x.px(4) + x.px(8);
    x.button_row({{act(K::Done), "Close"}});
  };
  if (!x.view.snapshot) {
    message_and_close(x.view.waiting ? "Asking the Varo Pane host…" : "The Varo Pane host is not running.");
    return;
  }
  const host::control::Snapshot& s = *x.view.snapshot;
  if (!s.may_manage) {
    message_and_close("Pairing a device with this host takes an administrator.");
    return;
  }
  if (s.request) {
    // The card's background must be painted before its text, but its height is known only after
    // layout. So the block runs once without painting to find the bottom, the cursor goes back,
    // and it runs again on top of the card.
    int top = x.y;
    bool paint = x.paint;
    std::size_t kept = x.buttons.size();
    x.paint = false;
    request_block(x, *s.request);
    // Replaces the block's closing step, which is made of two rounded terms, with a single rounded
    // 10.
    int bottom = x.y - (x.px(14) - x.px(4)) + x.px(10);
    // Drops the trial run's buttons; otherwise Deny and Approve would each be listed twice.
    x.buttons.resize(kept);
    // Restores the earlier value rather than setting true, because the whole pane may itself be in
    // a measuring pass.
    x.paint = paint;
    x.y = top;
    if (paint) x.round_rect({x.left, top, x.left + x.width, bottom}, x.c(6), x.c(6), x.px(8));
    request_block(x, *s.request);
    x.y = bottom + x.px(4);
    return;
  }
  if (s.pairing_link) {
    qr_block(x, *s.pairing_link);
    return;
  }
  if (x.view.notice) {
    x.line(*x.view.notice, x.fonts.bold, 1, 0);
    x.y += x.px(4) + x.px(8);
    x.button_row({{act(K::Done), "Done", true, true}});
    return;
  }
  if (x.view.waiting) {
    x.line("Opening pairing…", x.fonts.body, 1, 4);
    return;
  }
  x.line("Pairing is closed.", x.fonts.body, 1, 4);
  x.y += x.px(8);
  x.button_row({{act(K::ShowPairing), "Show pairing code"}, {act(K::Done), "Close"}});
}

}  // namespace

// Lays out the pane from the top, shifted up by the scroll, and returns its full height and
// buttons. The background is the caller's to paint. With paint false, cr is still needed, as Pango
// measures through it.
Drawn draw_pane(cairo_t* cr, bool paint, double scale, const Fonts& fonts, const Palette& pal, const PaneView& view) {
  Ctx x{cr, paint, scale, fonts, pal, view};
  int p = x.px(20);
  x.left = p;
  x.width = pane_width(view.kind, scale) - 2 * p;
  x.y = x.px(16) - view.scroll;
  if (view.problem) {
    x.line(*view.problem, fonts.body, 11, 4);
    x.y += x.px(6);
  }
  if (view.kind == PaneKind::Status)
    status_content(x);
  else
    pairing_content(x);
  // Adding the scroll back makes the height independent of it: with a scroll of 50 at scale 1, y
  // starts at -34, content 400 high ends at 366, and 366 + 50 + 14 is 430, the same as unscrolled.
  return {x.y + view.scroll + x.px(14), std::move(x.buttons)};
}

std::optional<Picture> render_pane(const PaneView& view, double scale, bool dark) {
  Fonts fonts(scale);
  Palette pal = palette(dark);
  std::int32_t height = 1;
  {
    // A one-pixel surface is enough here, since the measuring pass only needs a context for Pango.
    cairo_surface_t* one = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(one);
    PaneView measured = view;
    // The picture holds the whole pane, so the view's scroll is dropped in both passes; it would
    // shift the content and the button rectangles.
    measured.scroll = 0;
    height = std::max(1, draw_pane(cr, false, scale, fonts, pal, measured).content_height);
    cairo_destroy(cr);
    cairo_surface_destroy(one);
  }
  std::int32_t width = std::max(1, pane_width(view.kind, scale));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // Cairo returns an error surface rather than null when the size is too large or memory runs out,
  // so the status has to be asked for. It is destroyed all the same.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  cairo_t* cr = cairo_create(surface);
  set_colour(cr, pal.colour[0]);
  cairo_paint(cr);
  PaneView painted = view;
  painted.scroll = 0;
  Drawn drawn = draw_pane(cr, true, scale, fonts, pal, painted);
  cairo_destroy(cr);
  // Cairo requires a flush before its pixels are read directly, so that pending drawing has
  // reached memory.
  cairo_surface_flush(surface);
  Picture pic{width, height, {}, std::move(drawn.buttons)};
  pic.rgb.resize(std::size_t(width) * height * 3);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < height; ++row) {
    // Rows are stride bytes apart, which may be more than width * 4. An RGB24 pixel is a native
    // 32-bit value with red in bits 16 to 23, so the shifts below hold for either byte order.
    const auto* px = reinterpret_cast<const std::uint32_t*>(data + std::size_t(row) * stride);
    for (int col = 0; col < width; ++col) {
      std::uint8_t* out = &pic.rgb[(std::size_t(row) * width + col) * 3];
      out[0] = (px[col] >> 16) & 0xFF;
      out[1] = (px[col] >> 8) & 0xFF;
      out[2] = px[col] & 0xFF;
    }
  }
  cairo_surface_destroy(surface);
  return pic;
}

// ---- the icon

namespace {
// The signed distance from a point to a rounded box: negative inside, zero on the edge, positive
// outside. hx and hy are half sizes before the radius is added, so a box centred at 0.63 with hx
// 0.24 and r 0.09 spans 0.30 to 0.96.
double rounded_box(double x, double y, double cx, double cy, double hx, double hy, double r) {
  double dx = std::abs(x - cx) - hx, dy = std::abs(y - cy) - hy;
  return std::min(std::max(dx, dy), 0.0) + std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) - r;
}
}  // namespace

// Returns n by n pixels of four bytes in the order blue, green, red, alpha, with the colours not
// multiplied by alpha. The kind recolours only the front box, except Off, which fades the whole
// icon; c always colours the outline behind.
std::vector<std::uint8_t> icon_pixels(std::uint32_t n, IconKind kind, std::uint32_t c) {
  std::uint32_t f = c;
  double o = 1;
  switch (kind) {
    case IconKind::Idle: break;
    case IconKind::Session: f = 0x3FB950; break;
    case IconKind::Asking: f = 0xF0A030; break;
    case IconKind::Off: o = 0.45; break;
  }
  std::vector<std::uint8_t> out(std::size_t(n) * n * 4, 0);
  // Leaves before the divisions by n below.
  if (n == 0) return out;
  // The outline is 0.085 of the icon's width but at least 1.3 pixels, so it does not vanish at
  // small sizes: n = 12 gives about 0.108, while n = 16 already uses 0.085.
  double t = std::max(1.3 / n, 0.085);
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t i = 0; i < n; ++i) {
      int counted = 0;
      double sum[3] = {0, 0, 0};  // red, green, blue
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) {
          // Sixteen samples per pixel, at the centres of a 4 by 4 grid, smooth the edges.
          // Coordinates run from 0 to 1 across the icon, so the shapes are the same at every size.
          double x = (i + 0.125 + 0.25 * a) / n, y = (j + 0.125 + 0.25 * b) / n;
          double da = rounded_box(x, y, 0.63, 0.63, 0.24, 0.18, 0.09);
          double db = rounded_box(x, y, 0.36, 0.36, 0.23, 0.17, 0.09);
          std::uint32_t colour;
          // The front box covers the back one. Of the back box only a ring of thickness t inside
          // its edge is drawn, and a gap of 0.9 t around the front box keeps the two apart.
          if (da <= 0)
            colour = f;
          else if (db <= 0 && db >= -t && da > 0.9 * t)
            colour = c;
          else
            continue;
          ++counted;
          sum[0] += (colour >> 16) & 0xFF;
          sum[1] += (colour >> 8) & 0xFF;
          sum[2] += colour & 0xFF;
        }
      // No sample hit a shape, so the pixel stays at its initial zero, fully transparent, and the
      // division by counted is avoided.
      if (counted == 0) continue;
      auto channel = [&](double v) { return std::uint8_t(std::clamp(std::round(v), 0.0, 255.0)); };
      std::uint8_t* p = &out[(std::size_t(j) * n + i) * 4];
      // Colour is averaged over the samples that hit, not over all 16, or the edges would darken;
      // coverage goes into alpha alone. With 8 hits alpha is 128, or 57 for Off.
      p[0] = channel(sum[2] / counted);
      p[1] = channel(sum[1] / counted);
      p[2] = channel(sum[0] / counted);
      p[3] = channel(counted / 16.0 * o * 255);
    }
  return out;
}

// Mixes one pixel over a grey background. index counts pixels, not bytes, and the stored alpha
// byte is not read: the caller passes alpha from 0 to 1. A byte of 200 at alpha 0.5 over grey 100
// gives 150. The first byte lands in the low bits, so the blue-first order of icon_pixels yields
// 0xRRGGBB.
std::uint32_t blend_pixel(const std::vector<std::uint8_t>& planes, std::size_t index, double alpha, std::uint8_t grey) {
  std::uint32_t out = 0;
  for (int k = 0; k < 3; ++k) {
    double v = std::round(planes[index * 4 + k] * alpha + grey * (1 - alpha));
    out |= std::uint32_t(std::clamp(v, 0.0, 255.0)) << (8 * k);
  }
  return out;
}

}  // namespace varopane::tray::draw
