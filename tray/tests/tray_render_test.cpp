// `varopane tray --render`: the pictures' reports against golden texts (Debian 12's DejaVu
// fonts, our own fontconfig set-up), the live pictures of an answering host, and the icon
// files' pixels against the formula.
#include "tray/tray_render.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <sstream>

#include "test_fonts.h"
#include "testkit/testkit.h"
#include "tray/tray_draw.h"

namespace varopane::tray {
namespace {

// The path starts at the source tree, so the test does not depend on the folder it is run from.
std::string golden(const std::string& name) {
  return varo::testkit::read_file(std::filesystem::path(VARO_SOURCE_DIR) / "tray/tests/golden" / name);
}

// RGB rows of a PNG file.
std::vector<std::uint8_t> read_rgb(const std::filesystem::path& path, std::uint32_t* w, std::uint32_t* h) {
  // libpng's simplified interface needs a zeroed structure with the version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // On failure the result is empty and the width and height keep the caller's values, which is why
  // the caller starts them at 0 and checks them before using a pixel.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // The format comes before the size is computed, because the size depends on it: three bytes for
  // each pixel here.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, so pixel x, y starts at byte (y * width + x) *
  // 3.
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  *w = image.width;
  *h = image.height;
  return out;
}

TEST(Render, ReportsMatchTheGoldenTextWithoutAHost) {
  varo::testkit::TempDir dir;
  auto out = dir / "pictures";
  // A runtime folder of its own: no host answers there.
  std::string command = "VAROPANE_RUN_DIR='" + dir.path().string() + "' FONTCONFIG_FILE='" + test::fonts_conf() + "' LSAN_OPTIONS=suppressions=" + VARO_SOURCE_DIR +
                        "/tray/tests/lsan-fonts.supp:print_suppressions=0 " + VARO_BINARY_DIR +
                        "/program/varopane tray --render '" + out.string() + "' --pipe VaroPaneHost 2>'" + (dir / "stderr.txt").string() + "'";
  auto result = varo::testkit::run_command(command);
  ASSERT_EQ(result.code, 0) << result.output << varo::testkit::read_file(dir / "stderr.txt");
  std::string report = result.output;
  // The temporary folder has a new name on each run, so its one mention is replaced by a fixed
  // word before the comparison.
  auto at = report.find(out.string());
  ASSERT_NE(at, std::string::npos) << report;
  report.replace(at, out.string().size(), "DIR");
  EXPECT_EQ(report, golden("render-report.txt"));
  std::size_t files = 0;
  // The report is only text; counting the PNG files shows that the pictures were really written.
  for (const auto& entry : std::filesystem::directory_iterator(out)) files += entry.path().extension() == ".png";
  EXPECT_EQ(files, 12u + 16u);
}

TEST(Render, AnsweringHostAddsTheLivePictures) {
  varo::testkit::TempDir dir;
  std::ostringstream out;
  auto snapshot = sample_pairing_snapshot();
  host::hosting::AskHost ask = [&](std::string_view pipe, const host::control::Command& c) -> varo::Result<host::control::Answer> {
    EXPECT_EQ(pipe, "VaroPaneHost-3f9a1c0be2d47a65");
    EXPECT_TRUE(host::control::is_state(c));
    return host::control::Answer{host::control::Reply{std::nullopt, snapshot}, "{\"state\":{}}"};
  };
  ASSERT_TRUE(render_all(dir.path(), "VaroPaneHost-3f9a1c0be2d47a65", 1, ask, out));
  // The host's answer and the two live pictures come first in the report, so three lines are
  // enough.
  std::istringstream lines(out.str());
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(first, "the host at VaroPaneHost-3f9a1c0be2d47a65 answers: {\"state\":{}}");
  // Only the width is fixed here; the height is left open.
  EXPECT_TRUE(second.starts_with("live-status.png  520x")) << second;
  // The live pairing picture shows the request, armed.
  std::string id = snapshot.request->device_id;
  EXPECT_NE(third.find("Approve(\"" + id + "\") at"), std::string::npos) << third;
  // A button that cannot be pressed yet would be marked "(off)" in the report.
  EXPECT_EQ(third.find("(off)"), std::string::npos) << third;
  EXPECT_TRUE(std::filesystem::exists(dir / "live-pairing.png"));
}

TEST(Render, IconFilesHoldTheFormulasPixelsBlendedAndEnlarged) {
  varo::testkit::TempDir dir;
  std::ostringstream out;
  // The icons are drawn without asking a host, so no asker is passed.
  ASSERT_TRUE(render_all(dir.path(), "VaroPaneHost", 1, nullptr, out));
  struct Case {
    const char* file;
    draw::IconKind kind;
    std::uint32_t n, colour;
    // The background the icon is blended onto: dark for the white icons, light for the dark ones.
    std::uint8_t grey;
  } cases[] = {
      {"icon-off-dark-16.png", draw::IconKind::Off, 16, 0xFFFFFF, 32},
      {"icon-asking-light-16.png", draw::IconKind::Asking, 16, 0x202020, 240},
      {"icon-session-dark-32.png", draw::IconKind::Session, 32, 0xFFFFFF, 32},
      {"icon-idle-light-32.png", draw::IconKind::Idle, 32, 0x202020, 240},
  };
  for (const auto& c : cases) {
    std::uint32_t w = 0, h = 0;
    auto rgb = read_rgb(dir / c.file, &w, &h);
    // Each icon pixel becomes a block of 8 by 8, so 16 gives 128. A file that could not be read
    // leaves 0 and stops here, before the pixel data is indexed.
    ASSERT_EQ(w, c.n * 8) << c.file;
    ASSERT_EQ(h, c.n * 8) << c.file;
    auto px = draw::icon_pixels(c.n, c.kind, c.colour);
    int lit = 0;
    for (std::uint32_t j = 0; j < c.n; ++j)
      for (std::uint32_t i = 0; i < c.n; ++i) {
        std::size_t k = std::size_t(j) * c.n + i;
        double alpha = px[k * 4 + 3] / 255.0;
        lit += px[k * 4 + 3] != 0;
        // Every pixel of the 8 × 8 block, checked at two corners.
        for (auto [dx, dy] : {std::pair{0u, 0u}, std::pair{7u, 7u}}) {
          // For icon pixel 1,0 of a 16-pixel icon and corner 7,7 this is row 7, column 15 of a
          // picture 128 wide, so byte (7 * 128 + 15) * 3 = 2733.
          const std::uint8_t* p = &rgb[((std::size_t(j) * 8 + dy) * w + i * 8 + dx) * 3];
          for (int ch = 0; ch < 3; ++ch) {
            // The icon's bytes run blue, green, red, alpha, hence the reversed index, and its
            // colours are not yet multiplied by alpha. White at alpha 128 over grey 32 gives 128 +
            // 15.9, rounded to 144.
            double want = std::round(px[k * 4 + 2 - ch] * alpha + c.grey * (1 - alpha));
            ASSERT_EQ(p[ch], want) << c.file << " pixel " << i << "," << j << " channel " << ch;
          }
        }
      }
    // A fully transparent icon would match its background everywhere and pass the loop, so more
    // than a quarter of the pixels must be drawn: over 64 of 256 at size 16.
    EXPECT_GT(lit, int(c.n * c.n / 4)) << c.file;
  }
}

}  // namespace
}  // namespace varopane::tray
