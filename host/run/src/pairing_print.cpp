// The pairing printout: libqrencode for the code, the host's PNG encoder for the picture.
#include "host/run/pairing_print.h"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "host/picture/cursor.h"

namespace varopane::host::main {

// Turns the pairing link into a QR code and shows it as terminal text and as a PNG file. The
// printout writes the plain link first, then encodes it once and hands the same modules to both
// drawings, so the two pictures always agree. Each later step is optional: if encoding or writing
// the file fails, what was already printed stays usable. The picture stays in the state folder
// until the removal function is called.
std::optional<QrModules> make_qr(std::string_view text) {
  std::string copy(text);  // the library wants a terminated string
  // Version 0 lets the library pick the size, and the final 1 keeps the letters' case, which a
  // link needs.
  QRcode* raw = QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!raw) return std::nullopt;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(raw, QRcode_free);
  QrModules out;
  out.width = code->width;
  out.version = code->version;
  out.dark.resize(size_t(code->width) * size_t(code->width));
  // Only the lowest bit of a module's byte is its colour; the others describe its role in the
  // code.
  for (size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  return out;
}

std::string qr_text_picture(const QrModules& code) {
  constexpr int quiet = 4;
  int side = code.width + 2 * quiet;
  auto dark = [&](int column, int row) {
    column -= quiet;
    row -= quiet;
    // Everything outside the code is light, which forms the quiet zone without storing it.
    if (column < 0 || row < 0 || column >= code.width || row >= code.width) return false;
    return code.at(column, row);
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    if (row) out += '\n';
    for (int column = 0; column < side; ++column) {
      bool upper = dark(column, row);
      // A code's width is odd, so the last text line has no lower row: width 21 gives 29 rows and
      // 15 lines.
      bool lower = row + 1 < side && dark(column, row + 1);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return out;
}

varo::Status write_qr_png(const QrModules& code, const std::filesystem::path& file) {
  // The 64 is the margin on both sides: a code 25 modules wide gives 264 pixels.
  const uint32_t side = uint32_t(code.width) * 8 + 64;
  std::vector<uint8_t> pixels(size_t(side) * side, 255);
  for (int row = 0; row < code.width; ++row) {
    for (int column = 0; column < code.width; ++column) {
      if (!code.at(column, row)) continue;
      for (int y = 0; y < 8; ++y) {
        // The module at column 3, row 1 starts at pixel (56, 40).
        uint8_t* line = pixels.data() + size_t(32 + 8 * row + y) * side + size_t(32 + 8 * column);
        std::fill(line, line + 8, uint8_t(0));
      }
    }
  }
  auto png = cursor::encode_png_gray(pixels, side, side);
  if (!png) return varo::fail("could not write " + file.string());
  // The picture is the pairing secret: owner-only, whatever the umask and whatever was there.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return varo::system_error("could not write " + file.string(), errno);
  // The mode given to open counts only for a new file, so an existing one is narrowed here, before
  // any of the picture is written.
  if (::fchmod(fd, 0600) != 0) {
    // Kept because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return varo::system_error("could not write " + file.string(), e);
  }
  std::FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    int e = errno;
    ::close(fd);
    return varo::system_error("could not write " + file.string(), e);
  }
  bool written = std::fwrite(png->data(), 1, png->size(), out) == png->size();
  // Closed even after a short write, since the stream now owns the descriptor; buffered bytes may
  // be flushed only here, so its result counts too.
  bool closed = std::fclose(out) == 0;
  if (!written || !closed) return varo::system_error("could not write " + file.string(), errno);
  return varo::ok();
}

void remove_pairing_picture(const std::filesystem::path& state_dir) {
  (void)::unlink((state_dir / pairing_picture_name).c_str());
}

void print_pairing_link(std::string_view link, const std::filesystem::path& state_dir,
                        const std::function<void(std::string_view)>& print_to) {
  auto print = [&](std::string_view text) {
    if (print_to) {
      print_to(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  };
  print("\nPairing link (10 minutes, one device):\n" + std::string(link) + "\n\n");
  auto code = make_qr(link);
  if (!code) return;
  print(qr_text_picture(*code) + "\n");
  auto file = state_dir / pairing_picture_name;
  if (!write_qr_png(*code, file)) return;
  std::error_code ec;
  // If the absolute path cannot be found, the path as given is printed instead.
  auto full = std::filesystem::absolute(file, ec);
  print("The same code as a picture: " + (ec ? file : full).string() + "\n\n");
}

}  // namespace varopane::host::main
