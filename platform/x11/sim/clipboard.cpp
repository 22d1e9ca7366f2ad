// The simulated clipboard of UTF-16 memory.
#include <thread>

#include "platform/x11/clipboard.h"
#include "base/text.h"

namespace varoplatform {

namespace {
// Holds one clipboard content as UTF-16 units and converts it to and from UTF-8, with its state
// under one mutex. read_text and write_text first pass open(), which hold_for can keep busy;
// put_units skips that and stores units as given, even unpaired surrogates. Both ways of writing
// raise the sequence number.
constexpr char32_t kReplacement = 0xFFFD;
}

uint32_t SimClipboard::sequence() {
  std::lock_guard lock(mu_);
  return sequence_;
}

// Five tries 10 ms apart, so about 40 ms before it gives up. The lock is released while sleeping,
// and only a successful try is counted.
bool SimClipboard::open() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (std::chrono::steady_clock::now() >= held_until_) {
        ++opens_;
        return true;
      }
    }
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<std::string> SimClipboard::read_text(size_t limit) {
  {
    std::lock_guard lock(mu_);
    if (!units_ || excluded_) return std::nullopt;
  }
  if (!open()) return std::nullopt;
  std::lock_guard lock(mu_);
  const std::vector<uint16_t>& u = *units_;
  // The extra unit is room for the closing zero. This bounds units; the check after encoding
  // bounds bytes: with a limit of 4, three "é" pass here but need 6 bytes.
  if (u.empty() || u.size() > limit + 1) return std::nullopt;
  std::u32string chars;
  for (size_t i = 0; i < u.size() && u[i] != 0; ++i) {
    const uint16_t unit = u[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      chars.push_back(char32_t(0x10000 + ((unit - 0xD800) << 10) + (u[i + 1] - 0xDC00)));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      chars.push_back(kReplacement);
    } else {
      chars.push_back(unit);
    }
  }
  std::string text = varo::utf8_encode(chars);
  if (text.size() > limit) return std::nullopt;
  return text;
}

varo::Status SimClipboard::write_text(const std::string& text) {
  std::vector<uint16_t> encoded;
  for (char32_t c : varo::utf8_decode(text)) {
    if (c > 0xFFFF) {
      encoded.push_back(uint16_t(0xD800 + ((c - 0x10000) >> 10)));
      encoded.push_back(uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      encoded.push_back(uint16_t(c));
    }
  }
  encoded.push_back(0);
  // On failure the old content and sequence number stay.
  if (!open()) return varo::fail("another program is holding the clipboard");
  std::lock_guard lock(mu_);
  units_ = std::move(encoded);
  excluded_ = false;
  ++sequence_;
  return varo::ok();
}

void SimClipboard::put_units(std::vector<uint16_t> units, bool exclude_from_monitoring) {
  std::lock_guard lock(mu_);
  units_ = std::move(units);
  excluded_ = exclude_from_monitoring;
  ++sequence_;
}

void SimClipboard::hold_for(std::chrono::milliseconds how_long) {
  std::lock_guard lock(mu_);
  held_until_ = std::chrono::steady_clock::now() + how_long;
}

std::vector<uint16_t> SimClipboard::units() const {
  std::lock_guard lock(mu_);
  return units_.value_or(std::vector<uint16_t>{});
}

size_t SimClipboard::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

}  // namespace varoplatform
