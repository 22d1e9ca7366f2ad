// The window from end to end, as `./run demo` runs it but headless: the signalling service on
// loopback, the program's own host (`varopane run` over its test pattern, pairing approved
// without asking), and the real window on a private Xvfb that pairs through the link the host
// prints, shows the host's test pattern and takes a screenshot of it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "client/window/app.h"
#include "base/log.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
#include "client/book/hosts.h"
#include "screenshot.h"

namespace varopane::client {
namespace {

struct Png : varopane::client::testing::Screenshot {
  std::array<int, 3> at(uint32_t x, uint32_t y) const {
    const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowEndToEnd, PairsThroughTheLinkAndShowsTheHostsColourBars) {
  varo::testkit::SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(svc.started()) << svc.output();
  varo::testkit::TempDir dir;
  const auto host_out = dir / "host.out";
  varo::testkit::Child host({VAROPANE_PROGRAM, "run", "--state", (dir / "host").string(), "--service", svc.url(),
                             "--source", "test-pattern", "--input", "dry-run", "--name", "Demo host",
                             "--allow-loopback", "--pair", "--auto-approve-pairing"},
                            host_out, {"NO_COLOR=1"});
  // The pairing link is the printout's line of its own.
  std::string link;
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] {
        std::istringstream lines(varo::testkit::read_file(host_out));
        for (std::string line; std::getline(lines, line);)
          if (line.starts_with("varopane://pair?")) link = line;
        return !link.empty() || !host.running();
      },
      std::chrono::seconds(30)));
  ASSERT_FALSE(link.empty()) << varo::testkit::read_file(host_out);

  std::string why;
  auto x = varo::testkit::Xvfb::start(1280, 720, &why);
  ASSERT_TRUE(x) << why;
  ::setenv("DISPLAY", x->display().c_str(), 1);
  const auto shot = dir / "shot.png";
  varo::log::Capture log;
  std::vector<std::string> args = {"--state", (dir / "client").string(), "--link", link, "--loopback",
                                   "--window", "0,0,1280x720", "--screenshot-after", "12", "--screenshot",
                                   shot.string(), "--exit-after", "13"};
  // The App with the real seams; the title its frames drew is kept for after the window.
  struct Watched final : varoplatform::WindowApplication {
    std::unique_ptr<App> app;
    std::optional<DrawnItem>* title = nullptr;
    std::optional<DrawnItem>* pattern = nullptr;
    void update(varoplatform::Frame& frame) override {
      app->update(frame);
      if (const DrawnItem* t = app->drawn().find("title")) *title = *t;
      if (const DrawnItem* p = app->drawn().find("pattern-line")) *pattern = *p;
    }
  };
  std::optional<DrawnItem> title, pattern;
  auto ran = run_window(args, [&](varoplatform::Frame& creation, AppParts parts) {
    auto watched = std::make_unique<Watched>();
    watched->app = std::make_unique<App>(creation, std::move(parts));
    watched->title = &title;
    watched->pattern = &pattern;
    return std::unique_ptr<varoplatform::WindowApplication>(std::move(watched));
  });
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(host.running()) << varo::testkit::read_file(host_out);

  // Each step on the way was logged with its time.
  for (const char* step : {"pairing: the code to compare is", "connected ", "welcome from Demo host",
                           "welcome ", "first picture shown "})
    EXPECT_TRUE(log.contains(step)) << step;

  if (const char* keep = std::getenv("VARO_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep);
  auto png = varopane::client::testing::read_screenshot<Png>(shot);
  ASSERT_TRUE(png) << "no screenshot at " << shot;
  ASSERT_EQ(png->width, 1280u);
  ASSERT_EQ(png->height, 720u);
  // The pattern's eight bars, full range after the decoder; the rows a quarter down hold only
  // the bars and the moving luma ramp (at most 20 levels either way). The first pictures of a
  // stream come at a low bitrate (and slowly, in a sanitizer build), so the tolerance is wide,
  // yet every channel still tells full from empty.
  const std::array<std::array<int, 3>, 8> bars = {{{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                                   {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {9, 9, 9}}};
  for (uint32_t bar = 0; bar < 8; ++bar) {
    auto got = png->at(png->width * (2 * bar + 1) / 16, png->height / 4);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], bars[bar][c], 90) << "bar " << bar << " channel " << c;
  }

  // The window draws its own title bar: the bar's colour, the menu button's pill 12 points left
  // of the window buttons, and the host's name as the title.
  auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int c = 0; c < 3; ++c)
      if (std::abs(got[c] - want[c]) > 2) return false;
    return true;
  };
  EXPECT_TRUE(near(png->at(600, 6), {22, 23, 27}));
  EXPECT_TRUE(near(png->at(1280 - 144 - 12 - 34, 14), {44, 44, 44}));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text, "Demo host");
  // The host's welcome named its test pattern as the stream's source: the window says so.
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->text, "Demo host sends its test pattern, not its desktop.");

  // The paired host is kept for the next start.
  auto book = varopane::client::book::hosts::parse(read_text(dir / "client" / "hosts.json"));
  ASSERT_TRUE(book) << book.error().text();
  ASSERT_EQ(book->entries().size(), 1u);
  EXPECT_EQ(book->entries()[0].name, "Demo host");
  EXPECT_TRUE(book->entries()[0].last_connected.has_value());
}

}  // namespace
}  // namespace varopane::client
