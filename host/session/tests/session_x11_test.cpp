// The host session capturing a private X server: the picture the client decodes shows what a
// test X client painted, in place; an XTest-moved pointer arrives as Cursor fractions of the
// picture (the client draws it: X11 images never hold the pointer); a shape set with XFixes'
// view arrives as "cursor" with its PNG.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>

#include "base/log.h"
#include "host/session/host_services.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/display_capture.h"
#include "session_pair.h"
#include "testkit/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varoproto::Kind;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct XClient {
  Display* d = nullptr;
  explicit XClient(const std::string& name) { d = XOpenDisplay(name.c_str()); }
  ~XClient() {
    if (d) XCloseDisplay(d);
  }
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(d, gc);
    XSync(d, False);
  }
};

// The last picture of a run of frames as RGB bytes, decoded by ffmpeg.
std::vector<uint8_t> last_picture_rgb(const std::vector<varolink::Bytes>& frames) {
  varo::testkit::TempDir dir;
  auto file = dir / "x11.hevc";
  {
    std::ofstream out(file, std::ios::binary);
    for (auto& bytes : frames) {
      auto f = varoproto::VideoFrame::decode(bytes);
      if (!f) return {};
      std::vector<std::vector<uint8_t>> sets(f->parameter_sets.begin(), f->parameter_sets.end());
      auto au = varoproto::hevc::to_annex_b(sets, f->data);
      if (!au) return {};
      out.write(reinterpret_cast<const char*>(au->data()), std::streamsize(au->size()));
    }
  }
  auto raw = dir / "x11.rgb";
  auto r = varo::testkit::run_command("ffmpeg -v error -i " + file.string() + " -f rawvideo -pix_fmt rgb24 " +
                                      raw.string() + " 2>&1");
  EXPECT_EQ(r.code, 0) << r.output;
  auto bytes = varo::testkit::read_file(raw);
  size_t picture = size_t(kWidth) * kHeight * 3;
  if (bytes.size() < picture) return {};
  return std::vector<uint8_t>(bytes.end() - std::ptrdiff_t(picture), bytes.end());
}

