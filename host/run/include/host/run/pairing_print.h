// The pairing link in three forms: the text, a QR code drawn with block characters, and a PNG
// picture of the same code in the state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varopane::host::main {

// A QR code's modules, row by row; true is dark.
struct QrModules {
  int width = 0;
  int version = 0;
  std::vector<bool> dark;
  bool at(int column, int row) const { return dark[size_t(row) * size_t(width) + size_t(column)]; }
};

// Error correction L, the smallest version that holds the bytes, segment modes chosen by the
// encoder; none when the text fits no version.
std::optional<QrModules> make_qr(std::string_view text);

// The code with a quiet zone of 4 light modules, one character for a column of two rows:
// "█" both dark, "▀" upper only, "▄" lower only, a space for neither; lines joined by line feeds.
std::string qr_text_picture(const QrModules& code);

// A square 8-bit grayscale PNG, 8 pixels a module and a white margin of 32 pixels.
[[nodiscard]] varo::Status write_qr_png(const QrModules& code, const std::filesystem::path& file);

inline constexpr const char* pairing_picture_name = "pairing-qr.png";

// Removes the state folder's pairing picture: pairing has closed, or the host ends.
void remove_pairing_picture(const std::filesystem::path& state_dir);

// Prints the link, its text picture and, when pairing-qr.png could be written in the state
// folder, the line that names it. Never fails. `print` is standard output when empty.
void print_pairing_link(std::string_view link, const std::filesystem::path& state_dir,
                        const std::function<void(std::string_view)>& print = {});

}  // namespace varopane::host::main
