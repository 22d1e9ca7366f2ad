// Pictures of the panes and icons written as PNG files.
#include "tray/tray_render.h"

#include <fstream>

#include "base/text.h"
#include "host/picture/cursor.h"
#include "link/roles/pairing.h"

namespace varopane::tray {

namespace {
// Draws the panes and tray icons into PNG files, so their look can be checked without using the
// tray. render_all makes the folder, asks a running host for its state and draws that if it
// answers, then draws a fixed set of sample panes and enlarged icons. Pane pictures go through
// render_picture, which also prints a line with the button positions, while icons go straight to
// write_png. The first file that fails ends the run with its error, and files already written
// stay.
constexpr const char* kSampleService = "https://signal.varopane.example";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

varo::Status write_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                       std::uint32_t height) {
  // Encoding comes before the file is opened, so a failed encoding leaves an existing picture as
  // it was.
  auto png = host::cursor::encode_png_rgb(rgb, width, height);
  if (!png)
    return varo::fail(
        varo::Error("the PNG encoder failed").context("could not write " + varo::shown(path.string())));
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  // Closing flushes what is still buffered. The test comes after it so that a failure in that last
  // write, such as a full disk, is reported too.
  file.close();
  if (!file) return varo::system_error("could not write " + path.string(), errno);
  return varo::ok();
}
}  // namespace

// A host with one session and two paired devices, one of them with no time. The other samples are
// copies of this one with a few fields changed.
host::control::Snapshot sample_snapshot() {
  host::control::Snapshot s;
  s.host_name = "DESKTOP";
  // Sixteen hex digits four times make a 64-digit id. The paired devices' ids, four digits sixteen
  // times, have the same length.
  s.device_id = repeat("3f9a1c0be2d47a65", 4);
  s.service_url = kSampleService;
  s.service_connected = true;
  s.sessions = 1;
  s.source = "display";
  s.input = "inject";
  host::control::SessionInfo session;
  session.client_name = "Galaxy Tab";
  session.path = "direct (LAN)";
  session.stream = host::control::StreamInfo{3392, 1908, "display", 3, 40000000, 59.9, 18420};
  session.rtt_ms = 41;
  session.client_fps = 59.8;
  session.client_decode_ms = 4.2;
  session.client_frame_age_ms = 31;
  s.session = session;
  s.paired = {{repeat("7c21", 16), "Galaxy Tab", 1796000000}, {repeat("b8e0", 16), "Phone", std::nullopt}};
  s.may_manage = true;
  s.log = draw::sample_log();
  s.can_cover = true;
  return s;
}

// Adds an open pairing with both a link and a waiting request. render_all removes the request
// again to get the picture that shows just the code.
host::control::Snapshot sample_pairing_snapshot() {
  host::control::Snapshot s = sample_snapshot();
  s.pairing_open = true;
  // The service address has ':' and '/' in it, so it is percent-encoded to stand as one query
  // value.
  s.pairing_link = "varopane://pair?v=1&host=" + s.device_id + "&secret=" + repeat("5e", 16) +
                   "&svc=" + varolink::pairing::percent_encode(kSampleService) + "&name=DESKTOP";
  s.request = host::control::Request{repeat("e41d", 16), "Pixel 9", "482915", 57};
  return s;
}

std::string picture_report(std::string_view file_name, const draw::Picture& picture) {
  std::string line = std::string(file_name) + "  " + std::to_string(picture.width) + "x" +
                     std::to_string(picture.height) + "  ";
  for (std::size_t i = 0; i < picture.buttons.size(); ++i) {
    const auto& b = picture.buttons[i];
    if (i) line += "; ";
    line += draw::action_text(b.action);
    if (!b.enabled) line += " (off)";
    // The point is the middle of the button, so edges at 20 and 120 give 70. A click there lands
    // on the button.
    line += " at " + std::to_string((b.left + b.right) / 2) + "," + std::to_string((b.top + b.bottom) / 2);
  }
  return line;
}

// The report line is printed only after the file is written, so each line in the output stands for
// a finished picture.
varo::Status render_picture(const std::filesystem::path& dir, std::string_view name, const draw::PaneView& view,
                            double scale, bool dark, std::ostream& out) {
  auto picture = draw::render_pane(view, scale, dark);
  if (!picture) return varo::fail("no picture");
  std::string file = std::string(name) + ".png";
  if (auto st = write_png(dir / file, picture->rgb, std::uint32_t(picture->width), std::uint32_t(picture->height)); !st)
    return st;
  out << picture_report(file, *picture) << "\n";
  return varo::ok();
}