TEST(HostSessionX11, StreamsTheDisplayWithThePointerBeside) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(kWidth, kHeight, &why);
  ASSERT_TRUE(x) << why;
  XClient painter(x->display());
  ASSERT_TRUE(painter.d);
  painter.fill(0, 0, kWidth, kHeight, 0x3c3c3c);
  painter.fill(40, 40, 100, 80, 0xdc1e1e);

  RunOptions options = test::SessionPair::pattern_options();
  options.source = CaptureSource::display;
  options.input = InputMode::inject;
  test::SessionPair pair(options);
  pair.display_capture = varoplatform::x11_display_capture(x->display());
  pair.services->displays = displays_from_outputs(*pair.display_capture);
  ASSERT_EQ(pair.services->displays.size(), 1u);
  std::string name = x->display();
  pair.services->pointer = [name]() -> std::unique_ptr<varoplatform::PointerSource> {
    auto s = varoplatform::x11_pointer_source(name);
    return s ? std::move(*s) : nullptr;
  };
  pair.start();
  auto hello = test::small_hello();
  hello.viewport = {kWidth, kHeight, 1.0, "window"};
  auto welcome = pair.hello(hello);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->stream.source, "display");
  EXPECT_EQ(welcome->stream.width, kWidth);
  EXPECT_EQ(welcome->stream.height, kHeight);

  // The pointer goes to (240, 60) through XTest: three quarters across, a quarter down.
  XTestFakeMotionEvent(painter.d, -1, 240, 60, 0);
  XSync(painter.d, False);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto moved = [&] {
    return std::any_of(pair.cursors.begin(), pair.cursors.end(), [](auto& c) { return c.x == 49151; });
  };
  while (!moved() && std::chrono::steady_clock::now() < deadline) pair.next(Kind::Pong, 100ms);
  ASSERT_TRUE(moved());
  auto c = *std::find_if(pair.cursors.begin(), pair.cursors.end(), [](auto& c) { return c.x == 49151; });
  EXPECT_EQ(c.y, 16384);
  EXPECT_TRUE(c.on_display);
  EXPECT_FALSE(c.in_picture);

  // A pointer shape on the root window: "cursor" with its PNG, then the datagrams name it.
  Window root = DefaultRootWindow(painter.d);
  std::vector<char> bits(32, char(0xff));
  Pixmap src = XCreateBitmapFromData(painter.d, root, bits.data(), 16, 16);
  XColor fg{}, bg{};
  fg.red = 0xffff;
  fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
  ::Cursor shape = XCreatePixmapCursor(painter.d, src, src, &fg, &bg, 3, 5);
  XDefineCursor(painter.d, root, shape);
  XSync(painter.d, False);
  // (The server's own shape may come first.)
  std::optional<varoproto::BodyOf<Kind::Cursor>> ours;  // (X.h defines CursorShape)
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!ours && std::chrono::steady_clock::now() < deadline) {
    auto m = pair.next(Kind::Cursor, 1s);
    if (m && m->get<Kind::Cursor>()->hotX == 3) ours = *m->get<Kind::Cursor>();
  }
  ASSERT_TRUE(ours);
  auto* body = &*ours;
  EXPECT_EQ(body->width, 16);
  EXPECT_EQ(body->hotY, 5);
  ASSERT_TRUE(body->png);
  EXPECT_EQ((*body->png)[1], 'P');

  // A rectangle painted while the stream runs: the next picture shows both where they were
  // painted.
  size_t before = pair.frames.size();
  painter.fill(200, 150, 60, 40, 0x1e1edc);
  ASSERT_TRUE(pair.collect_frames(before + 1));
  auto rgb = last_picture_rgb(pair.frames);
  ASSERT_FALSE(rgb.empty());
  auto at = [&](int px, int py) {
    size_t i = (size_t(py) * kWidth + size_t(px)) * 3;
    return std::array<int, 3>{rgb[i], rgb[i + 1], rgb[i + 2]};
  };
  auto red = at(90, 80);
  auto blue = at(230, 170);
  auto grey = at(170, 40);
  // ffmpeg converts with its own matrix, so colours are compared by which channel leads.
  auto is = [](std::array<int, 3> px, int lead) {
    for (int c = 0; c < 3; ++c)
      if (c != lead && px[size_t(lead)] < px[size_t(c)] + 120) return false;
    return true;
  };
  EXPECT_TRUE(is(red, 0)) << red[0] << "," << red[1] << "," << red[2];
  EXPECT_TRUE(is(blue, 2)) << blue[0] << "," << blue[1] << "," << blue[2];
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey[size_t(c)], 0x3c, 20) << c;
  XFreeCursor(painter.d, shape);
  XFreePixmap(painter.d, src);
}

}  // namespace
// A program that owns the host's clipboard and stops answering holds up the client's clipboard
// text alone: the control loop goes on (a ping is answered while the text still waits for the
// read), and the text is taken once the read gives up.
TEST(HostSessionX11, AHungClipboardOwnerHoldsUpNothingElse) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(kWidth, kHeight, &why);
  ASSERT_TRUE(x) << why;
  varo::log::Capture log;
  RunOptions options = test::SessionPair::pattern_options();
  options.input = InputMode::inject;
  test::SessionPair pair(options);
  auto board = varoplatform::open_x11_clipboard(x->display());
  ASSERT_TRUE(board) << board.error().text();
  pair.services->board = std::move(*board);
  auto& clipboard = *pair.services->board;

  // xclip owns the clipboard, and is stopped: it answers no request.
  varo::testkit::TempDir dir;
  std::ofstream(dir / "text") << "held by a stopped program";
  auto before = clipboard.sequence();
  varo::testkit::Child owner({"xclip", "-selection", "clipboard", "-quiet", "-i", (dir / "text").string()},
                             dir / "xclip.log", {"DISPLAY=" + x->display()});
  ASSERT_TRUE(varo::testkit::wait_until([&] { return clipboard.sequence() != before; }, 20s)) << "xclip is needed";
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);

  pair.start();
  auto hello = test::small_hello({"clipboard"});
  ASSERT_TRUE(pair.hello(hello));
  pair.send(R"({"b":{"text":"from the client"},"t":"clipboard"})");
  pair.send(R"({"b":{"id":1,"clientTime":5},"t":"ping"})");
  ASSERT_TRUE(pair.next(Kind::Pong));
  EXPECT_FALSE(log.contains("clipboard: took")) << "the ping waited for the clipboard";
  ASSERT_TRUE(varo::testkit::wait_until([&] { return log.has("clipboard: took 15 character(s) from the client"); }, 30s));
  ::kill(owner.pid(), SIGCONT);
}

