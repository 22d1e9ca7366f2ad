// The pairing printout: the text picture's shape, the PNG's size and modules, and a folder
// that cannot take the picture.
#include "host/run/pairing_print.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/testkit.h"

namespace varopane::host::main {
namespace {

using testing::HasSubstr;
using varo::testkit::TempDir;

// 25 bytes: version 2 at error correction L.
const std::string link = "varopane://pair?k=abcdefg";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

size_t characters(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(PairingPrint, VersionTwoGivesSeventeenLinesOfThirtyThree) {
  auto code = make_qr(link);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->version, 2);
  ASSERT_EQ(code->width, 25);
  auto lines = lines_of(qr_text_picture(*code));
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& line : lines) EXPECT_EQ(characters(line), 33u);
  // The quiet zone: four light rows above (two lines) and below; the side of 33 rows is odd,
  // so the last line pairs a light row with a light filler.
  EXPECT_EQ(lines.front(), std::string(33, ' '));
  EXPECT_EQ(lines.back(), std::string(33, ' '));
  // Row 4 (module row 0) pairs with row 5 (module row 1): the finder's top edge is dark over
  // dark at the left corner, so its first character after the quiet zone is a full block.
  EXPECT_EQ(lines[2].substr(4, 3), "\u2588");
}

TEST(PairingPrint, PictureModulesMatchTheCode) {
  auto code = make_qr(link);
  ASSERT_TRUE(code);
  TempDir dir;
  auto file = dir / "qr.png";
  ASSERT_TRUE(write_qr_png(*code, file));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str()));
  EXPECT_EQ(image.width, 264u);
  EXPECT_EQ(image.height, 264u);
  EXPECT_EQ(image.format, PNG_FORMAT_GRAY);
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  auto at = [&](int x, int y) { return pixels[size_t(y) * 264 + size_t(x)]; };
  for (int i = 0; i < 264; ++i) {
    for (int m = 0; m < 32; ++m) {
      ASSERT_EQ(at(i, m), 255);
      ASSERT_EQ(at(m, i), 255);
      ASSERT_EQ(at(i, 263 - m), 255);
      ASSERT_EQ(at(263 - m, i), 255);
    }
  }
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 25; ++column) {
      uint8_t want = code->at(column, row) ? 0 : 255;
      // Every pixel of the module's 8 by 8 square.
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(at(32 + 8 * column + x, 32 + 8 * row + y), want) << column << "," << row;
    }
  }
}

TEST(PairingPrint, PrintsLinkPictureAndFileLine) {
  TempDir dir;
  std::string out;
  print_pairing_link(link, dir.path(), [&](std::string_view text) { out += text; });
  EXPECT_THAT(out, testing::StartsWith("\nPairing link (10 minutes, one device):\n" + link + "\n\n"));
  EXPECT_THAT(out, testing::EndsWith("The same code as a picture: " + (dir / "pairing-qr.png").string() + "\n\n"));
  EXPECT_TRUE(std::filesystem::exists(dir / "pairing-qr.png"));
}

TEST(PairingPrint, ThePictureIsOwnerOnlyWhateverTheUmaskAndGoesWhenAsked) {
  TempDir dir;
  const auto file = dir / "pairing-qr.png";
  // An earlier picture, readable by all, and the usual umask.
  { std::ofstream(file) << "old"; }
  ::chmod(file.c_str(), 0644);
  mode_t old_mask = ::umask(022);
  print_pairing_link(link, dir.path(), [](std::string_view) {});
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remove_pairing_picture(dir.path());
  EXPECT_FALSE(std::filesystem::exists(file));
  remove_pairing_picture(dir.path());  // none there: nothing to do
}

TEST(PairingPrint, FolderThatTakesNoPictureLeavesOutItsLine) {
  std::string out;
  print_pairing_link(link, "/proc", [&](std::string_view text) { out += text; });
  EXPECT_THAT(out, HasSubstr(link));
  EXPECT_THAT(out, HasSubstr("\u2588"));
  EXPECT_THAT(out, testing::Not(HasSubstr("The same code as a picture")));
}

TEST(PairingPrint, TextThatFitsNoCodeStopsAfterTheLink) {
  std::string huge(8000, 'x');
  std::string out;
  TempDir dir;
  print_pairing_link(huge, dir.path(), [&](std::string_view text) { out += text; });
  EXPECT_EQ(out, "\nPairing link (10 minutes, one device):\n" + huge + "\n\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pairing-qr.png"));
}

}  // namespace
}  // namespace varopane::host::main