varo::Status render_all(const std::filesystem::path& dir, std::string_view pipe, double scale,
                        const host::hosting::AskHost& ask, std::ostream& out) {
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is not
  // an error.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return varo::fail(
        varo::Error(ec.message()).context("could not make the folder " + varo::shown(dir.string())));
  using draw::PaneKind;
  using draw::PaneView;

  // An empty ask function becomes a failed answer, so it takes the same path as a host that can't
  // be reached. Neither stops the run: the reason is printed and the samples are still drawn.
  auto live = ask ? ask(pipe, host::control::command::State{}) : varo::Result<host::control::Answer>(varo::Error("no host asker"));
  if (!live) {
    out << "no host at " << pipe << ": " << live.error().text() << "\n";
  } else {
    out << "the host at " << pipe << " answers: " << live->line << "\n";
    PaneView status{PaneKind::Status, live->reply.state};
    PaneView pairing{PaneKind::Pairing, live->reply.state};
    // Set by hand, because the one-second wait that arm_approve starts does not run here.
    pairing.approve_enabled = true;
    for (auto [name, view] : {std::pair{"live-status", status}, std::pair{"live-pairing", pairing}})
      if (auto st = render_picture(dir, name, view, scale, false, out); !st) return st;
  }

  host::control::Snapshot base = sample_snapshot();
  host::control::Snapshot pairing = sample_pairing_snapshot();
  host::control::Snapshot code = pairing;
  code.request.reset();
  host::control::Snapshot closed = base;
  host::control::Snapshot not_admin = base;
  not_admin.may_manage = false;
  struct Sample {
    const char* name;
    PaneView view;
  };
  // Fills in just the kind and the snapshot. Passing nullopt gives the pane for a host that is not
  // running.
  auto view = [](PaneKind kind, std::optional<host::control::Snapshot> s) {
    PaneView v;
    v.kind = kind;
    v.snapshot = std::move(s);
    return v;
  };
  PaneView armed = view(PaneKind::Pairing, pairing);
  armed.approve_enabled = true;
  PaneView done = view(PaneKind::Pairing, closed);
  done.notice = "Paired with Pixel 9.";
  PaneView problem = view(PaneKind::Pairing, closed);
  problem.problem = "The Varo Pane host is not running.";
  const Sample samples[] = {
      {"status", view(PaneKind::Status, base)},
      {"status-dark", view(PaneKind::Status, base)},
      {"status-not-administrator", view(PaneKind::Status, not_admin)},
      {"status-not-running", view(PaneKind::Status, std::nullopt)},
      {"pairing-code", view(PaneKind::Pairing, code)},
      {"pairing-code-dark", view(PaneKind::Pairing, code)},
      {"pairing-request", view(PaneKind::Pairing, pairing)},
      {"pairing-request-armed", armed},
      {"pairing-request-armed-dark", armed},
      {"pairing-done", done},
      {"pairing-closed", view(PaneKind::Pairing, closed)},
      {"pairing-problem", problem},
  };
  for (const auto& sample : samples) {
    // The name alone picks the colours: "status" and "status-dark" share one view and differ only
    // by this suffix. A new dark sample must keep the ending.
    bool dark = std::string_view(sample.name).ends_with("-dark");
    if (auto st = render_picture(dir, sample.name, sample.view, scale, dark, out); !st) return st;
  }

  static constexpr const char* kind_names[] = {"off", "idle", "session", "asking"};
  // Four kinds, two backgrounds and two sizes give 16 files. The number is cast to IconKind, so
  // kind_names must follow the order of that enum.
  for (std::uint8_t kind = 0; kind < 4; ++kind)
    for (bool dark : {true, false})
      for (std::uint32_t n : {16u, 32u}) {
        // The icon colour contrasts with the grey behind it: white on dark grey 32, or near-black
        // on light grey 240.
        std::uint32_t colour = dark ? 0xFFFFFF : 0x202020;
        std::uint8_t grey = dark ? 32 : 240;
        auto pixels = draw::icon_pixels(n, draw::IconKind(kind), colour);
        // Each icon pixel becomes an 8 by 8 block, so a 16-pixel icon fills a 128-pixel picture
        // and 32 fills 256.
        std::uint32_t big = n * 8;
        std::vector<std::uint8_t> rgb(std::size_t(big) * big * 3);
        for (std::uint32_t j = 0; j < n; ++j)
          for (std::uint32_t i = 0; i < n; ++i) {
            std::size_t index = std::size_t(j) * n + i;
            // A pixel takes four bytes with its alpha in the last one. Dividing by 255.0 turns
            // that into a share from 0 to 1 for blending over the grey.
            std::uint32_t c = draw::blend_pixel(pixels, index, pixels[index * 4 + 3] / 255.0, grey);
            for (std::uint32_t dy = 0; dy < 8; ++dy)
              for (std::uint32_t dx = 0; dx < 8; ++dx) {
                // Row and column in the big picture, times three bytes. With n = 16, j = 1, i = 2,
                // dy = 3 and dx = 4 this is row 11, column 20, so (11 * 128 + 20) * 3 = 4284.
                std::uint8_t* p = &rgb[((std::size_t(j) * 8 + dy) * big + i * 8 + dx) * 3];
                p[0] = (c >> 16) & 0xFF;
                p[1] = (c >> 8) & 0xFF;
                p[2] = c & 0xFF;
              }
          }
        std::string name = std::string("icon-") + kind_names[kind] + "-" + (dark ? "dark" : "light") + "-" +
                           std::to_string(n) + ".png";
        if (auto st = write_png(dir / name, rgb, big, big); !st) return st;
      }
  out << "pictures are in " << dir.string() << "\n";
  return varo::ok();
}

}  // namespace varopane::tray
