// The window from end to end, as `./run demo` runs it but headless: the signalling service on
// loopback, a host process offering a pairing link, and the real window on a private Xvfb that
// pairs through the link, shows the host's test pattern and takes a screenshot of it.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "client/app.h"
#include "service_host.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
#include "varodesktop/hosts.h"

namespace varopane_client {
namespace {

struct Png {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::array<int, 3> at(uint32_t x, uint32_t y) const {
    const uint8_t* p = rgba.data() + (size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Png> read_png(const std::filesystem::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Png png{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) return std::nullopt;
  return png;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowEndToEnd, PairsThroughTheLinkAndShowsTheHostsColourBars) {
  varo::testkit::SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(svc.started()) << svc.output();
  // The host process before this process starts any thread.
  varo::testkit::Forked host([&](int report) {
    varopane::test::ServiceHostConfig config;
    config.service_url = svc.url();
    varopane::test::run_service_host(report, config);
  });
  ASSERT_TRUE(host.line().starts_with("ready "));
  std::string link_line = host.line(std::chrono::seconds(30));
  ASSERT_TRUE(link_line.starts_with("link varopane://pair?")) << link_line;
  const std::string link = link_line.substr(5);

  std::string why;
  auto x = varo::testkit::Xvfb::start(1280, 720, &why);
  ASSERT_TRUE(x) << why;
  ::setenv("DISPLAY", x->display().c_str(), 1);
  varo::testkit::TempDir dir;
  const auto shot = dir / "shot.png";
  varo::log::Capture log;
  std::vector<std::string> args = {"--state", (dir / "client").string(), "--link", link, "--loopback",
                                   "--window", "0,0,1280x720", "--screenshot-after", "12", "--screenshot",
                                   shot.string(), "--exit-after", "13"};
  auto ran = run_window(args, make_app);
  ASSERT_TRUE(ran) << ran.error().text();

  // Each step on the way was logged with its time.
  for (const char* step : {"pairing: the code to compare is", "connected ", "welcome from Demo host",
                           "welcome ", "first picture shown "})
    EXPECT_TRUE(log.contains(step)) << step;

  if (const char* keep = std::getenv("VARO_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep);
  auto png = read_png(shot);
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

  // The paired host is kept for the next start.
  auto book = varodesktop::hosts::parse(read_text(dir / "client" / "hosts.json"));
  ASSERT_TRUE(book) << book.error().text();
  ASSERT_EQ(book->entries().size(), 1u);
  EXPECT_EQ(book->entries()[0].name, "Demo host");
  EXPECT_TRUE(book->entries()[0].last_connected.has_value());
}

}  // namespace
}  // namespace varopane_client