TEST(HostSessionX11, TheHostsCopiesReachTheClientAndTheClientsTextsTheHost) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(kWidth, kHeight, &why);
  ASSERT_TRUE(x) << why;
  varo::log::Capture log;
  RunOptions options = test::SessionPair::pattern_options();
  options.input = InputMode::inject;
  test::SessionPair pair(options);
  auto board = varoplatform::open_x11_clipboard(x->display());
  ASSERT_TRUE(board) << board.error().text();
  pair.services->board = std::move(*board);
  auto& clipboard = *pair.services->board;
  pair.start();
  ASSERT_TRUE(pair.hello(test::small_hello({"clipboard"})));

  // Another program copies: the watcher the hello started sends the text.
  varo::testkit::TempDir dir;
  std::ofstream(dir / "text") << "copied on the host";
  varo::testkit::Child owner({"xclip", "-selection", "clipboard", "-quiet", "-i", (dir / "text").string()},
                             dir / "xclip.log", {"DISPLAY=" + x->display()});
  auto sent = pair.next(Kind::Clipboard, 30s);
  ASSERT_TRUE(sent) << "xclip is needed";
  EXPECT_EQ(sent->get<Kind::Clipboard>()->text, "copied on the host");
  EXPECT_TRUE(log.has("clipboard: sending 18 character(s) to the client"));

  // The client's text goes on the host's clipboard.
  pair.send(R"({"b":{"text":"from the client"},"t":"clipboard"})");
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] { return log.has("clipboard: took 15 character(s) from the client"); }, 30s));
  EXPECT_EQ(clipboard.read_text(1024), std::optional<std::string>("from the client"));
}

// A display that takes no input (no XTest here: there is no X server at all) runs the session
// in dry-run, and the welcome says so rather than the "inject" asked for.
TEST(HostSessionX11, WithoutXTestTheWelcomeSaysDryRun) {
  RunOptions options = test::SessionPair::pattern_options();
  options.input = InputMode::inject;
  test::SessionPair pair(options);
  pair.services->injector_with = [](InputMode mode, const HostDisplay& d) {
    return linux_host_services(nullptr, ":65000")->make_injector(mode, d, 1.0);
  };
  pair.start();
  auto welcome = pair.hello();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->inputMode, "dry-run");
  EXPECT_EQ(pair.session->injector->mode(), InputMode::dry_run);
}


// A client's "displayPreviews" through the session, on the X display: the bounds it is held to
// (a width of 10 is taken as 64, 20 ms between cycles as 500), each display pictured at that
// width in its proportions, and a display one pixel high still pictured one pixel high.
TEST(HostSessionX11, DisplayPreviewsAtTheBoundedWidthAndAtLeastOnePixelHigh) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(kWidth, kHeight, &why);
  ASSERT_TRUE(x) << why;
  XClient painter(x->display());
  ASSERT_TRUE(painter.d);
  painter.fill(0, 0, kWidth, kHeight, 0x3c3c3c);

  RunOptions options = test::SessionPair::pattern_options();
  options.source = CaptureSource::display;
  options.input = InputMode::inject;
  test::SessionPair pair(options);
  pair.display_capture = varoplatform::x11_display_capture(x->display());
  pair.services->displays = displays_from_outputs(*pair.display_capture);
  ASSERT_EQ(pair.services->displays.size(), 1u);
  HostDisplay strip = pair.services->displays[0];  // the screen's top row, listed as a display
  strip.id = 9;
  strip.friendly_name = "Strip";
  strip.bottom = strip.top + 1;
  strip.primary = false;
  pair.services->displays.push_back(strip);
  const uint32_t main_id = pair.services->displays[0].id;
  pair.start();
  auto hello = test::small_hello({"displays"});
  hello.viewport = {kWidth, kHeight, 1.0, "window"};
  ASSERT_TRUE(pair.hello(hello));

  pair.send(R"({"b":{"enabled":true,"intervalMs":20,"maxWidth":10},"t":"displayPreviews"})");
  std::map<uint32_t, varoproto::DisplayPreview> previews;
  while (previews.size() < 2) {
    auto m = pair.next(Kind::DisplayPreview);
    ASSERT_TRUE(m) << "previews of " << previews.size() << " display(s)";
    previews[m->get<Kind::DisplayPreview>()->id] = *m->get<Kind::DisplayPreview>();
  }
  EXPECT_EQ(previews[main_id].width, 64);
  EXPECT_EQ(previews[main_id].height, 64 * kHeight / kWidth);
  EXPECT_EQ(previews[9].width, 64);
  EXPECT_EQ(previews[9].height, 1);
  for (auto& [id, p] : previews) {
    ASSERT_GE(p.jpeg.size(), 2u) << id;
    EXPECT_EQ(p.jpeg[0], 0xFF) << id;
    EXPECT_EQ(p.jpeg[1], 0xD8) << id;
  }
  std::lock_guard lk(pair.session->mu);
  EXPECT_EQ(pair.session->state.previews, (PreviewSettings{64, 500ms}));
}

}  // namespace varopane::host